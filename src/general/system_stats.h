#pragma once

// Host facts and live performance samples for the web interface: static specs
// (`read_system_specs`), one live sample (`read_system_stats`) and its
// four-number summary (`get_system_stats`), platform facts
// (`get_platform_info`) and the host process's resident memory.
//
// Readings come from the kernel's files under a proc, sys and etc root ("/proc",
// "/sys", "/etc" in the product; fixture trees in tests). There is no
// background sampling: every sample takes its differences (CPU time, network
// and disk bytes) against the previous sample of the same record, whichever
// command took it, so the byte counts are per sampling interval, not per
// second. CPU usage is recomputed only when more than 200 ms passed since its
// last update. Nothing here fails: missing readings become 0, "" or null.
//
// `SystemMonitor` may be used from any thread; each of its five records has
// its own mutex, always taken in one order (cpu and memory, network, disks,
// temperature cache with the sensor list inside it).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <vorn/core/json_record.h>

namespace vorn::core {
class Clock;
} // namespace vorn::core

namespace vorn {

struct SystemRoots {
  std::filesystem::path proc = "/proc";
  std::filesystem::path sys = "/sys";
  std::filesystem::path etc = "/etc";
};

inline constexpr std::chrono::milliseconds kCpuUsageMinInterval{200};
inline constexpr std::chrono::seconds kCpuTempRetry{5};
inline constexpr std::chrono::seconds kNoCpuSensorRetry{60};
inline constexpr float kMaxCpuTempC = 130.0F;

struct SystemSpecs {
  std::string cpuBrand;
  std::uint64_t logicalCores = 0;
  std::optional<std::uint64_t> physicalCores;
  std::uint64_t cpuFreqMhz = 0;
  std::uint64_t memTotalMb = 0;
  std::string os;
  std::string hostName;
  std::optional<std::string> gpuName;
  std::optional<std::uint64_t> gpuMemTotalMb;
};

// Reserved for platforms that read GPU counters; never filled on Linux.
struct GpuStats {
  std::string name;
  std::optional<float> usage;
  std::optional<float> encoderUsage;
  std::optional<std::uint32_t> encoderSamplePeriodUs;
  std::optional<std::uint32_t> encoderSessions;
  std::optional<std::uint32_t> encoderFps;
  std::optional<std::uint32_t> encoderLatencyUs;
  std::optional<float> tempC;
  std::optional<std::uint64_t> memUsedMb;
  std::optional<std::uint64_t> memTotalMb;
};

struct SystemStats {
  float cpuUsage = 0;
  std::vector<float> perCore;
  std::uint64_t memUsedMb = 0;
  std::uint64_t memTotalMb = 0;
  std::uint64_t uptimeSecs = 0;
  std::uint64_t netRxBps = 0;
  std::uint64_t netTxBps = 0;
  std::uint64_t diskReadBps = 0;
  std::uint64_t diskWriteBps = 0;
  std::uint64_t swapUsedMb = 0;
  std::uint64_t swapTotalMb = 0;
  std::optional<float> cpuTempC;
  std::optional<GpuStats> gpu;
};

struct SystemStatsSummary {
  float cpu_usage = 0;
  std::uint64_t total_memory_mb = 0;
  std::uint64_t used_memory_mb = 0;
  float memory_usage_pct = 0;
};

struct PlatformInfo {
  std::string os;
  std::string os_version;
  std::string arch;
  std::string hostname;
};

// One temperature sensor: "<chip> <label>" (e.g. "k10temp Tctl") and degrees C.
struct TemperatureSensor {
  std::string label;
  std::optional<float> temperature;
};

// A CPU sensor's valid reading; sets `cpu_sensor_seen` for any CPU sensor.
[[nodiscard]] std::optional<float> cpu_sensor_reading(const TemperatureSensor& sensor, bool& cpu_sensor_seen);

// "Linux", "Linux (Ubuntu 24.04)", "Linux (Ubuntu)" or "Linux (unknown 24.04)".
[[nodiscard]] std::string long_os_description(const std::filesystem::path& etc_root);
// VERSION_ID of os-release, else DISTRIB_RELEASE of lsb-release, else "".
[[nodiscard]] std::string distribution_version(const std::filesystem::path& etc_root);

[[nodiscard]] SystemStatsSummary summarize(const SystemStats& stats);
[[nodiscard]] PlatformInfo platform_info(const SystemRoots& roots);
// Resident memory of `pid` in MiB from its statm; 0 when unreadable.
[[nodiscard]] std::uint64_t process_rss_mb(const std::filesystem::path& proc_root, std::uint32_t pid);
// The host process's resident memory in MiB.
[[nodiscard]] std::uint64_t host_process_rss_mb();

class SystemMonitor {
 public:
  SystemMonitor(SystemRoots roots, const core::Clock& clock);
  ~SystemMonitor();

  [[nodiscard]] SystemSpecs collect_system_specs();
  [[nodiscard]] SystemStats sample_system_stats();

