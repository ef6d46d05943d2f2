#include "general/system_stats.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <thread>

#include <vorn/core/clock.h>
#include <vorn/core/json_record.h>

#include "general_test_support.h"

namespace vorn {
namespace {

using general_testing::put_file;
using general_testing::TempDir;
using namespace std::chrono_literals;

// A fake /proc, /sys and /etc for one machine with two CPUs.
class FixtureMachine {
 public:
  FixtureMachine() {
    roots_ = {dir_ / "proc", dir_ / "sys", dir_ / "etc"};
    set_cpu_times(100, 100, 100);
    put_file(roots_.proc / "meminfo",
             "MemTotal:       16384000 kB\nMemFree:  1000 kB\nMemAvailable:    8192000 kB\n"
             "SwapTotal:       2097152 kB\nSwapFree:        1048576 kB\n");
    put_file(roots_.proc / "cpuinfo",
             "processor\t: 0\nmodel name\t:   Test CPU 9000  \ncpu MHz\t\t: 2400.123\nphysical id\t: 0\ncore id\t\t: 0\n\n"
             "processor\t: 1\nmodel name\t: Test CPU 9000\ncpu MHz\t\t: 2400.123\nphysical id\t: 0\ncore id\t\t: 0\n\n");
    put_file(roots_.proc / "uptime", "12345.67 999.00\n");
    put_file(roots_.proc / "sys/kernel/hostname", "fixture-host\n");
    put_file(roots_.proc / "mounts",
             "/dev/sda1 / ext4 rw 0 0\n/dev/sdb1 /media/usb vfat rw 0 0\nproc /proc proc rw 0 0\n/dev/sda1 /bind ext4 rw 0 0\n");
    set_net(1000, 2000);
    // sda is fixed, sdb removable; partitions live inside their disks.
    put_file(roots_.sys / "devices/block/sda/removable", "0\n");
    put_file(roots_.sys / "devices/block/sda/sda1/partition", "1\n");
    put_file(roots_.sys / "devices/block/sdb/removable", "1\n");
    put_file(roots_.sys / "devices/block/sdb/sdb1/partition", "1\n");
    std::filesystem::create_directories(roots_.sys / "class/block");
    std::filesystem::create_directory_symlink(roots_.sys / "devices/block/sda/sda1", roots_.sys / "class/block/sda1");
    std::filesystem::create_directory_symlink(roots_.sys / "devices/block/sdb/sdb1", roots_.sys / "class/block/sdb1");
    set_disk("sda", 10, 20);
    set_disk("sdb", 10, 20);
    put_file(roots_.etc / "os-release", "PRETTY_NAME=\"Ubuntu 24.04 LTS\"\nNAME=\"Ubuntu\"\nVERSION_ID=\"24.04\"\n");
  }

  [[nodiscard]] const SystemRoots& roots() const { return roots_; }

  // Two CPUs: cpu0 busy `busy0` of 200 ticks, cpu1 `busy1`; aggregate summed.
  void set_cpu_times(std::uint64_t busy0, std::uint64_t busy1, std::uint64_t idle_each) {
    put_file(roots_.proc / "stat", "cpu  " + std::to_string(busy0 + busy1) + " 0 0 " + std::to_string(2 * idle_each) +
                                       " 0 0 0 0 0 0\ncpu0 " + std::to_string(busy0) + " 0 0 " +
                                       std::to_string(idle_each) + " 0 0 0 0 0 0\ncpu1 " + std::to_string(busy1) +
                                       " 0 0 " + std::to_string(idle_each) + " 0 0 0 0 0 0\nintr 1\n");
  }
  void set_net(std::uint64_t rx, std::uint64_t tx) {
    put_file(roots_.proc / "net/dev",
             "Inter-|   Receive                                                |  Transmit\n"
             " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets\n"
             "    lo: " + std::to_string(rx) + " 1 0 0 0 0 0 0 " + std::to_string(tx) + " 1 0 0 0 0 0 0\n");
  }
  void set_disk(const std::string& disk, std::uint64_t read_sectors, std::uint64_t written_sectors) {
    put_file(roots_.sys / "devices/block" / disk / (disk + "1") / "stat",
             "1 0 " + std::to_string(read_sectors) + " 0 1 0 " + std::to_string(written_sectors) + " 0 0 0 0\n");
  }
  void add_sensor(const std::string& chip, const std::string& label, const std::string& milli) {
    auto dir = roots_.sys / "class/hwmon" / ("hwmon" + std::to_string(chips_++));
    put_file(dir / "name", chip + "\n");
    put_file(dir / "temp1_label", label + "\n");
    put_file(dir / "temp1_input", milli + "\n");
  }

