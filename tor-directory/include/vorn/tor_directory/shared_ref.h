#pragma once

// SharedMutArc: a replaceable shared reference to an immutable value. Readers
// take a reference and keep a consistent copy for as long as they hold it; a
// change copies the value first when anyone else holds it (copy-on-write).
//
// Thread-safety: every operation may be called from any thread.

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <type_traits>

#include "vorn/core/expected.h"
#include "vorn/tor_directory/err.h"

namespace vorn::tor_directory {

template <typename T>
class SharedMutArc {
 public:
  [[nodiscard]] std::shared_ptr<const T> get() const {
    std::shared_lock lock(mutex_);
    return dir_;
  }

  void replace(T value) {
    auto fresh = std::make_shared<T>(std::move(value));
    std::unique_lock lock(mutex_);
    dir_ = std::move(fresh);
  }

  // Applies `change` to a private copy and installs it; DirectoryNotPresent
  // when there is no value.
  template <typename F>
  auto modify(F&& change) -> core::Expected<std::invoke_result_t<F, T&>, DirMgrError> {
    std::unique_lock lock(mutex_);
    if (!dir_) return core::unexpected(DirMgrError(DirMgrError::DirectoryNotPresent{}));
    if (dir_.use_count() > 1) dir_ = std::make_shared<T>(*dir_);
    if constexpr (std::is_void_v<std::invoke_result_t<F, T&>>) {
      change(*dir_);
      return {};
    } else {
      return change(*dir_);
    }
  }

  // The debug form names the type and its field.
  [[nodiscard]] std::string debug() const { return get() ? "SharedMutArc { dir: Some(..) }" : "SharedMutArc { dir: None }"; }

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<T> dir_;
};

} // namespace vorn::tor_directory
