#pragma once

// Bringing a directory up to date: loading what the cache holds, fetching the
// rest from directory caches in attempts made of directory requests, and the
// download loop that retries with a growing, randomized delay and resets a
// phase that became outdated. The classes of DirMgrError (nonfatal, reset,
// fatal) decide what each loop does with an error.
//
// Thread-safety: each operation runs on the task of its caller; the store
// lock is held only around single store reads and network-directory changes,
// never across a suspension.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorn/core/watch.h"
#include "vorn/tor_directory/dirclient.h"
#include "vorn/tor_directory/dirmgr.h"

namespace vorn::tor_directory {

// The randomized retry delay: first the low bound (the initial delay, at
// least 1 s), then each one drawn from [low, 3 x previous).
class RetryDelay {
 public:
  explicit RetryDelay(std::chrono::nanoseconds initial);
  [[nodiscard]] std::chrono::milliseconds next_delay();
  [[nodiscard]] std::chrono::milliseconds next_delay(std::mt19937_64& rng);
  [[nodiscard]] std::uint32_t low_bound_ms() const { return low_; }

 private:
  std::uint32_t low_;
  std::uint32_t previous_ = 0;
};

// "1s", "2s 500ms": largest unit first.
[[nodiscard]] std::string human_duration(std::chrono::milliseconds d);

// The completion signal from the download loop to the bootstrap entry: sent
// once the directory is usable; a sender dropped unsent means the task ended.
class CompletionSender {
 public:
  CompletionSender() : pair_(core::make_watch<bool>(false)) {}
  void send() { pair_.first.send(true); }
  [[nodiscard]] core::WatchReceiver<bool> receiver() const { return pair_.first.subscribe(); }

 private:
  std::pair<core::WatchSender<bool>, core::WatchReceiver<bool>> pair_;
};
// True when the signal was sent, false when its sender went away unsent.
[[nodiscard]] boost::asio::awaitable<bool> wait_completion(core::WatchReceiver<bool> receiver);

// Sleeps on the updater schedule: returns early when the handle fires, waits
// on while it is suspended.
[[nodiscard]] boost::asio::awaitable<void> schedule_sleep(UpdaterSchedule& schedule, core::Clock& clock,
                                                          std::chrono::nanoseconds duration);

using DocumentGroups = std::map<DocumentType, DocumentQuery>;
[[nodiscard]] DocumentGroups group_by_document_type(const std::vector<DocumentId>& ids);

// Every found document of the identifiers (the caller holds the store lock).
[[nodiscard]] StoreResult<DocumentMap> load_documents_by_type(std::span<const DocumentId> ids, DirStore& store);

// Identifiers read from the store per hold of its lock.
inline constexpr std::size_t kCacheChunk = 256;
// Passes that change a phase which still cannot advance before it is a bug.
inline constexpr int kMaxStalledPasses = 100;

[[nodiscard]] DirResult<void> load_cached_documents(DirMgr& mgr, DirDownloadStatePtr& phase, AttemptId attempt,
                                                    bool& changed);
[[nodiscard]] DirResult<void> apply_phase_change(DirMgr& mgr, DirDownloadStatePtr& phase, AttemptId attempt);
[[nodiscard]] DirResult<DirDownloadStatePtr> load_from_cache(DirMgr& mgr, DirDownloadStatePtr phase,
                                                             AttemptId attempt);

// The answer a directory cache gave to one request.
struct RequestResponse {
  DirRequest request;
  DirResponse response;
};

[[nodiscard]] DirResult<DirRequest> build_consensus_request(SystemTime now, ConsensusFlavor flavor, DirStore& store,
                                                            const DirMgrConfig& config);
[[nodiscard]] DirResult<std::vector<DirRequest>> build_requests(const DirRuntime& runtime,
                                                                const std::vector<DocumentId>& missing,
                                                                DirStore& store, const DirMgrConfig& config);
void mark_cache_failed(CircMgr& circmgr, const SourceInfo& source, const DirMgrError& error);
void mark_cache_succeeded(CircMgr& circmgr, const SourceInfo& source);
[[nodiscard]] boost::asio::awaitable<DirResult<std::vector<RequestResponse>>> fetch_multiple(
    std::shared_ptr<DirMgr> mgr, AttemptId attempt, std::vector<DocumentId> missing, std::uint8_t parallelism);

[[nodiscard]] boost::asio::awaitable<DirResult<void>> download_attempt(std::shared_ptr<DirMgr> mgr,
                                                                       DirDownloadState& phase,
                                                                       std::uint8_t parallelism, AttemptId attempt);

// Takes the phase to complete; CantAdvanceState once its attempts are spent.
[[nodiscard]] boost::asio::awaitable<DirResult<void>> download(std::weak_ptr<DirMgr> mgr, DirDownloadStatePtr& phase,
                                                               UpdaterSchedule& schedule, AttemptId attempt,
                                                               std::optional<CompletionSender>& on_usable);

} // namespace vorn::tor_directory
