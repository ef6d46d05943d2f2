#pragma once

// The direct layer: the one record behind every direct link, LAN link and
// friend-relay decision. It holds the policy the web interface sets for one
// account (which devices may link with this device, under which endpoint
// keys, in which mode), the admitted room mirrors, the open links by id, a
// ring of recent sessions and two counters that let other parts notice a
// change (the generation moves with every policy change and reset, the epoch
// when the account or local device changes).
//
// One mutex guards all of it and is never held across a wait. The friend
// relay is told about policy changes with the lock held; call media, the LAN
// service re-check and link closing run after it is released. Every check of
// a command runs before the lock, so a refused command changes nothing.
//
// Thread-safety: every member may be called from any thread.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <vorn/media_bindings/types.h>

#include "peerweave/direct/addresses.h"
#include "peerweave/direct/ice_servers.h"
#include "peerweave/direct/policy_records.h"
#include "peerweave/direct/signals.h"

namespace vorn::peerweave {

inline constexpr std::size_t kMaxAdmittedPeers = 2'048;
inline constexpr std::size_t kMaxAdmittedMirrors = 128;
inline constexpr std::size_t kMaxDirectLinks = 32;
inline constexpr std::size_t kRecentSessions = 256;
// The service's own domain, which is never an ICE server; a deployment may set another.
inline constexpr std::string_view kDefaultServiceDomain = "vorn.chat";

using DevicePair = std::pair<std::string, std::string>;  // (account, device)

struct DirectPolicy {
  std::string account;
  std::string local_device_id;
  std::map<DevicePair, PublicKey> admitted_devices;
  std::set<DevicePair> lan_peers;
  std::uint64_t generation = 0;
  Mode mode = Mode::fallback;

  // Equal as a request: everything but the generation.
  [[nodiscard]] bool same_request(const DirectPolicy& other) const {
    return account == other.account && local_device_id == other.local_device_id && mode == other.mode &&
           admitted_devices == other.admitted_devices && lan_peers == other.lan_peers;
  }
};

using AdmittedMirrors = std::map<MirrorScope, PublicKey>;

// A link's peer connection, data channel and receive state; the link task's.
struct LinkTransport;

// A wake-up that is kept when nobody waits: notify() leaves one permit that
// the next take() consumes.
class SinglePermitNotify {
 public:
  void notify();
  [[nodiscard]] bool take();

 private:
  std::mutex mutex_;
  bool permit_ = false;
};

// One direct link, shared: the registry holds the strong reference, the
// link's callbacks and event pump weak ones. The link task fills the transport
// and the keys; this layer uses the identity, the admission values, the flags,
// the notifications, the mapping slot and the events channel.
struct DirectLink {
  std::string id;
  std::string account_id;
  LinkIdentity identity;
  std::optional<MirrorScope> mirror;
  // The begin call's `events` channel, one JSON text per event as the page
  // takes it: false when the send failed.
  std::function<bool(const std::string&)> events;
  // Held around each delivery on `events` after a last look at the flags, and
  // around "closed": nothing the pump delivers follows "closed".
  std::mutex events_mutex;
  // Runs its argument once the page has room on that channel again (see
  // EventChannel::when_room); empty runs nothing and never pauses.
  std::function<void(std::function<void()>)> when_room;
  std::optional<SigningKey> signing_key;
  // The key the admitting entry names for the peer.
  PublicKey peer_key{};

  std::mutex fingerprints_mutex;
  std::optional<std::string> local_fingerprint;
  std::optional<std::string> remote_fingerprint;

  std::mutex candidates_mutex;
  std::vector<Candidate> local_candidates;

  SinglePermitNotify gathering_complete;
  SinglePermitNotify candidates_changed;
  SinglePermitNotify buffered_amount;

  // The router port mapping that backs a mapped candidate; dropping it ends
  // the mapping.
  std::mutex mapping_mutex;
  std::shared_ptr<void> mapping;

