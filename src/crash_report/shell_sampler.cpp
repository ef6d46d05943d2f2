#include "crash_report/shell_sampler.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <system_error>
#include <thread>
#include <utility>

#include <vorn/shell/app.h>

#include "vorn/core/threads.h"
#include "vorn/core/files.h"
#include "vorn/core/text.h"
#include "records/app_data_dir.h"
#include "records/breadcrumbs.h"
#include "crash_report/previous_run.h"
#include "crash_report/session.h"

namespace vorn {
namespace {

// Doubles `threshold` (0 counts as 1) until it exceeds `value`, stopping at
// the largest value.
std::uint64_t raise_past(std::uint64_t threshold, std::uint64_t value) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t t = threshold == 0 ? 1 : threshold;
  while (t <= value && t != kMax) t = t > kMax / 2 ? kMax : t * 2;
  return t;
}

// The thread names of `pid` (unreadable ones left out) and the task count.
struct TaskListing {
  std::uint64_t threads = 0;
  std::vector<std::string> names;
};
std::optional<TaskListing> list_tasks(const std::filesystem::path& proc_root, std::uint32_t pid) {
  std::error_code ec;
  std::filesystem::directory_iterator it(proc_root / std::to_string(pid) / "task", ec);
  if (ec) return std::nullopt;
  TaskListing listing;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    ++listing.threads;
    if (auto comm = core::try_read_file(it->path() / "comm")) {
      listing.names.push_back(normalize_thread_name(core::trim_ascii_end(utf8_lossy(*comm))));
    }
  }
  return listing;
}

} // namespace

// ---- records ----

void ShellSamplerRecords::add_reading(MemoryReading reading) {
  std::lock_guard lock(trend_mutex_);
  while (trend_.size() >= kMemoryTrendReadings) trend_.pop_front();
  trend_.push_back(reading);
}

std::vector<MemoryReading> ShellSamplerRecords::memory_trend() const {
  std::lock_guard lock(trend_mutex_);
  return {trend_.begin(), trend_.end()};
}

void ShellSamplerRecords::set_large_reading(std::string summary) {
  std::lock_guard lock(large_mutex_);
  large_ = std::move(summary);
}

std::optional<std::string> ShellSamplerRecords::large_reading() const {
  std::lock_guard lock(large_mutex_);
  return large_;
}

ShellSamplerRecords& shell_sampler_records() {
  static ShellSamplerRecords records;
  return records;
}

// ---- thread summary ----

std::string normalize_thread_name(std::string_view name) {
  std::string out;
  bool in_digits = false;
  for (const char c : name) {
    const bool digit = c >= '0' && c <= '9';
    if (digit && !in_digits) out += '#';
    if (!digit) out += c;
    in_digits = digit;
  }
  return out;
}

std::string thread_summary(const std::vector<std::string>& thread_names, std::uint64_t threads,
                           std::uint64_t rss_mb) {
  std::map<std::string, std::uint64_t> counts;
  for (const auto& name : thread_names) ++counts[name];
  std::vector<std::pair<std::string, std::uint64_t>> sorted(counts.begin(), counts.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string list;
  std::uint64_t other = 0;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i >= kThreadSummaryNames) {
      other += sorted[i].second;
      continue;
    }
    if (i > 0) list += ", ";
    list += sorted[i].first + " x" + std::to_string(sorted[i].second);
  }
  if (sorted.size() > kThreadSummaryNames) list += ", other x" + std::to_string(other);
  return std::to_string(threads) + " threads, " + std::to_string(rss_mb) + " MB: " + list;
}

RendererRss largest_renderer_rss(const ProcSampler& sampler, const std::vector<EngineProcess>& rest,
                                 RendererRss best) {
  for (const auto& process : rest) {
    if (process.kind != "renderer") continue;
    const auto rss = sampler.read_process_rss(process.pid).first;
    if (!(best.rss_mb > rss)) best = RendererRss{rss, process.pid};
  }
  return best;
}

// ---- sampler ----

ShellSampler::ShellSampler(ShellSamplerDeps deps) : deps_(std::move(deps)) {}

void ShellSampler::pass() {
  if (passes_ % kSnapshotEveryPasses == 0 && deps_.shell_diagnostics_text) {
    if (auto json = deps_.shell_diagnostics_text()) write_shell_snapshot(*json);
  }
  sample_process_memory();
  ++passes_;
}

