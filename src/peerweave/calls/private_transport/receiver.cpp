/*
 * Carries the receiving end of a private call stream from registration to forwarding. A call
 * enters a lane under its salt in the runtime's accept table; the listener later checks a Tor
 * request against that table and a set-up permit, then spawns one task for it. That task accepts
 * the stream, finds the registration by salt and caller key, answers the keyed handshake and hands
 * the TLS and loopback streams to the forwarder. The table is read and changed under its mutex,
 * while the claim is the registration's own atomic flag, so no lock is held across a wait.
 */
#include "peerweave/calls/private_transport/receiver.h"

#include <openssl/rand.h>

#include <cstdlib>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "peerweave/calls/forwarder/forwarder.h"
#include "peerweave/calls/private_transport/caller.h"
#include "peerweave/calls/private_transport/private_call_peer.h"
#include "peerweave/tor/onion_streams.h"
#include "vorn/core/race.h"

namespace vorn::peerweave {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

asio::awaitable<void> never() {
  auto waits = core::WatchSender<bool>(false);
  auto forever = waits.subscribe();
  (void)co_await forever.changed();
  // The sender lives in this frame: changed() only returns on cancellation.
  co_return;
}

// The registration's end signal: true, or its sender gone.
asio::awaitable<void> until_ended(PrivateCallReceiverPtr registration) {
  auto signal = registration->end_signal();
  // Drops this frame's reference before waiting. Otherwise the wait would itself keep the sender
  // alive, and an owner letting go of the registration could not end it.
  registration.reset();
  auto waiting = until_closed(std::move(signal));
  co_await std::move(waiting);
}

asio::awaitable<TorExpected<std::unique_ptr<ByteStream>>> answer_handshake(const PrivateCallTransport& transport,
                                                                          ByteStream& stream,
                                                                          PrivateCallReceiverPtr registration) {
  // A fresh challenge for each stream: a proof recorded from an earlier stream does not match the
  // new bytes. RAND_bytes reports success as 1, so any other result refuses the stream instead of
  // sending a predictable challenge.
  PrivateStreamChallenge challenge{};
  if (RAND_bytes(challenge.data(), static_cast<int>(challenge.size())) != 1) co_return private_call_unavailable();
  auto sending_challenge = send_all_and_flush(stream, challenge);
  if (auto sent = co_await std::move(sending_challenge); !sent) co_return core::unexpected(std::move(sent).error());
  PrivateStreamProof proof{};
  auto reading = read_exact(stream, proof);
  if (auto read = co_await std::move(reading); !read) co_return private_call_unavailable();
  const auto& record = registration->record();
  if (!private_stream_proofs_equal(proof, private_stream_proof(record, PrivateStreamLabel::caller, challenge))) {
    co_return private_call_unavailable();
  }
  // Claimed only after the proof held, so a peer without the stream key cannot occupy the lane. If
  // two streams prove themselves at once, the first exchange reads false and wins; the second
  // reads true and is refused.
  if (!registration->claim()) co_return private_call_unavailable();
  // From here every failure frees the registration again.
  struct ClaimGuard {
    PrivateCallReceiver* registration;
    bool keep = false;
    // Runs on every early co_return, on an exception and when the frame is destroyed at a wait.
    // The raw pointer stays valid because the registration parameter outlives this local.
    ~ClaimGuard() {
      if (!keep) registration->release_claim();
    }
  } guard{registration.get()};

  // The dial blocks, so it goes through run_blocking and not onto the stream's strand. It comes
  // before the receiver's proof because that proof also tells the caller that the loopback
  // listener answered.
  auto dialling = transport.run_blocking(registration->dial());
  auto dialled = co_await std::move(dialling);
  if (!dialled) co_return private_call_unavailable();
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  boost::system::error_code error;
  socket.assign(tcp::v4(), dialled->release(), error);
  if (error) co_return private_call_unavailable();
  socket.non_blocking(true, error);
  if (error) co_return private_call_unavailable();
  auto loopback = std::make_unique<AsioByteStream<tcp::socket>>(std::move(socket));

  auto sending_proof = send_all_and_flush(stream, private_stream_proof(record, PrivateStreamLabel::receiver, challenge));
  if (auto sent = co_await std::move(sending_proof); !sent) co_return core::unexpected(std::move(sent).error());
  // Set only once the proof is sent. From here the claim goes with the returned stream, and
  // private_call_receiver_task frees it after forwarding.
  guard.keep = true;
  co_return std::unique_ptr<ByteStream>(std::move(loopback));
}

} // namespace