 private:
  TempDir dir_;
  SystemRoots roots_;
  int chips_ = 0;
};

TEST(SystemStats, SpecsFromFixture) {
  FixtureMachine machine;
  core::ManualClock clock;
  SystemMonitor monitor(machine.roots(), clock);
  auto specs = read_system_specs(monitor);
  EXPECT_EQ(core::json_encode(specs).dump(),
            R"j({"cpuBrand":"Test CPU 9000","logicalCores":2,"physicalCores":1,"cpuFreqMhz":2400,"memTotalMb":16000,)j"
            R"j("os":"Linux (Ubuntu 24.04)","hostName":"fixture-host","gpuName":null,"gpuMemTotalMb":null})j");
}

TEST(SystemStats, LiveSampleDifferencesAndTheCpuInterval) {
  FixtureMachine machine;
  core::ManualClock clock;
  SystemMonitor monitor(machine.roots(), clock);
  auto first = read_system_stats(monitor);
  EXPECT_EQ(first.netRxBps, 0u);
  EXPECT_EQ(first.diskReadBps, 0u);
  EXPECT_EQ(first.memUsedMb, 8000u);
  EXPECT_EQ(first.memTotalMb, 16000u);
  EXPECT_EQ(first.swapUsedMb, 1024u);
  EXPECT_EQ(first.swapTotalMb, 2048u);
  EXPECT_EQ(first.uptimeSecs, 12345u);

  // cpu0 fully busy, cpu1 idle over the next interval.
  machine.set_cpu_times(300, 100, 200);
  machine.set_net(1500, 2100);
  machine.set_disk("sda", 14, 30);
  machine.set_disk("sdb", 1000, 1000);
  clock.advance(200ms);
  auto within = read_system_stats(monitor);
  EXPECT_EQ(within.cpuUsage, first.cpuUsage) << "200 ms is not enough for a new CPU figure";
  EXPECT_EQ(within.netRxBps, 500u);
  EXPECT_EQ(within.netTxBps, 100u);
  EXPECT_EQ(within.diskReadBps, 4u * 512) << "the removable disk and the second mount are not counted";
  EXPECT_EQ(within.diskWriteBps, 10u * 512);

  clock.advance(1ms);
  auto after = read_system_stats(monitor);
  ASSERT_EQ(after.perCore.size(), 2u);
  EXPECT_FLOAT_EQ(after.perCore[0], 66.666664F);
  EXPECT_FLOAT_EQ(after.perCore[1], 0.0F);
  EXPECT_FLOAT_EQ(after.cpuUsage, 50.0F);
  EXPECT_EQ(after.netRxBps, 0u);

  machine.set_net(10, 10);  // counters reset: no huge number
  EXPECT_EQ(read_system_stats(monitor).netRxBps, 0u);

  auto summary = get_system_stats(monitor);
  EXPECT_EQ(core::json_encode(summary).dump(),
            R"({"cpu_usage":50.0,"total_memory_mb":16000,"used_memory_mb":8000,"memory_usage_pct":50.0})");
}

TEST(SystemStats, CpuSensorRules) {
  struct Case {
    std::string label;
    std::optional<float> t;
    bool cpu;
    std::optional<float> reading;
  };
  const std::vector<Case> cases = {
      {"k10temp Tctl", 55.0F, true, 55.0F}, {"coretemp Package id 0", 45.5F, true, 45.5F},
      {"nvme Composite", 40.0F, false, {}}, {"amdgpu edge", 50.0F, false, {}},
      {"BAT0 battery", 30.0F, false, {}},   {"GPU core", 50.0F, false, {}},
      {"cpu_thermal", 130.0F, true, {}},    {"cpu_thermal", 0.0F, true, {}},
      {"cpu_thermal", std::nullopt, true, {}}, {"acpitz", 40.0F, false, {}},
  };
  for (const auto& c : cases) {
    bool seen = false;
    EXPECT_EQ(cpu_sensor_reading({c.label, c.t}, seen), c.reading) << c.label;
    EXPECT_EQ(seen, c.cpu) << c.label;
  }
}

TEST(SystemStats, TemperatureTakesTheMaximumAndIsCached) {
  FixtureMachine machine;
  core::ManualClock clock;
  SystemMonitor monitor(machine.roots(), clock);
  EXPECT_EQ(read_system_stats(monitor).cpuTempC, std::nullopt);
  machine.add_sensor("coretemp", "Package id 0", "45500");
  machine.add_sensor("k10temp", "Tctl", "61000");
  machine.add_sensor("nvme", "Composite", "90000");
  clock.advance(59s);
  EXPECT_EQ(read_system_stats(monitor).cpuTempC, std::nullopt) << "no CPU sensor: cached for 60 s";
  clock.advance(1s);
  EXPECT_EQ(read_system_stats(monitor).cpuTempC, 61.0F);
  machine.add_sensor("zenpower", "Tdie", "70000");
  clock.advance(4s);
  EXPECT_EQ(read_system_stats(monitor).cpuTempC, 61.0F);
  clock.advance(1s);
  EXPECT_EQ(read_system_stats(monitor).cpuTempC, 70.0F);
}

TEST(SystemStats, OsDescriptionAndPlatformInfo) {
  TempDir dir;
  SystemRoots roots{dir / "proc", dir / "sys", dir / "etc"};
  EXPECT_EQ(long_os_description(roots.etc), "Linux");
  EXPECT_EQ(core::json_encode(get_platform_info(roots)).dump(),
            R"({"os":"linux","os_version":"","arch":"x86_64","hostname":""})");
  put_file(roots.etc / "lsb-release", "DISTRIB_ID=Ubuntu\n");
  EXPECT_EQ(long_os_description(roots.etc), "Linux (Ubuntu)");
  put_file(roots.etc / "lsb-release", "DISTRIB_RELEASE=\"22.04\"\n");
  EXPECT_EQ(long_os_description(roots.etc), "Linux (unknown 22.04)");
  put_file(roots.etc / "os-release", "NAME=\"Ubuntu\"\nVERSION_ID=\"24.04\"\n");
  put_file(roots.proc / "sys/kernel/hostname", "box\n");
  EXPECT_EQ(long_os_description(roots.etc), "Linux (Ubuntu 24.04)");
  EXPECT_EQ(core::json_encode(get_platform_info(roots)).dump(),
            R"({"os":"linux","os_version":"24.04","arch":"x86_64","hostname":"box"})");
  SystemStats zero;
  EXPECT_EQ(summarize(zero).memory_usage_pct, 0.0F);
  EXPECT_EQ(core::json_encode(zero).dump(),
            R"({"cpuUsage":0.0,"perCore":[],"memUsedMb":0,"memTotalMb":0,"uptimeSecs":0,"netRxBps":0,"netTxBps":0,)"
            R"("diskReadBps":0,"diskWriteBps":0,"swapUsedMb":0,"swapTotalMb":0,"cpuTempC":null,"gpu":null})");
}

// Output of a shell command, for loose comparisons with this machine.
std::string run(const char* command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command, "r"), ::pclose);
  if (!pipe) return out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) out += buffer;
  return out;
}

