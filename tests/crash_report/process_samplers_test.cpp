#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "general/process_samplers.h"
#include "test_support.h"

extern char** environ;

namespace vorn {
namespace {

using testing::TempDir;
using testing::write_file;

constexpr std::uint32_t kHost = 500;

// A stat line with the given command name, state, parent, ticks and threads.
std::string stat_line(std::uint32_t pid, const std::string& comm, char state, std::uint32_t ppid,
                      std::uint64_t utime = 10, std::uint64_t stime = 5, std::uint64_t threads = 3) {
  std::string s = std::to_string(pid) + " (" + comm + ") " + state + " " + std::to_string(ppid);
  for (int field = 5; field <= 13; ++field) s += " 0";
  s += " " + std::to_string(utime) + " " + std::to_string(stime);
  for (int field = 16; field <= 19; ++field) s += " 0";
  s += " " + std::to_string(threads) + " 0 12345 0 0\n";
  return s;
}

class ProcFixture : public ::testing::Test {
 protected:
  TempDir proc_;
  ProcSampler sampler_{proc_.path(), kHost};

  void process(std::uint32_t pid, const std::string& comm, std::uint32_t ppid, const std::string& cmdline) {
    const auto dir = proc_ / std::to_string(pid);
    write_file(dir / "stat", stat_line(pid, comm, 'S', ppid));
    write_file(dir / "cmdline", cmdline);
  }
};

TEST_F(ProcFixture, FindsEngineChildrenOfHost) {
  process(501, "WebKitWebProces", kHost, std::string("/usr/lib/x86_64-linux-gnu/webkitgtk-4.1/WebKitWebProcess\0" "7\0", 60));
  process(502, "WebKitNetworkPr", kHost, std::string("/usr/libexec/WebKitNetworkProcess\0", 34));
  process(503, "WebKitGPUProces", kHost, "WebKitGPUProcess");
  process(504, "odd) name (x", kHost, "WebKitWebProc");  // ")" and spaces in the command name
  process(505, "WebKitWebProces", 1, "WebKitWebProcess");  // not our child
  process(506, "short", kHost, "WebKit");
  process(507, "net", kHost, "WebKitNetwork");  // 13 bytes: neither renderer nor gpu
  write_file(proc_ / "508/stat", "508 (trunc");   // truncated
  write_file(proc_ / "self/stat", stat_line(1, "x", 'S', kHost));
  auto tree = sampler_.sample_process_tree();
  std::sort(tree.begin(), tree.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  const std::vector<EngineProcess> expected = {
      {501, "renderer"}, {502, "network"}, {503, "gpu"}, {504, "renderer"}};
  EXPECT_EQ(tree, expected);
}

TEST_F(ProcFixture, ReadsStatLinesAndRejectsTruncatedOnes) {
  const auto path = proc_ / "stat-under-test";
  write_file(path, stat_line(9, "a) b (c", 'D', 1, 7, 8, 21));
  auto s = read_proc_stat(path);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, U'D');
  EXPECT_EQ(s->cpu_ticks, 15u);
  EXPECT_EQ(s->threads, 21u);

  write_file(path, stat_line(9, "x", 'R', 1, UINT64_MAX, 8));
  EXPECT_EQ(read_proc_stat(path)->cpu_ticks, UINT64_MAX);  // saturates

  for (const std::string bad : {"9 (x) S 1 0 0 0 0 0 0 0 0 0 10", "9 x S 1", "9 (x) S 1 0 0 0 0 0 0 0 0 0 a b 0 0 0 0 3",
                                "9 (x) S 1 0 0 0 0 0 0 0 0 0 1 2 0 0 0"}) {
    write_file(path, bad);
    EXPECT_FALSE(read_proc_stat(path)) << bad;
  }
  EXPECT_FALSE(read_proc_stat(proc_ / "missing"));
}

TEST_F(ProcFixture, SamplesThreadStates) {
  const auto dir = proc_ / "600";
  write_file(dir / "stat", stat_line(600, "WebKitWebProces", 'R', kHost, 100, 50, 12));
  write_file(dir / "status", "Name:\tx\nVmRSS:\t  409600 kB\r\nRssAnon:\t  204800 kB\n");
  write_file(dir / "task/600/stat", stat_line(600, "WebKitWebProces", 'S', kHost, 30, 10, 12));
  write_file(dir / "task/600/wchan", "0");
  write_file(dir / "task/600/syscall", "202 0x7f 0x80 0x0\n");
  auto s = sampler_.sample_thread_states(600, "renderer");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->process_ticks, 150u);
  EXPECT_EQ(s->main_ticks, 40u);
  EXPECT_EQ(s->state, U'R');
  EXPECT_EQ(s->main_state, U'S');
  EXPECT_EQ(s->threads, 12u);
  EXPECT_EQ(s->rss_mb, 400u);
  EXPECT_EQ(s->anon_mb, 200u);
  EXPECT_EQ(s->wchan, "-");
  EXPECT_EQ(s->syscall, "futex(202)");
  EXPECT_EQ(s->kind, "renderer");

