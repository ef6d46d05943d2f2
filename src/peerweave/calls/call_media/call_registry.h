#pragma once

// Call media sessions and the process-wide registry of one call's three of
// them: slot 0 the voice session, slot 1 its screen share, slot 2 its camera
// share. Every call command finds its session here; every task of a session
// asks here whether it should still run; closing a session takes it out here
// first, then stops its lane, closes its peer connection and tells its
// `events` channel "closed".
//
// A session is live while the direct layer still admits its peer under the
// same local device and key (or, on a private route, while its private media
// says so); `revalidate_call_media` closes a call whose voice session is no
// longer live and is run on a main-page load, when the account secrets are
// cleared, the direct links are configured or the endpoint is rotated.
//
// Thread-safety: any thread. The registry lock is held only to read, fill or
// empty slots; no session part is locked under it.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <vorn/core/clock.h>
#include <vorn/core/runtime.h>
#include <vorn/core/sync.h>

#include "peerweave/calls/call_media/call_peer.h"
#include "peerweave/calls/call_media/call_records.h"
#include "peerweave/direct/signals.h"

namespace vorn::peerweave {

class DirectLayerState;
class CallMediaRegistry;

class TorLayer;
struct PrivateCallTransport;
// A private or hybrid call's private route (private_media.h).
class PrivateCallMedia;

struct NegotiationState {
  std::uint32_t revision = 0;
  bool answered = false;
  bool candidates_applied = false;
};

// A share's sender side, as the quality governor keeps it.
struct ShareSenderState {
  VideoKind kind = VideoKind::screen;
  std::uint32_t configured_max = 0;
  ShareLevel level = ShareLevel::ungoverned;
  core::Clock::time_point last_change{};
  bool hold = false;
  bool reported = false;
  bool reported_paused = false;
};

// What a hybrid call's allowed direct route holds: the account's
// direct-endpoint key and the direct layer's entry of the peer.
struct DirectConsent {
  SigningKey endpoint;
  std::string local_device;
  PublicKey peer_key{};
};

// Everything one peer connection of a call lives with. Tasks and observers
// hold weak references only.
struct CallMediaSession {
  std::string id;
  CallLaneIdentity identity;
  std::optional<std::string> parent_id;
  std::optional<VideoKind> share_kind;
  bool local_share = false;
  int slot = 0;
  bool answerer = false;
  bool screen_sound = false;

  std::shared_ptr<CallPeer> peer;
  // The begin call's `events` channel: false when the send was refused.
  std::function<bool(const std::string&)> events;
  // The key the call's signals are signed with: on a direct route the
  // account's direct-endpoint key, on a private route the device key.
  std::optional<SigningKey> endpoint_key;
  PublicKey peer_key{};
  std::shared_ptr<PrivateCallMedia> private_media;

  std::mutex lane_mutex;
  std::unique_ptr<CallLane> lane;  // guarded by lane_mutex
  // A received screen share's sound, played by the voice session's lane
  // while held; guarded by lane_mutex.
  std::shared_ptr<void> screen_sound_feed;

  std::mutex sender_mutex;
  ShareSenderState sender;  // guarded by sender_mutex

  std::mutex candidates_mutex;
  std::vector<Candidate> candidates;  // guarded by candidates_mutex

  // A hybrid call's direct route: the last applied policy revision, and
  // while the route is allowed the endpoint key and the peer it was allowed for.
  std::mutex policy_mutex;
  std::uint32_t policy_revision = 0;  // guarded by policy_mutex
  std::mutex consent_mutex;
  std::optional<DirectConsent> direct_consent;  // guarded by consent_mutex

  core::AsyncMutex negotiation_lock;
  NegotiationState negotiation;  // guarded by negotiation_lock
  // The different real candidates of a hybrid call's peer added so far, as
  // their text, mid and line index; guarded by negotiation_lock.
  std::set<std::string> hybrid_direct_remote;

  core::Notifier gather_notify;
  std::atomic<int> candidate_gate{2};
  std::atomic<bool> route_not_private{false};
  std::atomic<std::uint32_t> available_bps{0};
  std::atomic<bool> has_connected{false};
  std::atomic<bool> frame_request_in_flight{false};

  [[nodiscard]] bool offerer() const { return !answerer; }
};

using CallMediaSessionPtr = std::shared_ptr<CallMediaSession>;

class CallMediaRegistry {
 public:
  using Slots = std::array<CallMediaSessionPtr, 3>;

  [[nodiscard]] Slots snapshot() const;
  // The first session, in slot order, with this id (and this account when given).
  [[nodiscard]] CallMediaSessionPtr find(std::string_view id, std::optional<std::string_view> account) const;
  // Fills the session's slot when it is empty and a share's parent is the
  // session in slot 0, after `admit` (run with the lock held) agrees.
  [[nodiscard]] bool insert(const CallMediaSessionPtr& session, const std::function<bool()>& admit);
  // Takes out every session with this id or this parent id, in slot order.
  [[nodiscard]] std::vector<CallMediaSessionPtr> take(std::string_view id);

 private:
  mutable std::mutex mutex_;
  Slots slots_;  // guarded by mutex_
};

// The process's registry.
[[nodiscard]] CallMediaRegistry& call_media_registry();

// The process's Tor layer, by which the revalidation of the process's calls
// judges private ones (held weakly; set once at start-up).
void use_process_call_media_tor(const std::shared_ptr<TorLayer>& layer);
[[nodiscard]] std::shared_ptr<TorLayer> process_call_media_tor();

// What the call media operations work with. The pointers must outlive every
// session and task; the process's own are static.
struct CallMediaEnv {
  CallMediaRegistry* registry = nullptr;
  DirectLayerState* layer = nullptr;
  core::Clock* clock = nullptr;
  core::Runtime* runtime = nullptr;
  CallMediaKit* kit = nullptr;
  // Private and hybrid routes: the account's Tor layer and the private call
  // stream transport over it; without them those routes are refused.
  TorLayer* tor = nullptr;
  std::shared_ptr<const PrivateCallTransport> private_transport;
  // The account's direct-endpoint signing key, or the secret store's text.
  std::function<boost::asio::awaitable<SignalResult<SigningKey>>(std::string account)> endpoint_key;
};

[[nodiscard]] CallResult<CallMediaSessionPtr> find_call_media(const CallMediaEnv& env, std::string_view window,
                                                              std::string_view account_id, std::string_view id);
[[nodiscard]] bool call_media_live(const CallMediaEnv& env, CallMediaSession& session);
[[nodiscard]] bool call_media_active(const CallMediaEnv& env, const CallMediaSession& session);
[[nodiscard]] CallResult<void> emit_call_media_event(const CallMediaEnv& env, const CallMediaSession& session,
                                                     const CallMediaEvent& event);
void close_call_media(const CallMediaEnv& env, std::string_view id);
void revalidate_call_media(const CallMediaEnv& env);

[[nodiscard]] CallResult<void> call_media_close_body(const CallMediaEnv& env, std::string_view window,
                                                     std::string_view id, std::string_view account_id);
[[nodiscard]] CallResult<void> call_media_set_muted_body(const CallMediaEnv& env, std::string_view window,
                                                         std::string_view account_id, std::string_view id, bool muted,
                                                         bool deafened, std::uint32_t revision);

// A fresh session id: a random version-4 UUID's 32 hex digits.
[[nodiscard]] std::string new_session_id();

} // namespace vorn::peerweave
