#pragma once

// Read-only samplers over the Linux process file system for the diagnostics:
// the web engine's child processes of the host, one process's CPU ticks,
// scheduler state, wait channel, current system call, threads and memory, and
// the renderer CPU percentages of `linux_renderer_cpu`. Every reader is
// best-effort: what cannot be read or parsed gives an absent value, an empty
// list, "?" or 0, never an error.
//
// All paths go through a proc root ("/proc" in the product) so tests can use a
// fixture tree. The samplers keep no state and may be called from any thread;
// `RendererCpuMonitor` serialises its callers on one mutex.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn {

struct EngineProcess {
  std::uint32_t pid = 0;
  std::string kind;  // "renderer", "network" or "gpu"

  bool operator==(const EngineProcess&) const = default;
};

struct StatSample {
  std::uint64_t cpu_ticks = 0;  // utime + stime, saturating
  char32_t state = 0;
  std::uint64_t threads = 0;
};

struct ProcessSample {
  std::string wchan;
  std::string syscall;
  std::string kind;
  std::uint64_t main_ticks = 0;
  std::uint64_t process_ticks = 0;
  std::uint64_t threads = 0;
  std::uint64_t rss_mb = 0;
  std::uint64_t anon_mb = 0;
  char32_t state = 0;
  char32_t main_state = 0;
  std::uint32_t pid = 0;
};

struct RendererCpu {
  double main_pct = 0;
  double process_pct = 0;
  double span_secs = 0;
};

struct MapsEntry {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t offset = 0;
  std::string name;

  bool operator==(const MapsEntry&) const = default;
};

// The memory columns of one engine process in the system report.
struct ProcessMemoryRow {
  std::uint32_t pid = 0;
  std::string kind;
  std::uint64_t working_set_mb = 0;  // resident set
  std::uint64_t private_mb = 0;      // resident anonymous memory
};

// Stateless readers bound to one proc root and one host pid.
class ProcSampler {
 public:
  explicit ProcSampler(std::filesystem::path proc_root = "/proc", std::uint32_t self_pid = 0);

  [[nodiscard]] const std::filesystem::path& proc_root() const { return root_; }

  // Direct web engine children of the host, in directory order.
  [[nodiscard]] std::vector<EngineProcess> sample_process_tree() const;
  // (rss_mb, anon_mb); (0, 0) when the status file cannot be read.
  [[nodiscard]] std::pair<std::uint64_t, std::uint64_t> read_process_rss(std::uint32_t pid) const;
  // Absent only when the process's stat cannot be read or parsed.
  [[nodiscard]] std::optional<ProcessSample> sample_thread_states(std::uint32_t pid, std::string_view kind) const;
  // The renderer among `rest` with the most resident memory, or `best`
  // (a later process wins on equal memory).
  [[nodiscard]] ProcessSample pick_largest_renderer(const std::vector<EngineProcess>& rest,
                                                    ProcessSample best) const;
  [[nodiscard]] std::vector<ProcessMemoryRow> process_memory_rows(const std::vector<EngineProcess>& list) const;

 private:
  std::filesystem::path root_;
  std::uint32_t self_pid_;
};

[[nodiscard]] std::optional<StatSample> read_proc_stat(const std::filesystem::path& path);
// The file's text trimmed of Unicode white space, or "?" when unreadable.
[[nodiscard]] std::string read_trimmed_or_unknown(const std::filesystem::path& path);
// The kB number of the first line beginning with `key`; 0 when absent.
[[nodiscard]] std::uint64_t read_status_kb(std::string_view status, std::string_view key);
// "futex(202)" for a listed x86-64 system call number, else the token itself.
[[nodiscard]] std::string syscall_text(std::string_view token);
[[nodiscard]] std::optional<MapsEntry> parse_maps_line(std::string_view line);
// "NAME=value" with the home directory shown as "~"; absent when unset.
[[nodiscard]] std::optional<std::string> env_line(const char* name, const std::optional<std::string>& home);

// Resident memory of a host-side process through "/proc", for other
// subsystems' statistics.
[[nodiscard]] std::pair<std::uint64_t, std::uint64_t> read_process_rss(std::uint32_t pid);

inline constexpr std::chrono::seconds kRendererPidReuse{60};
inline constexpr std::chrono::milliseconds kMinRendererCpuSpan{200};

// Renderer CPU use between two consecutive calls of `linux_renderer_cpu`.
// The first call, and the first after the largest renderer changed, only take
// the reference sample. Any thread; calls are served one after another.
class RendererCpuMonitor {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  RendererCpuMonitor(ProcSampler sampler, Now now, long clock_ticks_per_sec);

  [[nodiscard]] std::optional<RendererCpu> sample();

 private:
  struct State {
    std::chrono::steady_clock::time_point sampled_at;
    std::chrono::steady_clock::time_point pid_found_at;
    std::uint64_t main_ticks = 0;
    std::uint64_t process_ticks = 0;
    std::uint32_t pid = 0;
  };

  ProcSampler sampler_;
  Now now_;
  double hz_;
  std::mutex mutex_;
  std::optional<State> state_;  // guarded by mutex_
};

// The command body: JSON `null` or {"main_pct","process_pct","span_secs"}.
[[nodiscard]] std::string renderer_cpu_json(const std::optional<RendererCpu>& cpu);
// The process-wide monitor over "/proc".
[[nodiscard]] std::string linux_renderer_cpu();

} // namespace vorn