  std::filesystem::remove(dir / "task/600/stat");
  std::filesystem::remove(dir / "task/600/wchan");
  write_file(dir / "task/600/syscall", "running");
  write_file(dir / "status", "VmRSS: 2048 kB\n");
  s = sampler_.sample_thread_states(600, "renderer");
  EXPECT_EQ(s->main_ticks, s->process_ticks);
  EXPECT_EQ(s->main_state, s->state);
  EXPECT_EQ(s->wchan, "?");
  EXPECT_EQ(s->syscall, "running");
  EXPECT_EQ(s->anon_mb, 0u);
  EXPECT_FALSE(sampler_.sample_thread_states(601, "renderer"));
  EXPECT_EQ(syscall_text("-1"), "-1");
  EXPECT_EQ(syscall_text("999"), "999");
  EXPECT_EQ(syscall_text("281"), "epoll_pwait(281)");
}

TEST_F(ProcFixture, RendererCpuBetweenCalls) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  RendererCpuMonitor monitor(ProcSampler(proc_.path(), kHost), [&] { return now; }, 100);
  EXPECT_FALSE(monitor.sample());  // no renderer at all

  auto renderer = [&](std::uint32_t pid, std::uint64_t ticks, std::uint64_t main_ticks, std::uint64_t rss_kb) {
    const auto dir = proc_ / std::to_string(pid);
    write_file(dir / "stat", stat_line(pid, "WebKitWebProces", 'S', kHost, ticks, 0));
    write_file(dir / "task" / std::to_string(pid) / "stat", stat_line(pid, "WebKitWebProces", 'S', kHost, main_ticks, 0));
    write_file(dir / "cmdline", "WebKitWebProcess");
    write_file(dir / "status", "VmRSS: " + std::to_string(rss_kb) + " kB\n");
  };
  renderer(701, 100, 50, 1024 * 100);
  renderer(702, 100, 50, 1024 * 300);  // the largest one is sampled
  EXPECT_FALSE(monitor.sample());
  renderer(702, 300, 100, 1024 * 300);
  now += std::chrono::seconds(2);
  auto cpu = monitor.sample();
  ASSERT_TRUE(cpu);
  EXPECT_DOUBLE_EQ(cpu->process_pct, 100.0);  // 200 ticks over 2 s at 100 Hz
  EXPECT_DOUBLE_EQ(cpu->main_pct, 25.0);
  EXPECT_DOUBLE_EQ(cpu->span_secs, 2.0);
  EXPECT_EQ(renderer_cpu_json(cpu), R"({"main_pct":25.0,"process_pct":100.0,"span_secs":2.0})");

  now += std::chrono::milliseconds(100);
  EXPECT_FALSE(monitor.sample());  // too soon, but the new reference
  renderer(702, 250, 100, 1024 * 300);  // the counter went backwards (pid reused)
  now += std::chrono::seconds(1);
  cpu = monitor.sample();
  ASSERT_TRUE(cpu);
  EXPECT_DOUBLE_EQ(cpu->process_pct, 0.0);