  // Closes the data channel, then the peer connection; called once, off the
  // lock. The link task fills it with a closure that posts that work to the
  // blocking pool.
  std::function<void()> close_transport;
  // Set before the link is registered, never replaced.
  std::shared_ptr<LinkTransport> transport;

  std::atomic<bool> alive{true};
  std::atomic<bool> closed{false};
  std::atomic<bool> channel_open{false};
  std::atomic<bool> ready_sent{false};
  std::atomic<bool> candidates_applied{false};
};

// The records of a link's `events` channel: `type` first, then `id`, then
// the fields of the type.
// {"type":"ready","id":…,"localFingerprint":…,"remoteFingerprint":…}
[[nodiscard]] nlohmann::ordered_json ready_link_event(std::string_view id, std::string_view local_fingerprint,
                                                      std::string_view remote_fingerprint);
// {"type":"packet","id":…,"bytes":[…]}, already as text: the text the tree
// would dump, written straight from the bytes (one tree node per byte cost
// half the link's receive rate).
[[nodiscard]] std::string packet_link_event(std::string_view id, std::span<const std::uint8_t> bytes);
// {"type":"candidates","id":…,"batch":{"candidates":[…],"signature":…}}
[[nodiscard]] nlohmann::ordered_json candidates_link_event(std::string_view id, const CandidateBatch& batch);
// {"type":"closed","id":…}
[[nodiscard]] nlohmann::ordered_json closed_link_event(std::string_view id);

// The neighbours a policy change reaches. Each defaults to the process's own.
struct DirectLayerHooks {
  // With the lock held: the account (none in mode "local") and the admitted devices.
  std::function<void(const std::optional<std::string>& account, const std::map<DevicePair, PublicKey>& devices)>
      friend_relay_apply_policy;
  std::function<void()> friend_relay_stop;
  // After the lock is released.
  std::function<void()> recheck_lan_service;
  std::function<void()> close_all_call_media;
};

struct DirectConfigureRequest {
  std::string window;
  std::string account_id;
  std::string local_device_id;
  Mode mode = Mode::normal;
  std::vector<AdmittedDevice> peers;
  std::vector<LanDevice> lan_peers;
};

struct MirrorsConfigureRequest {
  std::string window;
  std::string account_id;
  std::string local_device_id;
  std::vector<AdmittedMirror> peers;
};

struct AdmittedPeer {
  std::string local_device_id;
  PublicKey key{};
};

// A host candidate matched on an address, with the priority a mapped
// candidate derived from it carries.
struct HostCandidateMatch {
  Ipv4 address{};
  std::uint16_t port = 0;
  std::uint32_t priority = 0;
};

class DirectLayerState {
 public:
  explicit DirectLayerState(DirectLayerHooks hooks, std::string service_domain = std::string(kDefaultServiceDomain));

  // The bodies of the two policy commands, after their records were read.
  [[nodiscard]] SignalResult<void> configure(const DirectConfigureRequest& request);
  [[nodiscard]] SignalResult<void> mirrors_configure(const MirrorsConfigureRequest& request);

  // Removes the policy, the mirrors and every link when the policy serves
  // `account` (always with none); a no-op otherwise.
  void reset_account_links(std::optional<std::string_view> account);

  // A live, still admitted link for the window "main".
  [[nodiscard]] SignalResult<std::shared_ptr<DirectLink>> lookup_direct_link(std::string_view window,
                                                                            std::string_view id);
  // Takes the link out and closes it; a no-op for an unknown id.
  void remove_direct_link(std::string_view id);
  // Registers a link the link task built; false when the id is taken or the
  // registry is full.
  [[nodiscard]] bool insert_direct_link(std::shared_ptr<DirectLink> link);
  // A begun link's registration, all under the lock: refused when 32 links
  // are open, the (peer account, peer device, session) triple is among the
  // last 256 registered, there is no policy, its generation is no longer
  // `generation`, or the link is not admitted; then `build` makes the link's
  // transport (its failure refuses too), the triple enters the ring and the
  // link the registry.
  [[nodiscard]] SignalResult<void> register_begun_link(const std::shared_ptr<DirectLink>& link,
                                                       std::uint64_t generation,
                                                       const std::function<SignalResult<void>(DirectLink&)>& build);

