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
// Beside each link run a few tasks of the runtime, never a thread of their
// own: the event pump, which writes the queued events to the page off the
// kit's threads and, while the page is behind, holds them in the link's own
// bounded queue (the kit's threads, shared by every link, never wait on a
// page); the candidate batch, which announces the candidates the
// description did not carry and then gives the link its ready deadline; for a
// "direct" link the router mapping of a mapped candidate; and the close task
// the callbacks hand closing to. Closing a link cancels its pump and batch.
//
// Thread-safety: the operations block (on the peer's answers, the send
// window, the signalling lock): call them from blocking-pool threads.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <vorn/core/bounded_queue.h>
#include <vorn/core/clock.h>
#include <vorn/core/runtime.h>
#include <vorn/core/sync.h>
#include <vorn/core/watch.h>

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

// The mapped candidate of a "direct" link with the router mapping behind it,
// handed once from the port-mapping candidate task to the candidate batch.
using MappedCandidate = std::pair<Candidate, LinkMappedPort>;

// The candidate batch's side of it: the one answer, and the wanted flag the
// mapping's renewals consult, cleared when the batch gives the candidate up
// (too late, expired, or the link closed).
struct MappedCandidateWait {
  core::ReplyReceiver<MappedCandidate> reply;
  std::shared_ptr<std::atomic<bool>> wanted;
};

// A queued event of a link: a small record ("ready", "candidates"), or the
// payload of a received frame, written as a "packet" event by the link's
// event pump, off the kit's threads.
using LinkEvent = std::variant<nlohmann::ordered_json, std::vector<std::uint8_t>>;

// What a link may have waiting for its pump while its page is behind: this
// many events, and this many payload bytes in them. One more closes the link
// rather than letting a page that stopped reading grow the host.
inline constexpr std::size_t kLinkEventQueue = 1'024;
inline constexpr std::size_t kLinkQueuedBytes = 16u << 20;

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
  // Where a link's own tasks run: its event pump, its candidate batch and
  // ready deadline, its mapped candidate, its closing. Begin refuses without one.
  core::Runtime* runtime = nullptr;
  // The clock of those tasks' waits; none: the steady clock.
  core::ClockPtr clock;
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
  // The sending side of the link's event queue; its pump holds the other.
  std::optional<core::QueueSender<LinkEvent>> events;
  // Payload bytes queued for the pump and not yet taken by it.
  std::atomic<std::size_t> queued_bytes{0};
  // Gathering completed (kept for the next wait), or the link closed.
  std::mutex gathering_mutex;
  std::condition_variable gathering_changed;
  bool gathering_complete = false;
  // Counts the local candidates kept, for the host-candidate wait.
  std::uint64_t candidates_kept = 0;
  // The same two for the link's tasks: true once gathering completed or the
  // link closed; the count of kept local candidates.
  core::WatchSender<bool> gathering_done{false};
  core::WatchSender<std::uint64_t> candidates_seen{0};
  // The event pump and the candidate batch task, cancelled when the link closes.
  std::mutex tasks_mutex;
  std::vector<core::Task<void>> tasks;
  bool tasks_cancelled = false;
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
[[nodiscard]] boost::asio::awaitable<std::optional<HostCandidate>> wait_local_host_candidate(
    std::shared_ptr<DirectLink> link, Ipv4 address, std::chrono::steady_clock::duration limit);
// "candidate:vornmap 1 udp <priority> <external> <port> typ srflx raddr <local> rport <port>".
[[nodiscard]] std::string mapped_candidate_line(const HostCandidateMatch& host, const LinkMappedPort& port);
// Under the direct-layer lock, for a usable link: `list` cut to 23 (a batch
// holds 24 at most), the candidate appended, the mapping kept by the link;
// otherwise the mapping ends.
void locked_attach_mapped_candidate(DirectLayerState& layer, DirectLink& link, std::vector<Candidate>& list,
                                    Candidate candidate, LinkMappedPort port);

// The link's background tasks, on the environment's runtime.
// Delivers the queued events on the link's channel in order; a refused
// delivery closes the link. Ends with the queue, the link, or its close.
[[nodiscard]] boost::asio::awaitable<void> direct_link_event_pump(core::QueueReceiver<LinkEvent> queue,
                                                                  std::weak_ptr<DirectLink> link);
// Maps the link's host candidate on the router and answers `reply` with at
// most one candidate; an answer nobody waits for any more ends its mapping.
// The mapping is renewed while the link is usable and `wanted` is set.
[[nodiscard]] boost::asio::awaitable<void> direct_mapped_candidate_task(
    std::shared_ptr<DirectLink> link, LinkPortMapping mapping, core::ReplySender<MappedCandidate> reply,
    std::shared_ptr<std::atomic<bool>> wanted);
// Waits for gathering (3 s at most) and the mapped candidate (5 s at most
// from the start), queues one signed batch of the local candidates not in
// `signalled`, empty or not, then closes the link if it is not ready by the
// ready deadline.
[[nodiscard]] boost::asio::awaitable<void> direct_candidate_batch_task(
    std::weak_ptr<DirectLink> link, std::vector<Candidate> signalled, std::optional<MappedCandidateWait> mapped);

// Pushes "ready" once, when the channel is open and both fingerprints known.
void emit_ready_if_complete(DirectLink& link);
// Queues an event unless the link is closed or closing; a full or closed
// queue closes the link once.
void push_link_event(DirectLink& link, LinkEvent event);
// Sets `closed` and, the first time only, removes and closes the link off the caller's thread.
void close_link_once(DirectLink& link);

} // namespace vorn::peerweave
