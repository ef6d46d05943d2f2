#pragma once

// A fixture /proc tree for the samplers: processes with stat, status,
// cmdline, main-thread task files and named threads.

#include <cstdint>
#include <filesystem>
#include <string>

#include "test_support.h"

namespace vorn::testing {

// A stat line with the given command name, state, parent, ticks and threads.
inline std::string proc_stat_line(std::uint32_t pid, const std::string& comm, char state, std::uint32_t ppid,
                                  std::uint64_t utime = 10, std::uint64_t stime = 5, std::uint64_t threads = 3) {
  std::string s = std::to_string(pid) + " (" + comm + ") " + state + " " + std::to_string(ppid);
  for (int field = 5; field <= 13; ++field) s += " 0";
  s += " " + std::to_string(utime) + " " + std::to_string(stime);
  for (int field = 16; field <= 19; ++field) s += " 0";
  s += " " + std::to_string(threads) + " 0 12345 0 0\n";
  return s;
}

class FakeProc {
 public:
  explicit FakeProc(const std::filesystem::path& root) : root_(root) {}

  [[nodiscard]] const std::filesystem::path& root() const { return root_; }

  // A process of `ppid` running `exe`, with its main thread's files.
  void process(std::uint32_t pid, std::uint32_t ppid, const std::string& exe, std::uint64_t process_ticks = 15,
               std::uint64_t main_ticks = 15, std::uint64_t threads = 12, std::uint64_t rss_mb = 400,
               std::uint64_t anon_mb = 200) const {
    const auto dir = root_ / std::to_string(pid);
    const auto task = dir / "task" / std::to_string(pid);
    write_file(dir / "cmdline", exe + std::string(1, '\0'));
    write_file(dir / "status", "Name:\tx\nVmRSS:\t" + std::to_string(rss_mb * 1024) + " kB\nRssAnon:\t" +
                                   std::to_string(anon_mb * 1024) + " kB\n");
    write_file(task / "wchan", "0");
    write_file(task / "syscall", "202 0x7f 0x80 0x0\n");
    write_file(task / "comm", "main\n");
    ticks(pid, ppid, process_ticks, main_ticks, threads);
  }

  // Rewrites the CPU ticks of a process and its main thread.
  void ticks(std::uint32_t pid, std::uint32_t ppid, std::uint64_t process_ticks, std::uint64_t main_ticks,
             std::uint64_t threads = 12) const {
    const auto dir = root_ / std::to_string(pid);
    write_file(dir / "stat", proc_stat_line(pid, "WebKitWebProces", 'S', ppid, process_ticks, 0, threads));
    write_file(dir / "task" / std::to_string(pid) / "stat",
               proc_stat_line(pid, "WebKitWebProces", 'S', ppid, main_ticks, 0, threads));
  }

  // An extra thread of `pid` named `name`.
  void thread(std::uint32_t pid, std::uint32_t tid, const std::string& name) const {
    write_file(root_ / std::to_string(pid) / "task" / std::to_string(tid) / "comm", name + "\n");
  }

 private:
  std::filesystem::path root_;
};

} // namespace vorn::testing
