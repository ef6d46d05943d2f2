#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "vorn/shell/ipc.h"

namespace vorn::shell::detail {

// Shared by the copies of one Reply. `deliver` is thread-safe and called at most once.
struct ReplyState {
  ReplyState(std::string command, std::function<void(InvokeResponse)> deliver)
      : command(std::move(command)), deliver(std::move(deliver)) {}
  ReplyState(const ReplyState&) = delete;
  ReplyState& operator=(const ReplyState&) = delete;
  ~ReplyState() {
    if (!answered.exchange(true)) deliver(InvokeError{"Command " + command + " ended without an answer"});
  }

  std::string command;
  std::atomic<bool> answered{false};
  std::function<void(InvokeResponse)> deliver;
};

} // namespace vorn::shell::detail
