#pragma once

// One authenticated connection to tor's control port (internal to the
// library). Commands are serialised: one command, then its whole reply.
// Replies are bounded (kMaxControlLine per line, kMaxControlReply in all);
// asynchronous event lines (status 6xx) are skipped. EOF, a malformed or an
// oversized reply is a control error.
//
// Thread-safety: command() may be called from any task; close() must not run
// while another operation of the connection is in progress on another thread.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>

#include "control_reply.h"
#include "vorn/core/sync.h"
#include "vorn/tor_client/tor_client.h"

namespace vorn::tor_client::detail {

class ControlConnection {
 public:
  // Connects to 127.0.0.1:port and authenticates with the cookie (32 bytes).
  [[nodiscard]] static boost::asio::awaitable<TorResult<std::unique_ptr<ControlConnection>>> open(
      boost::asio::any_io_executor executor, std::uint16_t port, std::string_view cookie);

  ControlConnection(boost::asio::any_io_executor executor, boost::asio::ip::tcp::socket socket);
  ControlConnection(const ControlConnection&) = delete;
  ControlConnection& operator=(const ControlConnection&) = delete;
  // Closes the connection.
  ~ControlConnection();

  // Sends one command line (no line breaks allowed) and reads its reply.
  // A reply with an error status is returned as a value; callers decide.
  // The exchange runs to its end even when the caller is cancelled, so a
  // later command never reads the rest of an abandoned reply.
  [[nodiscard]] boost::asio::awaitable<TorResult<ControlReply>> command(std::string line);

  // Reads (and drops) whatever tor sends until the connection ends; always
  // completes with the control error that ended it.
  [[nodiscard]] boost::asio::awaitable<TorError> wait_closed();

  // Closes the socket; pending and later exchanges fail. Any thread.
  void close();

  // True once the connection failed or was closed.
  [[nodiscard]] bool broken() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

} // namespace vorn::tor_client::detail
