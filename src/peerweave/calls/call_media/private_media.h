#pragma once

// The private route of a call: its ICE stays on loopback TCP (plus, on a
// hybrid route, real networking while the user consents), and the two
// devices exchange no address, only one signed marker candidate each that
// states the TCP role of their loopback ICE. The answerer's ICE listens
// (passive) and registers the receiver that lets the peer's stream in; the
// offerer's ICE dials (active): admitting the peer's marker connects the
// private call stream over the peer's onion service and offers this
// device's ICE a loopback listener that forwards into it.
//
// A received marker (private_marker.h) must be exactly the template's text.
//
// Every refusal of the route is "Private call media unavailable"; the Tor
// side's is "Peerweave Tor unavailable".
//
// Thread-safety: the record may be used from any thread; the candidate
// handler runs on the kit's threads and takes short locks only (the
// registration lock, then the Tor layer's, then alone the session's
// candidate buffer).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <vorn/core/watch.h>

#include "peerweave/calls/call_media/call_registry.h"
#include "peerweave/calls/call_media/private_marker.h"
#include "peerweave/calls/private_transport/receiver.h"
#include "peerweave/calls/private_transport/stream_key.h"

namespace vorn::peerweave {

// A real candidate a hybrid call may publish or admit on its direct route:
// the direct candidate policy holds and the address is a literal IP.
[[nodiscard]] bool is_direct_candidate(std::string_view candidate);

class PrivateCallMedia {
 public:
  PrivateCallMedia(CallLaneIdentity identity, std::shared_ptr<CallPeer> peer, PrivateStreamRecord record,
                   bool passive, bool hybrid)
      : identity_(std::move(identity)), peer_(std::move(peer)), record_(std::move(record)), passive_(passive),
        hybrid_(hybrid) {}
  ~PrivateCallMedia() { close(); }
  PrivateCallMedia(const PrivateCallMedia&) = delete;
  PrivateCallMedia& operator=(const PrivateCallMedia&) = delete;

  [[nodiscard]] const CallLaneIdentity& identity() const { return identity_; }
  [[nodiscard]] const std::shared_ptr<CallPeer>& peer() const { return peer_; }
  [[nodiscard]] const PrivateStreamRecord& stream_record() const { return record_; }
  [[nodiscard]] bool passive() const { return passive_; }
  [[nodiscard]] bool hybrid() const { return hybrid_; }

  // The media watch: true once the private route ended.
  [[nodiscard]] bool ended() const { return watch_.get(); }
  [[nodiscard]] core::WatchReceiver<bool> watch() const { return watch_.subscribe(); }

  // Once; a second admission is refused and dropped.
  [[nodiscard]] CallResult<void> attach_admission(ChangeWatcher admission);
  // Attached, not revoked and its channel open.
  [[nodiscard]] bool admission_open() const;
  [[nodiscard]] std::optional<ChangeWatcher> admission() const;

  // The one admission of the peer's marker; released when it failed.
  [[nodiscard]] bool claim_admitted() { return !admitted_.exchange(true); }
  void release_admitted() { admitted_.store(false); }

  [[nodiscard]] bool direct_consent() const { return direct_consent_.load(); }
  void set_direct_consent(bool on) { direct_consent_.store(on); }
  // Consent off and the connection's real networking taken back (hybrid only).
  void revoke_direct_consent();

  // Passive side: the receiver registration, made once.
  [[nodiscard]] bool register_receiver_once(const std::function<std::optional<PrivateCallReceiverPtr>()>& make);
  [[nodiscard]] bool has_registration();

  // Ends the private route (waking the forwarders) and its registration.
  void close();

 private:
  CallLaneIdentity identity_;
  std::shared_ptr<CallPeer> peer_;
  PrivateStreamRecord record_;
  bool passive_;
  bool hybrid_;
  core::WatchSender<bool> watch_{false};
  mutable std::mutex admission_mutex_;
  std::optional<ChangeWatcher> admission_;  // guarded by admission_mutex_
  std::mutex registration_mutex_;
  PrivateCallReceiverPtr registration_;  // guarded by registration_mutex_
  std::atomic<bool> admitted_{false};
  std::atomic<bool> direct_consent_{false};
};

// A private call's isolated peer connection and its record; the stream key
// is derived from the call id, the peer's device key, the lane byte and the
// session key.
struct PrivateMediaRequest {
  media_bindings::RtcConfiguration configuration;
  CallLaneIdentity identity;
  DeviceKey peer_device_key{};
  std::array<std::uint8_t, 16> call_id{};
  std::array<std::uint8_t, 32> session_key{};
  bool passive = false;
  std::uint8_t lane = 0;
  bool hybrid = false;
};

[[nodiscard]] CallResult<std::shared_ptr<PrivateCallMedia>> create_private_media(CallMediaKit& kit,
                                                                                PrivateMediaRequest request);

// The loopback-only and hybrid configurations of the isolated connection.
[[nodiscard]] media_bindings::RtcConfiguration loopback_private_configuration();

// The candidate observer of the private peer connection: the loopback TCP
// candidate becomes the marker (registering the receiver on the passive
// side) in the session's candidate buffer; a real candidate of a hybrid call
// whose direct route is allowed goes out at once, signed, as "direct".
void private_media_candidate_handler(const CallMediaEnv& env, const std::weak_ptr<PrivateCallMedia>& media,
                                     const std::weak_ptr<CallMediaSession>& session, const Candidate& candidate);

struct AdmittedMarker {
  Candidate candidate;
  bool peer_passive = false;
  std::uint32_t priority = 0;
};

// The peer's signed marker, canonical, on port 9 and of the other role.
[[nodiscard]] CallResult<AdmittedMarker> admit_private_marker(const PrivateCallMedia& media, const PublicKey& peer_key,
                                                              CandidateBatch batch);

// The private path of the candidates command, under the negotiation lock.
[[nodiscard]] boost::asio::awaitable<CallResult<void>> admit_private_call_candidates(
    CallMediaEnv env, CallMediaSessionPtr session, std::shared_ptr<PrivateCallMedia> media, CandidateBatch batch);

} // namespace vorn::peerweave