 private:
  struct CpuTimes {
    std::uint64_t total = 0;
    std::uint64_t idle = 0;
  };
  struct SystemInfo {
    std::vector<CpuTimes> per_cpu_times;
    CpuTimes all_times;
    std::vector<float> per_cpu_usage;
    float usage = 0;
    std::optional<std::chrono::steady_clock::time_point> usage_updated_at;
    std::uint64_t mem_total = 0, mem_available = 0, swap_total = 0, swap_free = 0;
  };
  struct Counters {
    std::uint64_t first = 0, second = 0;  // received/read, transmitted/written
  };
  struct DiskInfo {
    std::map<std::string, Counters> previous;
    std::map<std::string, bool> removable;
  };
  struct TempCache {
    std::optional<float> value;
    std::optional<std::chrono::steady_clock::time_point> deadline;
  };

  void refresh_cpu_usage(SystemInfo& info);
  void refresh_memory(SystemInfo& info);
  SystemInfo& system_info();  // mutex: system_mutex_
  [[nodiscard]] std::optional<float> cpu_temperature();

  SystemRoots roots_;
  const core::Clock& clock_;
  std::mutex system_mutex_;
  std::optional<SystemInfo> system_;  // guarded by system_mutex_
  std::mutex network_mutex_;
  std::optional<std::map<std::string, Counters>> network_;  // guarded by network_mutex_
  std::mutex disk_mutex_;
  std::optional<DiskInfo> disks_;  // guarded by disk_mutex_
  std::mutex sensor_mutex_;
  std::optional<std::vector<TemperatureSensor>> sensors_;  // guarded by sensor_mutex_
  std::mutex temp_mutex_;
  TempCache temp_cache_;  // guarded by temp_mutex_
};

// The process-wide monitor over the real roots and the monotonic clock.
[[nodiscard]] SystemMonitor& system_monitor();

// Command bodies.
[[nodiscard]] SystemSpecs read_system_specs(SystemMonitor& monitor);
[[nodiscard]] SystemStats read_system_stats(SystemMonitor& monitor);
[[nodiscard]] SystemStatsSummary get_system_stats(SystemMonitor& monitor);
[[nodiscard]] PlatformInfo get_platform_info(const SystemRoots& roots);

constexpr auto json_describe(const SystemSpecs*) {
  using core::json_field;
  using S = SystemSpecs;
  return core::json_record<S>("SystemSpecs", core::UnknownFields::skip, json_field("cpuBrand", &S::cpuBrand),
                              json_field("logicalCores", &S::logicalCores),
                              json_field("physicalCores", &S::physicalCores), json_field("cpuFreqMhz", &S::cpuFreqMhz),
                              json_field("memTotalMb", &S::memTotalMb), json_field("os", &S::os),
                              json_field("hostName", &S::hostName), json_field("gpuName", &S::gpuName),
                              json_field("gpuMemTotalMb", &S::gpuMemTotalMb));
}

constexpr auto json_describe(const GpuStats*) {
  using core::json_field;
  using G = GpuStats;
  return core::json_record<G>(
      "GpuStats", core::UnknownFields::skip, json_field("name", &G::name), json_field("usage", &G::usage),
      json_field("encoderUsage", &G::encoderUsage), json_field("encoderSamplePeriodUs", &G::encoderSamplePeriodUs),
      json_field("encoderSessions", &G::encoderSessions), json_field("encoderFps", &G::encoderFps),
      json_field("encoderLatencyUs", &G::encoderLatencyUs), json_field("tempC", &G::tempC),
      json_field("memUsedMb", &G::memUsedMb), json_field("memTotalMb", &G::memTotalMb));
}

constexpr auto json_describe(const SystemStats*) {
  using core::json_field;
  using S = SystemStats;
  return core::json_record<S>(
      "SystemStats", core::UnknownFields::skip, json_field("cpuUsage", &S::cpuUsage), json_field("perCore", &S::perCore),
      json_field("memUsedMb", &S::memUsedMb), json_field("memTotalMb", &S::memTotalMb),
      json_field("uptimeSecs", &S::uptimeSecs), json_field("netRxBps", &S::netRxBps),
      json_field("netTxBps", &S::netTxBps), json_field("diskReadBps", &S::diskReadBps),
      json_field("diskWriteBps", &S::diskWriteBps), json_field("swapUsedMb", &S::swapUsedMb),
      json_field("swapTotalMb", &S::swapTotalMb), json_field("cpuTempC", &S::cpuTempC), json_field("gpu", &S::gpu));
}

constexpr auto json_describe(const SystemStatsSummary*) {
  using core::json_field;
  using S = SystemStatsSummary;
  return core::json_record<S>("SystemStatsSummary", core::UnknownFields::skip, json_field("cpu_usage", &S::cpu_usage),
                              json_field("total_memory_mb", &S::total_memory_mb),
                              json_field("used_memory_mb", &S::used_memory_mb),
                              json_field("memory_usage_pct", &S::memory_usage_pct));
}

constexpr auto json_describe(const PlatformInfo*) {
  using core::json_field;
  using P = PlatformInfo;
  return core::json_record<P>("PlatformInfo", core::UnknownFields::skip, json_field("os", &P::os),
                              json_field("os_version", &P::os_version), json_field("arch", &P::arch),
                              json_field("hostname", &P::hostname));
}

} // namespace vorn
