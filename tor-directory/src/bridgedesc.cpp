/*
 * Keeps one current router descriptor, or the latest error, for each configured bridge, and
 * refetches it before it expires. A bridge moves from the pending queue to in_flight, then to the
 * refresh heap after a success or the retry heap after a failure; a timer moves due entries back
 * to pending. Changes to that state go through with_state, which holds the mutex and ends with a
 * processing pass that starts downloads and gives the timer its next wake time. A download tries
 * the store first and asks the source only on a miss, and both results pass the same validation.
 * Readers get immutable snapshots of the list, and listeners are notified when it is replaced.
 */
#include "vorn/tor_directory/bridgedesc.h"

#include <algorithm>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include "vorn/core/base64.h"
#include "vorn/core/log.h"
#include "vorn/core/race.h"
#include "vorn/tor_directory/hex.h"

namespace vorn::tor_directory {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "tor_directory::bridgedesc";
// How long a router descriptor is believed after its publication.
constexpr auto kDescriptorLifetime = std::chrono::hours(24 * 5);

std::string quoted(const BridgeConfig& b) { return "\"" + b.line() + "\""; }

} // namespace

// This text is also the key under which descriptors are stored, so a change to its format, or to a
// bridge's transport, address or settings, makes earlier cache entries unreachable.
std::string BridgeConfig::line() const {
  std::string out = "Bridge";
  if (!transport.empty()) out += " " + transport;
  for (const auto& a : addresses) out += " " + a;
  // The identity is written in upper-case hex; the cast to unsigned char is needed because toupper
  // is undefined for negative char values.
  std::string hex = hex_encode(rsa_identity);
  for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  out += " " + hex;
  if (ed25519_identity) {
    // Standard Base64 of a 32-byte key is 44 characters with one trailing '='; the loop below
    // strips the padding and leaves 43.
    std::string b64 = core::base64_encode(std::span<const std::uint8_t>(*ed25519_identity));
    while (!b64.empty() && b64.back() == '=') b64.pop_back();
    out += " ed25519=" + b64;
  }
  for (const auto& s : settings) out += " " + s;
  return out;
}

// Identities are compared with CRYPTO_memcmp, whose running time does not depend on where the
// bytes differ. A bridge with an Ed25519 identity never equals one without, even if all else
// matches.
bool operator==(const BridgeConfig& a, const BridgeConfig& b) {
  const bool rsa = CRYPTO_memcmp(a.rsa_identity.data(), b.rsa_identity.data(), a.rsa_identity.size()) == 0;
  bool ed = a.ed25519_identity.has_value() == b.ed25519_identity.has_value();
  if (ed && a.ed25519_identity) ed = CRYPTO_memcmp(a.ed25519_identity->data(), b.ed25519_identity->data(), 32) == 0;
  return a.transport == b.transport && a.addresses == b.addresses && a.settings == b.settings && rsa && ed;
}

std::string BridgeDescError::text() const {
  switch (kind) {
    case Kind::NoCircuit: return "Failed to establish circuit";
    case Kind::NoDirStream: return "Failed to establish directory stream";
    case Kind::RequestError: return "Directory request failed";
    case Kind::Unparseable: return "Failed to parse descriptor in response";
    case Kind::BadSignature: return "Signature check failed";
    case Kind::Untimely: return "Descriptor is outside its validity time, as supplied";
    case Kind::ExtremeValidity: return "Descriptor validity time range is too extreme for us to cope with";
    case Kind::Internal: return "Programming error";
  }
  // Reached only for a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new kind lacks a text.
  return {};
}

// Only connection and request failures follow a schedule; the circuit failure brings its own rule
// along. Bad or untimely documents and internal errors give Never, which record_outcome turns into
// a wait of max_refresh_interval, not into giving up.
RetryRule BridgeDescError::retry_rule() const {
  switch (kind) {
    case Kind::NoCircuit: return circuit_rule;
    case Kind::NoDirStream:
    case Kind::RequestError: return RetryRule{RetryRule::Kind::Backoff};
    default: return RetryRule{RetryRule::Kind::Never};
  }
}

