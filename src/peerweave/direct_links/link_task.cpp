/*
 * Carries a direct link from its creation to its close. begin_direct_link checks the request
 * against the policy, registers the link with its peer connection and negotiates a signed
 * description; a link that made the offer then takes the peer's answer, and one batch of remote
 * candidates may follow. Peer callbacks arrive on foreign threads, so they only set flags, wake
 * waiters and queue events, which a pump task hands to the page in order. "Ready" goes out once
 * the channel is open and both fingerprints are known, and payloads are sent only after that. The
 * closed flag stops further work at once, while removal from the registry follows on a task.
 */
#include "peerweave/direct_links/link_task.h"

#include <algorithm>
#include <array>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <sodium.h>
#include <vorn/core/clock.h>

#include "bridge/event_room.h"
#include "peerweave/account/account_scope.h"
#include "peerweave/direct/endpoint_proof.h"
#include "peerweave/direct/signal_kit.h"
#include "peerweave/direct_links/link_candidates.h"

namespace vorn::peerweave {
namespace {

namespace mb = media_bindings;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using asio::awaitable;

constexpr std::string_view kMainWindow = "main";
constexpr std::string_view kCentralScope = "central";

// Both flags are atomics, so this needs no lock, but the answer can be out of date as soon as it
// is given. Steps that wait or take a lock therefore ask again afterwards.
bool usable(const DirectLink& link) { return link.alive.load() && !link.closed.load(); }

// Makes a random version 4 UUID written as 32 lowercase hex digits without dashes. The two masks
// fix the version and variant bits: a random byte 6 of 0xab becomes 0x4b, and a byte 8 of 0xff
// becomes 0xbf.
std::string new_link_id() {
  std::array<std::uint8_t, 16> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id;
  for (const auto byte : bytes) {
    id += kDigits[byte >> 4];
    id += kDigits[byte & 0x0f];
  }
  return id;
}

// The job is shared because run_off_thread keeps its own reference: if the runtime refuses this
// coroutine, the same job is still there to be run on the calling thread.
awaitable<void> blocking_job(core::Runtime* runtime, std::shared_ptr<std::function<void()>> job) {
  // Named locals: g++ 12 mishandles lambda temporaries inside co_await.
  auto run = [job] { (*job)(); };
  auto blocking = runtime->run_blocking(std::move(run));
  co_await std::move(blocking);
}

// Runs `job` on the runtime's blocking pool without waiting for it; once the
// runtime refuses tasks (it is shutting down), on the calling thread.
void run_off_thread(core::Runtime* runtime, std::function<void()> job) {
  auto shared = std::make_shared<std::function<void()>>(std::move(job));
  if (runtime != nullptr) {
    auto task = runtime->spawn(blocking_job(runtime, shared));
    // A poll, not a wait. No result yet, success, or an error other than runtime_stopped counts as
    // the job having been taken, since running it here as well could run it twice.
    const auto refused = task.wait_for(Clock::duration::zero());
    if (!refused || *refused || refused->error().kind != core::TaskErrorKind::runtime_stopped) return;
  }
  (*shared)();
}

// Takes the id by value because the link may already be freed when the task runs. The layer is a
// plain pointer and has to outlive the task.
awaitable<void> direct_link_close_task(DirectLayerState* layer, std::string id) {
  layer->remove_direct_link(id);
  co_return;
}

// A task of the link that its close cancels.
void keep_link_task(LinkTransport& transport, core::Task<void> task) {
  // The flag and the list share one mutex, so a task started while the link closes is either in
  // the list that cancel_link_tasks takes or cancelled right here. Without the flag, a late task
  // would stay in a list that nobody cancels any more.
  std::lock_guard lock(transport.tasks_mutex);
  if (transport.tasks_cancelled) {
    task.cancel();
    return;
  }
  transport.tasks.push_back(std::move(task));
}

void cancel_link_tasks(LinkTransport& transport) {
  std::vector<core::Task<void>> tasks;
  {
    std::lock_guard lock(transport.tasks_mutex);
    transport.tasks_cancelled = true;
    // The list is moved out so that cancelling runs without the mutex; a cancelled task's cleanup
    // may then reach code that takes it.
    tasks = std::move(transport.tasks);
  }
  for (auto& task : tasks) task.cancel();
}

// Gathering completed, or the link closed: every wait on gathering ends.
void note_gathering_done(LinkTransport& transport) {
  std::uint64_t kept = 0;
  {
    std::lock_guard lock(transport.gathering_mutex);
    transport.gathering_complete = true;
    kept = transport.candidates_kept;
  }
  // Three kinds of waiter are woken: the blocking wait_gathering, the batch task on
  // gathering_done, and wait_local_host_candidate on candidates_seen. The last gets its old count
  // again, merely to make it look once more, and gathering_done is sent before it so that this
  // look already finds gathering complete.
  transport.gathering_changed.notify_all();
  transport.gathering_done.send(true);
  transport.candidates_seen.send(kept);
}

// Call this after the candidate is in the link's list and candidates_mutex is released: a woken
// waiter takes that mutex and expects to find the candidate.
void note_candidate_kept(LinkTransport& transport) {
  std::uint64_t kept = 0;
  {
    std::lock_guard lock(transport.gathering_mutex);
    kept = ++transport.candidates_kept;
  }
  transport.gathering_changed.notify_all();
  transport.candidates_seen.send(kept);
}

// A JSON record goes out as its dump. Raw bytes are a received payload and are wrapped in a packet
// event that names the link.
std::string link_event_text(std::string_view id, const LinkEvent& event) {
  if (const auto* record = std::get_if<nlohmann::ordered_json>(&event)) return record->dump();
  return packet_link_event(id, std::get<std::vector<std::uint8_t>>(event));
}

Clock::time_point now_of(const LinkEnvironment& environment) {
  return environment.now ? environment.now() : Clock::now();
}

// The issuing half of a locked step: the call is made only for a live link.
template <typename T>
std::optional<mb::Pending<T>> issue(DirectLayerState& layer, DirectLink& link,
                                    const std::function<mb::Pending<T>(LinkPeer&)>& call) {
  // Only the start of the operation runs inside with_policy. The caller waits on the Pending
  // outside it, so a peer that answers late or never does not hold up the layer's other links.
  // Nullopt means that nothing was started.
  return layer.with_policy([&](const DirectPolicy*, auto&&) -> std::optional<mb::Pending<T>> {
    if (!usable(link) || !link.transport || !link.transport->peer) return std::nullopt;
    return call(*link.transport->peer);
  });
}

// The answering half: the flags are looked at again before the answer counts.
bool still_usable(DirectLayerState& layer, DirectLink& link) {
  return layer.with_policy([&](const DirectPolicy*, auto&&) { return usable(link); });
}

void wait_gathering(LinkTransport& transport, Clock::duration limit) {
  // Returns nothing because running out of time is a normal outcome: negotiation goes on with the
  // candidates found so far. A closing link also ends the wait through note_gathering_done, so the
  // caller has to check usable afterwards.
  std::unique_lock lock(transport.gathering_mutex);
  transport.gathering_changed.wait_for(lock, limit, [&] { return transport.gathering_complete; });
}

// The link's callbacks, each on a weak reference: the registry owns the link.
class LinkCallbacks final : public LinkPeerEvents {
 public:
  explicit LinkCallbacks(std::weak_ptr<DirectLink> link) : link_(std::move(link)) {}

