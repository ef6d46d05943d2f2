#include "peerweave/calls/private_transport/caller.h"

#include <fcntl.h>

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include "peerweave/calls/forwarder/forwarder.h"
#include "peerweave/tor/onion_address.h"
#include "peerweave/tor/onion_streams.h"
#include "peerweave/tor/tls.h"
#include "vorn/core/proc_sockets.h"
#include "vorn/core/race.h"

namespace vorn::peerweave {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr int kListenBacklog = 128;

// A failed dial, thrown so that the group tells it from the winner.
struct DialFailed : std::runtime_error {
  DialFailed() : std::runtime_error(std::string(kTorUnavailable)) {}
};

asio::awaitable<std::unique_ptr<ByteStream>> dial_one(PrivateCallTransport transport, TorRuntimePtr runtime,
                                                     std::string address, TlsConfigPtr config) {
  if (!parse_onion_address(address)) throw DialFailed();
  auto opening = transport.open_stream(runtime, address);
  auto opened = co_await std::move(opening);
  if (!opened) throw DialFailed();
  // The handshake refuses another key and a missing or other protocol.
  auto handshaking = TlsStream::handshake(std::move(config), std::move(opened).value());
  auto tls = co_await std::move(handshaking);
  if (!tls) throw DialFailed();
  co_return std::unique_ptr<ByteStream>(std::move(tls).value());
}

} // namespace

bool connection_from_this_process(std::uint16_t peer_port, std::uint16_t listener_port) {
  // The connecting socket: its local port is the peer's, its remote port the listener's.
  for (const auto& line : core::tcp_socket_lines()) {
    if (line.local_port == peer_port && line.remote_port == listener_port && line.inode != "0") {
      return core::process_holds_socket("self", line.inode);
    }
  }
  return false;
}

PrivateCallStreamOpener tor_private_call_opener(TorLayer& layer) {
  return [&layer](TorRuntimePtr runtime,
                  std::string address) -> asio::awaitable<TorExpected<std::unique_ptr<ByteStream>>> {
    auto identity = parse_onion_address(address);
    if (!identity) co_return private_call_unavailable();
    auto starting = layer.start_tor_client(runtime);
    auto client = co_await std::move(starting);
    if (!client) co_return private_call_unavailable();
    OnionTarget target{address, tor_client::OnionIdentity(*identity)};
    auto opening = open_onion_transport(std::move(client).value(), runtime->settings().client_auth_key,
                                        std::move(target), kPrivateCallStreamPort);
    co_return co_await std::move(opening);
  };
}

asio::awaitable<TorExpected<void>> send_all_and_flush(ByteStream& stream, std::span<const std::uint8_t> bytes) {
  auto writing = stream.write_all(bytes);
  if (auto wrote = co_await std::move(writing); !wrote) co_return private_call_unavailable();
  auto flushing = stream.flush();
  if (auto flushed = co_await std::move(flushing); !flushed) co_return private_call_unavailable();
  co_return TorExpected<void>{};
}

asio::awaitable<TorExpected<void>> run_caller_handshake(ByteStream& stream, const PrivateStreamRecord& record) {
  auto sending_salt = send_all_and_flush(stream, record.salt);
  if (auto sent = co_await std::move(sending_salt); !sent) co_return sent;
  PrivateStreamChallenge challenge{};
  auto reading_challenge = read_exact(stream, challenge);
  if (auto read = co_await std::move(reading_challenge); !read) co_return private_call_unavailable();
  const auto proof = private_stream_proof(record, PrivateStreamLabel::caller, challenge);
  auto sending_proof = send_all_and_flush(stream, proof);
  if (auto sent = co_await std::move(sending_proof); !sent) co_return sent;
  PrivateStreamProof answer{};
  auto reading_answer = read_exact(stream, answer);
  if (auto read = co_await std::move(reading_answer); !read) co_return private_call_unavailable();
  if (!private_stream_proofs_equal(answer, private_stream_proof(record, PrivateStreamLabel::receiver, challenge))) {
    co_return private_call_unavailable();
  }
  co_return TorExpected<void>{};
}

asio::awaitable<TorExpected<std::unique_ptr<ByteStream>>> dial_private_call_stream(
    const PrivateCallTransport& transport, const PrivateCallPeerRecord& peer, const PrivateStreamRecord& record) {
  if (peer.onions.empty()) co_return private_call_unavailable();
  auto config = client_tls_config(peer.device_seed, peer.peer_device_key);
  if (!config) co_return private_call_unavailable();

  auto executor = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(executor, dial_one({}, {}, {}, {}), asio::deferred));
  std::vector<Op> dials;
  dials.reserve(peer.onions.size());
  for (const auto& address : peer.onions) {
    dials.push_back(asio::co_spawn(executor, dial_one(transport, peer.runtime, address, *config), asio::deferred));
  }
  // The first success abandons the others; a failure waits for the rest.
  auto waiting = asio::experimental::make_parallel_group(std::move(dials))
                     .async_wait(asio::experimental::wait_for_one_success(), asio::deferred);
  auto [order, errors, streams] = co_await std::move(waiting);
  std::unique_ptr<ByteStream> winner;
  for (const auto index : order) {
    if (!errors[index] && streams[index]) {
      winner = std::move(streams[index]);
      break;
    }
  }
  if (!winner) co_return private_call_unavailable();
  auto handshaking = run_caller_handshake(*winner, record);
  if (auto shook = co_await std::move(handshaking); !shook) co_return core::unexpected(std::move(shook).error());
  co_return std::move(winner);
}

