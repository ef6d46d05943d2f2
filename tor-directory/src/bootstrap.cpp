#include "vorn/tor_directory/bootstrap.h"

#include <algorithm>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "vorn/core/log.h"
#include "vorn/core/race.h"
#include "vorn/tor_directory/input_text.h"

namespace vorn::tor_directory {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "tor_directory::bootstrap";
constexpr auto kMaxDeadline = std::chrono::hours(24 * 7);

std::string outcome_text(const DirResult<void>& r) { return r ? "Ok(())" : "Err(" + r.error().debug() + ")"; }

thread_local std::mt19937_64 t_rng{std::random_device{}()};

bool is_cache_corruption(const DirMgrError& e) {
  return e.is<DirMgrError::CacheCorruption>() || e.is<DirMgrError::BadUtf8InCache>() ||
         e.is<DirMgrError::BadHexInCache>() || e.is<DirMgrError::BadJsonInCache>();
}

} // namespace

RetryDelay::RetryDelay(std::chrono::nanoseconds initial) {
  using u128 = unsigned __int128;
  const auto ns = static_cast<u128>(std::max<std::int64_t>(0, initial.count()));
  u128 ms = ns / 1'000'000;
  ms = std::min<u128>(ms, 4'294'967'294u);
  low_ = std::max<std::uint32_t>(static_cast<std::uint32_t>(ms), 1000);
}

std::chrono::milliseconds RetryDelay::next_delay() { return next_delay(t_rng); }

std::chrono::milliseconds RetryDelay::next_delay(std::mt19937_64& rng) {
  const std::uint64_t triple = std::min<std::uint64_t>(std::uint64_t{previous_} * 3, 4'294'967'295u);
  const std::uint64_t high = std::max<std::uint64_t>(std::uint64_t{low_} + 1, triple);
  std::uniform_int_distribution<std::uint64_t> dist(low_, high - 1);
  previous_ = static_cast<std::uint32_t>(dist(rng));
  return std::chrono::milliseconds(previous_);
}

std::string human_duration(std::chrono::milliseconds d) {
  std::uint64_t ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, d.count()));
  const std::pair<std::uint64_t, const char*> units[] = {
      {86'400'000, "d"}, {3'600'000, "h"}, {60'000, "m"}, {1000, "s"}, {1, "ms"}};
  std::string out;
  for (auto [size, name] : units) {
    if (ms >= size) {
      if (!out.empty()) out += ' ';
      out += std::to_string(ms / size) + name;
      ms %= size;
    }
  }
  return out.empty() ? "0s" : out;
}

asio::awaitable<bool> wait_completion(core::WatchReceiver<bool> receiver) {
  for (;;) {
    if (receiver.get()) co_return true;
    const bool open = co_await receiver.changed();
    if (!open) break;
  }
  const bool sent = receiver.get();
  co_return sent;
}

asio::awaitable<void> schedule_sleep(UpdaterSchedule& schedule, core::Clock& clock, std::chrono::nanoseconds duration) {
  if (schedule.take_fire_request()) co_return;
  co_await clock.sleep_for(std::chrono::duration_cast<core::Clock::duration>(duration));
  // A suspended schedule holds the task until it is resumed or fired.
  while (schedule.suspended() && !schedule.take_fire_request()) {
    co_await clock.sleep_for(std::chrono::seconds(1));
  }
}

DocumentGroups group_by_document_type(const std::vector<DocumentId>& ids) {
  DocumentGroups groups;
  for (const auto& id : ids) {
    auto [it, fresh] = groups.try_emplace(document_type(id), DocumentQuery::from_id(id));
    if (!fresh) it->second.add_id(id);
  }
  return groups;
}

StoreResult<DocumentMap> load_documents_by_type(std::span<const DocumentId> ids, DirStore& store) {
  DocumentMap out;
  for (const auto& [type, query] : group_by_document_type({ids.begin(), ids.end()})) {
    auto loaded = load_query_from_store(query, store, out);
    if (!loaded) return core::unexpected(std::move(loaded).error());
  }
  return out;
}

DirResult<void> load_cached_documents(DirMgr& mgr, DirDownloadStatePtr& phase, AttemptId attempt, bool& changed) {
  const auto missing = phase->missing_documents();
  DirResult<void> outcome;
  if (missing.empty()) {
    VORN_TRACE(kTarget, "Found no missing documents; can't advance current state");
  } else {
    VORN_TRACE(kTarget, fmt::format("Found {} missing documents; trying to load them", missing.size()));
    for (std::size_t at = 0; at < missing.size(); at += kCacheChunk) {
      const std::span<const DocumentId> chunk(missing.data() + at, std::min(kCacheChunk, missing.size() - at));
      auto loaded = [&] {
        std::lock_guard lock(mgr.store()->mutex);
        return load_documents_by_type(chunk, *mgr.store()->store);
      }();
      if (!loaded) {
        outcome = core::unexpected(std::move(loaded).error());
        break;
      }
      auto added = phase->add_from_cache(std::move(loaded.value()), changed);
      if (!added) {
        outcome = std::move(added);
        break;
      }
    }
  }
  if (changed) mgr.record_progress(attempt, phase->progress());
  return outcome;
}

DirResult<void> apply_phase_change(DirMgr& mgr, DirDownloadStatePtr& phase, AttemptId attempt) {
  std::lock_guard lock(mgr.store()->mutex);
  auto result = mgr.replace_netdir(*phase, *mgr.store()->store);
  if (result) mgr.record_progress(attempt, phase->progress());
  return result;
}

DirResult<DirDownloadStatePtr> load_from_cache(DirMgr& mgr, DirDownloadStatePtr phase, AttemptId attempt) {
  int stalls = 0;
  for (;;) {
    const std::string id = std::to_string(attempt.value);
    VORN_TRACE(kTarget, "Loading from cache", {"attempt", id}, {"state", phase->describe()});
    bool changed = false;
    auto outcome = load_cached_documents(mgr, phase, attempt, changed);
    if (auto applied = apply_phase_change(mgr, phase, attempt); !applied) {
      return core::unexpected(std::move(applied).error());
    }
    VORN_TRACE(kTarget, "Load operation completed.", {"attempt", id}, {"outcome", outcome_text(outcome)});
    if (!outcome) {
      const auto& error = outcome.error();
      if (error.bootstrap_class() == BootstrapClass::nonfatal) {
        VORN_DEBUG(kTarget, "Recoverable error loading from cache: " + error.text());
      } else if (is_cache_corruption(error)) {
        // A damaged record must not stop every later start: what it held is
        // downloaded again instead.
        VORN_WARN(kTarget, "Ignoring a damaged directory cache record; it will be downloaded again",
                  {"error", error.report()});
      } else {
        return core::unexpected(error);
      }
    }
    if (phase->can_advance()) {
      advance_in_place(phase);
      VORN_TRACE(kTarget, "State has advanced.", {"attempt", id}, {"state", phase->describe()});
      stalls = 0;
      continue;
    }
    if (changed) {
      if (stalls == kMaxStalledPasses - 1) {
        return core::unexpected(DirMgrError::bug("Spent 100 iterations in the same state: this is a bug",
                                                 "load_from_cache"));
      }
      ++stalls;
      continue;
    }
    VORN_TRACE(kTarget, "No state advancement after load; nothing more to find in the cache.", {"attempt", id},
               {"state", phase->describe()});
    return phase;
  }
}

DirResult<DirRequest> build_consensus_request(SystemTime now, ConsensusFlavor flavor, DirStore& store,
                                              const DirMgrConfig& config) {
  const SystemTime cutoff = consensus_timeliness_window(now, config.tolerance);
  DirRequest::Consensus request;
  request.flavor = flavor;
  request.last_consensus_date = cutoff;
  auto meta = store.latest_consensus_meta(flavor);
  if (!meta) {
    VORN_WARN(kTarget, "Error loading directory metadata", {"error", meta.error().report()});
  } else if (meta.value()) {
    request.last_consensus_date = std::max(cutoff, meta.value()->lifetime.valid_after());
    // Offer it as a diff base only while its text is there to apply a diff
    // to: a record whose file was deleted or damaged stays the newest usable
    // one (a phase that must download never loads, so never repairs, it), and
    // every diff the caches sent against it would fail, blaming them, until
    // it expired days later.
    // (Its digest is checked again when a diff is applied to it.)
    auto base = store.has_consensus_text(meta.value()->sha3_256_of_signed);
    if (base && base.value()) {
      request.held_digests.push_back(meta.value()->sha3_256_of_signed);
    } else if (!base) {
      VORN_WARN(kTarget, "Error loading directory metadata", {"error", base.error().report()});
    }
  }
  request.skew_post_valid = config.tolerance.post_valid;
  request.skew_pre_valid = config.tolerance.pre_valid;
  return DirRequest{std::move(request)};
}

DirResult<std::vector<DirRequest>> build_requests(const DirRuntime& runtime, const std::vector<DocumentId>& missing,
                                                  DirStore& store, const DirMgrConfig& config) {
  std::vector<DirRequest> requests;
  for (const auto& [type, query] : group_by_document_type(missing)) {
    for (auto& chunk : split_query(query)) {
      if (auto* c = std::get_if<DocumentQuery::Consensus>(&chunk.value)) {
        auto request = build_consensus_request(runtime.wall_clock(), c->flavor, store, config);
        if (!request) return core::unexpected(std::move(request).error());
        requests.push_back(std::move(request.value()));
      } else if (auto* a = std::get_if<DocumentQuery::AuthorityCerts>(&chunk.value)) {
        requests.push_back(DirRequest{DirRequest::AuthCerts{std::move(a->keys)}});
      } else if (auto* m = std::get_if<DocumentQuery::Microdescs>(&chunk.value)) {
        requests.push_back(DirRequest{DirRequest::Microdescs{std::move(m->digests)}});
      } else if (auto* r = std::get_if<DocumentQuery::RouterDescs>(&chunk.value)) {
        requests.push_back(DirRequest{DirRequest::RouterDescs{std::move(r->digests)}});
      }
    }
  }
  return requests;
}

void mark_cache_failed(CircMgr& circmgr, const SourceInfo& source, const DirMgrError& error) {
  if (!error.is_cache_failure()) return;
  SourceInfo blamed = source;
  if (const auto* nd = error.get<DirMgrError::NetDocError>()) {
    if (const auto* server = std::get_if<DocumentSource::DirServer>(&nd->source.value); server && server->source) {
      if (auto parsed = SourceInfo::parse(*server->source)) blamed = *parsed;
    }
  }
  const auto kind = error.kind();
  const std::string message = "Marking " + blamed.text() + " as failed";
  if (kind == ErrorKind::internal || kind == ErrorKind::bad_api_usage) {
    VORN_WARN(kTarget, message, {"error", error.report()});
  } else {
    VORN_INFO(kTarget, message, {"error", error.report()});
  }
  circmgr.note_cache_failed(blamed.cache);
  circmgr.retire_circuit(source.circuit);
}

void mark_cache_succeeded(CircMgr& circmgr, const SourceInfo& source) {
  VORN_TRACE(kTarget, "Marking " + source.text() + " as successful");
  circmgr.note_cache_succeeded(source.cache);
}

namespace {

DirMgrError client_error(std::string message) {
  return DirMgrError(DirMgrError::DirClientError{DirClientFailure{std::move(message)}});
}

void check_request_outcome(CircMgr& circmgr, const DirFetchOutcome& outcome) {
  if (outcome) {
    if (outcome.value().error && outcome.value().source) {
      mark_cache_failed(circmgr, *outcome.value().source, client_error(*outcome.value().error));
    }
  } else if (outcome.error().source) {
    mark_cache_failed(circmgr, *outcome.error().source, client_error(outcome.error().message));
  }
}

asio::awaitable<DirResult<RequestResponse>> fetch_single(std::shared_ptr<const DirRuntime> runtime, DirRequest request,
                                                         std::shared_ptr<const netdoc::NetDir> dir,
                                                         CircMgrPtr circmgr) {
  if (!runtime->dir_client) co_return core::unexpected(DirMgrError(DirMgrError::NoDownloadSupport{}));
  auto outcome = co_await runtime->dir_client->fetch(request, dir.get());
  check_request_outcome(*circmgr, outcome);
  if (!outcome) co_return core::unexpected(client_error(outcome.error().message));
  co_return RequestResponse{std::move(request), std::move(outcome.value())};
}

} // namespace

asio::awaitable<DirResult<std::vector<RequestResponse>>> fetch_multiple(std::shared_ptr<DirMgr> mgr,
                                                                        AttemptId attempt,
                                                                        std::vector<DocumentId> missing,
                                                                        std::uint8_t parallelism) {
  auto built = [&] {
    std::lock_guard lock(mgr->store()->mutex);
    return build_requests(*mgr->runtime(), missing, *mgr->store()->store, *mgr->config());
  }();
  if (!built) co_return core::unexpected(std::move(built).error());
  auto requests = std::move(built.value());
  VORN_TRACE(kTarget, fmt::format("Launching {} requests for {} documents", requests.size(), missing.size()),
             {"attempt", std::to_string(attempt.value)});
  CircMgrPtr circmgr = mgr->circmgr();
  if (!circmgr) co_return core::unexpected(DirMgrError(DirMgrError::NoDownloadSupport{}));
  auto netdir = mgr->netdir(Timeliness::Timely);
  std::shared_ptr<const netdoc::NetDir> dir = netdir ? netdir.value() : nullptr;

  // `parallelism` workers take the requests in list order; outcomes are
  // kept in the order they finish.
  auto outcomes = std::make_shared<std::vector<DirResult<RequestResponse>>>();
  auto next = std::make_shared<std::size_t>(0);
  auto shared_requests = std::make_shared<std::vector<DirRequest>>(std::move(requests));
  auto runtime = mgr->runtime();
  auto worker = [=]() -> asio::awaitable<void> {
    while (*next < shared_requests->size()) {
      DirRequest request = (*shared_requests)[(*next)++];
      auto pending = fetch_single(runtime, std::move(request), dir, circmgr);
      outcomes->push_back(co_await std::move(pending));
    }
  };
  const std::size_t workers = std::min<std::size_t>(std::max<std::uint8_t>(parallelism, 1), shared_requests->size());
  if (workers > 0) {
    auto executor = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(executor, worker(), asio::deferred));
    std::vector<Op> ops;
    for (std::size_t i = 0; i < workers; ++i) ops.push_back(asio::co_spawn(executor, worker(), asio::deferred));
    auto pending = asio::experimental::make_parallel_group(std::move(ops))
        .async_wait(asio::experimental::wait_for_all(), asio::deferred);
    co_await std::move(pending);
  }

  std::vector<RequestResponse> useful;
  for (auto& outcome : *outcomes) {
    if (!outcome) {
      VORN_WARN(kTarget, "error while downloading", {"error", outcome.error().report()});
    } else if (outcome.value().response.status == 200) {
      useful.push_back(std::move(outcome.value()));
    } else {
      VORN_TRACE(kTarget, fmt::format("cache declined request; reported status {}", outcome.value().response.status));
    }
  }
  VORN_TRACE(kTarget, fmt::format("received {} useful responses from our requests.", useful.size()),
             {"attempt", std::to_string(attempt.value)});
  co_return useful;
}

asio::awaitable<DirResult<void>> download_attempt(std::shared_ptr<DirMgr> mgr, DirDownloadState& phase,
                                                  std::uint8_t parallelism, AttemptId attempt) {
  auto missing = phase.missing_documents();
  auto pending_fetched = fetch_multiple(mgr, attempt, std::move(missing), parallelism);
  auto fetched = co_await std::move(pending_fetched);
  if (!fetched) co_return core::unexpected(std::move(fetched).error());
  std::uint64_t tally = 0;
  for (auto& [request, response] : fetched.value()) {
    const std::optional<SourceInfo> source = response.source;
    auto utf8 = validate_utf8(response.body);
    if (utf8) {
      if (source) {
        if (!mgr->circmgr()) co_return core::unexpected(DirMgrError(DirMgrError::NoDownloadSupport{}));
        mark_cache_failed(*mgr->circmgr(), *source,
                          DirMgrError(DirMgrError::BadUtf8FromDirectory{FromUtf8Error{response.body, *utf8}}));
        ++tally;
      }
      continue;
    }
    auto text = apply_consensus_diff(*mgr, request, std::move(response.body));
    if (!text) {
      VORN_WARN(kTarget, "Error when expanding directory text", {"error", text.error().report()});
      if (source) {
        if (!mgr->circmgr()) co_return core::unexpected(DirMgrError(DirMgrError::NoDownloadSupport{}));
        mark_cache_failed(*mgr->circmgr(), *source, text.error());
        ++tally;
      }
      if (text.error().bootstrap_class() == BootstrapClass::nonfatal) continue;
      co_return core::unexpected(std::move(text).error());
    }
    bool changed = false;
    auto added = phase.add_from_download(text.value(), request,
                                         DocumentSource::dir_server(source ? std::optional(source->text()) : std::nullopt),
                                         mgr->store(), changed);
    if (source) {
      if (!mgr->circmgr()) co_return core::unexpected(DirMgrError(DirMgrError::NoDownloadSupport{}));
      if (added) {
        mark_cache_succeeded(*mgr->circmgr(), *source);
      } else {
        // Counted once, below: the cache is blamed here, the status counts it now.
        mark_cache_failed(*mgr->circmgr(), *source, added.error());
      }
    }
    if (!added) {
      mgr->record_errors(attempt, 1);
      VORN_WARN(kTarget, "error while adding directory info", {"error", added.error().report()});
      if (added.error().bootstrap_class() == BootstrapClass::nonfatal) continue;
      co_return core::unexpected(std::move(added).error());
    }
  }
  if (tally > 0) mgr->record_errors(attempt, tally);
  mgr->record_progress(attempt, phase.progress());
  co_return DirResult<void>{};
}

namespace {

enum class CycleStep { finished, stuck, advanced };

CycleStep advance_or_finish(DirDownloadStatePtr& phase, AttemptId attempt) {
  const std::string id = std::to_string(attempt.value);
  if (phase->is_ready(DirReadiness::Complete)) {
    VORN_TRACE(kTarget, "Directory is now Complete.", {"attempt", id}, {"state", phase->describe()});
    return CycleStep::finished;
  }
  if (!phase->can_advance()) return CycleStep::stuck;
  advance_in_place(phase);
  VORN_TRACE(kTarget, "State has advanced.", {"attempt", id}, {"state", phase->describe()});
  return CycleStep::advanced;
}

DirResult<SystemTime> refresh_from_cache(DirMgr& mgr, AttemptId attempt, DirDownloadStatePtr& phase) {
  const std::string id = std::to_string(attempt.value);
  VORN_TRACE(kTarget, "Attempting to load directory information from cache.", {"attempt", id},
             {"state", phase->describe()});
  bool changed = false;
  auto outcome = load_cached_documents(mgr, phase, attempt, changed);
  VORN_TRACE(kTarget, "Load attempt complete.", {"attempt", id}, {"state", phase->describe()},
             {"outcome", outcome_text(outcome)});
  if (!outcome) {
    const auto& error = outcome.error();
    const DocumentSource* source = nullptr;
    if (const auto* nd = error.get<DirMgrError::NetDocError>()) source = &nd->source;
    if (const auto* ci = error.get<DirMgrError::ConsensusInvalid>()) source = &ci->source;
    if (source) {
      if (const auto* server = std::get_if<DocumentSource::DirServer>(&source->value); server && server->source) {
        mgr.record_errors(attempt, 1);
        if (!mgr.circmgr()) return core::unexpected(DirMgrError(DirMgrError::NoDownloadSupport{}));
        if (auto info = SourceInfo::parse(*server->source)) mark_cache_failed(*mgr.circmgr(), *info, error);
      }
    }
    if (error.bootstrap_class() != BootstrapClass::nonfatal && !is_cache_corruption(error)) {
      return core::unexpected(error);
    }
  }
  return mgr.runtime()->wall_clock();
}

SystemTime deadline_from(const DirDownloadState& phase, SystemTime now) {
  SystemTime bound = now + std::chrono::duration_cast<SystemTime::duration>(kMaxDeadline);
  if (auto reset = phase.reset_time()) bound = std::min(bound, *reset);
  return bound;
}

struct AttemptDone { SystemTime now; };
struct AttemptFailed {};
struct PhaseOutdated {};
using AttemptOutcome = std::variant<AttemptDone, AttemptFailed, PhaseOutdated>;

asio::awaitable<DirResult<AttemptOutcome>> attempt_or_outdate(std::weak_ptr<DirMgr> weak, SystemTime now,
                                                              DirDownloadStatePtr& phase, UpdaterSchedule& schedule,
                                                              AttemptId attempt, std::uint8_t parallelism) {
  const std::string id = std::to_string(attempt.value);
  const SystemTime deadline = deadline_from(*phase, now);
  auto mgr = weak.lock();
  if (!mgr) co_return core::unexpected(DirMgrError(DirMgrError::ManagerDropped{}));
  auto runtime = mgr->runtime();
  auto wait_deadline = [&]() -> asio::awaitable<void> {
    for (;;) {
      const SystemTime at = runtime->wall_clock();
      if (at >= deadline) co_return;
      co_await schedule_sleep(schedule, *runtime->clock, deadline - at);
    }
  };
  auto pending_raced = core::race(download_attempt(mgr, *phase, parallelism, attempt), wait_deadline());
  auto raced = co_await std::move(pending_raced);
  mgr.reset();
  if (raced.index() == 0) {
    auto& result = std::get<0>(raced);
    if (result) {
      VORN_TRACE(kTarget, "Successfully downloaded some information.", {"attempt", id});
      co_return AttemptOutcome{AttemptDone{runtime->wall_clock()}};
    }
    VORN_WARN(kTarget, "Error while downloading.", {"error", result.error().report()}, {"attempt", id});
    if (result.error().bootstrap_class() == BootstrapClass::nonfatal) co_return AttemptOutcome{AttemptFailed{}};
    co_return core::unexpected(std::move(result).error());
  }
  VORN_INFO(kTarget, "Directory being fetched is now outdated; resetting download state.", {"attempt", id});
  reset_in_place(phase);
  co_return AttemptOutcome{PhaseOutdated{}};
}

} // namespace

asio::awaitable<DirResult<void>> download(std::weak_ptr<DirMgr> weak, DirDownloadStatePtr& phase,
                                          UpdaterSchedule& schedule, AttemptId attempt,
                                          std::optional<CompletionSender>& on_usable) {
  const std::string id = std::to_string(attempt.value);
  auto dropped = [] { return DirResult<void>(core::unexpected(DirMgrError(DirMgrError::ManagerDropped{}))); };
  {
    auto mgr = weak.lock();
    if (!mgr) co_return dropped();
    VORN_TRACE(kTarget, "Trying to download directory material.", {"attempt", id}, {"state", phase->describe()});
  }
  for (;;) { // phase cycles
    const DownloadSchedule retry = phase->retry_schedule();
    SystemTime now;
    std::shared_ptr<const DirRuntime> runtime;
    {
      auto mgr = weak.lock();
      if (!mgr) co_return dropped();
      runtime = mgr->runtime();
      auto refreshed = refresh_from_cache(*mgr, attempt, phase);
      if (!refreshed) co_return core::unexpected(std::move(refreshed).error());
      now = refreshed.value();
      if (auto applied = apply_phase_change(*mgr, phase, attempt); !applied) {
        co_return core::unexpected(std::move(applied).error());
      }
    }
    auto step = advance_or_finish(phase, attempt);
    if (step == CycleStep::finished) co_return DirResult<void>{};
    if (step == CycleStep::advanced) continue;

    const SystemTime deadline = deadline_from(*phase, runtime->wall_clock());
    RetryDelay delay(retry.initial_delay);
    std::optional<std::chrono::milliseconds> pending;
    bool restart_cycle = false;
    for (std::uint32_t i = 1; i <= retry.attempts && !restart_cycle; ++i) {
      const auto wait = std::exchange(pending, delay.next_delay());
      if (wait) {
        auto left = deadline > now ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                                   : std::chrono::milliseconds(0);
        const auto sleep_for = std::min(*wait, left);
        VORN_DEBUG(kTarget, fmt::format("Waiting {}ms for next download attempt...", sleep_for.count()),
                   {"attempt", id});
        co_await schedule_sleep(schedule, *runtime->clock, sleep_for);
        if (!weak.lock()) co_return dropped();
        now = runtime->wall_clock();
        if (now >= deadline) {
          VORN_INFO(kTarget, "Directory being fetched is now outdated; resetting download state.", {"attempt", id});
          reset_in_place(phase);
          restart_cycle = true;
          break;
        }
      }
      VORN_INFO(kTarget, fmt::format("{}: {}", i, phase->describe()), {"attempt", id});
      auto outcome = co_await attempt_or_outdate(weak, now, phase, schedule, attempt, retry.parallelism);
      if (!outcome) co_return core::unexpected(std::move(outcome).error());
      if (std::holds_alternative<AttemptFailed>(outcome.value())) continue;
      if (std::holds_alternative<PhaseOutdated>(outcome.value())) {
        restart_cycle = true;
        break;
      }
      now = std::get<AttemptDone>(outcome.value()).now;
      {
        auto mgr = weak.lock();
        if (!mgr) co_return dropped();
        if (auto applied = apply_phase_change(*mgr, phase, attempt);
            !applied && applied.error().bootstrap_class() != BootstrapClass::nonfatal) {
          co_return core::unexpected(std::move(applied).error());
        }
      }
      step = advance_or_finish(phase, attempt);
      if (step == CycleStep::finished) co_return DirResult<void>{};
      if (step == CycleStep::advanced) {
        restart_cycle = true;
        break;
      }
      if (phase->is_ready(DirReadiness::Usable) && on_usable) {
        VORN_TRACE(kTarget, "directory is now usable.", {"attempt", id}, {"state", phase->describe()});
        on_usable->send();
        on_usable.reset();
      }
    }
    if (restart_cycle) continue;
    VORN_WARN(kTarget, "Unable to advance downloading state", {"n_attempts", std::to_string(retry.attempts)},
              {"state", phase->describe()});
    co_return core::unexpected(DirMgrError(DirMgrError::CantAdvanceState{}));
  }
}

} // namespace vorn::tor_directory