TorExpected<PrivateCallReceiverPtr> register_private_call_receiver(const PrivateCallTransport& transport,
                                                                  std::string_view scope,
                                                                  std::string_view peer_account,
                                                                  std::string_view peer_device,
                                                                  PrivateStreamRecord record, std::uint16_t port,
                                                                  LoopbackDial dial, const ChangeWatcher& admission) {
  // Port 9 is refused here, 10 is the lowest accepted.
  if (port < kMinLoopbackIcePort) return private_call_unavailable();
  auto runtime = transport.layer->with_tor_state(scope);
  if (!runtime) return core::unexpected(std::move(runtime).error());
  bool matches = false;
  const PeerId id{std::string(peer_account), std::string(peer_device)};
  // The comparison runs inside the callback, while the table cannot change. An equal device key is
  // not enough: an entry with another change channel is a different admission and does not match.
  auto locked = lock_private_call_config(**runtime, [&](const PrivateCallDeviceTable& table) {
    const auto entry = table.devices.find(id);
    matches = entry != table.devices.end() && entry->second.deviceKey == record.peer_device_key &&
              entry->second.change.watch().same_channel(admission);
  });
  if (!locked) return core::unexpected(std::move(locked).error());
  if (!matches) return private_call_unavailable();

  auto& accepts = (*runtime)->private_call_accepts();
  const auto now = transport.clock->now();
  // Pruning, the limit, the duplicate check and the insertion share one lock, so two calls cannot
  // both take the last place. Entries dropped by the prune count neither towards the limit nor as
  // duplicates. A salt still present is refused, not replaced.
  std::lock_guard lock(accepts.mutex);
  accepts.prune(now);
  if (accepts.receivers.size() >= kMaxPrivateCallReceivers || accepts.receivers.contains(record.salt)) {
    return private_call_unavailable();
  }
  // The salt is copied first because the next statement hands the record over.
  const auto salt = record.salt;
  auto registration =
      std::make_shared<PrivateCallReceiver>(now + kPrivateCallReceiverLifetime, std::move(record), port, std::move(dial));
  // The table keeps a weak reference, which the lookup has to lock. The returned pointer is what
  // keeps the lane registered, so the call must hold it.
  accepts.receivers.emplace(salt, registration);
  return registration;
}

// Unknown salt, wrong key, ended and expired all give the same error, so the caller learns nothing
// about which it was. A claimed registration is still returned, since the claim itself is settled
// later in the handshake. The expiry applies here even to a lane in use: with a stream bound at 7
// hours and still running at 9, a second stream at 9 is refused. The static cast relies on the
// table holding PrivateCallReceiver objects, as register_private_call_receiver enters them.
TorExpected<PrivateCallReceiverPtr> find_private_call_receiver(PrivateCallAccepts& accepts,
                                                              const PrivateCallSalt& salt,
                                                              const DeviceKey& caller_key,
                                                              core::Clock::time_point now) {
  std::lock_guard lock(accepts.mutex);
  const auto entry = accepts.receivers.find(salt);
  if (entry == accepts.receivers.end()) return private_call_unavailable();
  auto registration = std::static_pointer_cast<PrivateCallReceiver>(entry->second.lock());
  // A new stream needs a registration still waiting for it.
  if (!registration || now >= registration->expiry() || registration->ended() ||
      registration->record().peer_device_key != caller_key) {
    return private_call_unavailable();
  }
  return registration;
}

// The clock and registration are references, so the awaiting frame must keep both alive until this
// completes. Either way of completing looks the same to the caller.
asio::awaitable<void> private_stream_watch(core::Clock& clock, const PrivateCallReceiverPtr& registration,
                                           bool bound_by_expiry) {
  auto ended = until_ended(registration);
  if (!bound_by_expiry) {
    co_await std::move(ended);
    co_return;
  }
  auto expiring = clock.sleep_until(registration->expiry());
  auto racing = core::race(std::move(ended), std::move(expiring));
  (void)co_await std::move(racing);
}

// The watcher is taken by value so that it lives in this frame for the whole wait.
asio::awaitable<void> wait_optional_end_signal(std::optional<ChangeWatcher> admission) {
  if (!admission) {
    auto forever = never();
    co_await std::move(forever);
    co_return;
  }
  auto ending = admission->ended();
  co_await std::move(ending);
}

asio::awaitable<TorExpected<std::unique_ptr<ByteStream>>> answer_private_call_stream(
    const PrivateCallTransport& transport, ByteStream& stream, const PrivateCallReceiverPtr& registration) {
  auto watching = private_stream_watch(*transport.clock, registration, true);
  auto answering = answer_handshake(transport, stream, registration);
  auto racing = core::race(std::move(watching), std::move(answering));
  auto first = co_await std::move(racing);
  // Index 0 is the watch, the first argument of the race: the lane ended or expired during the
  // handshake. A handshake begun 5 s before the expiry therefore has 5 s, not the full set-up
  // limit.
  if (first.index() == 0) co_return private_call_unavailable();
  co_return std::move(std::get<1>(first));
}