// Runs from parsing to signatures, identity and finally time, and returns the descriptor with the
// wall-clock time for fetching it again. Used for cached and for freshly downloaded text, so a
// cached document is checked again each time it is read.
core::Expected<std::pair<BridgeDesc, SystemTime>, BridgeDescError> validate_bridge_descriptor(
    const BridgeDescConfig& config, const BridgeConfig& bridge, std::string_view text, SystemTime now) {
  using E = BridgeDescError;
  auto parsed = netdoc::UncheckedRouterDesc::parse(text);
  if (!parsed) return core::unexpected(E{E::Kind::Unparseable, parsed.error().text()});
  auto checked = parsed.value().check();
  if (!checked) return core::unexpected(E{E::Kind::BadSignature, checked.error()});
  const auto& desc = checked.value();
  // The descriptor must be the configured bridge's own, or anyone on the path
  // could hand us a relay of their choosing.
  if (CRYPTO_memcmp(desc.rsa_identity.data(), bridge.rsa_identity.data(), 20) != 0 ||
      (bridge.ed25519_identity &&
       CRYPTO_memcmp(desc.ed25519_identity.data(), bridge.ed25519_identity->data(), 32) != 0)) {
    // A correctly signed descriptor of another relay ends here as well. The Ed25519 identity is
    // compared only if the bridge line gave one; the RSA identity must match in each case.
    return core::unexpected(E{E::Kind::BadSignature, "descriptor identity is not the bridge's"});
  }
  // The end of validity is the earlier of publication plus five days and the identity
  // certificate's expiry: published on day 0 with a certificate expiring on day 3, it ends on day
  // 3. The comparison with max() minus the lifetime keeps the addition from overflowing.
  std::optional<SystemTime> end;
  if (desc.published <= SystemTime::max() - kDescriptorLifetime) end = desc.published + kDescriptorLifetime;
  if (!end || desc.identity_cert_expires < *end) end = desc.identity_cert_expires;
  // Tolerates a publication time up to 24 hours ahead of our clock: 23 hours ahead passes, 25
  // hours is refused.
  if (desc.published > now + std::chrono::hours(24)) {
    return core::unexpected(E{E::Kind::Untimely, "not yet valid"});
  }
  if (end && now > *end) return core::unexpected(E{E::Kind::Untimely, "expired"});
  SystemTime refetch;
  if (end) {
    // Subtracting the margin from a time this close to the clock's minimum would overflow, so such
    // a descriptor is refused first.
    if (*end < SystemTime::min() + config.refresh_margin) return core::unexpected(E{E::Kind::ExtremeValidity, {}});
    refetch = *end - config.refresh_margin;
  } else {
    refetch = now + config.max_refresh_interval;
  }
  // Keeps the refetch between the two configured intervals from now. A descriptor expiring in 30
  // minutes with a margin of one hour would give a time already past; the lower bound prevents an
  // immediate refetch loop.
  refetch = std::clamp(refetch, now + std::chrono::duration_cast<SystemTime::duration>(config.min_refresh_interval),
                       now + std::chrono::duration_cast<SystemTime::duration>(config.max_refresh_interval));
  return std::pair{std::make_shared<const netdoc::RouterDesc>(desc), refetch};
}

// A configured bridge sits in at most one of pending, in_flight, refresh_heap and retry_heap.
// configure_bridges relies on this to tell known bridges from new ones, so code that moves a
// bridge must remove it from its old place.
struct BridgeDescMgr::Inner : std::enable_shared_from_this<BridgeDescMgr::Inner> {
  struct Pending {
    BridgeKey bridge;
    std::optional<RetryDelay> backoff;
  };
  // Due by wall clock, since descriptor validity is in calendar time; Retry below uses the
  // runtime's own clock, so the two times cannot be compared directly.
  struct Refresh {
    BridgeKey bridge;
    SystemTime when;
    bool operator>(const Refresh& o) const { return when > o.when; }
  };
  // Carries the backoff along so that the next failure continues the same schedule instead of
  // starting again at the initial delay.
  struct Retry {
    std::optional<RetryDelay> backoff;
    BridgeKey bridge;
    core::Clock::time_point when;
    bool operator>(const Retry& o) const { return when > o.when; }
  };
  using MonoOpt = std::optional<core::Clock::time_point>;

