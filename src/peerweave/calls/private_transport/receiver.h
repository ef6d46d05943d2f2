#pragma once

// The receiver's side of a private call stream: the device whose loopback
// ICE listens. The call registers the lane beforehand
// (register_private_call_receiver); the onion service hands every stream to
// port 4443 to private_call_listener, which takes it only while some lane
// expects one and a set-up permit is free (4 at a time), and starts
// private_call_receiver_task: TLS as server, the salt, the registration it
// names, the challenge and the caller's proof, the claim, the dial of this
// device's own loopback ICE listener, the receiver's proof, then the
// forwarder.
//
// A registration counts for 8 hours while it waits for its stream. A stream
// bound to it is not cut when those run out: the expiry bounds a free
// registration only, so a long call keeps its lanes. A registration takes
// one stream at a time; once a forwarding ends it is free for a new one.
//
// Thread-safety: the registration's fields may be used from any thread; the
// claim is an atomic compare-and-set.

#include <atomic>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "peerweave/calls/private_transport/stream_key.h"
#include "peerweave/calls/private_transport/transport.h"
#include "peerweave/tor/tls.h"
#include "vorn/core/semaphore.h"
#include "vorn/core/watch.h"
#include "vorn/tor_client/tor_client.h"

namespace vorn::peerweave {

class PrivateCallReceiver final : public PrivateCallReceiverEntry {
 public:
  PrivateCallReceiver(core::Clock::time_point expiry, PrivateStreamRecord record, std::uint16_t port,
                      LoopbackDial dial)
      : expiry_(expiry), record_(std::move(record)), port_(port), dial_(std::move(dial)) {}

  // Not ended, and free before its expiry or bound to a stream.
  [[nodiscard]] bool alive(core::Clock::time_point now) const override {
    return !ended() && (claimed() || now < expiry_);
  }

  [[nodiscard]] core::Clock::time_point expiry() const { return expiry_; }
  [[nodiscard]] const PrivateStreamRecord& record() const { return record_; }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] const LoopbackDial& dial() const { return dial_; }

  // False when another stream holds it.
  [[nodiscard]] bool claim() { return !claimed_.exchange(true); }
  void release_claim() { claimed_.store(false); }
  [[nodiscard]] bool claimed() const { return claimed_.load(); }

  // What the owner does when it replaces or releases the registration.
  void end() { ended_.send(true); }
  [[nodiscard]] bool ended() const { return ended_.get(); }
  [[nodiscard]] core::WatchReceiver<bool> end_signal() const { return ended_.subscribe(); }

 private:
  core::Clock::time_point expiry_;
  PrivateStreamRecord record_;
  std::uint16_t port_;
  LoopbackDial dial_;
  std::atomic<bool> claimed_{false};
  core::WatchSender<bool> ended_{false};
};
using PrivateCallReceiverPtr = std::shared_ptr<PrivateCallReceiver>;

// Enters the lane into the runtime's table: the peer device must be
// configured with the record's peer key and still under this very admission;
// the table holds at most 8 and one per salt. The record's stream key is
// wiped on every path (the registration keeps its own copy).
[[nodiscard]] TorExpected<PrivateCallReceiverPtr> register_private_call_receiver(
    const PrivateCallTransport& transport, std::string_view scope, std::string_view peer_account,
    std::string_view peer_device, PrivateStreamRecord record, std::uint16_t port, LoopbackDial dial,
    const ChangeWatcher& admission);

// The live registration of the salt, held for the caller's key.
[[nodiscard]] TorExpected<PrivateCallReceiverPtr> find_private_call_receiver(PrivateCallAccepts& accepts,
                                                                            const PrivateCallSalt& salt,
                                                                            const DeviceKey& caller_key,
                                                                            core::Clock::time_point now);

// Completes when the registration's end signal is set (or gone) or, with
// `bound_by_expiry`, when its expiry passes.
[[nodiscard]] boost::asio::awaitable<void> private_stream_watch(core::Clock& clock,
                                                               const PrivateCallReceiverPtr& registration,
                                                               bool bound_by_expiry);

// Never completes without a watcher.
[[nodiscard]] boost::asio::awaitable<void> wait_optional_end_signal(std::optional<ChangeWatcher> admission);

// The receiver's half of the keyed handshake, the claim and the loopback
// dial; raced against the registration's watch.
[[nodiscard]] boost::asio::awaitable<TorExpected<std::unique_ptr<ByteStream>>> answer_private_call_stream(
    const PrivateCallTransport& transport, ByteStream& stream, const PrivateCallReceiverPtr& registration);

struct AcceptedPrivateCall {
  std::unique_ptr<ByteStream> stream;    // TLS, after the handshake
  std::unique_ptr<ByteStream> loopback;  // this device's loopback ICE
  PrivateCallReceiverPtr registration;   // claimed
};

[[nodiscard]] boost::asio::awaitable<TorExpected<AcceptedPrivateCall>> accept_private_call_stream(
    const PrivateCallTransport& transport, tor_client::IncomingStream request, TorRuntimePtr runtime,
    TlsConfigPtr server_config);

// Takes an incoming port-4443 stream request, or drops it unaccepted when no
// lane expects one or 4 set-ups are running. Never waits.
void private_call_listener(const PrivateCallTransport& transport, const TorRuntimePtr& runtime,
                           tor_client::IncomingStream request, TlsConfigPtr server_config);

[[nodiscard]] boost::asio::awaitable<void> private_call_receiver_task(PrivateCallTransport transport,
                                                                     tor_client::IncomingStream request,
                                                                     TorRuntimePtr runtime, TlsConfigPtr server_config,
                                                                     core::SemaphorePermit permit);

} // namespace vorn::peerweave
