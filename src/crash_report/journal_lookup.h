#pragma once

// Crash-stack lookups in the system journal after a renderer death: kernel
// fault lines of our processes and the systemd-coredump record of the dead
// renderer, whose message carries the crashing thread's stack. Nothing is
// returned; every finding, and every reason for finding nothing, becomes one
// breadcrumb line.
//
// Runs on a detached `vorn-crash-record` thread per lookup; a lookup blocks
// that thread for up to about two minutes and never touches the main thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "general/process_samplers.h"

namespace vorn {

inline constexpr std::uint64_t kKernelSinceSecs = 120;
inline constexpr std::uint64_t kKernelUntilSecs = 30;
inline constexpr std::uint64_t kCoredumpSinceSecs = 15;
inline constexpr std::uint64_t kCoredumpUntilSecs = 300;
inline constexpr std::size_t kMaxKernelLines = 4;
inline constexpr std::size_t kMaxKernelLineChars = 300;
inline constexpr std::size_t kMaxStackFrames = 32;
inline constexpr std::chrono::seconds kLiveInitialDelay{2};
inline constexpr std::chrono::seconds kCoredumpRetryDelay{5};
inline constexpr std::uint64_t kCoredumpRetryWindowSecs = 119;
inline constexpr const char* kCoredumpMessageId = "fc2e22bc6ee647b6b90729ab34a250b1";
// The renderer's program name cut at the kernel's 15-byte command-name limit.
inline constexpr const char* kRendererComm = "WebKitWebProces";

// Runs a program found on the search path with the given arguments and
// returns its whole standard output; absent when it cannot be started.
using ProgramRunner =
    std::function<std::optional<std::string>(const std::string& program, const std::vector<std::string>& args)>;

// Adjusts a child's environment ("NAME=value" entries) before it starts.
using ChildEnvSanitizer = std::function<void(std::vector<std::string>& env)>;

// Spawns the program from `search_path` (a `PATH` value; none finds only
// programs named with a "/") with standard input and error on the null device and the
// host's cleaned child environment (core::child_environment), then passed
// through `sanitize`, and waits for it. The exit status is not looked at.
[[nodiscard]] ProgramRunner spawn_program_runner(std::optional<std::string> search_path,
                                                 ChildEnvSanitizer sanitize = {});

// One journal entry of journalctl's export format; a repeated field keeps
// its later value.
using JournalEntry = std::map<std::string, std::string>;

// Parses export output, stopping (and keeping what it has) at the first
// truncated binary field.
[[nodiscard]] std::vector<JournalEntry> parse_journal_export(std::string_view output);

// "#N <module+offset> <function>" for one systemd-coredump frame line.
[[nodiscard]] std::optional<std::string> format_stack_frame(std::string_view line,
                                                            const std::vector<MapsEntry>& maps);

// The frames of the first thread's stack in a coredump message (at most 32
// lines are considered).
[[nodiscard]] std::vector<std::string> stack_frames(std::string_view message,
                                                    const std::vector<MapsEntry>& maps);

struct JournalLookupDeps {
  ProgramRunner run;
  std::filesystem::path proc_root = "/proc";
  std::function<void(std::string_view)> breadcrumb;
  std::function<std::chrono::steady_clock::time_point()> monotonic_now;
  std::function<void(std::chrono::seconds)> sleep;
  // Kernel command names of our processes; kernel fault lines of any other
  // process are not ours to report.
  std::vector<std::string> own_process_names;
  // Marks this run's marker once the live lookup has finished.
  std::function<void(std::uint64_t t)> mark_crash_record_done;
};

// Our kernel command names: the web engine's process names and this host's.
[[nodiscard]] std::vector<std::string> own_kernel_process_names();

// Process defaults: journalctl from `PATH`, breadcrumbs of this run, the real
// clocks, the session's crash-record mark.
[[nodiscard]] JournalLookupDeps default_journal_lookup_deps();

class JournalLookup {
 public:
  explicit JournalLookup(JournalLookupDeps deps);

  // Bounded lookups read a closed window and take the earliest record; live
  // ones read up to now, take the latest and retry for about two minutes.
  void lookup_kernel_fault(std::uint64_t t, bool bounded) const;
  void lookup_coredump_journal(std::uint64_t t, bool bounded) const;

  // Thread bodies.
  void run_previous_crash_lookup(std::uint64_t t) const;
  void run_live_crash_lookup(std::uint64_t t) const;

 private:
  JournalLookupDeps deps_;
};

// Process-wide thread bodies over `default_journal_lookup_deps`.
void run_previous_crash_lookup(std::uint64_t t);
void run_live_crash_lookup(std::uint64_t t);

} // namespace vorn
