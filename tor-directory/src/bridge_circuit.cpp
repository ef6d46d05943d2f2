#include "vorn/tor_directory/bridge_circuit.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "vorn/tor_directory/dirclient.h"
#include "vorn/tor_directory/link_cell.h"
#include "vorn/tor_directory/netdoc/crypto.h"
#include "vorn/tor_directory/relay_cell.h"

namespace vorn::tor_directory {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using TlsStream = asio::ssl::stream<tcp::socket>;
using E = BridgeDescError;
using relay_cell::kCellPayload;
using relay_cell::kDigestBytes;
using relay_cell::kRelayHeader;
using relay_cell::kRelayBody;
using relay_cell::RelayCrypto;
using relay_cell::RelayMessage;

// Cell commands of the Tor link protocol.
constexpr std::uint8_t kPadding = 0;
constexpr std::uint8_t kRelay = 3;
constexpr std::uint8_t kDestroy = 4;
constexpr std::uint8_t kCreateFast = 5;
constexpr std::uint8_t kCreatedFast = 6;
using link_cell::kNetinfo;
// Relay commands.
constexpr std::uint8_t kRelayData = 2;
constexpr std::uint8_t kRelayEnd = 3;
constexpr std::uint8_t kRelayConnected = 4;
constexpr std::uint8_t kRelaySendme = 5;
constexpr std::uint8_t kRelayBeginDir = 13;

// The connection's initiator sets the high bit of the circuit ids it picks.
constexpr std::uint32_t kCircuit = 0x80000001;
constexpr std::uint16_t kStream = 1;
constexpr std::size_t kFastKeyBytes = 20;
// Flow control: the bridge sends at most a window of DATA cells ahead of our
// SENDMEs, 1000 on the circuit and 500 on the stream; we give back 100 on
// the circuit and 50 on the stream at a time, as we take them in. A circuit
// SENDME carries the running digest of the cell it answers (version 1), which
// bridges require.
constexpr unsigned kCircuitSendmeEvery = 100;
constexpr unsigned kStreamSendmeEvery = 50;
constexpr std::uint8_t kSendmeVersion = 1;

// Which step a failure belongs to decides its error.
enum class Stage { circuit, stream, request };

struct StepFailed {
  std::string detail;
};

void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

Bytes fixed_cell(std::uint32_t circuit, std::uint8_t command, std::span<const std::uint8_t> payload) {
  Bytes cell(5 + kCellPayload, 0);
  put32(cell.data(), circuit);
  cell[4] = command;
  std::memcpy(cell.data() + 5, payload.data(), std::min(payload.size(), kCellPayload));
  return cell;
}

struct CircuitKeys {
  std::array<std::uint8_t, 20> check{};  // KH
  std::array<std::uint8_t, 20> forward_digest{};
  std::array<std::uint8_t, 20> backward_digest{};
  std::array<std::uint8_t, 16> forward_key{};
  std::array<std::uint8_t, 16> backward_key{};
};

// KDF-TOR: SHA-1 of X|Y|0, X|Y|1, ... cut into KH, Df, Db, Kf, Kb.
CircuitKeys kdf_tor(std::span<const std::uint8_t> x, std::span<const std::uint8_t> y) {
  Bytes input(x.begin(), x.end());
  input.insert(input.end(), y.begin(), y.end());
  input.push_back(0);
  Bytes stream;
  for (std::uint8_t i = 0; stream.size() < 92; ++i) {
    input.back() = i;
    const auto block = netdoc::sha1(std::span<const std::uint8_t>(input));
    stream.insert(stream.end(), block.begin(), block.end());
  }
  CircuitKeys keys;
  auto at = stream.begin();
  for (auto* part : {keys.check.data(), keys.forward_digest.data(), keys.backward_digest.data()}) {
    std::copy(at, at + 20, part);
    at += 20;
  }
  std::copy(at, at + 16, keys.forward_key.begin());
  at += 16;
  std::copy(at, at + 16, keys.backward_key.begin());
  return keys;
}

class OneHopCircuit {
 public:
  explicit OneHopCircuit(TlsStream& tls) : tls_(tls) {}

