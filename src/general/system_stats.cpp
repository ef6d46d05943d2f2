#include "general/system_stats.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <system_error>

#include <vorn/core/clock.h>
#include <vorn/core/files.h>
#include <vorn/core/text.h>

namespace vorn {
namespace {

namespace fs = std::filesystem;

constexpr unsigned kMibShift = 20;
constexpr std::uint64_t kSectorBytes = 512;

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (error != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::optional<double> parse_double(std::string_view s) {
  try {
    std::size_t used = 0;
    double value = std::stod(std::string(s), &used);
    if (used == 0) return std::nullopt;
    return value;
  } catch (...) {
    return std::nullopt;
  }
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t growth(std::uint64_t now, std::uint64_t before) { return now > before ? now - before : 0; }

// Values of KEY= lines of an os-release style file, every double quote removed.
std::optional<std::string> release_value(const fs::path& file, std::string_view key) {
  auto text = core::try_read_file(file);
  if (!text) return std::nullopt;
  for (auto line : core::split_lines(*text)) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with(key)) continue;
    std::string value(line.substr(key.size()));
    std::erase(value, '"');
    return value;
  }
  return std::nullopt;
}

struct Distribution {
  std::optional<std::string> name;
  std::optional<std::string> version;
};

Distribution distribution(const fs::path& etc_root) {
  Distribution d{release_value(etc_root / "os-release", "NAME="), release_value(etc_root / "os-release", "VERSION_ID=")};
  if (!d.name) d.name = release_value(etc_root / "lsb-release", "DISTRIB_ID=");
  if (!d.version) d.version = release_value(etc_root / "lsb-release", "DISTRIB_RELEASE=");
  return d;
}

std::optional<std::string> host_name(const fs::path& proc_root) {
  auto text = core::try_read_file(proc_root / "sys" / "kernel" / "hostname");
  if (!text) return std::nullopt;
  auto name = core::trim_ascii(*text);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

// Per-processor blocks of cpuinfo, keyed by their "processor" number.
std::map<std::uint64_t, std::map<std::string, std::string>> cpuinfo_blocks(const fs::path& proc_root) {
  std::map<std::uint64_t, std::map<std::string, std::string>> blocks;
  auto text = core::try_read_file(proc_root / "cpuinfo");
  if (!text) return blocks;
  std::map<std::string, std::string> current;
  const auto flush = [&] {
    if (auto it = current.find("processor"); it != current.end()) {
      if (auto n = parse_u64(it->second)) blocks[*n] = current;
    }
    current.clear();
  };
  for (auto line : core::split_lines(*text)) {
    auto colon = line.find(':');
    if (core::trim_ascii(line).empty()) {
      flush();
      continue;
    }
    if (colon == std::string_view::npos) continue;
    current[std::string(core::trim_ascii(line.substr(0, colon)))] = std::string(core::trim_ascii(line.substr(colon + 1)));
  }
  flush();
  return blocks;
}

struct StatLine {
  std::uint64_t total = 0;
  std::uint64_t idle = 0;
};

// The aggregate "cpu" line and the "cpuN" lines of /proc/stat, in order.
std::pair<std::optional<StatLine>, std::vector<StatLine>> read_cpu_times(const fs::path& proc_root) {
  std::pair<std::optional<StatLine>, std::vector<StatLine>> out;
  auto text = core::try_read_file(proc_root / "stat");
  if (!text) return out;
  for (auto line : core::split_lines(*text)) {
    if (!line.starts_with("cpu")) continue;
    auto fields = core::split_ascii_white_space(line);
    StatLine times;
    for (std::size_t i = 1; i < fields.size() && i <= 8; ++i) {  // user..steal; guest is inside user
      auto v = parse_u64(fields[i]).value_or(0);
      times.total = saturating_add(times.total, v);
      if (i == 4 || i == 5) times.idle = saturating_add(times.idle, v);  // idle, iowait
    }
    if (fields[0] == "cpu") {
      out.first = times;
    } else {
      out.second.push_back(times);
    }
  }
  return out;
}

float usage_between(const StatLine& now, std::uint64_t total_before, std::uint64_t idle_before) {
  auto total = growth(now.total, total_before);
  auto idle = growth(now.idle, idle_before);
  if (total == 0) return 0;
  float busy = static_cast<float>(total - std::min(idle, total));
  return std::clamp(busy / static_cast<float>(total) * 100.0F, 0.0F, 100.0F);
}

std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> read_net_dev(const fs::path& proc_root) {
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> out;
  auto text = core::try_read_file(proc_root / "net" / "dev");
  if (!text) return out;
  for (auto line : core::split_lines(*text)) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto fields = core::split_ascii_white_space(line.substr(colon + 1));
    if (fields.size() < 9) continue;
    out[std::string(core::trim_ascii(line.substr(0, colon)))] = {parse_u64(fields[0]).value_or(0),
                                                          parse_u64(fields[8]).value_or(0)};
  }
  return out;
}

// Kernel names of the block devices mounted from /dev.
std::vector<std::string> mounted_block_devices(const SystemRoots& roots) {
  std::vector<std::string> names;
  auto text = core::try_read_file(roots.proc / "mounts");
  if (!text) return names;
  std::error_code error;
  for (auto line : core::split_lines(*text)) {
    auto fields = core::split_ascii_white_space(line);
    if (fields.empty() || !fields[0].starts_with("/dev/")) continue;
    std::string name = fs::path(std::string(fields[0])).filename().string();
    if (!fs::exists(roots.sys / "class" / "block" / name, error)) {
      // /dev/mapper/x and /dev/disk/by-* are links to the kernel's node.
      auto real = fs::canonical(std::string(fields[0]), error);
      if (error) continue;
      name = real.filename().string();
    }
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

bool is_removable(const fs::path& block) {
  if (auto flag = core::try_read_file(block / "removable")) return core::trim_ascii(*flag) == "1";
  std::error_code error;
  auto real = fs::canonical(block, error);
  if (error) return false;
  if (auto flag = core::try_read_file(real.parent_path() / "removable")) return core::trim_ascii(*flag) == "1";
  return false;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> read_block_bytes(const fs::path& block) {
  auto text = core::try_read_file(block / "stat");
  if (!text) return std::nullopt;
  auto fields = core::split_ascii_white_space(*text);
  if (fields.size() < 7) return std::nullopt;
  auto read = parse_u64(fields[2]).value_or(0);
  auto written = parse_u64(fields[6]).value_or(0);
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max() / kSectorBytes;
  return std::pair{std::min(read, kMax) * kSectorBytes, std::min(written, kMax) * kSectorBytes};
}

std::vector<TemperatureSensor> read_sensors(const fs::path& sys_root) {
  std::vector<TemperatureSensor> sensors;
  std::error_code error;
  std::vector<fs::path> chips;
  for (fs::directory_iterator it(sys_root / "class" / "hwmon", error), end; !error && it != end; it.increment(error)) {
    chips.push_back(it->path());
  }
  std::sort(chips.begin(), chips.end());
  for (const auto& chip : chips) {
    std::string chip_name(core::trim_ascii(core::try_read_file(chip / "name").value_or("")));
    std::vector<std::pair<std::uint64_t, std::string>> inputs;
    std::error_code e;
    for (fs::directory_iterator it(chip, e), end; !e && it != end; it.increment(e)) {
      std::string file = it->path().filename().string();
      if (!file.starts_with("temp") || !file.ends_with("_input")) continue;
      auto index = parse_u64(std::string_view(file).substr(4, file.size() - 4 - 6));
      if (index) inputs.emplace_back(*index, file.substr(0, file.size() - 6));
    }
    std::sort(inputs.begin(), inputs.end());
    for (const auto& [index, stem] : inputs) {
      TemperatureSensor sensor;
      std::string label(core::trim_ascii(core::try_read_file(chip / (stem + "_label")).value_or("")));
      sensor.label = label.empty() ? chip_name : chip_name + " " + label;
      if (auto milli = core::try_read_file(chip / (stem + "_input"))) {
        if (auto value = parse_double(core::trim_ascii(*milli))) sensor.temperature = static_cast<float>(*value / 1000.0);
      }
      sensors.push_back(std::move(sensor));
    }
  }
  return sensors;
}

} // namespace

std::optional<float> cpu_sensor_reading(const TemperatureSensor& sensor, bool& cpu_sensor_seen) {
  std::string label = sensor.label;
  std::transform(label.begin(), label.end(), label.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  const auto has = [&](std::string_view part) { return label.find(part) != std::string::npos; };
  bool cpu = has("cpu") || has("core") || has("package") || has("tctl") || has("tdie") || has("k10temp");
  bool other = has("gpu") || has("nvme") || has("ssd") || has("hdd") || has("battery");
  if (!cpu || other) return std::nullopt;
  cpu_sensor_seen = true;
  if (!sensor.temperature) return std::nullopt;
  float t = *sensor.temperature;
  if (!(t > 0.0F) || !std::isfinite(t) || !(t < kMaxCpuTempC)) return std::nullopt;
  return t;
}

std::string long_os_description(const fs::path& etc_root) {
  auto d = distribution(etc_root);
  if (!d.name && !d.version) return "Linux";
  if (!d.version) return "Linux (" + *d.name + ")";
  return "Linux (" + d.name.value_or("unknown") + " " + *d.version + ")";
}

std::string distribution_version(const fs::path& etc_root) { return distribution(etc_root).version.value_or(""); }

SystemStatsSummary summarize(const SystemStats& stats) {
  SystemStatsSummary summary;
  summary.cpu_usage = stats.cpuUsage;
  summary.total_memory_mb = stats.memTotalMb;
  summary.used_memory_mb = stats.memUsedMb;
  summary.memory_usage_pct =
      stats.memTotalMb == 0
          ? 0.0F
          : static_cast<float>(stats.memUsedMb) / static_cast<float>(stats.memTotalMb) * 100.0F;
  return summary;
}

PlatformInfo platform_info(const SystemRoots& roots) {
  return PlatformInfo{"linux", distribution_version(roots.etc), "x86_64", host_name(roots.proc).value_or("")};
}

std::uint64_t process_rss_mb(const fs::path& proc_root, std::uint32_t pid) {
  auto text = core::try_read_file(proc_root / std::to_string(pid) / "statm");
  if (!text) return 0;
  auto fields = core::split_ascii_white_space(*text);
  if (fields.size() < 2) return 0;
  auto pages = parse_u64(fields[1]);
  long page_size = ::sysconf(_SC_PAGESIZE);
  if (!pages || page_size <= 0) return 0;
  return (*pages * static_cast<std::uint64_t>(page_size)) >> kMibShift;
}

std::uint64_t host_process_rss_mb() { return process_rss_mb("/proc", static_cast<std::uint32_t>(::getpid())); }

SystemMonitor::SystemMonitor(SystemRoots roots, const core::Clock& clock) : roots_(std::move(roots)), clock_(clock) {}
SystemMonitor::~SystemMonitor() = default;

void SystemMonitor::refresh_cpu_usage(SystemInfo& info) {
  auto now = clock_.now();
  if (info.usage_updated_at && now - *info.usage_updated_at <= kCpuUsageMinInterval) return;
  auto [all, per_cpu] = read_cpu_times(roots_.proc);
  const bool baseline = !info.usage_updated_at;
  info.per_cpu_usage.resize(per_cpu.size());
  info.per_cpu_times.resize(per_cpu.size());
  for (std::size_t i = 0; i < per_cpu.size(); ++i) {
    info.per_cpu_usage[i] =
        baseline ? 0.0F : usage_between(per_cpu[i], info.per_cpu_times[i].total, info.per_cpu_times[i].idle);
    info.per_cpu_times[i] = {per_cpu[i].total, per_cpu[i].idle};
  }
  if (all) {
    info.usage = baseline ? 0.0F : usage_between(*all, info.all_times.total, info.all_times.idle);
    info.all_times = {all->total, all->idle};
  }
  info.usage_updated_at = now;
}

void SystemMonitor::refresh_memory(SystemInfo& info) {
  auto text = core::try_read_file(roots_.proc / "meminfo");
  if (!text) return;
  std::optional<std::uint64_t> available;
  std::uint64_t free = 0;
  for (auto line : core::split_lines(*text)) {
    auto fields = core::split_ascii_white_space(line);
    if (fields.size() < 2) continue;
    auto bytes = parse_u64(fields[1]).value_or(0) * 1024;
    if (fields[0] == "MemTotal:") info.mem_total = bytes;
    if (fields[0] == "MemAvailable:") available = bytes;
    if (fields[0] == "MemFree:") free = bytes;
    if (fields[0] == "SwapTotal:") info.swap_total = bytes;
    if (fields[0] == "SwapFree:") info.swap_free = bytes;
  }
  info.mem_available = available.value_or(free);
}

SystemMonitor::SystemInfo& SystemMonitor::system_info() {
  if (!system_) {
    system_.emplace();
    refresh_cpu_usage(*system_);
    refresh_memory(*system_);
  }
  return *system_;
}

SystemSpecs SystemMonitor::collect_system_specs() {
  SystemSpecs specs;
  std::uint64_t mem_total = 0;
  {
    std::lock_guard lock(system_mutex_);
    auto& info = system_info();
    refresh_cpu_usage(info);
    refresh_memory(info);
    mem_total = info.mem_total;
    specs.logicalCores = info.per_cpu_times.size();
  }
  auto blocks = cpuinfo_blocks(roots_.proc);
  if (specs.logicalCores > 0) {
    const auto first = blocks.find(0);
    if (first != blocks.end()) {
      const auto& block = first->second;
      if (auto it = block.find("model name"); it != block.end()) specs.cpuBrand = std::string(core::trim_ascii(it->second));
      if (auto khz = core::try_read_file(roots_.sys / "devices/system/cpu/cpu0/cpufreq/scaling_cur_freq")) {
        specs.cpuFreqMhz = parse_u64(core::trim_ascii(*khz)).value_or(0) / 1000;
      } else if (auto it = block.find("cpu MHz"); it != block.end()) {
        specs.cpuFreqMhz = static_cast<std::uint64_t>(parse_double(it->second).value_or(0));
      }
    }
  }
  std::set<std::pair<std::string, std::string>> cores;
  for (const auto& [n, block] : blocks) {
    auto core = block.find("core id");
    if (core == block.end()) continue;
    auto package = block.find("physical id");
    cores.emplace(package == block.end() ? "" : package->second, core->second);
  }
  if (!cores.empty()) specs.physicalCores = cores.size();
  specs.os = long_os_description(roots_.etc);
  specs.hostName = host_name(roots_.proc).value_or("Unknown");
  specs.memTotalMb = mem_total >> kMibShift;
  return specs;
}

std::optional<float> SystemMonitor::cpu_temperature() {
  std::lock_guard lock(temp_mutex_);
  auto now = clock_.now();
  if (temp_cache_.deadline && now < *temp_cache_.deadline) return temp_cache_.value;
  std::optional<float> best;
  bool cpu_sensor_seen = false;
  {
    std::lock_guard sensors_lock(sensor_mutex_);
    sensors_ = read_sensors(roots_.sys);
    for (const auto& sensor : *sensors_) {
      auto reading = cpu_sensor_reading(sensor, cpu_sensor_seen);
      if (reading && (!best || *reading > *best)) best = reading;
    }
  }
  temp_cache_.value = best;
  temp_cache_.deadline = now + (cpu_sensor_seen ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(kCpuTempRetry)
                                                 : std::chrono::duration_cast<std::chrono::steady_clock::duration>(kNoCpuSensorRetry));
  return best;
}

SystemStats SystemMonitor::sample_system_stats() {
  SystemStats stats;
  std::uint64_t total = 0, available = 0, swap_total = 0, swap_free = 0;
  {
    std::lock_guard lock(system_mutex_);
    auto& info = system_info();
    refresh_cpu_usage(info);
    refresh_memory(info);
    stats.cpuUsage = info.usage;
    stats.perCore = info.per_cpu_usage;
    total = info.mem_total, available = info.mem_available;
    swap_total = info.swap_total, swap_free = info.swap_free;
  }
  {
    std::lock_guard lock(network_mutex_);
    const bool creating = !network_;
    auto current = read_net_dev(roots_.proc);
    std::map<std::string, Counters> next;
    for (const auto& [name, counters] : current) {
      if (!creating) {
        if (auto before = network_->find(name); before != network_->end()) {
          stats.netRxBps = saturating_add(stats.netRxBps, growth(counters.first, before->second.first));
          stats.netTxBps = saturating_add(stats.netTxBps, growth(counters.second, before->second.second));
        }
      }
      next[name] = {counters.first, counters.second};
    }
    network_ = std::move(next);
  }
  {
    std::lock_guard lock(disk_mutex_);
    if (!disks_) disks_.emplace();
    for (const auto& name : mounted_block_devices(roots_)) {
      auto block = roots_.sys / "class" / "block" / name;
      auto bytes = read_block_bytes(block);
      if (!bytes) continue;
      auto known = disks_->previous.find(name);
      if (known == disks_->previous.end()) {
        disks_->previous[name] = {bytes->first, bytes->second};
        disks_->removable[name] = is_removable(block);
        continue;
      }
      if (!disks_->removable[name]) {
        stats.diskReadBps = saturating_add(stats.diskReadBps, growth(bytes->first, known->second.first));
        stats.diskWriteBps = saturating_add(stats.diskWriteBps, growth(bytes->second, known->second.second));
      }
      known->second = {bytes->first, bytes->second};
    }
  }
  if (auto uptime = core::try_read_file(roots_.proc / "uptime")) {
    auto fields = core::split_ascii_white_space(*uptime);
    if (!fields.empty()) {
      auto whole = fields[0].substr(0, fields[0].find('.'));
      stats.uptimeSecs = parse_u64(whole).value_or(0);
    }
  }
  stats.cpuTempC = cpu_temperature();
  stats.memUsedMb = (total - std::min(available, total)) >> kMibShift;
  stats.memTotalMb = total >> kMibShift;
  stats.swapUsedMb = (swap_total - std::min(swap_free, swap_total)) >> kMibShift;
  stats.swapTotalMb = swap_total >> kMibShift;
  return stats;
}

SystemMonitor& system_monitor() {
  static const core::SteadyClock clock;
  static SystemMonitor monitor(SystemRoots{}, clock);
  return monitor;
}

SystemSpecs read_system_specs(SystemMonitor& monitor) { return monitor.collect_system_specs(); }
SystemStats read_system_stats(SystemMonitor& monitor) { return monitor.sample_system_stats(); }
SystemStatsSummary get_system_stats(SystemMonitor& monitor) { return summarize(monitor.sample_system_stats()); }
PlatformInfo get_platform_info(const SystemRoots& roots) { return platform_info(roots); }

} // namespace vorn