  void on_channel_state(mb::DataChannelState state) override {
    const auto link = link_.lock();
    if (!link) return;
    if (state == mb::DataChannelState::open) {
      // The channel's opening and the two fingerprints come from different threads in no fixed
      // order. Each place that completes one of these conditions therefore tries to emit "ready",
      // and the last one succeeds.
      link->channel_open.store(true);
      emit_ready_if_complete(*link);
    } else if (state == mb::DataChannelState::closing || state == mb::DataChannelState::closed) {
      close_link_once(*link);
    }
  }

  void on_message(std::span<const std::uint8_t> data, bool binary) override {
    const auto link = link_.lock();
    if (!link || !link->transport) return;
    // With the channel open and the link usable, this passes through the fingerprints lock and so
    // waits for a thread that is just emitting "ready"; the flag read next is then settled. A text
    // message, or a binary one on a link that is still not ready, closes the link.
    emit_ready_if_complete(*link);
    if (!binary || !link->ready_sent.load()) {
      close_link_once(*link);
      return;
    }
    auto& transport = *link->transport;
    {
      // Held over the push as well as the reassembly, so that completed payloads enter the queue
      // in the order in which they were received.
      std::lock_guard lock(transport.receive_mutex);
      if (!transport.receiver) transport.receiver.emplace(now_of(transport.environment));
      auto got = transport.receiver->receive(data, now_of(transport.environment));
      if (got.violation) {
        close_link_once(*link);
        return;
      }
      // No frame and no violation: the payload needs more messages, and the receiver keeps what it
      // has.
      if (!got.frame) return;
      // Never waits here: every link shares this thread. A page that lags
      // holds this link's queue only (its pump waits for room).
      push_link_event(*link, LinkEvent(std::move(*got.frame)));
    }
  }

  void on_buffered_amount_low() override {
    const auto link = link_.lock();
    if (!link || !link->transport) return;
    link->buffered_amount.notify();
    link->transport->send_gate.wake();
  }

  void on_message_refused() override {
    if (const auto link = link_.lock()) close_link_once(*link);
  }

  void on_peer_data_channel() override {
    if (const auto link = link_.lock()) close_link_once(*link);
  }

  void on_connection_state(mb::PeerConnectionState state) override {
    if (state != mb::PeerConnectionState::failed && state != mb::PeerConnectionState::closed) return;
    if (const auto link = link_.lock()) close_link_once(*link);
  }

  void on_gathering_state(mb::IceGatheringState state) override {
    const auto link = link_.lock();
    if (!link || state != mb::IceGatheringState::complete) return;
    link->gathering_complete.notify();
    link->candidates_changed.notify();
    if (link->transport) note_gathering_done(*link->transport);
  }

  void on_local_candidate(const mb::IceCandidate& candidate) override {
    const auto link = link_.lock();
    if (!link) return;
    auto record = native_candidate_record(candidate.candidate, candidate.sdp_mid, candidate.sdp_mline_index);
    // The same filter by route applies to the mapped candidate later, so a candidate the route
    // does not allow never enters the list that is signed and signalled.
    if (!record || !candidate_allowed_for_route(record->sdp, link->identity.route)) return;
    bool kept = false;
    {
      std::lock_guard lock(link->candidates_mutex);
      kept = keep_local_candidate(link->local_candidates, *record);
    }
    if (!kept) return;
    link->candidates_changed.notify();
    if (link->transport) note_candidate_kept(*link->transport);
  }

