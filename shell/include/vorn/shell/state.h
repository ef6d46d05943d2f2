#pragma once

// Managed state: one object per type, registered while the application is assembled (or
// later, from the main thread) and read from any thread for the rest of the run.

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>
#include <utility>

namespace vorn::shell {

class StateRegistry {
 public:
  // False (and nothing changes) when a value of this type is managed already.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::unique_lock lock(mutex_);
    return values_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
  }

  // Null when the type is not managed.
  template <class T>
  [[nodiscard]] T* try_get() const {
    std::shared_lock lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

} // namespace vorn::shell