  // The link handshake and CREATE_FAST; throws StepFailed.
  asio::awaitable<void> open(const asio::ip::address& peer) {
    const Bytes versions = {0, 0, link_cell::kVersions, 0, 4, 0, 4, 0, 5};
    co_await asio::async_write(tls_, asio::buffer(versions), asio::use_awaitable);
    // VERSIONS, then CERTS and AUTH_CHALLENGE (read past: we authenticate
    // nothing) up to the bridge's NETINFO, a bounded number of cells.
    link_cell::LinkHandshake handshake;
    for (;;) {
      auto rest = unread();
      const auto step = handshake.take(rest);
      consume_to(rest);
      if (step == link_cell::LinkHandshake::Step::done) break;
      if (step == link_cell::LinkHandshake::Step::failed) throw StepFailed{handshake.error()};
      co_await read_more();
    }
    // NETINFO: no time (a client may send 0, and a clock is a fingerprint),
    // the bridge's address as we reached it, none of ours.
    std::array<std::uint8_t, kCellPayload> netinfo{};
    std::size_t at = 4;
    if (peer.is_v4()) {
      const auto bytes = peer.to_v4().to_bytes();
      netinfo[at++] = 4;
      netinfo[at++] = 4;
      std::memcpy(netinfo.data() + at, bytes.data(), bytes.size());
      at += bytes.size();
    } else {
      const auto bytes = peer.to_v6().to_bytes();
      netinfo[at++] = 6;
      netinfo[at++] = 16;
      std::memcpy(netinfo.data() + at, bytes.data(), bytes.size());
      at += bytes.size();
    }
    netinfo[at] = 0;
    auto cell = fixed_cell(0, kNetinfo, netinfo);
    co_await asio::async_write(tls_, asio::buffer(cell), asio::use_awaitable);
    co_await create_fast();
  }

  // One relay cell per 498 bytes of `data`; one empty cell for no data.
  asio::awaitable<void> send(std::uint8_t command, std::uint16_t stream, std::span<const std::uint8_t> data) {
    do {
      const auto piece = data.first(std::min(data.size(), kRelayBody));
      data = data.subspan(piece.size());
      co_await send_cell(command, stream, piece);
    } while (!data.empty());
  }

  // The next relay message on our circuit; padding and other circuits are skipped.
  asio::awaitable<RelayMessage> receive() {
    for (;;) {
      auto cell = co_await read_cell();
      if (cell.circuit != kCircuit || cell.command == kPadding) continue;
      if (cell.command == kDestroy) throw StepFailed{"the bridge destroyed the circuit"};
      if (cell.command != kRelay || cell.payload.size() != kCellPayload) continue;
      auto message = relay_cell::open(*backward_, relay_cell::Payload(cell.payload.data(), kCellPayload));
      if (!message) throw StepFailed{message.error()};
      if (message->command == kRelayData) co_await took_data(message->stream, message->digest);
      co_return std::move(message).value();
    }
  }

 private:
  // The next cell from what the bridge has sent, reading on until a whole one is in.
  asio::awaitable<link_cell::Cell> read_cell() {
    for (;;) {
      auto rest = unread();
      if (auto cell = link_cell::take_cell(rest)) {
        consume_to(rest);
        co_return std::move(*cell);
      }
      co_await read_more();
    }
  }

  // What the bridge sent that is not yet read as cells.
  [[nodiscard]] std::span<const std::uint8_t> unread() const { return std::span(input_).subspan(read_); }

