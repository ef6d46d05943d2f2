#pragma once

// Running the Tor client's coroutines to completion on a test's io_context,
// and small key helpers for the Tor client tests.

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <openssl/rand.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "vorn/core/clock.h"
#include "vorn/tor_client/onion_keys.h"

namespace vorn::tor_client::testing {

// Runs `operation` on `io` (single-threaded) until it finishes. Other work on
// `io` (service accept loops) runs meanwhile and stays pending afterwards.
template <typename T>
T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> operation) {
  using Slot = std::conditional_t<std::is_void_v<T>, bool, T>;
  std::optional<Slot> result;
  std::exception_ptr error;
  bool finished = false;
  auto body = [&](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(inner);
      result.emplace(true);
    } else {
      result.emplace(co_await std::move(inner));
    }
  };
  boost::asio::co_spawn(io, body(std::move(operation)), [&](std::exception_ptr e) {
    error = e;
    finished = true;
    io.stop();
  });
  while (!finished) {
    io.restart();
    io.run();
  }
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// run_on with a deadline on `clock`: the operation's value, or nothing once
// `limit` has passed (the operation is then cancelled). Tests that wait on a
// real network use it so that a stall fails with its own message instead of
// running into ctest's timeout.
template <typename T>
std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> run_within(boost::asio::io_context& io,
                                                                        core::Clock& clock,
                                                                        core::Clock::duration limit,
                                                                        boost::asio::awaitable<T> operation) {
  auto outcome = run_on(io, core::with_timeout(clock, limit, std::move(operation)));
  if (!outcome) return std::nullopt;
  if constexpr (std::is_void_v<T>) {
    return true;
  } else {
    return std::move(*outcome);
  }
}

// Lets posted clean-up (service stops) run.
inline void drain(boost::asio::io_context& io) {
  io.restart();
  io.poll();
}

inline SecretKey32 random_key() {
  Key32 bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::terminate();
  return SecretKey32(bytes);
}

} // namespace vorn::tor_client::testing