  std::shared_ptr<const BridgeDescConfig> config;
  std::shared_ptr<const DirRuntime> runtime;
  SharedStore store;
  CircMgrPtr circmgr;
  BridgeDescSourcePtr source;

  // Guards the queues, heaps, descriptor list, subscribers and the active flag. It is not
  // recursive: code run inside with_state must not call with_state or the public accessors again.
  std::mutex mutex;
  std::deque<Pending> pending;
  std::vector<Refresh> refresh_heap; // min-heap by when
  std::vector<Retry> retry_heap;
  EventFlagPublisher<1> subscribers;
  // Never modified in place: each change copies the map and swaps the pointer, so a snapshot
  // handed out earlier stays valid and unchanged without the lock.
  std::shared_ptr<const BridgeDescList> descriptors = std::make_shared<const BridgeDescList>();
  struct InFlight {
    std::optional<RetryDelay> backoff;
    // False once the configuration dropped the bridge: its download still
    // holds its place among the parallel downloads until it ends, and its
    // outcome is ignored; a bridge added back meanwhile takes its running
    // download back instead of starting a second one.
    bool configured = true;
  };
  std::map<BridgeKey, InFlight, BridgeKeyLess> in_flight;
  std::unique_ptr<core::WatchSender<MonoOpt>> next_due;
  bool active = false;

  // Callers must hold the mutex. The whole set goes out in one copy and one notification.
  void publish_without(const std::set<BridgeKey, BridgeKeyLess>& gone) {
    auto copy = std::make_shared<BridgeDescList>(*descriptors);
    for (const auto& b : gone) copy->erase(b);
    descriptors = std::move(copy);
    subscribers.publish(0);
  }

  // The processing pass: starts downloads, clamps refetch times after a
  // clock warp, and tells the timer task when to wake next.
  void advance() {
    std::set<BridgeKey, BridgeKeyLess> refused;
    // Dropped bridges whose downloads still run count against the limit too. With a limit of 4,
    // three in flight and five pending, one download starts and four stay queued; while inactive,
    // none start.
    while (active && in_flight.size() < config->max_parallel_downloads && !pending.empty()) {
      Pending next = std::move(pending.front());
      pending.pop_front();
      auto self = shared_from_this();
      const bool spawned = runtime->spawn && runtime->spawn("bridge descriptor download", download_task(self, next.bridge));
      if (spawned) {
        // Entered after the spawn, yet the task cannot miss it: to record its outcome it needs the
        // mutex, which is held here until the pass is over.
        in_flight.emplace(next.bridge, InFlight{std::move(next.backoff)});
      } else {
        // A refused bridge is now in no queue and loses its list entry, so it is not tried again
        // until configure_bridges names it once more.
        refused.insert(next.bridge);
      }
    }
    if (!refused.empty()) publish_without(refused);
    const SystemTime now = runtime->wall_clock();
    const SystemTime limit = now + config->max_refresh_interval;
    auto refresh_cmp = std::greater<Refresh>();
    auto retry_cmp = std::greater<Retry>();
    // Refetch times are at most max_refresh_interval ahead when set, so a later one means the wall
    // clock went back. The front is the smallest entry, so if it is past the limit all others are
    // too, and all can be set to it.
    if (!refresh_heap.empty() && refresh_heap.front().when > limit) {
      VORN_INFO(kTarget, "bridge descriptor manager: clock warped, clamping refetch times");
      for (auto& r : refresh_heap) r.when = limit;
      std::make_heap(refresh_heap.begin(), refresh_heap.end(), refresh_cmp);
    }
    (void)retry_cmp;
    MonoOpt due;
    if (!retry_heap.empty()) due = retry_heap.front().when;
    if (!refresh_heap.empty()) {
      // Turns the wall-clock refetch time into a point on the runtime's clock by adding the
      // remaining wait, or zero if it is overdue. With a refresh in 10 minutes and a retry in 3,
      // the timer is told 3.
      const auto wait = refresh_heap.front().when > now ? refresh_heap.front().when - now : SystemTime::duration::zero();
      const auto at = runtime->clock->now() + std::chrono::duration_cast<core::Clock::duration>(wait);
      if (!due || at < *due) due = at;
    }
    next_due->send(due);
  }