 private:
  std::weak_ptr<DirectLink> link_;
};

// What is copied out of the policy in a single with_policy call, so that verification and key
// loading can go on without it. The generation is handed to register_begun_link, which ties the
// registration to the policy these values were read from.
struct FirstPhase {
  LinkIdentity identity;
  PublicKey peer_key{};
  std::uint64_t generation = 0;
};

SignalResult<FirstPhase> first_phase(DirectLayerState& layer, const BeginRequest& request) {
  return layer.with_policy([&](const DirectPolicy* policy, auto&& mirrors) -> SignalResult<FirstPhase> {
    if (!policy || policy->account != request.account_id) return direct_unavailable();
    // Fallback and dark admit both kinds of route, local only the LAN one. In local mode a request
    // with Route::direct ends here as unavailable, while the same request with Route::lan goes on
    // to the peer lookup.
    const bool mode_admits = policy->mode == Mode::fallback || policy->mode == Mode::dark ||
                             (policy->mode == Mode::local && request.kind == Route::lan);
    if (!mode_admits) return direct_unavailable();
    FirstPhase phase;
    phase.generation = policy->generation;
    // A mirror link takes its peer key from the mirrors table and its identity from the mirror
    // scope. An ordinary link needs its account and device pair among the admitted devices. A peer
    // missing from its table is unavailable, so no link is made without a known key.
    if (request.mirror) {
      auto identity = mirror_link_identity(*request.mirror, request.session_id);
      if (!identity) return direct_unavailable();
      const auto it = mirrors.find(*request.mirror);
      if (it == mirrors.end()) return direct_unavailable();
      phase.identity = std::move(*identity);
      phase.peer_key = it->second;
      return phase;
    }
    const auto it = policy->admitted_devices.find({request.peer_account, request.peer_device});
    if (it == policy->admitted_devices.end()) return direct_unavailable();
    phase.identity = LinkIdentity{.local_account = request.account_id,
                                  .local_device = policy->local_device_id,
                                  .peer_account = request.peer_account,
                                  .peer_device = request.peer_device,
                                  .session_id = request.session_id,
                                  .route = request.kind};
    phase.peer_key = it->second;
    return phase;
  });
}

// Negotiation of a registered link: its signed description.
// `signalled` gets the candidates the description carries; `mapped` the
// wait for a mapped candidate when its task was started.
SignalResult<Description> negotiate(DirectLayerState& layer, const std::shared_ptr<DirectLink>& shared,
                                    const std::optional<mb::SessionDescription>& offer,
                                    std::vector<Candidate>& signalled, std::optional<MappedCandidateWait>& mapped) {
  // Runs on the calling thread and blocks for up to several peer calls plus the gathering wait.
  // The link is already registered, so on an error the caller has to remove it.
  DirectLink& link = *shared;
  const bool answerer = offer.has_value();
  PeerCall<mb::SessionDescription> created;
  if (answerer) {
    // WebRTC can create an answer only once the remote offer is set, so the answerer has this
    // extra step before its description.
    if (timed_set(layer, link, [&](LinkPeer& peer) { return peer.set_remote_description(*offer); },
                  kPeerCallLimit) != PeerCallOutcome::done) {
      return direct_unavailable();
    }
    created = timed_describe(layer, link, [](LinkPeer& peer) { return peer.create_answer(); }, kPeerCallLimit);
  } else {
    created = timed_describe(layer, link, [](LinkPeer& peer) { return peer.create_offer(); }, kPeerCallLimit);
  }
  if (created.outcome != PeerCallOutcome::done || !created.value) return direct_unavailable();
  const mb::SessionDescription local = *created.value;
  // Setting the local description is what starts ICE gathering, so both the mapping task and the
  // gathering wait come after it.
  if (timed_set(layer, link, [&](LinkPeer& peer) { return peer.set_local_description(local); }, kPeerCallLimit) !=
      PeerCallOutcome::done) {
    return direct_unavailable();
  }
  auto& transport = *link.transport;
  // A "direct" link of two devices may also be reached through a router mapping.
  if (link.identity.route == Route::direct && !link.mirror && transport.environment.port_mapping) {
    auto [sender, receiver] = core::make_reply<MappedCandidate>();
    // Shared by the mapping task and the batch task. It starts true; the side that finds the
    // mapping is not going to be used sets it to false, which the mapper sees through
    // still_wanted.
    auto wanted = std::make_shared<std::atomic<bool>>(true);
    // Its handle is let go: the task ends by itself, at the latest when the router gives up.
    (void)transport.environment.runtime->spawn(
        direct_mapped_candidate_task(shared, *transport.environment.port_mapping, std::move(sender), wanted));
    mapped.emplace(MappedCandidateWait{std::move(receiver), std::move(wanted)});
  }
  // Gives gathering a bounded head start, so that the description can already carry some
  // candidates. Those that come later go into the batch.
  if (transport.peer->gathering_state() != mb::IceGatheringState::complete) {
    wait_gathering(transport, kBeginGatheringWait);
  }
  if (!usable(link)) return direct_unavailable();
  {
    std::lock_guard lock(link.candidates_mutex);
    // A copy that serves twice: these candidates are embedded in the description, and the batch
    // task later subtracts them from the list so as not to signal them again.
    signalled = link.local_candidates;
  }
  auto description = sign_description(link.identity, *link.signing_key, answerer,
                                      embed_candidates(local.sdp, signalled));
  if (!description) return description;
  {
    std::lock_guard lock(link.fingerprints_mutex);
    // Taken from the signed description, so the fingerprint in the "ready" event and in endpoint
    // proofs is the one the peer was sent.
    link.local_fingerprint = description->fingerprint;
  }
  emit_ready_if_complete(link);
  return description;
}

} // namespace

// ---- locked steps ----

PeerCall<mb::SessionDescription> timed_describe(DirectLayerState& layer, DirectLink& link,
                                                const std::function<mb::Pending<mb::SessionDescription>(LinkPeer&)>& call,
                                                Clock::duration limit) {
  // Failure can sit at two levels: the wait may end without a reply, or the reply may carry the
  // peer's own error. Only a value on a link that is still usable counts as done.
  auto pending = issue<mb::SessionDescription>(layer, link, call);
  if (!pending) return {};
  auto answer = pending->wait_for(limit);
  if (!answer) {
    return {answer.error() == core::ReplyError::timed_out ? PeerCallOutcome::expired : PeerCallOutcome::unavailable,
            std::nullopt};
  }
  if (!still_usable(layer, link) || !answer->has_value()) return {};
  return {PeerCallOutcome::done, std::move(answer->value())};
}

// Expired means that the peer did not reply within the limit. A refused start, another reply
// error, an error from the peer and a link closed meanwhile all become unavailable.
PeerCallOutcome timed_set(DirectLayerState& layer, DirectLink& link,
                          const std::function<mb::Pending<void>(LinkPeer&)>& call, Clock::duration limit) {
  auto pending = issue<void>(layer, link, call);
  if (!pending) return PeerCallOutcome::unavailable;
  auto answer = pending->wait_for(limit);
  if (!answer) {
    return answer.error() == core::ReplyError::timed_out ? PeerCallOutcome::expired : PeerCallOutcome::unavailable;
  }
  if (!still_usable(layer, link) || !answer->has_value()) return PeerCallOutcome::unavailable;
  return PeerCallOutcome::done;
}

// One deadline covers the whole list. With a limit of 10 s and 7 s spent on the first candidate,
// the second may wait 3 s. A candidate the peer rejects is passed over, but a timeout ends the
// loop and leaves the rest out.
void add_remote_candidates(DirectLayerState& layer, DirectLink& link,
                           const std::vector<mb::IceCandidate>& candidates, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  for (const auto& candidate : candidates) {
    if (!usable(link)) return;
    auto pending = issue<void>(layer, link, [&](LinkPeer& peer) { return peer.add_ice_candidate(candidate); });
    if (!pending) return;
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return;
    auto answer = pending->wait_for(left);
    if (!answer && answer.error() == core::ReplyError::timed_out) return;
  }
}

// ---- the mapped candidate ----

awaitable<std::optional<HostCandidate>> wait_local_host_candidate(std::shared_ptr<DirectLink> link, Ipv4 address,
                                                                  Clock::duration limit) {
  if (!link->transport) co_return std::nullopt;
  auto& transport = *link->transport;
  core::Clock& clock = *transport.environment.clock;
  // Measured on the environment's clock, as are the timeouts below, so a test clock governs the
  // whole wait.
  const auto deadline = clock.now() + limit;
  // Subscribed before the first look: a candidate kept meanwhile is a change.
  auto seen = transport.candidates_seen.subscribe();
  for (;;) {
    if (!usable(*link)) co_return std::nullopt;
    // Read before the list is searched. If gathering is already complete here, the list that
    // follows is final and a miss means that no match will come. Read afterwards, a last candidate
    // kept between the two looks could be missed.
    const bool complete = transport.gathering_done.get() ||
                          (transport.peer && transport.peer->gathering_state() == mb::IceGatheringState::complete);
    {
      std::lock_guard lock(link->candidates_mutex);
      for (const auto& candidate : link->local_candidates) {
        if (auto match = host_candidate_on_address(candidate.sdp, address)) {
          co_return HostCandidate{candidate, *match};
        }
      }
    }
    if (complete) co_return std::nullopt;
    // Recomputed on each round, so a stream of candidates on other addresses cannot stretch the
    // wait beyond the limit.
    const auto left = deadline - clock.now();
    if (left <= Clock::duration::zero()) co_return std::nullopt;
    auto changed = co_await core::with_timeout(clock, left, seen.changed());
    if (!changed || !*changed) co_return std::nullopt;
  }
}

// Writes a server-reflexive candidate that points at the router and names the host candidate as
// its related address. If host port 40000 is mapped to external port 50000, the line has 50000
// after the external address and ends in "rport 40000". The priority is taken over from the host
// candidate unchanged.
std::string mapped_candidate_line(const HostCandidateMatch& host, const LinkMappedPort& port) {
  return "candidate:vornmap 1 udp " + std::to_string(host.priority) + " " + ipv4_text(port.external_address) + " " +
         std::to_string(port.external_port) + " typ srflx raddr " + ipv4_text(host.address) + " rport " +
         std::to_string(host.port);
}

// Finds the host address, waits until ICE has a host candidate on it, has the port of that
// candidate mapped and replies with the new candidate. Each failed step ends the task without a
// reply, and the link goes on without a mapping.
awaitable<void> direct_mapped_candidate_task(std::shared_ptr<DirectLink> link, LinkPortMapping mapping,
                                             core::ReplySender<MappedCandidate> reply,
                                             std::shared_ptr<std::atomic<bool>> wanted) {
  if (!usable(*link) || link->identity.route != Route::direct || link->mirror) co_return;
  if (!mapping.host_address || !mapping.map || !link->transport) co_return;
  core::Runtime* runtime = link->transport->environment.runtime;
  // Named locals: g++ 12 mishandles temporaries inside co_await.
  auto probe = runtime->run_blocking(mapping.host_address);
  const auto address = co_await std::move(probe);
  if (!address) co_return;
  // The mapping has to lead to the port that ICE actually listens on, which is known only once
  // such a candidate has been gathered.
  const auto host = co_await wait_local_host_candidate(link, *address, kHostCandidateWait);
  if (!host) co_return;
  // The mapper may keep this function for longer than the task lives. The weak reference lets the
  // link be freed all the same, and a freed, closed or no longer interested link answers false.
  std::function<bool()> still_wanted = [weak = std::weak_ptr<DirectLink>(link), wanted] {
    const auto held = weak.lock();
    return held && usable(*held) && wanted->load();
  };
  // By value: a cancelled wait leaves the job running past this frame.
  auto map = [map = mapping.map, still_wanted, match = host->match] {
    return map(still_wanted, match.address, match.port);
  };
  auto mapping_call = runtime->run_blocking(std::move(map));
  auto port = co_await std::move(mapping_call);
  if (!port) co_return;
  Candidate candidate{mapped_candidate_line(host->match, *port), host->candidate.sdpMid,
                      host->candidate.sdpMLineIndex};
  // A line built here passes the same two checks as a candidate from the peer connection before it
  // may be signed.
  if (!candidate_allowed_for_route(candidate.sdp, Route::direct) ||
      !native_candidate_record(candidate.sdp, candidate.sdpMid, candidate.sdpMLineIndex)) {
    co_return;  // the mapping ends with `port`
  }
  // Refused when the batch stopped waiting: the value, and with it the mapping, is dropped.
  if (!reply.send(MappedCandidate(std::move(candidate), std::move(*port)))) wanted->store(false);
}

void locked_attach_mapped_candidate(DirectLayerState& layer, DirectLink& link, std::vector<Candidate>& list,
                                    Candidate candidate, LinkMappedPort port) {
  // Declared outside the locked step so that an earlier mapping is destroyed after the locks are
  // released; giving up a mapping may take time.
  std::shared_ptr<void> released;
  layer.with_policy([&](const DirectPolicy*, auto&&) {
    if (!usable(link)) return;
    std::lock_guard lock(link.mapping_mutex);
    // Makes room for the mapped candidate, at the cost of the last ones in the list. With a
    // maximum of 8 and 10 candidates, the list is cut to 7 and the mapped one becomes the eighth.
    if (list.size() >= kMaxLocalCandidates - 1) list.resize(kMaxLocalCandidates - 1);
    list.push_back(std::move(candidate));
    released = std::move(link.mapping);
    link.mapping = std::make_shared<LinkMappedPort>(std::move(port));
  });
  // An earlier mapping, or this one for a link that closed, ends here.
}

// ---- callbacks' shared steps ----

void emit_ready_if_complete(DirectLink& link) {
  if (!link.channel_open.load() || !usable(link)) return;
  std::lock_guard lock(link.fingerprints_mutex);
  // Checked under the lock, so of several threads that complete the conditions together just one
  // emits "ready". The event is pushed with the lock still held, so what push_link_event calls
  // must not take fingerprints_mutex.
  if (!link.local_fingerprint || !link.remote_fingerprint || link.ready_sent.load()) return;
  // Set first: whoever sees "ready" may send at once. A message racing in
  // passes this lock before it looks at the flag, so "packet" still follows.
  link.ready_sent.store(true);
  push_link_event(link, LinkEvent(ready_link_event(link.id, *link.local_fingerprint, *link.remote_fingerprint)));
}

// Queues an event without blocking, since callers may be on the peer's threads. An event that does
// not fit closes the link, because dropping it silently would leave a hole in what the page
// receives.
void push_link_event(DirectLink& link, LinkEvent event) {
  if (!usable(link) || !link.transport || !link.transport->events) return;
  auto& transport = *link.transport;
  const auto* payload = std::get_if<std::vector<std::uint8_t>>(&event);
  const std::size_t bytes = payload ? payload->size() : 0;
  // The bytes are reserved first and given back on failure, so parallel callers cannot pass the
  // limit together. With a limit of 100, 80 queued and a payload of 30, the sum is 110: the 30 are
  // subtracted and the link closes. Records count as 0 bytes but still need a free place in the
  // queue.
  if (transport.queued_bytes.fetch_add(bytes) + bytes > kLinkQueuedBytes ||
      !transport.events->try_send(std::move(event))) {
    transport.queued_bytes.fetch_sub(bytes);
    close_link_once(link);
  }
}

void close_link_once(DirectLink& link) {
  // The exchange lets only the first caller through, so repeated failures on several threads start
  // one removal.
  if (link.closed.exchange(true)) return;
  if (!link.transport) return;
  auto& transport = *link.transport;
  // Senders and gathering waits are woken here rather than by the removal task, so that they see
  // the closed flag without delay.
  transport.send_gate.wake();
  note_gathering_done(transport);
  // Never inline: the callbacks run on the kit's threads.
  if (transport.environment.runtime && transport.environment.layer) {
    (void)transport.environment.runtime->spawn(direct_link_close_task(transport.environment.layer, link.id));
  }
}

// ---- the link's tasks ----

namespace {

// Returns when gathering completes (at the first notification) or after 3 s.
awaitable<void> wait_gathering_for(core::Clock& clock, core::WatchReceiver<bool> gathered, bool complete) {
  if (!complete) (void)co_await core::with_timeout(clock, kTrickleGatheringWait, gathered.changed());
}

// The mapped candidate when it comes within `limit`; none without its task.
awaitable<std::optional<MappedCandidate>> wait_mapped_for(core::Clock& clock, MappedCandidateWait* mapped,
                                                          Clock::duration limit) {
  if (mapped == nullptr) co_return std::nullopt;
  auto got = co_await core::with_timeout(clock, limit, mapped->reply.receive());
  if (got && *got) co_return std::move(**got);
  // Too late: a mapping granted from now on is not renewed, and ends when its answer is refused.
  mapped->wanted->store(false);
  co_return std::nullopt;
}

} // namespace

// Hands queued events to the page one at a time and in order. It ends when the queue does, when
// the link is gone or unusable, or when the page does not take an event.
awaitable<void> direct_link_event_pump(core::QueueReceiver<LinkEvent> queue, std::weak_ptr<DirectLink> weak) {
  for (;;) {
    auto event = co_await queue.receive();
    if (!event) co_return;
    // Copied out of the link so that the wait at the end of the loop can run after the strong
    // reference is gone.
    WhenRoom when_room;
    {
      const auto link = weak.lock();
      if (!link || !usable(*link) || !link->events) co_return;
      if (const auto* payload = std::get_if<std::vector<std::uint8_t>>(&*event); payload && link->transport) {
        // The payload's share of the byte budget is returned when it leaves the queue, even if
        // delivery then fails.
        link->transport->queued_bytes.fetch_sub(payload->size());
      }
      const std::string text = link_event_text(link->id, *event);
      bool delivered = false;
      {
        std::lock_guard lock(link->events_mutex);
        // "closed" may have gone out since the first look.
        if (!usable(*link)) co_return;
        delivered = link->events(text);
      }
      if (!delivered) {
        // The events behind it are dropped with the queue.
        if (link->transport && link->transport->environment.layer) {
          link->transport->environment.layer->remove_direct_link(link->id);
        }
        co_return;
      }
      when_room = link->when_room;
    }
    // While the page is behind, the link's events wait in its own bounded
    // queue; the sender meanwhile paces itself on its channel's buffered
    // amount. Only a weak reference is held here, and the link's close
    // cancels the wait.
    if (when_room) co_await wait_for_room(when_room);
  }
}

// Runs in three stages: it waits for late candidates, sends them as one signed batch, then closes
// the link if it is not ready by its deadline. The wait for the mapped candidate is limited by the
// environment's mapped_wait.
awaitable<void> direct_candidate_batch_task(std::weak_ptr<DirectLink> weak, std::vector<Candidate> signalled,
                                            std::optional<MappedCandidateWait> mapped) {
  auto link = weak.lock();
  if (!link || !link->transport) co_return;
  const std::string id = link->id;
  const LinkEnvironment environment = link->transport->environment;
  core::Clock& clock = *environment.clock;
  // Subscribed before the flag is read, so gathering that completes between the two lines still
  // shows up as a change.
  auto gathered = link->transport->gathering_done.subscribe();
  const bool complete = link->transport->gathering_done.get() ||
                        (link->transport->peer &&
                         link->transport->peer->gathering_state() == mb::IceGatheringState::complete);
  // Only a weak reference while waiting: a closed link is freed meanwhile.
  link.reset();

  // Gathering (3 s at most) and the mapped candidate (5 s at most), side by
  // side: the step ends when both have.
  auto executor = co_await asio::this_coro::executor;
  // The second coroutine gets a pointer to `mapped` in this frame. That holds because wait_for_all
  // resumes here only after both have ended.
  auto [order, gathering_error, mapping_error, mapped_candidate] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, wait_gathering_for(clock, std::move(gathered), complete), asio::deferred),
          asio::co_spawn(executor, wait_mapped_for(clock, mapped ? &*mapped : nullptr, environment.mapped_wait),
                         asio::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::deferred);
  (void)order;
  if (gathering_error) std::rethrow_exception(gathering_error);
  if (mapping_error) std::rethrow_exception(mapping_error);

