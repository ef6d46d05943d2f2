#include "general/process_samplers.h"

#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "vorn/core/files.h"
#include "vorn/core/text.h"
#include "records/run_files.h"
#include "vorn/core/hex.h"

namespace vorn {

namespace {

constexpr std::size_t kMinEngineNameBytes = 13;

// The first character of valid UTF-8 text (0 when empty).
char32_t first_char(std::string_view token) {
  const auto decoded = core::decode_utf8_scalar(token);
  return decoded ? decoded->value : 0;
}

// A leading "+" is taken too.
std::optional<std::uint64_t> parse_hex_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return core::parse_hex_u64(text);
}

std::string_view after_last_slash(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> engine_kind(std::string_view name) {
  if (name.size() < kMinEngineNameBytes) return std::nullopt;
  if (name.starts_with("WebKitWebProc")) return "renderer";
  if (name.size() != kMinEngineNameBytes && name.starts_with("WebKitNetworkP")) return "network";
  if (name.starts_with("WebKitGPUProc")) return "gpu";
  return std::nullopt;
}

struct SyscallName {
  int number;
  const char* name;
};
constexpr SyscallName kSyscalls[] = {
    {0, "read"},      {1, "write"},      {7, "poll"},    {16, "ioctl"},         {23, "select"},
    {35, "nanosleep"}, {45, "recvfrom"}, {47, "recvmsg"}, {61, "wait4"},        {202, "futex"},
    {230, "clock_nanosleep"}, {232, "epoll_wait"}, {270, "pselect6"}, {271, "ppoll"}, {281, "epoll_pwait"},
};

} // namespace

ProcSampler::ProcSampler(std::filesystem::path proc_root, std::uint32_t self_pid)
    : root_(std::move(proc_root)), self_pid_(self_pid != 0 ? self_pid : static_cast<std::uint32_t>(::getpid())) {}

std::vector<EngineProcess> ProcSampler::sample_process_tree() const {
  std::vector<EngineProcess> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(root_, ec);
  if (ec) return out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().native();
    if (!is_valid_utf8(name)) continue;
    const auto pid = parse_decimal_u32(name);
    if (!pid) continue;
    const auto stat = core::try_read_file(it->path() / "stat");
    if (!stat || !is_valid_utf8(*stat)) continue;
    const auto close = stat->rfind(')');
    if (close == std::string::npos) continue;
    const auto tokens = core::split_ascii_white_space(std::string_view(*stat).substr(close + 1));
    const std::uint32_t ppid = tokens.size() > 1 ? parse_decimal_u32(tokens[1]).value_or(0) : 0;
    if (ppid != self_pid_) continue;
    std::string cmdline = core::try_read_file(it->path() / "cmdline").value_or("");
    if (const auto nul = cmdline.find('\0'); nul != std::string::npos) cmdline.resize(nul);
    const std::string exe = utf8_lossy(cmdline);
    if (auto kind = engine_kind(after_last_slash(exe))) out.push_back({*pid, std::move(*kind)});
  }
  return out;
}

std::optional<StatSample> read_proc_stat(const std::filesystem::path& path) {
  const auto text = core::try_read_file(path);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  const auto tokens = core::split_ascii_white_space(std::string_view(*text).substr(close + 1));
  if (tokens.empty() || tokens.size() < 13) return std::nullopt;
  const auto utime = parse_decimal_u64(tokens[11]);
  const auto stime = parse_decimal_u64(tokens[12]);
  if (!utime || !stime || tokens.size() < 18) return std::nullopt;
  const auto threads = parse_decimal_u64(tokens[17]);
  if (!threads) return std::nullopt;
  StatSample s;
  s.state = first_char(tokens[0]);
  s.cpu_ticks = *utime > std::numeric_limits<std::uint64_t>::max() - *stime
                    ? std::numeric_limits<std::uint64_t>::max()
                    : *utime + *stime;
  s.threads = *threads;
  return s;
}

std::string read_trimmed_or_unknown(const std::filesystem::path& path) {
  const auto text = read_utf8_file(path);
  if (!text) return "?";
  return std::string(core::trim_unicode(*text));
}

std::uint64_t read_status_kb(std::string_view status, std::string_view key) {
  while (!status.empty()) {
    const auto nl = status.find('\n');
    std::string_view line = status.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with(key)) {
      const auto tokens = core::split_ascii_white_space(line);
      return tokens.size() > 1 ? parse_decimal_u64(tokens[1]).value_or(0) : 0;
    }
    if (nl == std::string_view::npos) break;
    status.remove_prefix(nl + 1);
  }
  return 0;
}

std::pair<std::uint64_t, std::uint64_t> ProcSampler::read_process_rss(std::uint32_t pid) const {
  const auto status = read_utf8_file(root_ / std::to_string(pid) / "status");
  if (!status) return {0, 0};
  return {read_status_kb(*status, "VmRSS:") / 1024, read_status_kb(*status, "RssAnon:") / 1024};
}

std::pair<std::uint64_t, std::uint64_t> read_process_rss(std::uint32_t pid) {
  return ProcSampler("/proc").read_process_rss(pid);
}

std::string syscall_text(std::string_view token) {
  if (const auto number = parse_decimal_u64(token); number && token.front() != '+') {
    for (const auto& sc : kSyscalls) {
      if (static_cast<std::uint64_t>(sc.number) == *number) {
        return std::string(sc.name) + "(" + std::string(token) + ")";
      }
    }
  }
  return std::string(token);
}