asio::awaitable<TorExpected<AcceptedPrivateCall>> accept_private_call_stream(const PrivateCallTransport& transport,
                                                                            tor_client::IncomingStream request,
                                                                            TorRuntimePtr runtime,
                                                                            TlsConfigPtr server_config) {
  auto data = accept_onion_stream(std::move(request), kPrivateCallStreamPort);
  if (!data) co_return core::unexpected(std::move(data).error());
  auto transport_stream = std::make_unique<TorDataByteStream>(std::move(data).value());
  auto handshaking = TlsStream::handshake(std::move(server_config), std::move(transport_stream));
  auto tls = co_await std::move(handshaking);
  // The handshake checked the protocol and read the client's one raw key.
  if (!tls) co_return private_call_unavailable();
  // The key comes from the TLS handshake, not from anything the caller claims in its data. The
  // lookup below requires it to equal the key the lane was registered for.
  const DeviceKey caller_key = (*tls)->peer_device_key();
  PrivateCallSalt salt{};
  auto reading = read_exact(**tls, salt);
  if (auto read = co_await std::move(reading); !read) co_return private_call_unavailable();
  auto registration =
      find_private_call_receiver(runtime->private_call_accepts(), salt, caller_key, transport.clock->now());
  if (!registration) co_return core::unexpected(std::move(registration).error());
  auto answering = answer_private_call_stream(transport, **tls, *registration);
  auto loopback = co_await std::move(answering);
  if (!loopback) co_return core::unexpected(std::move(loopback).error());
  co_return AcceptedPrivateCall{std::unique_ptr<ByteStream>(std::move(tls).value()), std::move(loopback).value(),
                                std::move(registration).value()};
}

void private_call_listener(const PrivateCallTransport& transport, const TorRuntimePtr& runtime,
                           tor_client::IncomingStream request, TlsConfigPtr server_config) {
  auto& accepts = runtime->private_call_accepts();
  std::optional<core::SemaphorePermit> permit;
  {
    std::lock_guard lock(accepts.mutex);
    accepts.prune(transport.clock->now());
    // Any entry left after the prune is enough, even a claimed one; which lane is meant is known
    // only once the salt is read. With four set-ups running, a fifth request gets no permit.
    if (!accepts.receivers.empty()) permit = accepts.setup_permits.try_acquire();
  }
  if (!permit) {
    // Refused unaccepted: the caller's dial of this address fails.
    boost::system::error_code ignored;
    request.stream.close(ignored);
    return;
  }
  asio::co_spawn(asio::make_strand(transport.executor),
                 private_call_receiver_task(transport, std::move(request), runtime, std::move(server_config),
                                            std::move(*permit)),
                 asio::detached);
}

// Transport and runtime are held by value because the task outlives the listener call that spawned
// it, and the coroutines below refer to them.
asio::awaitable<void> private_call_receiver_task(PrivateCallTransport transport, tor_client::IncomingStream request,
                                                 TorRuntimePtr runtime, TlsConfigPtr server_config,
                                                 core::SemaphorePermit permit) {
  auto tor_end = runtime->closed_watch();
  auto tor_ended = until_closed(tor_end);
  auto accepting = accept_private_call_stream(transport, std::move(request), runtime, std::move(server_config));
  // One 15 s limit covers TLS, salt, proofs and the loopback dial together, so a silent caller
  // cannot hold its permit longer.
  auto limited = core::with_timeout(*transport.clock, kPrivateCallReceiverLimit, std::move(accepting));
  auto racing = core::race(std::move(tor_ended), std::move(limited));
  auto first = co_await std::move(racing);
  // Given back when set-up is over, whatever the outcome. Four long calls in forwarding thus leave
  // all four permits free.
  permit.release();
  if (first.index() == 0) co_return;
  auto& limited_result = std::get<1>(first);
  // The outer value is empty on a timeout, the inner one holds an error when the stream was
  // refused.
  if (!limited_result || !*limited_result) co_return;
  AcceptedPrivateCall accepted = std::move(*limited_result).value();

  // The forwarding is cut by the Tor runtime's end and the registration's
  // end signal, never by its expiry: that bounds a free registration only.
  auto registration = accepted.registration;
  auto tor_stopped = until_closed(tor_end);
  auto registration_ended = private_stream_watch(*transport.clock, registration, false);
  auto stops = core::race(std::move(tor_stopped), std::move(registration_ended));
  // Turns the race into the plain awaitable the forwarder takes. The signals are a parameter, not
  // a capture, so they live in the coroutine's frame.
  auto stop = [](decltype(stops) signals) -> asio::awaitable<void> { co_await std::move(signals); };
  auto stopping = stop(std::move(stops));
  auto forwarding = forward_private_call_stream(std::move(accepted.stream), std::move(accepted.loopback),
                                                *transport.clock, std::move(stopping));
  (void)co_await std::move(forwarding);
  // The lane can now take another stream, provided it has neither ended nor expired.
  registration->release_claim();
}

} // namespace vorn::peerweave