  link = weak.lock();
  bool attached = false;
  if (link && usable(*link) && link->signing_key) {
    std::vector<Candidate> batch;
    {
      std::lock_guard lock(link->candidates_mutex);
      for (const auto& candidate : link->local_candidates) {
        // Only what the description did not carry: with A and B signalled and A, B and C in the
        // list by now, the batch is C.
        if (std::find(signalled.begin(), signalled.end(), candidate) == signalled.end()) batch.push_back(candidate);
      }
    }
    // Gathering may have ended well after the mapping was granted, so its lease is checked again
    // just before it is signalled.
    if (mapped_candidate && mapped_candidate->second.unexpired && mapped_candidate->second.unexpired() &&
        environment.layer) {
      locked_attach_mapped_candidate(*environment.layer, *link, batch, std::move(mapped_candidate->first),
                                     std::move(mapped_candidate->second));
      attached = true;
    }
    // There is no test for an empty batch: it goes to signing like a full one, since the peer
    // takes only one batch per link.
    if (auto signed_batch = sign_candidate_batch(link->identity, *link->signing_key, batch)) {
      push_link_event(*link, LinkEvent(candidates_link_event(id, *signed_batch)));
    }
  }
  link.reset();
  // A candidate left out takes its mapping with it; so does one that comes too late.
  mapped_candidate.reset();
  if (mapped) {
    // After a successful attach the flag has to stay true, because the mapper's still_wanted keeps
    // reading it for as long as the link uses the mapping.
    if (!attached) mapped->wanted->store(false);
    mapped.reset();
  }