std::optional<ProcessSample> ProcSampler::sample_thread_states(std::uint32_t pid, std::string_view kind) const {
  const auto dir = root_ / std::to_string(pid);
  const auto task = dir / "task" / std::to_string(pid);
  const auto process = read_proc_stat(dir / "stat");
  if (!process) return std::nullopt;
  const auto main = read_proc_stat(task / "stat").value_or(*process);
  ProcessSample s;
  s.pid = pid;
  s.kind = std::string(kind);
  s.process_ticks = process->cpu_ticks;
  s.state = process->state;
  s.threads = process->threads;
  s.main_ticks = main.cpu_ticks;
  s.main_state = main.state;
  std::tie(s.rss_mb, s.anon_mb) = read_process_rss(pid);
  s.wchan = read_trimmed_or_unknown(task / "wchan");
  if (s.wchan.empty() || s.wchan == "0") s.wchan = "-";
  const std::string syscall = read_trimmed_or_unknown(task / "syscall");
  const auto tokens = core::split_ascii_white_space(syscall);
  s.syscall = tokens.empty() ? "?" : syscall_text(tokens[0]);
  return s;
}

ProcessSample ProcSampler::pick_largest_renderer(const std::vector<EngineProcess>& rest, ProcessSample best) const {
  for (const auto& entry : rest) {
    if (entry.kind != "renderer") continue;
    auto sample = sample_thread_states(entry.pid, "renderer");
    if (sample && !(best.rss_mb > sample->rss_mb)) best = std::move(*sample);
  }
  return best;
}

std::vector<ProcessMemoryRow> ProcSampler::process_memory_rows(const std::vector<EngineProcess>& list) const {
  std::vector<ProcessMemoryRow> rows;
  rows.reserve(list.size());
  for (const auto& p : list) {
    const auto [rss, anon] = read_process_rss(p.pid);
    rows.push_back({p.pid, p.kind, rss, anon});
  }
  return rows;
}

std::optional<MapsEntry> parse_maps_line(std::string_view line) {
  const auto tokens = core::split_ascii_white_space(line);
  if (tokens.size() < 6) return std::nullopt;
  const auto dash = tokens[0].find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto start = parse_hex_u64(tokens[0].substr(0, dash));
  const auto end = parse_hex_u64(tokens[0].substr(dash + 1));
  const auto offset = parse_hex_u64(tokens[2]);
  if (!start || !end || !offset) return std::nullopt;
  return MapsEntry{*start, *end, *offset, std::string(after_last_slash(tokens[5]))};
}

std::optional<std::string> env_line(const char* name, const std::optional<std::string>& home) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || !is_valid_utf8(raw)) return std::nullopt;
  std::string value = raw;
  if (home && !home->empty()) {
    std::string out;
    std::size_t from = 0;
    for (auto at = value.find(*home); at != std::string::npos; at = value.find(*home, from)) {
      out.append(value, from, at - from);
      out.push_back('~');
      from = at + home->size();
    }
    out.append(value, from, std::string::npos);
    value = std::move(out);
  }
  return std::string(name) + "=" + value;
}

RendererCpuMonitor::RendererCpuMonitor(ProcSampler sampler, Now now, long clock_ticks_per_sec)
    : sampler_(std::move(sampler)), now_(std::move(now)), hz_(clock_ticks_per_sec < 2 ? 1.0 : static_cast<double>(clock_ticks_per_sec)) {}

std::optional<RendererCpu> RendererCpuMonitor::sample() {
  std::lock_guard lock(mutex_);
  const auto now = now_();
  std::optional<ProcessSample> sample;
  auto pid_found_at = now;
  if (state_ && now - state_->pid_found_at < kRendererPidReuse) {
    sample = sampler_.sample_thread_states(state_->pid, "renderer");
    if (sample) pid_found_at = state_->pid_found_at;
  }
  if (!sample) {
    const auto tree = sampler_.sample_process_tree();
    for (std::size_t i = 0; i < tree.size() && !sample; ++i) {
      if (tree[i].kind != "renderer") continue;
      if (auto first = sampler_.sample_thread_states(tree[i].pid, "renderer")) {
        const std::vector<EngineProcess> rest(tree.begin() + static_cast<std::ptrdiff_t>(i) + 1, tree.end());
        sample = sampler_.pick_largest_renderer(rest, std::move(*first));
      }
    }
    pid_found_at = now;
  }
  if (!sample) return std::nullopt;
  const auto previous = state_;
  state_ = State{now, pid_found_at, sample->main_ticks, sample->process_ticks, sample->pid};
  if (!previous || previous->pid != sample->pid) return std::nullopt;
  const auto span = now - previous->sampled_at;
  if (span < kMinRendererCpuSpan) return std::nullopt;
  const double secs = std::chrono::duration<double>(span).count();
  auto pct = [&](std::uint64_t now_ticks, std::uint64_t old_ticks) {
    const std::uint64_t delta = now_ticks >= old_ticks ? now_ticks - old_ticks : 0;
    return static_cast<double>(delta) / hz_ / secs * 100.0;
  };
  return RendererCpu{pct(sample->main_ticks, previous->main_ticks),
                     pct(sample->process_ticks, previous->process_ticks), secs};
}

std::string renderer_cpu_json(const std::optional<RendererCpu>& cpu) {
  if (!cpu) return "null";
  nlohmann::ordered_json j;
  j["main_pct"] = cpu->main_pct;
  j["process_pct"] = cpu->process_pct;
  j["span_secs"] = cpu->span_secs;
  return j.dump();
}

std::string linux_renderer_cpu() {
  static RendererCpuMonitor monitor(ProcSampler("/proc"), [] { return std::chrono::steady_clock::now(); },
                                    ::sysconf(_SC_CLK_TCK));
  return renderer_cpu_json(monitor.sample());
}

} // namespace vorn
