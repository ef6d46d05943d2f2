#pragma once

// A value or an error, for results that callers must look at. A small stand-in
// for std::expected, which our compiler offers only in C++23 mode.

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace vorn::core {

template <typename E>
struct Unexpected {
  E error;
};

template <typename E>
[[nodiscard]] Unexpected<std::decay_t<E>> unexpected(E&& error) {
  return Unexpected<std::decay_t<E>>{std::forward<E>(error)};
}

// Holds either a T (void allowed) or an E. Accessing the wrong side is a
// programming error and asserts in debug builds.
template <typename T, typename E>
class [[nodiscard]] Expected {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

 public:
  Expected()
    requires std::is_void_v<T>
      : data_(std::in_place_index<0>) {}
  template <typename U = Value>
    // The self check comes first: clang would otherwise recurse into
    // is_constructible<Value, Expected> when a function returns an Expected.
    requires(!std::is_void_v<T> && !std::is_same_v<std::decay_t<U>, Expected> &&
             std::is_constructible_v<Value, U &&>)
  Expected(U&& value) : data_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <typename G>
  Expected(Unexpected<G> error) : data_(std::in_place_index<1>, std::move(error.error)) {}

  [[nodiscard]] bool has_value() const noexcept { return data_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  template <typename U = Value>
    requires(!std::is_void_v<T>)
  [[nodiscard]] U& value() & {
    assert(has_value());
    return std::get<0>(data_);
  }
  template <typename U = Value>
    requires(!std::is_void_v<T>)
  [[nodiscard]] const U& value() const& {
    assert(has_value());
    return std::get<0>(data_);
  }
  template <typename U = Value>
    requires(!std::is_void_v<T>)
  [[nodiscard]] U&& value() && {
    assert(has_value());
    return std::get<0>(std::move(data_));
  }
  template <typename U = Value>
    requires(!std::is_void_v<T>)
  U& operator*() & { return value(); }
  template <typename U = Value>
    requires(!std::is_void_v<T>)
  U&& operator*() && { return std::move(*this).value(); }
  template <typename U = Value>
    requires(!std::is_void_v<T>)
  U* operator->() { return &value(); }

  [[nodiscard]] const E& error() const& {
    assert(!has_value());
    return std::get<1>(data_);
  }
  [[nodiscard]] E&& error() && {
    assert(!has_value());
    return std::get<1>(std::move(data_));
  }

 private:
  std::variant<Value, E> data_;
};

} // namespace vorn::core