  // More of the bridge's bytes; called only while no whole cell is in, so
  // the input never holds more than one cell and one read. The cells read
  // are dropped here, once per read rather than once per cell.
  asio::awaitable<void> read_more() {
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(read_));
    read_ = 0;
    std::array<std::uint8_t, 16 * 1024> chunk{};
    const auto got = co_await tls_.async_read_some(asio::buffer(chunk), asio::use_awaitable);
    input_.insert(input_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
  }

  // Marks what was read, up to `rest` (a tail of the unread input).
  void consume_to(std::span<const std::uint8_t> rest) { read_ = input_.size() - rest.size(); }

  asio::awaitable<void> send_cell(std::uint8_t command, std::uint16_t stream, std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, kCellPayload> payload{};
    payload[0] = command;
    put16(payload.data() + 3, stream);
    put16(payload.data() + 9, static_cast<std::uint16_t>(data.size()));
    // An empty body (BEGIN_DIR) may come with no storage at all: memcpy must not see it.
    if (!data.empty()) std::memcpy(payload.data() + kRelayHeader, data.data(), data.size());
    if (!relay_cell::seal(*forward_, payload)) throw StepFailed{"relay crypto failed"};
    auto cell = fixed_cell(kCircuit, kRelay, payload);
    co_await asio::async_write(tls_, asio::buffer(cell), asio::use_awaitable);
  }

  // Counts a DATA cell in, and opens the windows again once enough came.
  asio::awaitable<void> took_data(std::uint16_t stream, const relay_cell::Digest& digest) {
    if (++circuit_taken_ % kCircuitSendmeEvery == 0) {
      std::array<std::uint8_t, 3 + kDigestBytes> body{};
      body[0] = kSendmeVersion;
      put16(body.data() + 1, static_cast<std::uint16_t>(kDigestBytes));
      std::memcpy(body.data() + 3, digest.data(), digest.size());
      co_await send_cell(kRelaySendme, 0, body);
    }
    if (stream != 0 && ++stream_taken_[stream] % kStreamSendmeEvery == 0) co_await send_cell(kRelaySendme, stream, {});
  }

  asio::awaitable<void> create_fast() {
    std::array<std::uint8_t, kFastKeyBytes> x{};
    if (RAND_bytes(x.data(), static_cast<int>(x.size())) != 1) throw StepFailed{"no random bytes"};
    auto cell = fixed_cell(kCircuit, kCreateFast, x);
    co_await asio::async_write(tls_, asio::buffer(cell), asio::use_awaitable);
    for (;;) {
      auto answer = co_await read_cell();
      if (answer.circuit != kCircuit) continue;
      if (answer.command == kDestroy) throw StepFailed{"the bridge refused the circuit"};
      if (answer.command != kCreatedFast) continue;
      const std::span<const std::uint8_t> y(answer.payload.data(), kFastKeyBytes);
      const std::span<const std::uint8_t> check(answer.payload.data() + kFastKeyBytes, 20);
      auto keys = kdf_tor(x, y);
      if (CRYPTO_memcmp(keys.check.data(), check.data(), 20) != 0) {
        throw StepFailed{"the circuit's key check failed"};
      }
      forward_ = std::make_unique<RelayCrypto>(keys.forward_key, keys.forward_digest);
      backward_ = std::make_unique<RelayCrypto>(keys.backward_key, keys.backward_digest);
      OPENSSL_cleanse(keys.forward_key.data(), keys.forward_key.size());
      OPENSSL_cleanse(keys.backward_key.data(), keys.backward_key.size());
      if (!forward_->ok() || !backward_->ok()) throw StepFailed{"relay crypto failed"};
      co_return;
    }
  }

