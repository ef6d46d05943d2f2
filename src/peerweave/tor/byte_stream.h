#pragma once

// The byte streams of the Peerweave Tor layer: one small awaitable interface
// that Tor data streams, loopback sockets and the TLS stream on top of them
// all offer, so that framing and TLS work over any of them.
//
// One task may read and another write at the same time; each direction has one
// user at a time. Methods are awaited on the async runtime.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <vorn/core/expected.h>

namespace vorn::peerweave {

enum class IoErrorKind {
  unexpected_eof,  // the stream ended inside a unit that was being read
  invalid_data,    // the peer sent something we refuse
  timed_out,       // a deadline of a timed form passed
  other,           // the transport's own failure
};

struct IoError {
  IoErrorKind kind = IoErrorKind::other;
  std::string message;
};

template <typename T>
using IoResult = core::Expected<T, IoError>;

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Reads at least one byte into `buffer` (not empty); 0 at the end of the
  // stream.
  [[nodiscard]] virtual boost::asio::awaitable<IoResult<std::size_t>> read_some(
      std::span<std::uint8_t> buffer) = 0;

  // Writes every byte, continuing partial writes.
  [[nodiscard]] virtual boost::asio::awaitable<IoResult<void>> write_all(
      std::span<const std::uint8_t> bytes) = 0;

  // Pushes what was written out of any layer that buffers it.
  [[nodiscard]] virtual boost::asio::awaitable<IoResult<void>> flush() = 0;

  // Completes once a write would make progress at once, so that a caller can
  // give up on a late write before any byte of it is sent. Streams that cannot
  // tell complete at once.
  [[nodiscard]] virtual boost::asio::awaitable<IoResult<void>> wait_writable() { co_return IoResult<void>{}; }

  // Ends the sending direction in order (the peer reads the end of the
  // stream); the receiving direction stays open.
  [[nodiscard]] virtual boost::asio::awaitable<IoResult<void>> shutdown_write() { co_return IoResult<void>{}; }
};

// Fills `buffer` completely. The end of the stream before that is an
// unexpected_eof error.
[[nodiscard]] boost::asio::awaitable<IoResult<void>> read_exact(ByteStream& stream, std::span<std::uint8_t> buffer);

// Any Asio stream socket (TCP, Unix, a socket pair) as a ByteStream. Owns the
// socket; closing it ends pending operations.
template <typename Socket>
class AsioByteStream final : public ByteStream {
 public:
  explicit AsioByteStream(Socket socket) : socket_(std::move(socket)) {}

  [[nodiscard]] Socket& socket() { return socket_; }

  boost::asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    auto [error, count] = co_await socket_.async_read_some(
        boost::asio::buffer(buffer.data(), buffer.size()),
        boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error == boost::asio::error::eof) co_return std::size_t{0};
    if (error) co_return core::unexpected(IoError{IoErrorKind::other, error.message()});
    co_return count;
  }

  boost::asio::awaitable<IoResult<void>> write_all(std::span<const std::uint8_t> bytes) override {
    auto [error, count] = co_await boost::asio::async_write(
        socket_, boost::asio::buffer(bytes.data(), bytes.size()),
        boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)count;
    if (error) co_return core::unexpected(IoError{IoErrorKind::other, error.message()});
    co_return IoResult<void>{};
  }

  boost::asio::awaitable<IoResult<void>> flush() override { co_return IoResult<void>{}; }

  boost::asio::awaitable<IoResult<void>> wait_writable() override {
    auto [error] = co_await socket_.async_wait(Socket::wait_write, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error) co_return core::unexpected(IoError{IoErrorKind::other, error.message()});
    co_return IoResult<void>{};
  }

  boost::asio::awaitable<IoResult<void>> shutdown_write() override {
    boost::system::error_code error;
    socket_.shutdown(Socket::shutdown_send, error);
    // A peer that is gone already has nothing left to be told.
    if (error && error != boost::asio::error::not_connected) {
      co_return core::unexpected(IoError{IoErrorKind::other, error.message()});
    }
    co_return IoResult<void>{};
  }

 private:
  Socket socket_;
};

} // namespace vorn::peerweave