  template <typename F>
  void with_state(F&& change) {
    std::lock_guard lock(mutex);
    // The destructor runs the pass after change() and before the lock is released, since locals
    // are destroyed in reverse order. Moving this above the lock_guard would run advance unlocked.
    struct Pass {
      Inner& inner;
      ~Pass() { inner.advance(); }
    } pass{*this};
    change();
  }

  // Runs inside with_state. Frees the bridge's download slot in each case, so the pass that
  // follows can start the next pending one.
  void record_outcome(const BridgeKey& bridge, core::Expected<std::pair<BridgeDesc, SystemTime>, BridgeDescError> outcome) {
    auto it = in_flight.find(bridge);
    // An outcome for a dropped bridge must not reach the list, or the bridge would reappear there
    // although nobody configured it.
    if (it == in_flight.end() || !it->second.configured) {
      if (it != in_flight.end()) in_flight.erase(it);
      VORN_DEBUG(kTarget, "bridge descriptor download completed for no-longer-configured bridge");
      return;
    }
    auto backoff = std::move(it->second.backoff);
    in_flight.erase(it);
    BridgeOutcome recorded;
    if (outcome) {
      refresh_heap.push_back({bridge, outcome.value().second});
      std::push_heap(refresh_heap.begin(), refresh_heap.end(), std::greater<Refresh>());
      recorded = outcome.value().first;
    } else {
      // The first failure creates the schedule, later ones reuse it; a success lets it go, so the
      // next failure starts from the initial delay again.
      if (!backoff) backoff.emplace(config->initial_retry_delay);
      const auto now = runtime->clock->now();
      const auto max_at = now + std::chrono::duration_cast<core::Clock::duration>(config->max_refresh_interval);
      const RetryRule rule = outcome.error().retry_rule();
      core::Clock::time_point when = max_at;
      switch (rule.kind) {
        case RetryRule::Kind::Immediate: when = now; break;
        case RetryRule::Kind::After: when = now + std::chrono::duration_cast<core::Clock::duration>(rule.after); break;
        case RetryRule::Kind::At: when = rule.at; break;
        case RetryRule::Kind::Backoff: when = now + backoff->next_delay(); break;
        case RetryRule::Kind::Never: when = max_at; break;
      }
      // Bounds what the rule asked for: with a max_refresh_interval of 3 hours, After 5 hours
      // becomes 3 hours, and an At already past becomes now.
      when = std::clamp(when, now, max_at);
      retry_heap.push_back({std::move(backoff), bridge, when});
      std::push_heap(retry_heap.begin(), retry_heap.end(), std::greater<Retry>());
      recorded = outcome.error();
    }
    // A failure replaces an earlier good descriptor in the list as well, so readers see the latest
    // outcome rather than the last success.
    auto copy = std::make_shared<BridgeDescList>(*descriptors);
    (*copy)[bridge] = std::move(recorded);
    descriptors = std::move(copy);
    subscribers.publish(0);
  }

