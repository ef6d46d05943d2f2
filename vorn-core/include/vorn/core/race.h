#pragma once

// A race of waits: race(a, b, ...) runs the awaitables side by side on the
// caller's executor, takes the first one that finishes and cancels the rest.
// The branches are polled in a fixed order: when several have finished by the
// time the race looks, the one listed first wins. Put the stop signal first
// so that a closed owner beats work that happens to be ready too.
//
// The result is a variant whose index names the winner (a void branch gives
// std::monostate). A winner that threw has its exception rethrown; when the
// racing coroutine itself is cancelled, every branch is, and the race throws
// operation_aborted.
//
// Thread-safety: as for any coroutine; the branches run on the caller's
// executor (a strand on our runtime), started in the order given.

#include <array>
#include <cstddef>
#include <exception>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

namespace vorn::core {

namespace detail {

template <typename T>
using RaceValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Wrapped so that every branch yields a value the group can carry.
template <typename T>
boost::asio::awaitable<std::optional<RaceValue<T>>> race_branch(boost::asio::awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(op);
  }
}

} // namespace detail

template <typename... Ts>
[[nodiscard]] boost::asio::awaitable<std::variant<detail::RaceValue<Ts>...>> race(
    boost::asio::awaitable<Ts>... branches) {
  static_assert(sizeof...(Ts) >= 2, "a race needs two branches at least");
  using boost::asio::experimental::make_parallel_group;
  using boost::asio::experimental::wait_for_one;
  using Result = std::variant<detail::RaceValue<Ts>...>;

  auto executor = co_await boost::asio::this_coro::executor;
  auto group = make_parallel_group(boost::asio::co_spawn(
      executor, detail::race_branch<Ts>(std::move(branches)), boost::asio::deferred)...);
  auto outcome = co_await group.async_wait(wait_for_one(), boost::asio::deferred);

  // outcome: (completion order, error 0, value 0, error 1, value 1, ...).
  std::size_t winner = std::get<0>(outcome)[0];
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    // The first listed branch that finished with a value beats a later one.
    (void)((I < winner && std::get<2 + 2 * I>(outcome).has_value() ? (winner = I, true) : false) || ...);
  }(std::index_sequence_for<Ts...>{});

  std::optional<Result> result;
  std::exception_ptr error;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((I == winner ? (std::get<2 + 2 * I>(outcome).has_value()
                               ? (void)result.emplace(std::in_place_index<I>,
                                                      std::move(*std::get<2 + 2 * I>(outcome)))
                               : (void)(error = std::get<1 + 2 * I>(outcome)),
                           true)
                        : false) ||
           ...);
  }(std::index_sequence_for<Ts...>{});
  if (!result) std::rethrow_exception(error);
  co_return std::move(*result);
}

} // namespace vorn::core
