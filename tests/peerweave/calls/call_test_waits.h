#pragma once

// Waiting in call tests: a call operation run to its end on the runtime, and
// a condition polled until it holds.

#include <chrono>
#include <stdexcept>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <vorn/core/runtime.h>

namespace vorn::peerweave::testing {

template <typename T>
T run_call(core::Runtime& runtime, boost::asio::awaitable<T> operation,
           std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto task = runtime.spawn(std::move(operation));
  auto result = task.wait_for(limit);
  if (!result || !*result) throw std::runtime_error("task did not finish");
  return std::move(**result);
}

template <typename F>
bool wait_until(F condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

} // namespace vorn::peerweave::testing