  // Each miss comes back as an error, and obtain answers any error with a download, so a failed
  // lookup or an invalid cached document does not stop the bridge from being fetched.
  core::Expected<std::pair<BridgeDesc, SystemTime>, BridgeDescError> cached(const BridgeConfig& bridge, SystemTime now,
                                                                            std::optional<SystemTime>& stale_published) {
    StoreResult<std::optional<CachedBridgeDescriptor>> found = std::optional<CachedBridgeDescriptor>();
    {
      // Held only for the lookup itself; validation afterwards works on the copy in found.
      std::lock_guard lock(store->mutex);
      found = store->store->lookup_bridgedesc(bridge.line());
    }
    if (!found) {
      VORN_ERROR(kTarget, "bridge descriptor cache lookup failed, for " + quoted(bridge), {"error", found.error().report()});
      return core::unexpected(BridgeDescError{});
    }
    // A fetch time in the future means the clock has changed since, so the entry's age cannot be
    // judged and it counts as a miss.
    if (!found.value() || found.value()->fetched > now) return core::unexpected(BridgeDescError{});
    auto valid = validate_bridge_descriptor(*config, bridge, found.value()->document, now);
    if (!valid) {
      VORN_TRACE(kTarget, "cached document for " + quoted(bridge) + " invalid: " + valid.error().text());
      return valid;
    }
    if (now - found.value()->fetched <= config->max_refresh_interval) return valid;
    stale_published = valid.value().first->published;
    return core::unexpected(BridgeDescError{});
  }

  asio::awaitable<core::Expected<std::pair<BridgeDesc, SystemTime>, BridgeDescError>> obtain(const BridgeConfig& bridge) {
    // Taken before the download and later stored as the fetch time, so the cached document never
    // looks newer than it is. Validation below reads the clock afresh because the download may
    // have taken a while.
    const SystemTime now = runtime->wall_clock();
    std::optional<SystemTime> stale;
    if (auto hit = cached(bridge, now, stale)) co_return hit;
    std::string message = "starting download for " + quoted(bridge);
    if (stale) message += " if-modified-since " + format_stored_time(*stale);
    VORN_DEBUG(kTarget, message);
    auto text = co_await source->own_descriptor(bridge);
    if (!text) co_return core::unexpected(std::move(text).error());
    auto valid = validate_bridge_descriptor(*config, bridge, text.value(), runtime->wall_clock());
    if (!valid) co_return valid;
    const SystemTime refetch = valid.value().second;
    // Adds back the margin that validation took off: valid until 10:00 with a margin of 2 hours
    // gives a refetch at 08:00 and storage until 10:00. When the refetch time was clamped, the
    // result differs from the true expiry. The comparison avoids overflow near max().
    const SystemTime until = refetch <= SystemTime::max() - config->refresh_margin ? refetch + config->refresh_margin : refetch;
    StoreResult<void> stored;
    {
      std::lock_guard lock(store->mutex);
      stored = store->store->store_bridgedesc(bridge.line(), CachedBridgeDescriptor{now, std::move(text.value())}, until);
    }
    // Failing to cache is only logged; the descriptor in hand is still good and is returned.
    if (!stored) VORN_ERROR(kTarget, "failed to cache downloaded bridge descriptor", {"error", stored.error().report()});
    co_return valid;
  }

  // Holds a strong reference and its own copy of the key, so the state and the bridge outlive the
  // download even if the manager goes away or the bridge is dropped meanwhile.
  static asio::awaitable<void> download_task(std::shared_ptr<Inner> self, BridgeKey bridge) {
    // The processing pass spawns this under the state lock, and a spawn may
    // start it at once: step off that call first.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    // Starts out as a failure so that a standard exception from obtain still reaches
    // record_outcome; without that the bridge would stay in in_flight and occupy a download slot
    // for good.
    core::Expected<std::pair<BridgeDesc, SystemTime>, BridgeDescError> outcome =
        core::unexpected(BridgeDescError{BridgeDescError::Kind::Internal, "download descriptor task panicked!"});
    try {
      outcome = co_await self->obtain(*bridge);
    } catch (const std::exception&) {
      // Recorded as the internal failure above; the state stays consistent.
    }
    if (outcome) {
      VORN_DEBUG(kTarget, "download succeeded for " + quoted(*bridge));
    } else {
      VORN_DEBUG(kTarget, "download failed for " + quoted(*bridge) + ": " + outcome.error().text());
    }
    self->with_state([&] { self->record_outcome(bridge, std::move(outcome)); });
  }

