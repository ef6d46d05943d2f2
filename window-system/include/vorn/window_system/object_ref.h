#pragma once

// A counted reference to a GObject: copies add a reference, dropping one
// releases it. Holding one is safe on any thread; use the object itself only
// where its library allows (GTK objects on the GTK main thread).

#include <glib-object.h>

#include <utility>

namespace vorn::window_system {

template <class T>
class ObjectRef {
 public:
  ObjectRef() = default;
  // Takes a new reference to `object` (may be null).
  static ObjectRef take_new_ref(T* object) {
    if (object != nullptr) g_object_ref(object);
    return ObjectRef(object);
  }
  // Adopts a reference the caller already owns (a floating one is sunk).
  static ObjectRef adopt(T* object) {
    if (object != nullptr && g_object_is_floating(object)) g_object_ref_sink(object);
    return ObjectRef(object);
  }

  ObjectRef(const ObjectRef& other) : object_(other.object_) {
    if (object_ != nullptr) g_object_ref(object_);
  }
  ObjectRef(ObjectRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  ObjectRef& operator=(ObjectRef other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~ObjectRef() {
    if (object_ != nullptr) g_object_unref(object_);
  }

  [[nodiscard]] T* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  friend bool operator==(const ObjectRef& a, const ObjectRef& b) noexcept {
    return a.object_ == b.object_;
  }

 private:
  explicit ObjectRef(T* object) : object_(object) {}
  T* object_ = nullptr;
};

} // namespace vorn::window_system
