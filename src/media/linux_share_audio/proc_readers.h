#pragma once

// Readers of the process table under /proc, for proving which process plays a
// sound stream. Every reader answers "absent" (nothing) instead of failing:
// an unreadable file, a missing line or an unparsable number all mean that
// the process cannot be vouched for, and the caller turns that into a reason.
//
// The root of the process table is a parameter (`ProcFs`) so that tests can
// build fixtures of odd stat lines and namespaces; the program uses /proc.
//
// Thread-safety: plain functions without state; `SandboxPidMap` belongs to
// the one discovery pass that filled it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::linux_share_audio {

struct ProcFs {
  std::filesystem::path root = "/proc";

  [[nodiscard]] std::filesystem::path file(std::uint32_t pid, const char* name) const {
    return root / std::to_string(pid) / name;
  }
};

// The fields of a /proc/<pid>/stat line this module needs. The command name
// lies between the first "(" and the last ")": it may hold blanks and
// parentheses itself, so every other field is counted after the last ")".
struct StatLine {
  std::string comm;
  // Tokens after the last ")": [0] is the state (field 3), [1] the parent
  // (field 4), [6] the kernel flags (field 9), [19] the start time (field 22).
  std::vector<std::string> tokens;
  bool has_comm = false;

  [[nodiscard]] std::optional<std::uint32_t> parent() const;
  [[nodiscard]] std::optional<std::uint64_t> flags() const;
  [[nodiscard]] std::optional<std::uint64_t> start_time() const;
};

// Splits a stat text; without a ")" it has no command name and no tokens.
[[nodiscard]] StatLine parse_stat_line(std::string_view text);
// Reads and splits /proc/<pid>/stat; nothing when unreadable.
[[nodiscard]] std::optional<StatLine> read_stat(const ProcFs& proc, std::uint32_t pid);
// Whether /proc/<pid>/stat can be read at all.
[[nodiscard]] bool stat_readable(const ProcFs& proc, std::uint32_t pid);

// Field 22 of a stat text: the 20th token after the last ")", decimal with an
// optional "+", no overflow.
[[nodiscard]] std::optional<std::uint64_t> parse_stat_start_time(std::string_view text);
// The real user id: the first number of the first "Uid:" line.
[[nodiscard]] std::optional<std::uint32_t> parse_status_uid(std::string_view text);
// The numbers of the first "NSpid:" line, outermost namespace first; nothing
// when there is no such line, it is empty or a piece is not a u32.
[[nodiscard]] std::optional<std::vector<std::uint32_t>> parse_status_nspids(std::string_view text);
// A pid a client reports: trimmed, decimal u32 with an optional "+", at least 2.
[[nodiscard]] std::optional<std::uint32_t> parse_reported_pid(std::string_view text);
// The host's own names: an application name of exactly "vorn" (any ASCII
// case), or a binary beginning with "vorn" or "webkit" (any ASCII case).
[[nodiscard]] bool is_excluded_app_name(std::string_view binary, std::string_view name);

// The NSpid list of /proc/<pid>/status, or just {pid} on kernels that write
// no such line; nothing when the file cannot be read.
[[nodiscard]] std::optional<std::vector<std::uint32_t>> read_process_nspids(const ProcFs& proc, std::uint32_t pid);
// The file name of /proc/<pid>/exe's target without a trailing " (deleted)";
// nothing when the link cannot be read or the target has no file name.
[[nodiscard]] std::optional<std::string> read_process_exe_name(const ProcFs& proc, std::uint32_t pid);

// (host pid, innermost namespace pid) of every process of the program's own
// real user that lives in a nested PID namespace, in /proc listing order.
// Absent until the first lookup of a pass fills it.
using SandboxPidMap = std::optional<std::vector<std::pair<std::uint32_t, std::uint32_t>>>;

// The host pids whose innermost namespace pid is `inner`; fills `map` first
// when it is absent (an empty list when the own uid or the listing is unreadable).
[[nodiscard]] std::vector<std::uint32_t> find_sandboxed_host_pids(const ProcFs& proc, SandboxPidMap& map,
                                                                  std::uint32_t inner);

} // namespace vorn::linux_share_audio