  // Holds the state only weakly while waiting, so the timer does not keep a discarded manager
  // alive; it ends when the watch closes or the state is gone.
  static asio::awaitable<void> timer_task(std::weak_ptr<Inner> weak, core::WatchReceiver<MonoOpt> due,
                                          core::ClockPtr clock) {
    MonoOpt next = clock->now();
    for (;;) {
      if (!next) {
        // Nothing due: wait for a new value only.
        const bool open = co_await due.changed();
        if (!open) co_return;
        next = due.get();
        continue;
      }
      // Index 0 is a new due time, index 1 the elapsed sleep. A changed due time restarts the
      // wait, so an earlier retry is not held up by a longer sleep already under way.
      auto pending_raced = core::race(due.changed(), clock->sleep_until(*next));
      auto raced = co_await std::move(pending_raced);
      if (raced.index() == 0) {
        if (!std::get<0>(raced)) co_return;
        next = due.get();
        continue;
      }
      auto self = weak.lock();
      if (!self) co_return;
      self->with_state([&] {
        const SystemTime wall = self->runtime->wall_clock();
        // Checks each heap against its own clock. If the wall clock is still short of the refetch
        // time when the sleep ends, nothing is moved and the closing pass sends a new due time.
        while (!self->refresh_heap.empty() && self->refresh_heap.front().when <= wall) {
          std::pop_heap(self->refresh_heap.begin(), self->refresh_heap.end(), std::greater<Refresh>());
          // pop_heap has moved the due entry to the back. A refresh follows a success, so it is
          // queued without a backoff.
          self->pending.push_back({self->refresh_heap.back().bridge, std::nullopt});
          self->refresh_heap.pop_back();
        }
        const auto mono = self->runtime->clock->now();
        while (!self->retry_heap.empty() && self->retry_heap.front().when <= mono) {
          std::pop_heap(self->retry_heap.begin(), self->retry_heap.end(), std::greater<Retry>());
          auto entry = std::move(self->retry_heap.back());
          self->retry_heap.pop_back();
          self->pending.push_back({entry.bridge, std::move(entry.backoff)});
        }
      });
      // Until the pass's new value arrives, nothing more is due.
      next.reset();
      if (due.has_changed()) next = due.get();
    }
  }
};

core::Expected<BridgeDescMgr, StartBridgeDescMgrError> BridgeDescMgr::create(
    BridgeDescConfig config, std::shared_ptr<const DirRuntime> runtime, SharedStore store, CircMgrPtr circmgr,
    BridgeDescSourcePtr source, bool active) {
  if (!circmgr) return core::unexpected(StartBridgeDescMgrError{StartBridgeDescMgrError::MissingCircMgr{}});
  auto inner = std::make_shared<Inner>();
  inner->config = std::make_shared<const BridgeDescConfig>(config);
  inner->runtime = std::move(runtime);
  inner->store = std::move(store);
  inner->circmgr = std::move(circmgr);
  inner->source = std::move(source);
  inner->active = active;
  // The channel must exist before the timer is spawned, because the timer's first pass, due
  // immediately, sends through next_due.
  auto [sender, receiver] = core::make_watch<Inner::MonoOpt>(std::nullopt);
  inner->next_due = std::make_unique<core::WatchSender<Inner::MonoOpt>>(std::move(sender));
  // The runtime must not be null; an empty spawn function counts as a failed spawn. The timer
  // receives inner as a weak pointer.
  const bool spawned = inner->runtime->spawn &&
                       inner->runtime->spawn("timeout task", Inner::timer_task(inner, receiver, inner->runtime->clock));
  if (!spawned) {
    return core::unexpected(StartBridgeDescMgrError{StartBridgeDescMgrError::Spawn{"timeout task", nullptr}});
  }
  return BridgeDescMgr(std::move(inner));
}

