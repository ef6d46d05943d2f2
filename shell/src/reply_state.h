#pragma once

#include <atomic>
#include <string>

#include "vorn/shell/ipc.h"

namespace vorn::shell::detail {

// Shared by the copies of one Reply: the one answer of one invoke and where it
// goes. `answer` may be called from any thread; only the first call delivers.
// A derived state calls `answer_if_unanswered` in its destructor, so that the
// page learns of a command that dropped its reply.
class ReplyState {
 public:
  explicit ReplyState(std::string command) : command_(std::move(command)) {}
  ReplyState(const ReplyState&) = delete;
  ReplyState& operator=(const ReplyState&) = delete;
  virtual ~ReplyState() = default;

  // False when an answer was given before; this one is then dropped.
  bool answer(InvokeResponse response) {
    if (answered_.exchange(true)) return false;
    deliver(std::move(response));
    return true;
  }
  [[nodiscard]] bool answered() const { return answered_.load(); }

 protected:
  void answer_if_unanswered() { (void)answer(InvokeError{"Command " + command_ + " ended without an answer"}); }

 private:
  // Called at most once.
  virtual void deliver(InvokeResponse response) = 0;

  std::string command_;
  std::atomic<bool> answered_{false};
};

} // namespace vorn::shell::detail