  std::filesystem::remove_all(proc_ / "702");  // the renderer went away: the next one is new
  now += std::chrono::seconds(1);
  EXPECT_FALSE(monitor.sample());
  EXPECT_EQ(renderer_cpu_json(std::nullopt), "null");
}

TEST(MapsAndEnv, ParsesMapsLines) {
  EXPECT_EQ(parse_maps_line("7f00-7f80 r-xp 0001A000 08:01 1234   /usr/lib/libfoo.so.1"),
            (MapsEntry{0x7f00, 0x7f80, 0x1a000, "libfoo.so.1"}));
  EXPECT_EQ(parse_maps_line("400-600 r-xp 20 00:00 0 [vdso]")->name, "[vdso]");
  EXPECT_FALSE(parse_maps_line("7f00-7f80 rw-p 00000000 00:00 0"));
  EXPECT_FALSE(parse_maps_line("7f007f80 r-xp 0 08:01 1 /x"));
  EXPECT_FALSE(parse_maps_line("7g00-7f80 r-xp 0 08:01 1 /x"));
}

TEST(MapsAndEnv, EnvLineHidesHome) {
  ::setenv("VORN_TEST_ENV_LINE", "/home/ann/a:/home/ann/b", 1);
  EXPECT_EQ(env_line("VORN_TEST_ENV_LINE", std::string("/home/ann")), "VORN_TEST_ENV_LINE=~/a:~/b");
  EXPECT_EQ(env_line("VORN_TEST_ENV_LINE", std::nullopt), "VORN_TEST_ENV_LINE=/home/ann/a:/home/ann/b");
  ::unsetenv("VORN_TEST_ENV_LINE");
  EXPECT_FALSE(env_line("VORN_TEST_ENV_LINE", std::nullopt));
}

// A real process tree: children named like the web engine's processes.
TEST(LiveProcSampler, SamplesSpawnedChildren) {
  TempDir bin;
  const auto renderer_exe = bin / "WebKitWebProcess";
  const auto network_exe = bin / "WebKitNetworkProcess";
  std::filesystem::copy_file("/bin/sleep", renderer_exe);
  std::filesystem::copy_file("/bin/sleep", network_exe);
  auto spawn = [](const std::filesystem::path& exe) {
    pid_t pid = 0;
    std::string path = exe.string();
    std::string arg = "30";
    char* argv[] = {path.data(), arg.data(), nullptr};
    EXPECT_EQ(::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
    return pid;
  };
  const pid_t renderer = spawn(renderer_exe);
  const pid_t network = spawn(network_exe);

  ProcSampler sampler;
  std::vector<EngineProcess> tree;
  for (int attempt = 0; attempt < 200; ++attempt) {  // until both children have exec'd
    tree = sampler.sample_process_tree();
    if (tree.size() == 2) break;
    ::usleep(10'000);
  }
  std::sort(tree.begin(), tree.end(), [](const auto& a, const auto& b) { return a.kind > b.kind; });
  EXPECT_EQ(tree, (std::vector<EngineProcess>{{static_cast<std::uint32_t>(renderer), "renderer"},
                                              {static_cast<std::uint32_t>(network), "network"}}));
  const auto sample = sampler.sample_thread_states(static_cast<std::uint32_t>(renderer), "renderer");
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->threads, 1u);
  EXPECT_NE(sample->wchan, "?");
  EXPECT_FALSE(sample->syscall.empty());
  const auto [rss, anon] = read_process_rss(static_cast<std::uint32_t>(::getpid()));
  EXPECT_GT(rss, 0u);
  (void)anon;
  const auto rows = sampler.process_memory_rows(tree);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].pid, static_cast<std::uint32_t>(renderer));

  for (const pid_t pid : {renderer, network}) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  EXPECT_FALSE(sampler.sample_thread_states(static_cast<std::uint32_t>(renderer), "renderer"));
}

} // namespace
} // namespace vorn
