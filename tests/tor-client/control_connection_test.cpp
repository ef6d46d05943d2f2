// Control replies are outside input: a scripted control port checks the
// bounds and the reply grammar our control connection accepts.

#include "control_connection.h"

#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "tor_test_support.h"
#include "vorn/core/race.h"
#include "vorn/core/watch.h"
#include "vorn/tor_client/tor_process_client.h"

namespace vorn::tor_client::detail {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::run_on;

const std::string kCookie(32, '\x01');

// Answers AUTHENTICATE with `auth`, then (when `command` is set) the next
// command with `reply`, then closes the connection.
asio::awaitable<void> scripted_port(tcp::acceptor& acceptor, std::string auth, bool command, std::string reply) {
  auto socket = co_await acceptor.async_accept(asio::use_awaitable);
  asio::streambuf buffer;
  co_await asio::async_read_until(socket, buffer, "\r\n", asio::use_awaitable);
  co_await asio::async_write(socket, asio::buffer(auth), asio::use_awaitable);
  if (command) {
    auto [error, size] = co_await asio::async_read_until(socket, buffer, "GETINFO", asio::as_tuple(asio::use_awaitable));
    (void)size;
    if (!error) co_await asio::async_write(socket, asio::buffer(reply), asio::use_awaitable);
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
}

struct Exchange {
  asio::io_context io;
  tcp::acceptor acceptor{io, {asio::ip::address_v4::loopback(), 0}};

  TorResult<std::unique_ptr<ControlConnection>> open(std::string auth, std::optional<std::string> reply) {
    const bool command = reply.has_value();
    asio::co_spawn(io, scripted_port(acceptor, std::move(auth), command, reply.value_or("")), asio::detached);
    return run_on(io, ControlConnection::open(io.get_executor(), acceptor.local_endpoint().port(), kCookie));
  }
};

TEST(ControlConnection, RefusedAuthenticationOrEofFails) {
  for (const std::string auth : {"515 Authentication failed: Wrong length on authentication cookie.\r\n", ""}) {
    Exchange exchange;
    auto connection = exchange.open(auth, std::nullopt);
    ASSERT_FALSE(connection.has_value());
    EXPECT_EQ(connection.error().kind, TorErrorKind::control);
  }
}

TEST(ControlConnection, RepliesAreBoundedAndWellFormed) {
  std::string too_many_lines;
  for (int i = 0; i < 300; ++i) too_many_lines += "250-" + std::string(1000, 'x') + "\r\n";
  too_many_lines += "250 OK\r\n";
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"over-long line", "250-" + std::string(kMaxControlLine + 10, 'a') + "\r\n250 OK\r\n"},
      {"reply over its size", too_many_lines},
      {"end of stream", ""},
      {"cut mid-reply", "250-key=value\r\n"},
      {"mixed statuses", "250-a\r\n552 b\r\n"},
      {"no status", "25x OK\r\n"},
      {"bad separator", "250*OK\r\n"},
  };
  for (const auto& [name, reply] : refused) {
    Exchange exchange;
    auto connection = exchange.open("250 OK\r\n", reply);
    ASSERT_TRUE(connection.has_value()) << name;
    auto answer = run_on(exchange.io, (*connection)->command("GETINFO key"));
    ASSERT_FALSE(answer.has_value()) << name;
    EXPECT_EQ(answer.error().kind, TorErrorKind::control) << name;
  }
}

TEST(ControlConnection, SkipsEventsAndReadsDataBlocks) {
  Exchange exchange;
  auto connection = exchange.open(
      "250 OK\r\n",
      "650 STATUS_CLIENT NOTICE CIRCUIT_ESTABLISHED\r\n"
      "250-key=\"quoted value\"\r\n"
      "250+block=\r\nfirst\r\n..dotted\r\n.\r\n"
      "250 OK\r\n");
  ASSERT_TRUE(connection.has_value());
  auto answer = run_on(exchange.io, (*connection)->command("GETINFO key block"));
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->status, 250);
  EXPECT_EQ(getinfo_value(*answer, "key"), "quoted value");
  EXPECT_EQ(getinfo_value(*answer, "block"), "\nfirst\n.dotted");

  auto broken = run_on(exchange.io, (*connection)->command("GETINFO a\r\nSIGNAL HALT"));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind, TorErrorKind::invalid_argument);
}

// A caller that gives up on a command (a lost race, a deadline) must not
// leave its reply behind for the next command to read.
TEST(ControlConnection, AnAbandonedCommandDoesNotShiftLaterReplies) {
  asio::io_context io;
  tcp::acceptor acceptor{io, {asio::ip::address_v4::loopback(), 0}};
  auto [go, go_signal] = core::make_watch<bool>(false);
  auto port = [&]() -> asio::awaitable<void> {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    asio::streambuf buffer;
    co_await asio::async_read_until(socket, buffer, "\r\n", asio::use_awaitable);
    co_await asio::async_write(socket, asio::buffer(std::string("250 OK\r\n")), asio::use_awaitable);
    co_await asio::async_read_until(socket, buffer, "first\r\n", asio::use_awaitable);
    (void)co_await go_signal.changed();  // answers only once the caller gave up
    co_await asio::async_write(socket, asio::buffer(std::string("250-first\r\n250 OK\r\n")), asio::use_awaitable);
    co_await asio::async_read_until(socket, buffer, "second\r\n", asio::use_awaitable);
    co_await asio::async_write(socket, asio::buffer(std::string("250-second\r\n250 OK\r\n")), asio::use_awaitable);
  };
  asio::co_spawn(io, port(), asio::detached);
  auto connection = run_on(io, ControlConnection::open(io.get_executor(), acceptor.local_endpoint().port(), kCookie));
  ASSERT_TRUE(connection.has_value());

  auto given_up = []() -> asio::awaitable<void> { co_return; };
  auto first = run_on(io, core::race(given_up(), (*connection)->command("GETINFO first")));
  EXPECT_EQ(first.index(), 0u);
  go.send(true);
  auto second = run_on(io, (*connection)->command("GETINFO second"));
  ASSERT_TRUE(second.has_value()) << second.error().message;
  ASSERT_FALSE(second->lines.empty());
  EXPECT_EQ(second->lines.front(), "second");
}

} // namespace
} // namespace vorn::tor_client::detail
