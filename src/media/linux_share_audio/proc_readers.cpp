/*
 * Reads a process's stat, status and exe entries and reduces them to the few values needed to tie
 * a sound stream to a process. The parsers work on text alone, and the read_ functions fetch a
 * file and pass it to them. Absence travels upward as an empty optional, so callers must test each
 * result. find_sandboxed_host_pids() goes the other way, from a pid inside a namespace to host
 * pids, using a table that it builds once and the caller keeps.
 */
#include "media/linux_share_audio/proc_readers.h"

#include <system_error>

#include "vorn/core/files.h"
#include "vorn/core/text.h"
#include "vorn/core/utf8.h"

namespace vorn::linux_share_audio {

namespace {

// The lines of a status file: split at "\n", one trailing "\r" removed.
std::optional<std::string_view> status_line(std::string_view text, std::string_view prefix) {
  // The first line with the prefix wins, and a last line without a newline is still examined. The
  // prefix should include its colon, or a longer key could match.
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(prefix)) return line.substr(prefix.size());
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::optional<std::string> read_text(const std::filesystem::path& path) { return core::try_read_file(path); }

} // namespace

std::optional<std::uint32_t> StatLine::parent() const {
  // The size tests here and below cover truncated text as well as a line without ")", which leaves
  // no tokens at all.
  if (tokens.size() < 2) return std::nullopt;
  return core::parse_decimal<std::uint32_t>(tokens[1]);
}

std::optional<std::uint64_t> StatLine::flags() const {
  if (tokens.size() < 7) return std::nullopt;
  return core::parse_decimal<std::uint64_t>(tokens[6]);
}

std::optional<std::uint64_t> StatLine::start_time() const {
  if (tokens.size() < 20) return std::nullopt;
  return core::parse_decimal<std::uint64_t>(tokens[19]);
}

StatLine parse_stat_line(std::string_view text) {
  StatLine line;
  const std::string_view view = text;
  // Searching from the end copes with names that contain parentheses: "42 (a) b) S 1" gives the
  // name "a) b" and the tokens "S" and "1".
  const auto close = view.rfind(')');
  if (close == std::string_view::npos) return line;
  const auto open = view.find('(');
  if (open != std::string_view::npos && open < close) {
    line.has_comm = true;
    line.comm = std::string(view.substr(open + 1, close - open - 1));
  }
  // Tokens are copied into strings because read_stat() frees the text they come from when it
  // returns.
  for (const auto token : core::split_unicode_white_space(view.substr(close + 1))) line.tokens.emplace_back(token);
  return line;
}

std::optional<StatLine> read_stat(const ProcFs& proc, std::uint32_t pid) {
  auto text = read_text(proc.file(pid, "stat"));
  if (!text) return std::nullopt;
  return parse_stat_line(std::move(*text));
}

bool stat_readable(const ProcFs& proc, std::uint32_t pid) { return read_text(proc.file(pid, "stat")).has_value(); }

// Takes the same token as StatLine::start_time() without building a StatLine; the two positions
// must stay equal, since start times are compared to tell processes apart.
std::optional<std::uint64_t> parse_stat_start_time(std::string_view text) {
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  const auto tokens = core::split_unicode_white_space(text.substr(close + 1));
  if (tokens.size() < 20) return std::nullopt;
  return core::parse_decimal<std::uint64_t>(tokens[19]);
}

std::optional<std::uint32_t> parse_status_uid(std::string_view text) {
  const auto rest = status_line(text, "Uid:");
  if (!rest) return std::nullopt;
  const auto pieces = core::split_ascii_white_space(*rest);
  if (pieces.empty()) return std::nullopt;
  return core::parse_decimal<std::uint32_t>(pieces.front());
}

std::optional<std::vector<std::uint32_t>> parse_status_nspids(std::string_view text) {
  const auto rest = status_line(text, "NSpid:");
  if (!rest) return std::nullopt;
  std::vector<std::uint32_t> pids;
  for (const auto piece : core::split_ascii_white_space(*rest)) {
    const auto pid = core::parse_decimal<std::uint32_t>(piece);
    // One bad piece voids the whole list, because a partial one could end in the wrong number and
    // the last entry is used as the innermost pid.
    if (!pid) return std::nullopt;
    pids.push_back(*pid);
  }
  if (pids.empty()) return std::nullopt;
  return pids;
}

std::optional<std::uint32_t> parse_reported_pid(std::string_view text) {
  const auto pid = core::parse_decimal<std::uint32_t>(core::trim_unicode(text));
  // Pid 0 names no ordinary process and pid 1 is the init process of its namespace, so neither is
  // accepted as a player.
  if (!pid || *pid < 2) return std::nullopt;
  return pid;
}

bool is_excluded_app_name(std::string_view binary, std::string_view name) {
  // The application name must match in full while the binary needs only the prefix: "Vorn Player"
  // passes as a name, but "vorn-helper" is refused as a binary.
  if (name.size() == 4 && core::ascii_lowercase(name) == "vorn") return true;
  if (binary.empty()) return false;
  const std::string folded = core::ascii_lowercase(binary);
  return folded.starts_with("vorn") || folded.starts_with("webkit");
}

std::optional<std::vector<std::uint32_t>> read_process_nspids(const ProcFs& proc, std::uint32_t pid) {
  const auto text = read_text(proc.file(pid, "status"));
  if (!text) return std::nullopt;
  if (auto pids = parse_status_nspids(*text)) return pids;
  // A list of one looks like a process outside any nested namespace, for which
  // find_sandboxed_host_pids() wants at least two entries.
  return std::vector<std::uint32_t>{pid};
}

std::optional<std::string> read_process_exe_name(const ProcFs& proc, std::uint32_t pid) {
  std::error_code error;
  // The error_code form does not throw, so a process that has ended or may not be inspected gives
  // nothing.
  const auto target = std::filesystem::read_symlink(proc.file(pid, "exe"), error);
  if (error) return std::nullopt;
  const std::string native = target.native();
  // The kernel appends " (deleted)" to the whole path, so the file name is
  // taken first and the mark removed from it.
  const auto slash = native.rfind('/');
  std::string name = slash == std::string::npos ? native : native.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  name = core::utf8_lossy(name);
  constexpr std::string_view kDeleted = " (deleted)";
  // For "/usr/bin/player (deleted)" the name is "player (deleted)" at this point and "player"
  // after the cut.
  if (name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
  return name;
}

std::vector<std::uint32_t> find_sandboxed_host_pids(const ProcFs& proc, SandboxPidMap& map, std::uint32_t inner) {
  if (!map) {
    // Created before anything can fail, so an unreadable uid or listing leaves an empty table and
    // later lookups do not scan again.
    map.emplace();
    const auto self = read_text(proc.root / "self" / "status");
    const auto own_uid = self ? parse_status_uid(*self) : std::nullopt;
    std::error_code error;
    std::filesystem::directory_iterator entries(proc.root, error);
    if (own_uid && !error) {
      for (const auto& entry : entries) {
        const auto name = entry.path().filename().native();
        if (!core::is_valid_utf8(name)) continue;
        const auto pid = core::parse_decimal<std::uint32_t>(name);
        // Process directories have plain digits as names, but parse_decimal also accepts a leading
        // "+", so that form is turned away here.
        if (!pid || name.starts_with('+')) continue;
        const auto status = read_text(entry.path() / "status");
        // A process can end between the listing and this read; it is skipped and the scan goes on.
        if (!status) continue;
        const auto uid = parse_status_uid(*status);
        const auto nspids = parse_status_nspids(*status);
        // `own_uid` is set here, so a missing `uid` never compares equal. An NSpid line of "4321
        // 7" in the directory 4321 is stored as (4321, 7).
        if (uid == own_uid && nspids && nspids->size() >= 2) map->emplace_back(*pid, nspids->back());
      }
    }
  }
  std::vector<std::uint32_t> hosts;
  // Separate sandboxes number their processes independently, so one inner pid can match several
  // hosts; all are returned and the caller has to choose.
  for (const auto& [host, ns] : *map) {
    if (ns == inner) hosts.push_back(host);
  }
  return hosts;
}

} // namespace vorn::linux_share_audio
