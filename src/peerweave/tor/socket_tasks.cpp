#include "peerweave/tor/socket_tasks.h"

#include <algorithm>
#include <array>
#include <exception>
#include <utility>

#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "bridge/event_room.h"
#include "peerweave/tor/device_record.h"
#include "peerweave/tor/onion_address.h"
#include "peerweave/tor/packet_frame.h"
#include "peerweave/tor/socket_event.h"
#include "vorn/core/race.h"
#include "vorn/tor_client/onion_keys.h"

namespace vorn::peerweave {

namespace asio = boost::asio;

namespace {

using Messages = core::QueueReceiver<OnionSocketSend>;

// Packets from the peer to the page, under the read deadline and the volume
// window. Returns when the socket is to end.
asio::awaitable<void> read_loop(core::Clock& clock, TlsStream& stream, const std::string& socket_id,
                                EventChannel& events) {
  auto window_start = clock.now();
  std::size_t count = 0;
  for (;;) {
    auto packet = co_await read_packet_within(clock, kReadDeadline, stream, kOnionSocketMaxPacket);
    if (!packet) co_return;
    const auto now = clock.now();
    // The window restarts only with a packet a whole second after its start;
    // there is no timer.
    if (now - window_start >= kInboundWindow) {
      window_start = now;
      count = packet->size();
    } else {
      count += packet->size();
    }
    if (count > kInboundWindowBytes) co_return;
    if (!events.send(tor_packet_event(socket_id, *packet))) co_return;
    // The next read waits while the page is behind: Tor's stream window then
    // holds the peer back. The read deadline starts only with that read.
    co_await wait_for_room(events);
  }
}

// Packets from the page to the peer, in queue order, each answered once
// flushed. A message dropped unanswered fails its send.
asio::awaitable<void> write_loop(core::Clock& clock, TlsStream& stream, Messages& messages) {
  for (;;) {
    auto message = co_await messages.receive();
    if (!message) co_return;  // the registration is gone
    auto written = co_await write_packet_within(clock, kWriteDeadline, stream, message->packet);
    if (!written) co_return;
    message->written.send(core::Expected<void, std::string>{});
  }
}

asio::awaitable<void> traffic(core::Clock& clock, TlsStream& stream, const DeviceKey& remote_device_key,
                              const std::string& socket_id, EventChannel& events, Messages& messages) {
  if (!events.send(tor_ready_event(socket_id, remote_device_key))) co_return;
  auto pending = core::race(read_loop(clock, stream, socket_id, events), write_loop(clock, stream, messages));
  co_await std::move(pending);
}

void send_close(EventChannel& events, const std::string& socket_id) { (void)events.send(tor_close_event(socket_id)); }

// Whether the pump ended because the runtime closed.
asio::awaitable<bool> pump(core::Clock& clock, TlsStream& stream, const DeviceKey& remote_device_key,
                           const std::string& socket_id, EventChannel& events, Messages messages,
                           core::WatchReceiver<bool> runtime_closed, core::WatchReceiver<bool> socket_closed) {
  // The race waits for every branch to finish before it returns, so the
  // branches may hold references to the stream and the queue.
  auto pending = core::race(until_closed(std::move(runtime_closed)), until_closed(std::move(socket_closed)),
                            traffic(clock, stream, remote_device_key, socket_id, events, messages));
  auto outcome = co_await std::move(pending);
  co_return outcome.index() == 0;
}

asio::awaitable<void> read_until_peer_ends(TlsStream& stream) {
  auto alerted = co_await stream.close();
  if (!alerted) co_return;
  std::array<std::uint8_t, 4096> discarded{};
  for (;;) {
    auto read = co_await stream.read_some(discarded);
    if (!read || *read == 0) co_return;
  }
}

// Every socket's end: its own registration goes and "close" is sent. A socket
// cut off by its runtime's end then ends its stream in order. Tor exits as
// soon as its client goes and drops what it has not sent yet, this stream's
// end among it; the peer would then keep the socket until its 100 s read
// deadline. So the close alert goes out, and this keeps the task's runtime,
// with its client, until the peer has ended its side too (which shows that
// tor carried ours) or kStreamEndLimit has passed, under a StreamEnding for
// a new client to wait on.
asio::awaitable<void> end_socket(TorLayer& layer, TorRuntimePtr runtime, const std::string& socket_id,
                                 const std::shared_ptr<core::WatchSender<bool>>& closed, EventChannel& events,
                                 std::unique_ptr<TlsStream> stream, bool cut_off) {
  if (!cut_off) stream.reset();
  runtime->unregister_onion_socket(socket_id, closed);
  send_close(events, socket_id);
  if (!cut_off) co_return;
  const TorLayer::StreamEnding ending(layer);
  auto ended = core::with_timeout(layer.clock(), kStreamEndLimit, read_until_peer_ends(*stream));
  (void)co_await std::move(ended);
  stream.reset();
  runtime.reset();
}

} // namespace

std::string random_uuid_hex() {
  std::array<std::uint8_t, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::terminate();
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return to_lower_hex(bytes);
}

TorExpected<std::vector<OnionTarget>> open_candidates(const std::string& onion,
                                                      const std::vector<std::string>& onions) {
  if (onions.size() > kMaxOpenCandidates) return tor_unavailable();
  std::vector<std::string> texts = onions;
  if (std::find(texts.begin(), texts.end(), onion) == texts.end()) texts.insert(texts.begin(), onion);
  // std::string compares bytes as unsigned characters, a prefix first.
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  if (texts.size() > kMaxOpenCandidates) return tor_unavailable();
  std::vector<OnionTarget> targets;
  targets.reserve(texts.size());
  for (auto& text : texts) {
    auto identity = parse_onion_address(text);
    if (!identity) return tor_unavailable();
    targets.push_back(OnionTarget{std::move(text), *identity});
  }
  return targets;
}

TorExpected<std::nullptr_t> peerweave_tor_open(TorLayer& layer, std::string_view window, std::string_view account_id,
                                               std::string socket_id, const std::string& onion,
                                               std::string_view expected_device_key,
                                               std::shared_ptr<EventChannel> events,
                                               const std::optional<std::vector<std::string>>& onions) {
  if (auto allowed = require_main_central_account(window, account_id); !allowed) {
    return core::unexpected(std::move(allowed).error());
  }
  auto targets = open_candidates(onion, onions.value_or(std::vector<std::string>{}));
  if (!targets) return core::unexpected(std::move(targets).error());
  const auto expected = decode_lower_hex32(expected_device_key);
  if (!expected) return tor_unavailable();
  if (!events) return tor_unavailable();
  // A runtime taken while the page is current goes with the page's reset,
  // and every socket registered on it with it.
  auto runtime = layer.with_tor_state(account_id, *events);
  if (!runtime) return core::unexpected(std::move(runtime).error());
  const auto& settings = (*runtime)->settings();
  if (!settings.listen || !is_lower_hex32(socket_id) || !settings.allowed_device_keys.contains(*expected)) {
    return tor_unavailable();
  }
  auto handle = (*runtime)->register_onion_socket(socket_id);
  if (!handle) return core::unexpected(std::move(handle).error());
  asio::co_spawn(asio::make_strand(layer.deps().executor),
                 outgoing_socket_task(layer, *runtime, std::move(socket_id), std::move(targets).value(), *expected,
                                      std::move(events), std::move(handle).value()),
                 asio::detached);
  return nullptr;
}

asio::awaitable<void> tor_socket_pump(core::Clock& clock, std::unique_ptr<TlsStream> stream,
                                      DeviceKey remote_device_key, std::string socket_id,
                                      std::shared_ptr<EventChannel> events, Messages messages,
                                      core::WatchReceiver<bool> runtime_closed,
                                      core::WatchReceiver<bool> socket_closed) {
  auto pending = pump(clock, *stream, remote_device_key, socket_id, *events, std::move(messages),
                      std::move(runtime_closed), std::move(socket_closed));
  (void)co_await std::move(pending);
}

asio::awaitable<void> outgoing_socket_task(TorLayer& layer, TorRuntimePtr runtime, std::string socket_id,
                                           std::vector<OnionTarget> targets, DeviceKey expected_device_key,
                                           std::shared_ptr<EventChannel> events, OnionSocketHandle handle) {
  auto& clock = layer.clock();
  std::unique_ptr<TlsStream> stream;
  bool cut_off = false;
  {
    auto connect = core::with_timeout(
        clock, kConnectDeadline, connect_peer_stream(layer, runtime, expected_device_key, std::move(targets)));
    auto pending_outcome = core::race(until_closed(handle.closed->subscribe()), until_closed(runtime->closed_watch()),
                                      std::move(connect));
    auto outcome = co_await std::move(pending_outcome);
    if (outcome.index() == 2) {
      auto& connected = std::get<2>(outcome);
      if (connected && connected->has_value()) stream = std::move(connected->value());
    }
    if (stream) {
      auto pending = pump(clock, *stream, expected_device_key, socket_id, *events, std::move(handle.messages),
                          runtime->closed_watch(), handle.closed->subscribe());
      cut_off = co_await std::move(pending);
    }
  }
  auto ending = end_socket(layer, std::move(runtime), socket_id, handle.closed, *events, std::move(stream), cut_off);
  co_await std::move(ending);
}

asio::awaitable<void> incoming_socket_task(TorLayer& layer, TorRuntimePtr runtime, tor_client::IncomingStream request,
                                           TlsConfigPtr server_config, core::SemaphorePermit permit,
                                           std::shared_ptr<EventChannel> events) {
  auto& clock = layer.clock();
  // Without a channel nobody could hear of the socket: refuse it unaccepted.
  if (!events) co_return;
  auto accept =
      core::with_timeout(clock, kAcceptDeadline, accept_peer_stream(std::move(request), std::move(server_config)));
  auto pending_outcome = core::race(until_closed(runtime->closed_watch()), std::move(accept));
  auto outcome = co_await std::move(pending_outcome);
  if (outcome.index() != 1) co_return;
  auto& accepted = std::get<1>(outcome);
  if (!accepted || !accepted->has_value()) co_return;
  // The permits bound acceptances and handshakes, not open sockets.
  permit.release();
  auto peer = std::move(accepted->value());
  const auto socket_id = random_uuid_hex();
  auto handle = runtime->register_onion_socket(socket_id);
  if (!handle) co_return;
  auto pending = pump(clock, *peer.stream, peer.remote_device_key, socket_id, *events, std::move(handle->messages),
                      runtime->closed_watch(), handle->closed->subscribe());
  const bool cut_off = co_await std::move(pending);
  auto ending =
      end_socket(layer, std::move(runtime), socket_id, handle->closed, *events, std::move(peer.stream), cut_off);
  co_await std::move(ending);
}

} // namespace vorn::peerweave
