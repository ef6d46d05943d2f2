#pragma once

// Relay WebSocket connections: the direct path (resolve, TCP, TLS, upgrade),
// the path through the account's Tor client (onion twin first, then an exit,
// 59 s in all, with the three connection log records), and the connected
// stream that the relay socket tasks read and write.
//
// Every relay URL is wss: TLS through OpenSSL against the given trust store
// (the system roots in the product; tests hand their own CA), the relay URL's
// host naming the TLS peer. Messages and frames are bounded by 66,048 bytes,
// each outbound text goes out as one frame, masked frames from the relay are
// refused (a server never masks), and ending a socket drops the connection
// without a closing handshake.
//
// A stream opened on the direct path carries a guard: before every read and
// write, and again before a read is delivered, it asks the Tor layer whether
// relays may still go direct under the epoch of the open. The check takes the
// Tor state lock only for the check itself, so an idle relay never holds up
// configure, stop or a page reload.
//
// Thread-safety: a RelayStream belongs to the strand of the task that
// connected it; next(), write_text() and drop() are called there only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "peerweave/tor/relay_pool.h"
#include "peerweave/tor/relay_trust.h"
#include "peerweave/tor/tor_layer.h"
#include "vorn/core/clock.h"

namespace vorn::peerweave {

inline constexpr std::size_t kRelayMessageLimit = 66048;
inline constexpr std::size_t kRelayWriteBuffer = 131072;
inline constexpr auto kRelayTorDeadline = std::chrono::seconds(59);
inline constexpr auto kRelayTwinDeadline = std::chrono::seconds(35);
inline constexpr std::string_view kRelayLogTarget = "vorn_desktop";

using RelaySocket = boost::asio::generic::stream_protocol::socket;
using RelayWebSocket = boost::beast::websocket::stream<boost::asio::ssl::stream<RelaySocket>>;

// One inbound item of a relay socket.
struct RelayInbound {
  enum class Kind { text, ended } kind = Kind::ended;
  std::string text;
};

class RelayStream : public std::enable_shared_from_this<RelayStream> {
 public:
  // True while the stream may still be read and written (the direct path's
  // check); empty for streams through Tor.
  using Guard = std::function<bool()>;

  RelayStream(RelayWebSocket socket, Guard guard);
  ~RelayStream();

  // Starts the reader on `executor`, the strand of the task that owns the
  // stream (a stream through Tor was made on the Tor client's executor, which
  // is not that strand); call once.
  void start(const boost::asio::any_io_executor& executor);
  // The next text frame, or ended: a binary or close frame, a read error, a
  // message over the limit, the end of the stream or a refused guard.
  [[nodiscard]] boost::asio::awaitable<RelayInbound> next();
  // Writes one text frame; false on failure or a refused guard.
  [[nodiscard]] boost::asio::awaitable<bool> write_text(std::string_view text);
  // Payload bytes of the ping and pong frames seen since the last call.
  [[nodiscard]] std::uint64_t take_control_bytes();
  // Closes the connection without a closing handshake.
  void drop();

 private:
  boost::asio::awaitable<void> read_loop(std::shared_ptr<RelayStream> self);
  [[nodiscard]] bool allowed() const { return !guard_ || guard_(); }

  RelayWebSocket socket_;
  Guard guard_;
  boost::asio::experimental::channel<void(boost::system::error_code, RelayInbound)> inbound_;
  std::uint64_t control_bytes_ = 0;
  bool dropped_ = false;
};
using RelayStreamPtr = std::shared_ptr<RelayStream>;

// What connections need: the pool (labels, twins), the trust store, the clock
// and the Tor layer.
struct RelayConnectDeps {
  const RelayPool* pool = nullptr;
  RelayTrustPtr tls;
  core::Clock* clock = nullptr;
  TorLayer* layer = nullptr;
  OnionTwinRests* rests = nullptr;
};

// TLS and the WebSocket upgrade over a connected socket, for `url`.
[[nodiscard]] boost::asio::awaitable<core::Expected<RelayStreamPtr, std::string>> await_relay_stream(
    const RelayConnectDeps& deps, RelaySocket socket, std::string_view url, RelayStream::Guard guard);

// The direct path: resolve the host, try each address in order, then
// await_relay_stream. No log records; failures carry no text to the socket.
[[nodiscard]] boost::asio::awaitable<std::optional<RelayStreamPtr>> connect_relay_tcp(
    const RelayConnectDeps& deps, std::string url, RelayStream::Guard guard);

// Through the account's Tor client; nothing when the URL is refused (no log),
// and nothing with one "connect failed" record for every later failure.
[[nodiscard]] boost::asio::awaitable<std::optional<RelayStreamPtr>> connect_relay_socket(
    RelayConnectDeps deps, std::string account_id, std::string url);

// The guard of a stream opened directly under `epoch`.
[[nodiscard]] RelayStream::Guard direct_relay_guard(TorLayer& layer, std::uint64_t epoch);

} // namespace vorn::peerweave
