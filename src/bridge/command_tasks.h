#pragma once

// What command bodies share to answer later: the running application as the
// bodies see it, a coroutine task answered when it finishes, and blocking work
// answered from the runtime's blocking pool.
//
// Each task runs on a strand of its own: its waits race a reply against a
// time-out (or a stop signal), and the branches of such a race must never run
// on two workers at once, or both could decide the answer.
//
// Thread-safety: any thread. The runtime must outlive every task started here.

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <vorn/core/expected.h>
#include <vorn/core/runtime.h>
#include <vorn/shell/app.h>

#include "bridge/command_binder.h"
#include "bridge/command_bodies.h"

namespace vorn {

inline constexpr std::string_view kNoRuntimeText = "The async runtime is not available";
inline constexpr std::string_view kInterruptedText = "The command was interrupted";
inline constexpr std::string_view kNoAppText = "The application is not ready";

// The application handle for the command bodies, set once the shell has built
// the application (its setup hook is the first moment it exists). Any thread.
class AppHandleSlot {
 public:
  void set(const shell::App& app) {
    std::lock_guard lock(mutex_);
    app_.emplace(app);
  }
  [[nodiscard]] std::optional<shell::App> get() const {
    std::lock_guard lock(mutex_);
    return app_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<shell::App> app_;  // guarded by mutex_
};

// The running application, or none before the shell is built (or without a slot).
[[nodiscard]] inline std::optional<shell::App> app_of(const std::shared_ptr<AppHandleSlot>& slot) {
  if (!slot) return std::nullopt;
  return slot->get();
}

// Runs `work(app)` on the main thread and answers the invoke with what it
// returns; "The application is not ready" before the shell is built.
template <class Work>
void answer_on_main(const std::shared_ptr<AppHandleSlot>& slot, const CommandInvocation& inv, Work work) {
  auto app = app_of(slot);
  if (!app) {
    inv.reply.send(CommandAnswer::error(std::string(kNoAppText)));
    return;
  }
  app->run_on_main_thread([app = *app, reply = inv.reply, work = std::move(work)]() mutable {
    reply.send(binder_detail::to_answer_of(work(app)));
  });
}

// The label of the window the invoke came from; empty without a call site.
[[nodiscard]] inline std::string calling_window_label(const CommandInvocation& inv) {
  return inv.request.site ? inv.request.site->window_label() : std::string();
}

namespace task_detail {

// A fresh strand on the runtime's workers for one task.
[[nodiscard]] inline auto task_strand(core::Runtime& runtime) {
  return boost::asio::make_strand(runtime.executor());
}

template <typename T>
boost::asio::awaitable<void> answer_when_done(boost::asio::awaitable<core::Expected<T, std::string>> task,
                                              Reply reply) {
  auto result = co_await std::move(task);
  reply.send(binder_detail::to_answer_of(std::move(result)));
}

inline boost::asio::awaitable<void> answer_from_pool(core::Runtime& runtime, std::function<CommandAnswer()> job,
                                                     Reply reply) {
  auto pending_answer = runtime.run_blocking(std::move(job));
  auto answer = co_await std::move(pending_answer);
  reply.send(std::move(answer));
}

} // namespace task_detail

// Starts `task` detached on a strand of the runtime and answers the invoke with its result.
// A task that throws is answered with `failure_text`; without a runtime the
// invoke is answered at once with kNoRuntimeText.
template <typename T>
void answer_task(const CommandInvocation& inv, core::Runtime* runtime,
                 boost::asio::awaitable<core::Expected<T, std::string>> task, std::string_view failure_text) {
  if (runtime == nullptr) return inv.reply.send(CommandAnswer::error(std::string(kNoRuntimeText)));
  Reply reply = inv.reply;
  boost::asio::co_spawn(task_detail::task_strand(*runtime), task_detail::answer_when_done<T>(std::move(task), reply),
                        [reply, failure = std::string(failure_text)](const std::exception_ptr& error) {
                          if (error) reply.send(CommandAnswer::error(failure));
                        });
}

// Runs `job` on the runtime's blocking pool and answers the invoke with what it
// gives; without a runtime it runs here.
inline void answer_from_pool(const CommandInvocation& inv, core::Runtime* runtime,
                             std::function<CommandAnswer()> job) {
  if (runtime == nullptr) return inv.reply.send(job());
  Reply reply = inv.reply;
  boost::asio::co_spawn(task_detail::task_strand(*runtime),
                        task_detail::answer_from_pool(*runtime, std::move(job), reply),
                        [reply](const std::exception_ptr& error) {
                          if (error) reply.send(CommandAnswer::error(std::string(kInterruptedText)));
                        });
}

} // namespace vorn