  [[nodiscard]] SignalResult<AdmittedPeer> lookup_admitted_peer(std::string_view account,
                                                                std::string_view peer_account,
                                                                std::string_view peer_device);
  [[nodiscard]] bool lan_allowed(std::string_view account);

  // Runs `work` with the lock held, on the policy (or none) and the mirrors.
  template <typename F>
  auto with_policy(F&& work) {
    std::lock_guard lock(mutex_);
    return work(policy_ ? &*policy_ : static_cast<const DirectPolicy*>(nullptr), mirrors_);
  }

  // Runs `work` with the lock held, on the policy (or none) and the epoch.
  template <typename F>
  auto with_policy_epoch(F&& work) {
    std::lock_guard lock(mutex_);
    return work(policy_ ? &*policy_ : static_cast<const DirectPolicy*>(nullptr), epoch_);
  }

  // The peer-connection configuration of a link's `iceServers`.
  [[nodiscard]] SignalResult<media_bindings::RtcConfiguration> build_rtc_configuration(
      Route route, const std::vector<IceService>& servers) const;

  [[nodiscard]] std::uint64_t generation();
  [[nodiscard]] std::uint64_t epoch();
  [[nodiscard]] std::size_t link_count();

 private:
  DirectLayerHooks hooks_;
  std::string service_domain_;

  std::mutex mutex_;
  std::deque<std::tuple<std::string, std::string, std::string>> recent_sessions_;
  std::optional<DirectPolicy> policy_;
  AdmittedMirrors mirrors_;
  std::map<std::string, std::shared_ptr<DirectLink>, std::less<>> links_;
  std::uint64_t generation_ = 0;
  std::uint64_t epoch_ = 0;

  // The endpoint keys the policy and the mirrors admit now. A configure reads
  // them before its checks: a key met before skips the curve check, which
  // costs tens of microseconds a key on the thread that configures.
  std::set<PublicKey> admitted_keys();

  // With the lock held: takes out every link the current policy no longer
  // admits, clearing its alive flag.
  std::vector<std::shared_ptr<DirectLink>> take_unadmitted_links();
};

// The process's direct layer, with the process's friend relay, LAN service
// and call media as its neighbours.
[[nodiscard]] DirectLayerState& direct_layer();

// ---- the policy's small rules ----

// 1 to 128 bytes of A-Z, a-z, 0-9, "_" and "-".
[[nodiscard]] bool valid_identifier(std::string_view text);
// A curve point that is no small-order point.
[[nodiscard]] std::optional<PublicKey> endpoint_key_from_bytes(const std::array<std::uint8_t, 32>& bytes);
[[nodiscard]] SignalResult<void> check_mirror_scope(const MirrorScope& scope);
// SHA-256 of ["vorn-room-direct-v1",room,generation] as 64 lower-case digits.
[[nodiscard]] SignalResult<std::string> room_digest(const MirrorScope& scope);
[[nodiscard]] SignalResult<LinkIdentity> mirror_link_identity(const MirrorScope& scope, std::string_view session_id);
[[nodiscard]] bool link_admitted(const DirectPolicy* policy, const AdmittedMirrors& mirrors,
                                 std::string_view account_id, const LinkIdentity& identity,
                                 const std::optional<MirrorScope>& mirror, const PublicKey& key);
[[nodiscard]] bool lan_peer_admitted(const DirectPolicy& policy, std::string_view account, std::string_view device);
[[nodiscard]] std::optional<HostCandidateMatch> host_candidate_on_address(std::string_view candidate,
                                                                          const Ipv4& address);

// Clears the alive flag, wakes the link's waiters, drops its port mapping,
// sends "closed" on its channel and closes its transport.
void direct_connection_close(DirectLink& link);

} // namespace vorn::peerweave