asio::awaitable<TorExpected<PrivateCallSetup>> connect_private_call_stream(
    const PrivateCallTransport& transport, std::string scope, std::string peer_account, std::string peer_device,
    PrivateStreamRecord record, ChangeWatcher call_admission, core::WatchReceiver<bool> media_watch) {
  auto peer = resolve_private_call_peer(*transport.layer, scope, peer_account, peer_device, record.peer_device_key);
  if (!peer) co_return core::unexpected(std::move(peer).error());
  // A reconfiguration that replaced the entry since the call began fails the
  // set-up instead of using the new one.
  if (!peer->admission || !peer->admission->same_channel(call_admission)) co_return private_call_unavailable();
  auto tor_end = peer->runtime->closed_watch();

  auto media_ended = until_closed(media_watch);
  auto tor_ended = until_closed(tor_end);
  auto admission = call_admission;
  auto admission_ended = admission.ended();
  auto dialling = dial_private_call_stream(transport, *peer, record);
  auto limited = core::with_timeout(*transport.clock, kPrivateCallDialLimit, std::move(dialling));
  auto racing = core::race(std::move(media_ended), std::move(tor_ended), std::move(admission_ended), std::move(limited));
  auto first = co_await std::move(racing);
  if (first.index() == 0) co_return PrivateCallSetup(PrivateCallSetupEnded{});
  if (first.index() != 3) co_return private_call_unavailable();
  auto& dialled = std::get<3>(first);
  if (!dialled) co_return private_call_unavailable();  // the 45 s passed
  if (!*dialled) co_return core::unexpected(std::move(*dialled).error());

  // Bound only now that the peer proved the lane, and only on loopback.
  auto executor = co_await asio::this_coro::executor;
  auto listener = std::make_unique<tcp::acceptor>(executor);
  boost::system::error_code error;
  listener->open(tcp::v4(), error);
  // A program this process starts must not inherit the way into the stream.
  if (!error && ::fcntl(listener->native_handle(), F_SETFD, FD_CLOEXEC) != 0) {
    error = {errno, boost::system::system_category()};
  }
  if (!error) listener->set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) listener->bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), error);
  if (!error) listener->listen(kListenBacklog, error);
  if (error) co_return private_call_unavailable();
  PrivateCallerStream setup{std::move(**dialled), std::move(listener),
                            transport.clock->now() + kPrivateCallAcceptWindow, std::move(tor_end),
                            std::move(call_admission)};
  co_return PrivateCallSetup(std::move(setup));
}

asio::awaitable<void> private_call_caller_task(PrivateCallTransport transport, PrivateCallerStream setup,
                                               core::WatchReceiver<bool> media_watch) {
  boost::system::error_code error;
  const auto listener_port = setup.listener->local_endpoint(error).port();
  if (error) co_return;
  std::optional<tcp::socket> accepted;
  while (!accepted) {
    auto media_ended = until_closed(media_watch);
    auto tor_ended = until_closed(setup.tor_end);
    auto admission = setup.admission;
    auto admission_ended = admission.ended();
    auto deadline = transport.clock->sleep_until(setup.accept_deadline);
    auto accepting = setup.listener->async_accept(asio::as_tuple(asio::use_awaitable));
    auto racing = core::race(std::move(media_ended), std::move(tor_ended), std::move(admission_ended),
                             std::move(deadline), std::move(accepting));
    auto first = co_await std::move(racing);
    if (first.index() != 4) co_return;
    auto [accept_error, socket] = std::move(std::get<4>(first));
    if (accept_error) co_return;
    boost::system::error_code peer_error;
    const auto peer = socket.remote_endpoint(peer_error);
    // Only this process's own ICE may reach the peer's stream.
    if (peer_error || !peer.address().is_loopback() || !connection_from_this_process(peer.port(), listener_port)) {
      socket.close(peer_error);
      continue;
    }
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    accepted.emplace(std::move(socket));
  }
  // Exactly one connection: later attempts are refused.
  setup.listener->close(error);
  setup.listener.reset();

  auto loopback = std::make_unique<AsioByteStream<tcp::socket>>(std::move(*accepted));
  auto media_ended = until_closed(media_watch);
  auto tor_ended = until_closed(setup.tor_end);
  auto admission_ended = setup.admission.ended();
  auto stops = core::race(std::move(media_ended), std::move(tor_ended), std::move(admission_ended));
  auto stop = [](decltype(stops) signals) -> asio::awaitable<void> { co_await std::move(signals); };
  auto stopping = stop(std::move(stops));
  auto forwarding = forward_private_call_stream(std::move(setup.stream), std::move(loopback), *transport.clock,
                                                std::move(stopping));
  (void)co_await std::move(forwarding);
}

} // namespace vorn::peerweave