TEST(SystemStats, AgreesWithThisMachine) {
  core::SteadyClock clock;
  SystemMonitor monitor(SystemRoots{}, clock);
  auto specs = read_system_specs(monitor);
  auto stats = read_system_stats(monitor);

  auto nproc = std::stoull(run("nproc --all"));
  EXPECT_EQ(specs.logicalCores, nproc);
  EXPECT_EQ(stats.perCore.size(), nproc);
  // `free -m` reports MiB like we do.
  std::istringstream free_out(run("free -m | awk '/^Mem:/ {print $2, $7} /^Swap:/ {print $2}'"));
  std::uint64_t total = 0, available = 0, swap = 0;
  free_out >> total >> available >> swap;
  EXPECT_NEAR(static_cast<double>(stats.memTotalMb), static_cast<double>(total), 2.0);
  EXPECT_NEAR(static_cast<double>(stats.memTotalMb - stats.memUsedMb), static_cast<double>(available),
              static_cast<double>(total) * 0.05 + 64);
  EXPECT_NEAR(static_cast<double>(stats.swapTotalMb), static_cast<double>(swap), 2.0);
  EXPECT_GT(stats.uptimeSecs, 0u);
  EXPECT_GE(stats.cpuUsage, 0.0F);
  EXPECT_LE(stats.cpuUsage, 100.0F);

  auto ps_rss_kb = std::stoull(run(("ps -o rss= -p " + std::to_string(::getpid())).c_str()));
  EXPECT_NEAR(static_cast<double>(host_process_rss_mb()), static_cast<double>(ps_rss_kb / 1024), 8.0);
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(specs.hostName, host);
  EXPECT_EQ(get_platform_info(SystemRoots{}).hostname, host);
}

} // namespace
} // namespace vorn
