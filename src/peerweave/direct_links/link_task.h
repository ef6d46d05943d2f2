#pragma once

// Direct links: opening one (begin), taking in the peer's answer and its
// candidate batch, writing framed payloads, signing endpoint proofs and
// closing. A link runs on its peer's callbacks once registered: they keep its
// local candidates, announce "ready" once the channel is open and both
// fingerprints are known, turn the peer's frames into "packet" events and
// close the link once on any violation.
//
// Every call to the peer runs as a locked step: the direct layer's lock is
// taken, the link's flags are checked and the call is issued; the lock is
// released while the answer is awaited, and the flags are checked again
// before the answer is used. A link closed meanwhile fails with "Peerweave
// direct connection unavailable" and the late answer goes nowhere.
//
// Thread-safety: the operations block (on the peer's answers, the send
// window, the signalling lock): call them from blocking-pool threads.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "peerweave/direct/direct_layer.h"
#include "peerweave/direct_lan/lan_frame.h"  // kLanUnavailable
#include "peerweave/direct_links/link_frame.h"
#include "peerweave/direct_links/link_peer.h"
#include "peerweave/direct_links/link_send.h"

namespace vorn::peerweave {

inline constexpr auto kPeerCallLimit = std::chrono::seconds(4);
inline constexpr auto kBeginGatheringWait = std::chrono::seconds(1);
inline constexpr auto kTrickleGatheringWait = std::chrono::seconds(3);
inline constexpr auto kSendLimit = std::chrono::seconds(4);
// A link that is not ready this long after its candidates were announced closes.
inline constexpr auto kReadyDeadline = std::chrono::seconds(45);

// How long the candidate batch waits for a mapped candidate, and the port
// mapping for a local host candidate.
inline constexpr auto kMappedCandidateWait = std::chrono::seconds(5);
inline constexpr auto kHostCandidateWait = std::chrono::seconds(1);

// One router mapping of a local UDP port; dropping `hold` ends it.
struct LinkMappedPort {
  Ipv4 external_address{};
  std::uint16_t external_port = 0;
  // Whether the mapping's lease still lies in the future.
  std::function<bool()> unexpired;
  std::shared_ptr<void> hold;
};

// The router mapping behind the mapped candidate of a "direct" link. Both
// block; they run on the link's own task.
struct LinkPortMapping {
  // The default interface's public IPv4 address, else its LAN address; none.
  std::function<std::optional<Ipv4>()> host_address;
  // A mapping of the local address and port, renewed while `still_wanted` holds; none.
  std::function<std::optional<LinkMappedPort>(std::function<bool()> still_wanted, const Ipv4& address,
                                              std::uint16_t port)>
      map;
};

// The one-shot reply of the port-mapping candidate task to the candidate
// batch, with the waiting flag both share: a candidate that arrives once the
// batch stopped waiting is dropped, which ends its mapping.
class MappedCandidateReply {
 public:
  void deliver(Candidate candidate, LinkMappedPort port);
  void finish();
  // The candidate when it arrives by `deadline`; otherwise clears the waiting flag.
  [[nodiscard]] std::optional<std::pair<Candidate, LinkMappedPort>> wait_until(
      std::chrono::steady_clock::time_point deadline);
  [[nodiscard]] bool waiting();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool finished_ = false;
  bool waiting_ = true;
  std::optional<std::pair<Candidate, LinkMappedPort>> value_;
};

// What the link operations reach outside the direct layer.
struct LinkEnvironment {
  DirectLayerState* layer = nullptr;
  LinkPeerFactory* peers = nullptr;
  // The account's direct-endpoint signing key for the window, or its error text.
  std::function<SignalResult<SigningKey>(std::string_view window, std::string_view account)> endpoint_key;
  // Route "lan": whether the account's LAN service can carry a link to the
  // identity's peer; none: the route is unavailable.
  std::function<bool(std::string_view account, const LinkIdentity& identity)> lan_route;
  // Route "lan": the peer's description rewritten for the local network
  // (answer flag), or "Peerweave LAN unavailable"; none: the route is unavailable.
  std::function<SignalResult<media_bindings::SessionDescription>(
      std::string_view account, const LinkIdentity& identity, const media_bindings::SessionDescription& description,
      bool answer)>
      lan_description;
  // Route "lan": a candidate text rewritten for the local network, or none.
  std::function<SignalResult<std::function<std::optional<std::string>(std::string_view)>>(
      std::string_view account, const LinkIdentity& identity)>
      lan_candidates;
  // Runs a task off the caller's thread (closing a link, trickling its candidates).
  std::function<void(std::function<void()>)> spawn;
  // The receive path's clock.
  std::function<std::chrono::steady_clock::time_point()> now;
  std::chrono::steady_clock::duration ready_deadline = kReadyDeadline;
  // Route "direct" without a mirror: the router mapping of a mapped candidate; none maps nothing.
  std::optional<LinkPortMapping> port_mapping;
  std::chrono::steady_clock::duration mapped_wait = kMappedCandidateWait;
};

struct LinkTransport {
  LinkEnvironment environment;
  std::shared_ptr<LinkPeer> peer;
  LinkSendGate send_gate;
  std::mutex receive_mutex;
  std::optional<LinkReceiver> receiver;
  // Held by apply and candidates from just after the lookup to their end.
  std::mutex signalling_mutex;
  // Events leave one at a time, in the order they were made.
  std::mutex events_mutex;
  // Gathering completed (kept for the next wait).
  std::mutex gathering_mutex;
  std::condition_variable gathering_changed;
  bool gathering_complete = false;
  // Counts the local candidates kept, for the host-candidate wait.
  std::uint64_t candidates_kept = 0;
  // The ready deadline's wait, ended early by a close.
  std::mutex deadline_mutex;
  std::condition_variable deadline_changed;
  bool deadline_cancelled = false;
};

struct BeginRequest {
  std::string window;
  std::string account_id;
  std::string peer_account;
  std::string peer_device;
  std::string session_id;
  Route kind = Route::direct;
  std::vector<IceService> ice_servers;
  std::optional<Description> offer;
  std::optional<MirrorScope> mirror;
  std::function<bool(const std::string&)> events;
  std::function<void(std::function<void()>)> when_room;
};

struct BeginResult {
  std::string id;
  Description description;
};

[[nodiscard]] SignalResult<BeginResult> begin_direct_link(const LinkEnvironment& environment,
                                                          const BeginRequest& request);
[[nodiscard]] SignalResult<void> apply_direct_answer(const LinkEnvironment& environment, std::string_view window,
                                                     std::string_view id, const Description& answer);
[[nodiscard]] SignalResult<void> apply_direct_candidates(const LinkEnvironment& environment,
                                                         std::string_view window, std::string_view id,
                                                         const CandidateBatch& batch);
// `bytes` must be sendable and the link ready; a refused write closes the link.
[[nodiscard]] SignalResult<void> send_direct_payload(const LinkEnvironment& environment, std::string_view window,
                                                     std::string_view id, std::span<const std::uint8_t> bytes,
                                                     std::chrono::steady_clock::duration limit = kSendLimit);
[[nodiscard]] SignalResult<std::string> sign_direct_proof(const LinkEnvironment& environment,
                                                          std::string_view window, std::string_view id,
                                                          const nlohmann::json& proof);
// Closing an unknown or closed id is no error; another window is refused.
[[nodiscard]] SignalResult<void> close_direct_link(const LinkEnvironment& environment, std::string_view window,
                                                   std::string_view id);

// ---- the link's own steps, for the link's callbacks and tests ----

enum class PeerCallOutcome : std::uint8_t { done, unavailable, expired };
template <typename T>
struct PeerCall {
  PeerCallOutcome outcome = PeerCallOutcome::unavailable;
  std::optional<T> value;
};

// One locked step around a peer call, within `limit`.
[[nodiscard]] PeerCall<media_bindings::SessionDescription> timed_describe(
    DirectLayerState& layer, DirectLink& link,
    const std::function<LinkPeer::Pending<media_bindings::SessionDescription>(LinkPeer&)>& call,
    std::chrono::steady_clock::duration limit);
[[nodiscard]] PeerCallOutcome timed_set(DirectLayerState& layer, DirectLink& link,
                                        const std::function<LinkPeer::Pending<void>(LinkPeer&)>& call,
                                        std::chrono::steady_clock::duration limit);
// Adds candidates in order until the link closes or `limit` passes; refusals are ignored.
void add_remote_candidates(DirectLayerState& layer, DirectLink& link,
                           const std::vector<media_bindings::IceCandidate>& candidates,
                           std::chrono::steady_clock::duration limit);

// The first local host candidate on `address` (UDP, component 1, port not 0),
// waiting for more while gathering runs, at most `limit`.
struct HostCandidate {
  Candidate candidate;
  HostCandidateMatch match;
};
[[nodiscard]] std::optional<HostCandidate> wait_local_host_candidate(DirectLink& link, const Ipv4& address,
                                                                     std::chrono::steady_clock::duration limit);
// "candidate:vornmap 1 udp <priority> <external> <port> typ srflx raddr <local> rport <port>".
[[nodiscard]] std::string mapped_candidate_line(const HostCandidateMatch& host, const LinkMappedPort& port);
// Maps the link's host candidate on the router and answers `reply` with at most one candidate.
void run_port_mapping_candidate_task(const std::shared_ptr<DirectLink>& link, const LinkPortMapping& mapping,
                                     const std::shared_ptr<MappedCandidateReply>& reply);
// Under the direct-layer lock, for a usable link: `list` cut to 23, the
// candidate appended, the mapping kept by the link; otherwise the mapping ends.
void locked_attach_mapped_candidate(DirectLayerState& layer, DirectLink& link, std::vector<Candidate>& list,
                                    Candidate candidate, LinkMappedPort port);

// Pushes "ready" once, when the channel is open and both fingerprints known.
void emit_ready_if_complete(DirectLink& link);
// Sends an event unless the link is closed; a refusing channel closes the link once.
void push_link_event(DirectLink& link, const std::string& event);
void push_link_event(DirectLink& link, const nlohmann::ordered_json& event);
// Sets `closed` and, the first time only, removes and closes the link off the caller's thread.
void close_link_once(DirectLink& link);

} // namespace vorn::peerweave
