#pragma once

// Evidence about the web engine kept while the application runs, so a later
// crash or hang can be explained. The thread `vorn-shell-sampler`:
// - every 10 s measures the resident memory of the largest renderer and keeps
//   the last three minutes of readings (`MemoryTrend`); for a large renderer
//   (150 threads or 2048 MiB) it summarises the renderer's threads by name
//   (`LargeReading`) and, at each new high of threads or memory, writes an
//   alert breadcrumb and asks the main page for a memory census;
// - every 60 s writes this run's shell diagnostics record to
//   `.vorn-shell-snapshot.json` ("<session id>\n<unix seconds>\n<json>"),
//   replacing the file whole so a crash mid-write cannot leave a torn one.
//
// Everything is best-effort and silent. `MemoryTrend` and `LargeReading` are
// process-wide records, each behind its own mutex held only for a copy; the
// alert thresholds belong to the sampler thread.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vorn/core/clock.h>

#include "crash_report/report_text.h"
#include "records/run_files.h"
#include "crash_report/watchdog.h"
#include "general/process_samplers.h"

namespace vorn::shell {
class App;
} // namespace vorn::shell

namespace vorn {

inline constexpr std::size_t kMemoryTrendReadings = 18;
inline constexpr std::chrono::seconds kShellSamplerInterval{10};
inline constexpr std::uint64_t kSnapshotEveryPasses = 6;
inline constexpr std::uint64_t kLargeRendererThreads = 150;
inline constexpr std::uint64_t kLargeRendererRssMb = 2048;
inline constexpr std::uint64_t kInitialThreadAlert = 300;
inline constexpr std::uint64_t kInitialMemoryAlertMb = 2048;
inline constexpr std::size_t kThreadSummaryNames = 12;
inline constexpr const char* kMemoryCensusEvent = "vorn-memory-census";

struct MemoryReading {
  std::uint64_t unix_secs = 0;
  std::uint64_t rss_mb = 0;  // of the largest renderer; 0 without one

  bool operator==(const MemoryReading&) const = default;
};

// `MemoryTrend` and `LargeReading`. Written by the sampler thread, read by
// the renderer watch on the main thread.
class ShellSamplerRecords {
 public:
  // Appends a reading, dropping the oldest beyond 18.
  void add_reading(MemoryReading reading);
  // Oldest first.
  [[nodiscard]] std::vector<MemoryReading> memory_trend() const;
  void set_large_reading(std::string summary);
  [[nodiscard]] std::optional<std::string> large_reading() const;

 private:
  mutable std::mutex trend_mutex_;
  std::deque<MemoryReading> trend_;  // guarded by trend_mutex_
  mutable std::mutex large_mutex_;
  std::optional<std::string> large_;  // guarded by large_mutex_
};

[[nodiscard]] ShellSamplerRecords& shell_sampler_records();

// Every run of decimal digits replaced by one "#".
[[nodiscard]] std::string normalize_thread_name(std::string_view name);

// "{threads} threads, {rss} MB: name xN, ..." over the first 12 names by
// count (then name), with ", other xN" for the rest.
[[nodiscard]] std::string thread_summary(const std::vector<std::string>& thread_names, std::uint64_t threads,
                                         std::uint64_t rss_mb);

struct RendererRss {
  std::uint64_t rss_mb = 0;
  std::uint32_t pid = 0;
};

// The renderer among `rest` with the most resident memory, or `best`; on
// equal memory the later process wins.
[[nodiscard]] RendererRss largest_renderer_rss(const ProcSampler& sampler, const std::vector<EngineProcess>& rest,
                                               RendererRss best);

struct ShellSamplerDeps {
  ProcSampler sampler;
  ShellSamplerRecords* records = nullptr;
  UnixClock clock = system_unix_seconds;
  BreadcrumbSink breadcrumb;
  // Emits `vorn-memory-census` (null payload) to the window `main`; the
  // error text when the emit failed.
  std::function<std::optional<std::string>()> request_census;
  // This run's shell diagnostics record as pretty JSON.
  ShellDiagnosticsText shell_diagnostics_text;
  std::optional<std::filesystem::path> data_dir;
  // The session id cell (empty until the session is claimed).
  std::function<std::string()> session_id;
  std::function<bool()> second_instance;
};

// The sampler's passes. Lives on the `vorn-shell-sampler` thread.
class ShellSampler {
 public:
  explicit ShellSampler(ShellSamplerDeps deps);

  // One pass: a snapshot on every sixth pass (the first included), then a
  // memory reading.
  void pass();
  // Passes 10 s apart on `clock`, forever.
  [[noreturn]] void run(core::Clock& clock);

  void sample_process_memory();
  void write_shell_snapshot(std::string_view json) const;

  [[nodiscard]] std::uint64_t thread_alert_threshold() const { return thread_alert_; }
  [[nodiscard]] std::uint64_t memory_alert_threshold_mb() const { return memory_alert_mb_; }

 private:
  ShellSamplerDeps deps_;
  std::uint64_t passes_ = 0;
  std::uint64_t thread_alert_ = kInitialThreadAlert;
  std::uint64_t memory_alert_mb_ = kInitialMemoryAlertMb;
};

// The process sampler over "/proc", `app_data_dir`, the live session and the
// window shell's emitter.
[[nodiscard]] ShellSamplerDeps shell_sampler_deps(const shell::App& app, ShellDiagnosticsText shell_diagnostics_text);

// The body of `vorn-shell-sampler`.
[[noreturn]] void shell_sampler_run(const shell::App& app, ShellDiagnosticsText shell_diagnostics_text);

// Spawns the detached `vorn-shell-sampler` thread and writes "shell sampler:
// armed", or "shell sampler: FAILED to spawn ({})". Setup calls it once.
void start_shell_sampler(const shell::App& app, ShellDiagnosticsText shell_diagnostics_text);

} // namespace vorn