  // The deadline starts after the batch, so the time from the start of the link is the candidate
  // wait plus ready_deadline. Only the id and the weak reference are kept over the sleep.
  co_await clock.sleep_for(environment.ready_deadline);
  link = weak.lock();
  if (link && usable(*link) && !link->ready_sent.load() && environment.layer) {
    environment.layer->remove_direct_link(id);
  }
}

// ---- commands ----

SignalResult<BeginResult> begin_direct_link(const LinkEnvironment& environment, const BeginRequest& request) {
  if (request.window != kMainWindow || environment.runtime == nullptr) return direct_unavailable();
  if (auto scope = parse_account_scope(kCentralScope, request.account_id); !scope) {
    return core::unexpected(scope.error());
  }
  // A mirror link has no peer device of its own. The request has to name the mirror's posting
  // account and, in place of a device, the digest of its room, and only the direct route is open
  // to it.
  if (request.mirror) {
    if (auto checked = check_mirror_scope(*request.mirror); !checked) return core::unexpected(checked.error());
    auto digest = room_digest(*request.mirror);
    if (!digest) return core::unexpected(digest.error());
    if (request.kind != Route::direct || request.peer_account != request.mirror->peerPosting ||
        request.peer_device != *digest) {
      return direct_unavailable();
    }
  } else if (auto scope = parse_account_scope(kCentralScope, request.peer_account); !scope) {
    return core::unexpected(scope.error());
  }
  if (!is_lower_hex(request.session_id, 64)) return invalid_signal();
  DirectLayerState& layer = *environment.layer;
  // Done before the link exists, as are the checks up to the endpoint key, so a failure up to
  // there leaves nothing to undo.
  auto configuration = layer.build_rtc_configuration(request.kind, request.ice_servers);
  if (!configuration) return core::unexpected(configuration.error());

  auto phase = first_phase(layer, request);
  if (!phase) return core::unexpected(phase.error());

  std::optional<mb::SessionDescription> remote_offer;
  if (request.offer) {
    // The false marks an offer, where apply_direct_answer passes true, so a description signed for
    // one role is not checked as the other.
    auto parsed = verify_description(phase->identity, phase->peer_key, false, *request.offer);
    if (!parsed) return core::unexpected(parsed.error());
    remote_offer = std::move(*parsed);
  }
  if (request.kind == Route::lan) {
    // An offerer checks the service here too: without it the link would only
    // fail at the peer's answer and linger until its ready deadline.
    if (!environment.lan_route || !environment.lan_route(request.account_id, phase->identity)) {
      return core::unexpected(std::string(kLanUnavailable));
    }
    if (!environment.lan_description) return core::unexpected(std::string(kLanUnavailable));
    if (remote_offer) {
      auto rewritten = environment.lan_description(request.account_id, phase->identity, *remote_offer, false);
      if (!rewritten) return core::unexpected(std::string(kLanUnavailable));
      remote_offer = std::move(*rewritten);
    }
  }
  auto key = environment.endpoint_key(request.window, request.account_id);
  if (!key) return core::unexpected(key.error());

  auto link = std::make_shared<DirectLink>();
  link->id = new_link_id();
  link->account_id = request.account_id;
  link->identity = phase->identity;
  link->mirror = request.mirror;
  link->events = request.events;
  link->when_room = request.when_room;
  link->signing_key = std::move(*key);
  link->peer_key = phase->peer_key;
  // The answerer knows the peer's fingerprint from the verified offer; an offerer's stays empty
  // until the answer comes. This field thus also tells the two apart: apply_direct_answer refuses
  // a link where it is set.
  if (request.offer) link->remote_fingerprint = request.offer->fingerprint;
  auto transport = std::make_shared<LinkTransport>();
  transport->environment = environment;
  // The link's tasks dereference this clock without a check, so it has to be filled in before the
  // first of them starts.
  if (!transport->environment.clock) transport->environment.clock = std::make_shared<core::SteadyClock>();
  transport->receiver.emplace(now_of(environment));
  auto [queue, queued] = core::make_bounded_queue<LinkEvent>(kLinkEventQueue);
  transport->events.emplace(std::move(queue));
  link->transport = transport;

  // The peer connection is created inside the registration, so a refused registration leaves none
  // behind. The factory is called with the layer's lock held and must not call back into the
  // layer.
  auto registered = layer.register_begun_link(link, phase->generation, [&](DirectLink& registering) {
    auto peer = environment.peers->create(*configuration, std::make_shared<LinkCallbacks>(link));
    if (!peer) return SignalResult<void>(direct_unavailable());
    transport->peer = std::move(*peer);
    // Captures the transport, not the link, so that the link does not own itself through its own
    // close function. Waiters are woken and tasks cancelled before the peer is closed, so they do
    // not sit out their limits on a dead connection.
    registering.close_transport = [transport] {
      transport->send_gate.wake();
      cancel_link_tasks(*transport);
      note_gathering_done(*transport);
      // The kit's close waits on its own threads: on the blocking pool.
      run_off_thread(transport->environment.runtime, [peer = transport->peer] {
        if (peer) peer->close();
      });
    };
    return SignalResult<void>();
  });
  if (!registered) return core::unexpected(registered.error());
  keep_link_task(*transport, environment.runtime->spawn(direct_link_event_pump(std::move(queued), link)));

  std::vector<Candidate> signalled;
  std::optional<MappedCandidateWait> mapped;
  auto description = negotiate(layer, link, remote_offer, signalled, mapped);
  if (!description) {
    // From the registration on, the registry holds the link, so each failure has to remove it
    // there.
    layer.remove_direct_link(link->id);
    return core::unexpected(description.error());
  }
  // Negotiation may have blocked for a while, and the link may have been removed meanwhile. The id
  // is returned only if it can still be looked up.
  if (auto looked = layer.lookup_direct_link(request.window, link->id); !looked) {
    return core::unexpected(looked.error());
  }
  keep_link_task(*transport, environment.runtime->spawn(direct_candidate_batch_task(link, std::move(signalled),
                                                                                   std::move(mapped))));
  return BeginResult{.id = link->id, .description = std::move(*description)};
}