  TlsStream& tls_;
  Bytes input_;  // the bridge's bytes, of which those from read_ on are not yet read as cells
  std::size_t read_ = 0;
  std::unique_ptr<RelayCrypto> forward_;
  std::unique_ptr<RelayCrypto> backward_;
  unsigned circuit_taken_ = 0;                   // DATA cells in on the circuit
  std::map<std::uint16_t, unsigned> stream_taken_;  // and per stream
};

// The whole exchange; `stage` tells a caller where a failure happened.
asio::awaitable<std::string> fetch_own_descriptor(std::string host, std::string port, std::shared_ptr<Stage> stage) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto endpoints = co_await resolver.async_resolve(host, port, asio::use_awaitable);
  asio::ssl::context context(asio::ssl::context::tls_client);
  // The bridge's identity is checked on the descriptor it signs, not on the link.
  context.set_verify_mode(asio::ssl::verify_none);
  TlsStream tls(executor, context);
  const auto endpoint = co_await asio::async_connect(tls.next_layer(), endpoints, asio::use_awaitable);
  co_await tls.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  OneHopCircuit circuit(tls);
  co_await circuit.open(endpoint.address());

  *stage = Stage::stream;
  co_await circuit.send(kRelayBeginDir, kStream, {});
  for (;;) {
    auto message = co_await circuit.receive();
    if (message.stream != kStream) continue;
    if (message.command == kRelayConnected) break;
    if (message.command == kRelayEnd) throw StepFailed{"the bridge refused the directory stream"};
  }

  *stage = Stage::request;
  const std::string request = "GET " + std::string(kOwnDescriptorPath) + " HTTP/1.0\r\nHost: " + host +
                              "\r\nAccept-Encoding: x-zstd, x-tor-lzma, deflate, identity\r\n\r\n";
  co_await circuit.send(kRelayData, kStream,
                        std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
  std::string raw;
  for (;;) {
    auto message = co_await circuit.receive();
    if (message.stream != kStream) continue;
    if (message.command == kRelayEnd) break;
    if (message.command != kRelayData) continue;
    raw.append(message.data.begin(), message.data.end());
    if (raw.size() > OrPortBridgeDescSource::kMaxAnswer) throw StepFailed{"the answer is too large"};
  }
  co_return raw;
}

E failure(Stage stage, std::string detail) {
  switch (stage) {
    case Stage::circuit: return E{E::Kind::NoCircuit, std::move(detail), {RetryRule::Kind::Backoff}};
    case Stage::stream: return E{E::Kind::NoDirStream, std::move(detail), {}};
    case Stage::request: return E{E::Kind::RequestError, std::move(detail), {}};
  }
  return E{E::Kind::Internal, std::move(detail), {}};
}

} // namespace

asio::awaitable<core::Expected<std::string, BridgeDescError>> OrPortBridgeDescSource::own_descriptor(
    const BridgeConfig& bridge) {
  if (bridge.addresses.empty()) co_return core::unexpected(failure(Stage::circuit, "the bridge has no address"));
  const std::string& address = bridge.addresses.front();
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) co_return core::unexpected(failure(Stage::circuit, "bad bridge address"));
  std::string host = address.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto stage = std::make_shared<Stage>(Stage::circuit);
  std::optional<std::string> raw;
  std::string detail;
  try {
    auto fetching = fetch_own_descriptor(host, address.substr(colon + 1), stage);
    auto timed = co_await core::with_timeout(*clock_, timeout_, std::move(fetching));
    if (timed) {
      raw = std::move(timed.value());
    } else {
      detail = "the bridge did not answer in time";
    }
  } catch (const StepFailed& failed) {
    detail = failed.detail;
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    detail = e.code().message();
  }
  if (!raw) co_return core::unexpected(failure(*stage, std::move(detail)));
  auto parsed = parse_http_response(*raw, kMaxAnswer);
  if (!parsed) co_return core::unexpected(failure(Stage::request, parsed.error().message));
  if (parsed.value().status != 200 || parsed.value().error) {
    co_return core::unexpected(failure(
        Stage::request, parsed.value().error.value_or("status " + std::to_string(parsed.value().status))));
  }
  co_return std::move(parsed.value().body);
}

} // namespace vorn::tor_directory
