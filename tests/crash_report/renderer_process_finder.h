#pragma once

// Finds the web engine's web processes below a process of the test (the test
// itself, or a host it started), through /proc: WebKitGTK has no public
// getter for a view's web process id.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <functional>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace vorn::testing {

// The kernel keeps 15 bytes of a command name.
inline constexpr const char* kWebProcessComm = "WebKitWebProces";

struct ProcEntry {
  pid_t ppid = 0;
  std::string comm;
};

inline std::map<pid_t, ProcEntry> read_process_table() {
  std::map<pid_t, ProcEntry> table;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::stringstream text;
    text << in.rdbuf();
    const std::string stat = text.str();
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
    ProcEntry e;
    e.comm = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    rest >> state >> e.ppid;
    table.emplace(static_cast<pid_t>(std::stol(name)), e);
  }
  return table;
}

// Every web process whose ancestry reaches `root`.
inline std::vector<pid_t> web_processes_under(pid_t root) {
  const auto table = read_process_table();
  std::vector<pid_t> found;
  for (const auto& [pid, entry] : table) {
    if (entry.comm != kWebProcessComm) continue;
    for (pid_t up = entry.ppid; up > 1;) {
      if (up == root) {
        found.push_back(pid);
        break;
      }
      const auto parent = table.find(up);
      if (parent == table.end()) break;
      up = parent->second.ppid;
    }
  }
  return found;
}

// Whether web process `pid` has come up: it has opened its connection to the
// engine in the host (its "EventDispatcher" thread exists). Before that point
// the engine itself cannot survive the process's death (WebKitGTK aborts the
// host while it waits for the new process to report its pid), so tests of an
// early death start counting here.
inline bool web_process_connected(pid_t pid) {
  const auto tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    std::getline(in, name);
    if (name == "EventDispatcher") return true;
  }
  return false;
}

// Alive and not yet a zombie.
inline bool process_running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::stringstream text;
  text << in.rdbuf();
  const std::string stat = text.str();
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

// Kills `pid` with SIGSEGV. The engine's own fault handler takes the first
// SIGSEGV, finds no fault of its own and steps aside so that the faulting
// instruction crashes on its retry; a signal from kill() has no retry, so it
// is sent again until the process is gone. `wait_step` lets time pass (and
// may turn the caller's main loop). False when the guard ran out.
inline bool kill_with_sigsegv(pid_t pid, const std::function<void()>& wait_step) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (process_running(pid)) {
    if (std::chrono::steady_clock::now() > end) return false;
    ::kill(pid, SIGSEGV);
    for (int i = 0; i < 10 && process_running(pid); ++i) wait_step();
  }
  return true;
}

} // namespace vorn::testing