SignalResult<void> apply_direct_answer(const LinkEnvironment& environment, std::string_view window,
                                       std::string_view id, const Description& answer) {
  DirectLayerState& layer = *environment.layer;
  auto found = layer.lookup_direct_link(window, id);
  if (!found) return core::unexpected(found.error());
  auto& link = **found;
  // Held to the end, so answers and candidate batches for one link are applied one at a time. Two
  // answers arriving together cannot both find the fingerprint empty.
  std::lock_guard signalling(link.transport->signalling_mutex);
  if (!usable(link)) return direct_unavailable();
  {
    std::lock_guard lock(link.fingerprints_mutex);
    if (link.remote_fingerprint) return direct_unavailable();
  }
  auto parsed = verify_description(link.identity, link.peer_key, true, answer);
  if (!parsed) return core::unexpected(parsed.error());
  if (link.identity.route == Route::lan) {
    if (!environment.lan_description) return core::unexpected(std::string(kLanUnavailable));
    auto rewritten = environment.lan_description(link.account_id, link.identity, *parsed, true);
    if (!rewritten) return core::unexpected(std::string(kLanUnavailable));
    parsed = std::move(rewritten);
  }
  {
    std::lock_guard lock(link.fingerprints_mutex);
    // Set before the peer gets the description, because the channel may open during that call and
    // its callback needs the fingerprint to emit "ready". It is not taken back on failure, since
    // the link is then removed.
    link.remote_fingerprint = answer.fingerprint;
  }
  const auto remote = *parsed;
  const auto set = timed_set(layer, link, [&](LinkPeer& peer) { return peer.set_remote_description(remote); },
                             kPeerCallLimit);
  if (set != PeerCallOutcome::done || !usable(link)) {
    layer.remove_direct_link(id);
    return direct_unavailable();
  }
  emit_ready_if_complete(link);
  return {};
}

