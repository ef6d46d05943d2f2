#pragma once

// The frame that runs every store operation: one labelled task per command
// on the async runtime's blocking pool, timed from its creation, with a
// warning when it takes 2 seconds or more (split into the wait for a worker,
// the wait for the account's lock and the file work).
//
// Thread-safety: run_store_task is awaited on a runtime worker; its operation
// runs on a blocking-pool thread. slow_call_summary is pure.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <vorn/core/expected.h>
#include <vorn/core/log.h>
#include <vorn/core/runtime.h>

#include "peerweave/account/store_locks.h"
#include "peerweave/account/store_ops.h"

namespace vorn {

inline constexpr std::string_view kStoreTaskFailed = "peerweave store task failed";
inline constexpr std::chrono::seconds kSlowStoreCall{2};

// Nothing below kSlowStoreCall; otherwise "<label> took <total>ms: <worker>ms
// for a worker, <lock>ms for the account's files, <files>ms in files".
[[nodiscard]] std::optional<std::string> slow_call_summary(std::string_view label,
                                                           std::chrono::nanoseconds worker_wait,
                                                           std::chrono::nanoseconds lock_wait,
                                                           std::chrono::nanoseconds total);

// Logs the slow-call warning when `summary` holds a text.
void report_slow_store_call(const std::optional<std::string>& summary);

// Runs `operation` (returning Expected<T, std::string>) on the blocking pool.
// A task that throws, or that the pool drops, answers "peerweave store task
// failed". The caller is suspended, never blocked, meanwhile.
template <typename F>
[[nodiscard]] auto run_store_task(core::Runtime& runtime, std::string_view label, F operation)
    -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using Result = std::invoke_result_t<F&>;
  const auto started = std::chrono::steady_clock::now();
  auto job = [label, started, operation = std::move(operation)]() mutable -> Result {
    const auto worker_wait = std::chrono::steady_clock::now() - started;
    store_lock_wait() = std::chrono::nanoseconds{0};
    Result outcome = operation();
    const auto lock_wait = store_lock_wait();
    const auto total = std::chrono::steady_clock::now() - started;
    report_slow_store_call(slow_call_summary(label, worker_wait, lock_wait, total));
    return outcome;
  };
  return core::run_blocking_or_fail(runtime, std::move(job), std::string(kStoreTaskFailed));
}

} // namespace vorn