std::shared_ptr<const BridgeDescList> BridgeDescMgr::descriptors() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->descriptors;
}

EventFlagListener<1> BridgeDescMgr::subscribe() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->subscribers.subscribe();
}

// Replaces the whole configuration. Known bridges keep their place and timing, missing ones are
// forgotten, new ones are queued. With A awaiting refresh and C queued, configuring A and B leaves
// A alone, drops C and queues B.
void BridgeDescMgr::configure_bridges(const std::vector<BridgeKey>& bridges) {
  inner_->with_state([&] {
    std::set<BridgeKey, BridgeKeyLess> remaining(bridges.begin(), bridges.end());
    auto& in = *inner_;
    // Must come before the keep calls below: they remove known bridges from remaining, after which
    // this test would drop bridges that are still configured. Listeners are notified only if an
    // entry really goes.
    const bool drop = std::any_of(in.descriptors->begin(), in.descriptors->end(),
                                  [&](const auto& e) { return !remaining.contains(e.first); });
    if (!in.descriptors->empty() && drop) {
      auto copy = std::make_shared<BridgeDescList>();
      for (const auto& [b, o] : *in.descriptors) {
        if (remaining.contains(b)) copy->emplace(b, o);
      }
      in.descriptors = std::move(copy);
      in.subscribers.publish(0);
    }
    auto keep = [&](const BridgeKey& b, std::string_view reason) {
      // Erasing doubles as the membership test, so whatever is left in remaining at the end has no
      // place in the queues yet.
      if (remaining.erase(b) > 0) return true;
      VORN_DEBUG(kTarget, "forgetting bridge (" + std::string(reason) + ") " + quoted(*b));
      return false;
    };
    // Downloads already marked as dropped are skipped without calling keep, so a bridge configured
    // again stays in remaining and is found by the last loop.
    for (auto& [b, flight] : in.in_flight) {
      if (flight.configured && !keep(b, "was downloading")) flight.configured = false;
    }
    std::erase_if(in.pending, [&](const Inner::Pending& p) { return !keep(p.bridge, "was queued"); });
    std::erase_if(in.retry_heap, [&](const Inner::Retry& r) { return !keep(r.bridge, "previously failed"); });
    // Erasing from the middle breaks the heap order that push_heap and pop_heap need, so each heap
    // is rebuilt.
    std::make_heap(in.retry_heap.begin(), in.retry_heap.end(), std::greater<Inner::Retry>());
    std::erase_if(in.refresh_heap, [&](const Inner::Refresh& r) { return !keep(r.bridge, "previously downloaded"); });
    std::make_heap(in.refresh_heap.begin(), in.refresh_heap.end(), std::greater<Inner::Refresh>());
    for (const auto& b : remaining) {
      // Only a dropped bridge's download is still here: the configured ones
      // were taken out of `remaining` above.
      if (auto running = in.in_flight.find(b); running != in.in_flight.end()) {
        VORN_DEBUG(kTarget, "added bridge back while its download runs " + quoted(*b));
        // Marks the download as configured again with no backoff, so its outcome will be recorded
        // and a failure starts a new schedule.
        running->second = Inner::InFlight{};
        continue;
      }
      VORN_DEBUG(kTarget, "added bridge, queueing for download " + quoted(*b));
      in.pending.push_back({b, std::nullopt});
    }
  });
}

// Switching off stops new downloads only; running ones finish and are recorded, and due bridges
// collect in pending. Switching on starts them in the pass that with_state runs at the end.
void BridgeDescMgr::set_active(bool active) {
  inner_->with_state([&] { inner_->active = active; });
}

} // namespace vorn::tor_directory