SignalResult<void> apply_direct_candidates(const LinkEnvironment& environment, std::string_view window,
                                           std::string_view id, const CandidateBatch& batch) {
  DirectLayerState& layer = *environment.layer;
  auto found = layer.lookup_direct_link(window, id);
  if (!found) return core::unexpected(found.error());
  auto& link = **found;
  std::lock_guard signalling(link.transport->signalling_mutex);
  if (!usable(link)) return direct_unavailable();
  {
    std::lock_guard lock(link.fingerprints_mutex);
    // Without the remote fingerprint there is no accepted description yet, and ICE candidates can
    // be added only to a connection that has one.
    if (!link.remote_fingerprint) return direct_unavailable();
  }
  if (link.candidates_applied.load()) return direct_unavailable();
  auto candidates = verify_candidate_batch(link.identity, link.peer_key, batch);
  if (!candidates) return core::unexpected(candidates.error());
  if (link.identity.route == Route::lan) {
    if (!environment.lan_candidates) return core::unexpected(std::string(kLanUnavailable));
    auto rewrite = environment.lan_candidates(link.account_id, link.identity);
    if (!rewrite) return core::unexpected(std::string(kLanUnavailable));
    std::vector<mb::IceCandidate> kept;
    for (const auto& candidate : *candidates) {
      auto record = native_candidate_record(candidate.candidate, candidate.sdp_mid, candidate.sdp_mline_index);
      // A candidate that cannot be parsed, rewritten or validated is left out and does not fail
      // the batch. The rewritten text is validated again because it is what the peer connection
      // receives, and the list may end up empty.
      if (!record) continue;
      auto text = (*rewrite)(record->sdp);
      if (!text) continue;
      record->sdp = std::move(*text);
      auto native = validate_ice_candidate(*record);
      if (native) kept.push_back(std::move(*native));
    }
    candidates = std::move(kept);
  }
  // Set only after verification, so a batch with a bad signature does not use up the link's single
  // one. It is set before the candidates are added, so a batch that was cut short by the time
  // limit cannot be repeated.
  link.candidates_applied.store(true);
  add_remote_candidates(layer, link, *candidates, kPeerCallLimit);
  return {};
}