void ShellSampler::run(core::Clock& clock) {
  for (;;) {
    pass();
    blocking_sleep(clock, kShellSamplerInterval);
  }
}

void ShellSampler::sample_process_memory() {
  const auto tree = deps_.sampler.sample_process_tree();
  std::optional<RendererRss> largest;
  const auto first = std::find_if(tree.begin(), tree.end(), [](const EngineProcess& p) { return p.kind == "renderer"; });
  if (first != tree.end()) {
    const RendererRss start{deps_.sampler.read_process_rss(first->pid).first, first->pid};
    largest = largest_renderer_rss(deps_.sampler, std::vector<EngineProcess>(std::next(first), tree.end()), start);
  }
  deps_.records->add_reading(MemoryReading{deps_.clock(), largest ? largest->rss_mb : 0});
  if (!largest) return;

  const auto tasks = list_tasks(deps_.sampler.proc_root(), largest->pid);
  if (!tasks) return;
  if (tasks->threads < kLargeRendererThreads && largest->rss_mb < kLargeRendererRssMb) return;
  const std::string summary = thread_summary(tasks->names, tasks->threads, largest->rss_mb);
  deps_.records->set_large_reading(summary);

  const bool thread_high = tasks->threads >= thread_alert_;
  if (thread_high) thread_alert_ = raise_past(thread_alert_, tasks->threads);
  const bool memory_high = largest->rss_mb >= memory_alert_mb_;
  if (memory_high) memory_alert_mb_ = raise_past(memory_alert_mb_, largest->rss_mb);
  if (!thread_high && !memory_high) return;

  deps_.breadcrumb(std::string("renderer ") + (thread_high ? "thread count" : "memory") + " high (pid " +
                   std::to_string(largest->pid) + "): " + summary);
  if (deps_.request_census) {
    if (auto error = deps_.request_census()) deps_.breadcrumb("page census: request failed (" + *error + ")");
  }
}

void ShellSampler::write_shell_snapshot(std::string_view json) const {
  if (!deps_.data_dir || (deps_.second_instance && deps_.second_instance())) return;
  const std::string id = deps_.session_id ? deps_.session_id() : std::string();
  if (id.empty()) return;
  std::string text = id + "\n" + std::to_string(deps_.clock()) + "\n";
  text += json;
  (void)core::replace_file(*deps_.data_dir / kShellSnapshotFileName, text);
}

// ---- process wiring ----

ShellSamplerDeps shell_sampler_deps(const shell::App& app, ShellDiagnosticsText shell_diagnostics_text) {
  ShellSamplerDeps deps{ProcSampler("/proc", static_cast<std::uint32_t>(::getpid()))};
  deps.records = &shell_sampler_records();
  deps.breadcrumb = [](std::string_view line) { append_breadcrumb(line); };
  deps.request_census = [app]() -> std::optional<std::string> {
    auto sent = app.emit_to("main", kMemoryCensusEvent, nullptr);
    if (!sent.ok()) return sent.error();
    return std::nullopt;
  };
  deps.shell_diagnostics_text = std::move(shell_diagnostics_text);
  deps.data_dir = app_data_dir();
  deps.session_id = [] { return session_state().session_id(); };
  deps.second_instance = [] { return session_state().is_second_instance(); };
  return deps;
}

void shell_sampler_run(const shell::App& app, ShellDiagnosticsText shell_diagnostics_text) {
  ShellSampler sampler(shell_sampler_deps(app, std::move(shell_diagnostics_text)));
  sampler.run(main_thread_heartbeat().clock());
}

void start_shell_sampler(const shell::App& app, ShellDiagnosticsText shell_diagnostics_text) {
  try {
    std::thread([app, text = std::move(shell_diagnostics_text)]() mutable {
      core::name_current_thread("vorn-shell-sampler");
      shell_sampler_run(app, std::move(text));
    }).detach();
  } catch (const std::system_error& e) {
    append_breadcrumb(std::string("shell sampler: FAILED to spawn (") + e.what() + ")");
    return;
  }
  append_breadcrumb("shell sampler: armed");
}

} // namespace vorn
