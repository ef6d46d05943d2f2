#include "media/linux_share_audio/classifier.h"

#include <optional>
#include <vector>

#include "vorn/core/text.h"

namespace vorn::linux_share_audio {

namespace {

constexpr std::uint64_t kKernelThreadFlag = 0x00200000;  // PF_KTHREAD, bit 21
constexpr std::size_t kCommBytes = 15;                   // the kernel cuts command names here

Refusal refuse(std::string_view reason) { return Refusal{reason}; }

bool is_blank(std::string_view text) { return core::trim_unicode(text).empty(); }

// Whether the process is the binary the client named: its executable's file
// name exactly, or (when the exe link is unreadable) its command name as the
// kernel would have cut the binary.
bool binary_matches(const ProcFs& proc, std::uint32_t pid, const StatLine& stat, std::string_view binary) {
  if (const auto exe = read_process_exe_name(proc, pid)) return *exe == binary;
  const std::size_t cut = std::min(binary.size(), kCommBytes);
  return stat.comm.size() == cut && std::string_view(stat.comm) == binary.substr(0, cut);
}

Classification verify(const ProcFs& proc, std::uint32_t pid, const StatLine& stat, std::uint32_t own_pid,
                      bool from_server, bool from_sandbox) {
  if (!stat.has_comm) return refuse("invalid_process_stat");
  const std::string folded = core::ascii_lowercase(stat.comm);
  if (folded.starts_with("vorn") || folded.starts_with("webkit")) return refuse("excluded_process");
  const auto start = stat.start_time();
  if (!start || *start == 0) return refuse("invalid_process_stat");

  std::uint32_t current = pid;
  for (int steps = 0;; ) {
    if (steps >= kMaxAncestrySteps) return refuse("unverifiable_ancestry");
    if (current == own_pid) return refuse("own_process");
    if (current == 0) return refuse("unverifiable_ancestry");
    if (current == 1) {
      // The process may have exited and its pid been reused during the walk.
      const auto again = read_stat(proc, pid);
      const auto again_start = again ? again->start_time() : std::nullopt;
      if (!again_start || *again_start != *start) return refuse("process_changed");
      return ClassifiedProcess{stat.comm, *start, pid, from_server, from_sandbox};
    }
    const auto current_stat = read_stat(proc, current);
    const auto parent = current_stat ? current_stat->parent() : std::nullopt;
    if (!parent) return refuse("unreadable_ancestry");
    ++steps;
    if (*parent == current) return refuse("unverifiable_ancestry");
    current = *parent;
  }
}

} // namespace

Classification classify_audio_source_process(const ProcFs& proc, const ClassifierInput& input,
                                             SandboxPidMap& cache) {
  // 1. The server's own credential of the client socket, when it names an
  //    application rather than the PulseAudio bridge.
  if (!is_blank(input.server_pid_text)) {
    const auto server_pid = parse_reported_pid(input.server_pid_text);
    if (!server_pid) return refuse("invalid_server_pid");
    const auto stat = read_stat(proc, *server_pid);
    if (!stat) return refuse("server_process_unavailable");
    if (!stat->has_comm) return refuse("invalid_process_stat");
    if (stat->comm != "pipewire" && stat->comm != "pulseaudio" && stat->comm != "pipewire-pulse") {
      return verify(proc, *server_pid, *stat, input.own_pid, true, false);
    }
  }

  // 2. The pid the stream reports.
  if (is_blank(input.pid_text)) return refuse("missing_pid");
  const auto pid = parse_reported_pid(input.pid_text);
  if (!pid) return refuse("invalid_pid");
  const std::string_view binary = core::trim_unicode(input.binary);

  // 3. The pid as a host pid, unless it names a kernel thread or a process
  //    that is itself inside a nested namespace (the number then proves nothing).
  std::optional<StatLine> fallback;
  if (auto stat = read_stat(proc, *pid)) {
    const auto flags = stat->flags();
    const bool kernel_thread = flags && (*flags & kKernelThreadFlag) != 0;
    const auto nspids = read_process_nspids(proc, *pid);
    const bool nested = nspids && nspids->size() != 1;
    if (!kernel_thread && !nested) {
      if (binary.empty() || binary_matches(proc, *pid, *stat, binary)) {
        return verify(proc, *pid, *stat, input.own_pid, false, false);
      }
      fallback = std::move(stat);
    }
  }

  // 4. The pid as a sandboxed process's own namespace pid.
  std::vector<std::pair<std::uint32_t, StatLine>> survivors;
  for (const std::uint32_t host : find_sandboxed_host_pids(proc, cache, *pid)) {
    const auto nspids = read_process_nspids(proc, host);
    if (!nspids || nspids->size() < 2 || nspids->back() != *pid) continue;
    auto stat = read_stat(proc, host);
    if (!stat) continue;
    if (!binary.empty() && !binary_matches(proc, host, *stat, binary)) continue;
    survivors.emplace_back(host, std::move(*stat));
  }
  if (survivors.size() > 1) return refuse("sandbox_ambiguous");
  if (survivors.size() == 1) {
    return verify(proc, survivors.front().first, survivors.front().second, input.own_pid, false, true);
  }
  if (fallback) return verify(proc, *pid, *fallback, input.own_pid, false, false);
  if (!stat_readable(proc, *pid)) return refuse("process_unavailable");
  return refuse("sandbox_unmatched");
}

} // namespace vorn::linux_share_audio