// May block for up to `limit` while the channel has no room. The shared pointer from the lookup
// keeps the link and its transport alive during that time, even if the link is removed.
SignalResult<void> send_direct_payload(const LinkEnvironment& environment, std::string_view window,
                                       std::string_view id, std::span<const std::uint8_t> bytes,
                                       Clock::duration limit) {
  DirectLayerState& layer = *environment.layer;
  auto found = layer.lookup_direct_link(window, id);
  if (!found) return core::unexpected(found.error());
  auto& link = **found;
  if (!link_payload_sendable(bytes) || !link.ready_sent.load() || !link.transport || !link.transport->peer) {
    return direct_unavailable();
  }
  const auto outcome = link.transport->send_gate.send(*link.transport->peer, bytes, [&] { return usable(link); },
                                                     limit);
  if (outcome == SendOutcome::sent) return {};
  // A refusal may come after part of the payload's messages were queued, so the stream can no
  // longer be continued and the link goes. Lack of room is found before the first message is
  // written, so then the link stays and the caller may try again.
  if (outcome == SendOutcome::channel_failed) layer.remove_direct_link(id);
  return direct_unavailable();
}

SignalResult<std::string> sign_direct_proof(const LinkEnvironment& environment, std::string_view window,
                                            std::string_view id, const nlohmann::json& proof) {
  auto found = environment.layer->lookup_direct_link(window, id);
  if (!found) return core::unexpected(found.error());
  auto& link = **found;
  // "Ready" implies that both fingerprints were exchanged, so the proof is bound to a description
  // the peer has been given.
  if (!link.ready_sent.load() || !link.signing_key) return direct_unavailable();
  std::lock_guard lock(link.fingerprints_mutex);
  if (!link.local_fingerprint) return direct_unavailable();
  return sign_endpoint_proof(link.identity, *link.signing_key, *link.local_fingerprint, proof);
}

// Makes no lookup and reports success whether or not the id was still registered, so closing twice
// is not an error for the page.
SignalResult<void> close_direct_link(const LinkEnvironment& environment, std::string_view window,
                                     std::string_view id) {
  if (window != kMainWindow) return direct_unavailable();
  environment.layer->remove_direct_link(id);
  return {};
}

} // namespace vorn::peerweave
