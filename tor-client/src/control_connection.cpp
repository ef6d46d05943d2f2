#include "control_connection.h"

#include <openssl/crypto.h>

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <vorn/core/hex.h>

#include "vorn/tor_client/tor_process_client.h"

namespace vorn::tor_client::detail {

namespace {

namespace asio = boost::asio;
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

TorError control_error(std::string message) { return TorError{TorErrorKind::control, std::move(message)}; }


} // namespace

// Everything one connection owns, kept alive by each running exchange. All
// socket work happens on the strand.
struct ControlConnection::State {
  State(asio::any_io_executor executor, asio::ip::tcp::socket s)
      : strand(asio::make_strand(executor)), socket(std::move(s)), buffer(kMaxControlLine) {}

  asio::strand<asio::any_io_executor> strand;
  asio::ip::tcp::socket socket;
  asio::streambuf buffer;
  core::AsyncMutex mutex;
  std::atomic<bool> broken{false};

  asio::awaitable<TorResult<std::string>> read_line(std::size_t& budget) {
    auto [error, size] = co_await asio::async_read_until(socket, buffer, "\r\n", kAsTuple);
    if (error == asio::error::not_found) co_return core::unexpected(control_error("control reply line too long"));
    if (error) co_return core::unexpected(control_error("control connection lost: " + error.message()));
    if (size > budget) co_return core::unexpected(control_error("control reply too large"));
    budget -= size;
    std::string line(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + size - 2);
    buffer.consume(size);
    co_return line;
  }

  asio::awaitable<TorResult<ControlReply>> read_reply() {
    std::size_t budget = kMaxControlReply;
    ControlReplyReader reader;
    for (;;) {
      auto line = co_await read_line(budget);
      if (!line) co_return core::unexpected(std::move(line).error());
      switch (reader.take(*line)) {
        case ControlReplyReader::Step::more: break;
        case ControlReplyReader::Step::done: co_return reader.take_reply();
        case ControlReplyReader::Step::failed: co_return core::unexpected(control_error(reader.error()));
      }
    }
  }

  static asio::awaitable<void> exchange(std::shared_ptr<State> self, std::string line,
                                        core::ReplySender<TorResult<ControlReply>> answer) {
    auto guard = co_await self->mutex.lock();
    line += "\r\n";
    auto [error, written] = co_await asio::async_write(self->socket, asio::buffer(line), kAsTuple);
    (void)written;
    // Commands may carry secrets (keys, cookie).
    OPENSSL_cleanse(line.data(), line.size());
    if (error) {
      self->shut();
      answer.send(core::unexpected(control_error("control connection lost: " + error.message())));
      co_return;
    }
    auto reply = co_await self->read_reply();
    // A broken reply leaves the stream unusable: nobody may read past it.
    if (!reply) self->shut();
    answer.send(std::move(reply));
  }

  static asio::awaitable<void> drain(std::shared_ptr<State> self, core::ReplySender<TorError> answer) {
    std::array<char, 512> scratch{};
    for (;;) {
      auto [error, size] = co_await self->socket.async_read_some(asio::buffer(scratch), kAsTuple);
      (void)size;
      if (error) {
        answer.send(control_error("control connection closed: " + error.message()));
        co_return;
      }
    }
  }

  void shut() {
    broken = true;
    boost::system::error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }
};

ControlConnection::ControlConnection(asio::any_io_executor executor, asio::ip::tcp::socket socket)
    : state_(std::make_shared<State>(std::move(executor), std::move(socket))) {}

ControlConnection::~ControlConnection() { close(); }

asio::awaitable<TorResult<std::unique_ptr<ControlConnection>>> ControlConnection::open(
    asio::any_io_executor executor, std::uint16_t port, std::string_view cookie) {
  asio::ip::tcp::socket socket(executor);
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  auto [error] = co_await socket.async_connect(endpoint, kAsTuple);
  if (error) co_return core::unexpected(control_error("cannot reach the control port: " + error.message()));
  auto connection = std::make_unique<ControlConnection>(executor, std::move(socket));
  std::string line = "AUTHENTICATE " + vorn::core::to_lower_hex(cookie);
  auto pending_reply = connection->command(std::move(line));
  auto reply = co_await std::move(pending_reply);
  if (!reply) co_return core::unexpected(std::move(reply).error());
  if (!reply->ok()) co_return core::unexpected(control_error("authentication refused: " + reply->describe()));
  co_return connection;
}

asio::awaitable<TorResult<ControlReply>> ControlConnection::command(std::string line) {
  if (line.find_first_of("\r\n") != std::string::npos) {
    OPENSSL_cleanse(line.data(), line.size());
    co_return core::unexpected(TorError{TorErrorKind::invalid_argument, "a control command holds a line break"});
  }
  auto [sender, receiver] = core::make_reply<TorResult<ControlReply>>();
  asio::co_spawn(state_->strand, State::exchange(state_, std::move(line), std::move(sender)), asio::detached);
  auto answer = co_await receiver.receive();
  if (!answer) co_return core::unexpected(control_error("control connection closed"));
  co_return std::move(answer).value();
}

asio::awaitable<TorError> ControlConnection::wait_closed() {
  auto [sender, receiver] = core::make_reply<TorError>();
  asio::co_spawn(state_->strand, State::drain(state_, std::move(sender)), asio::detached);
  auto answer = co_await receiver.receive();
  if (!answer) co_return control_error("control connection closed");
  co_return std::move(answer).value();
}

bool ControlConnection::broken() const { return state_->broken; }

void ControlConnection::close() {
  asio::post(state_->strand, [state = state_] { state->shut(); });
}

} // namespace vorn::tor_client::detail
