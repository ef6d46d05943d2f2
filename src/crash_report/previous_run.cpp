/*
 * Works out at launch how the previous run ended, from the files it left in the data directory.
 * classify_previous_run reads the session marker and its companions, lets decide apply its rules
 * in a fixed order, and records the answer as a breadcrumb and, for a crash, as a CrashRecord.
 * begin_session then updates the streak of unclean ends, starts a journal lookup for a renderer
 * crash whose record was not read, and claims the session. If another living process owns the
 * marker, its files are left alone and promote_second_instance may claim later. Results shared
 * between threads are guarded by `cells_mutex_`.
 */
#include "crash_report/previous_run.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <array>
#include <limits>
#include <system_error>
#include <thread>

#include "vorn/core/threads.h"
#include "vorn/core/files.h"
#include "vorn/core/text.h"
#include "crash_report/fatal_capture.h"
#include "crash_report/journal_lookup.h"
#include "records/run_files.h"

namespace vorn {

namespace {

// Indexed by the numeric value of RendererTermination without a check, so the order must follow
// the enum and a new enumerator needs its text here.
constexpr std::array<std::string_view, 6> kTerminationReasons = {
    "renderer process crashed",
    "renderer process exceeded its memory limit",
    "a screen stopped responding",
    "the display engine crashed and the window stopped working",
    "a background helper crashed",
    "renderer process was terminated by the app",
};
constexpr const char* kReasonPanic = "the app hit an internal error and stopped";
constexpr const char* kReasonHang = "the app stopped responding and had to be closed";
constexpr const char* kReasonNotStarted = "the app closed before it finished starting";
constexpr const char* kReasonWindowsClosed = "the app shut down after its last window went away";
constexpr const char* kReasonUnasked = "the app shut down on its own without being asked to";
constexpr const char* kReasonUnclean = "the app closed without shutting down";
// The beginning of the text that format_panic_message builds; it tells a panic from other text in
// the panic file.
constexpr std::string_view kPanicPrefix = "panic at ";

std::string_view termination_reason(RendererTermination kind) {
  return kTerminationReasons[static_cast<std::size_t>(kind)];
}

// Splits "first\nsecond\nrest"; absent without two newlines.
struct ThreeParts {
  std::string_view first, second, rest;
};
// "s1\n170\nSIGTERM" gives "s1", "170" and "SIGTERM"; later newlines stay in `rest`. The parts are
// views, so the text passed in must outlive them.
std::optional<ThreeParts> split_two_lines(std::string_view text) {
  const auto a = text.find('\n');
  if (a == std::string_view::npos) return std::nullopt;
  const auto b = text.find('\n', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  return ThreeParts{text.substr(0, a), text.substr(a + 1, b - a - 1), text.substr(b + 1)};
}

std::optional<ShellSnapshot> read_snapshot(const std::filesystem::path& dir, const std::string& id) {
  const auto text = read_utf8_file(dir / kShellSnapshotFileName);
  if (!text) return std::nullopt;
  const auto parts = split_two_lines(*text);
  // A snapshot of another session would supply a wrong last sign of life, so its id has to match
  // the marker's.
  if (!parts || core::trim_unicode(parts->first) != id) return std::nullopt;
  const auto last_alive = parse_decimal_u64(core::trim_unicode(parts->second));
  const auto body = core::trim_unicode(parts->rest);
  if (!last_alive || body.empty()) return std::nullopt;
  return ShellSnapshot{*last_alive, std::string(body)};
}

std::optional<std::string> renderer_detail(const SessionMarker& m) {
  // The renderer's own detail comes first; a hang is used in its place only if the main thread
  // never recovered from it.
  if (m.renderer_detail) return m.renderer_detail;
  if (m.main_thread_hang && !m.main_thread_hang_recovered) return m.main_thread_hang;
  return std::nullopt;
}

struct Verdict {
  // Not a crash when `not_crash_breadcrumb` is set.
  std::optional<std::string> not_crash_breadcrumb;
  CrashKind kind = CrashKind::kCrash;
  std::string reason;
  std::optional<std::string> detail;
  // Says that the run got as far as a crash rule, which can hold even when the verdict is no
  // crash. classify_previous_run uses it to decide whether an unread renderer crash is worth a
  // journal lookup.
  bool reached_crash_rule = false;
};

// Blames a renderer death for the end of the run unless the run clearly went on after it;
// otherwise the caller's `fallback` is the reason. The kind stays the caller's in either case.
Verdict late_termination(const SessionMarker& m, const std::optional<ShellSnapshot>& snapshot,
                         CrashKind kind, std::string fallback) {
  Verdict v;
  v.kind = kind;
  v.reached_crash_rule = true;
  if (!m.renderer_termination) {
    v.reason = std::move(fallback);
    return v;
  }
  // Without a time for the death or a snapshot the gap cannot be measured, and the death is taken
  // as the reason.
  if (m.renderer_termination_at && snapshot) {
    const std::uint64_t at = *m.renderer_termination_at;
    // With the death at 1000 and the last sign of life at 1400 the gap is 400; a last sign before
    // the death gives 0 instead of wrapping.
    const std::uint64_t gap = snapshot->last_alive > at ? snapshot->last_alive - at : 0;
    if (gap >= kLateTerminationSecs) {
      v.reason = std::move(fallback);
      return v;
    }
  }
  v.reason = termination_reason(*m.renderer_termination);
  v.detail = renderer_detail(m);
  return v;
}

std::string intended_exit_breadcrumb(const SessionMarker& m) {
  return "previous run was an intended exit or update (" + m.app_version + " -> " + std::string(kAppVersion) +
         "); not a crash";
}

// The order of the rules is the logic. Signs of a fault come first, so a panic, a dead renderer or
// a hang is reported even if SIGTERM or an intended exit followed. Next come the harmless endings
// and the weaker guesses, and a run that matches none of them is unclean.
Verdict decide(const SessionMarker& m, const std::optional<ShellSnapshot>& snapshot,
               bool ended_by_sigterm, std::optional<std::uint64_t> boot_time) {
  using RT = RendererTermination;
  Verdict v;
  if (m.panic) {
    v.reached_crash_rule = true;
    v.reason = kReasonPanic;
    v.detail = m.panic;
    return v;
  }
  // Counts even if the renderer is marked as recovered, unlike the kinds in the next rule.
  if (m.renderer_termination == RT::kEngineCollapsed) {
    v.reached_crash_rule = true;
    v.reason = termination_reason(RT::kEngineCollapsed);
    v.detail = renderer_detail(m);
    return v;
  }
  // The remaining kinds do not decide the verdict by themselves; they can still supply the reason
  // through late_termination.
  if ((m.renderer_termination == RT::kCrashed || m.renderer_termination == RT::kExceededMemoryLimit ||
       m.renderer_termination == RT::kTerminatedByApi) &&
      !m.renderer_recovered) {
    v.reached_crash_rule = true;
    v.reason = termination_reason(*m.renderer_termination);
    v.detail = renderer_detail(m);
    return v;
  }
  if (m.main_thread_hang && !m.main_thread_hang_recovered) {
    v.reached_crash_rule = true;
    v.reason = kReasonHang;
    v.detail = m.main_thread_hang;
    return v;
  }
  // A run the system asked to quit (logout, shutdown) did not crash.
  if (ended_by_sigterm) {
    v.not_crash_breadcrumb = "previous run was ended by SIGTERM (logout or system shutdown); not a crash";
    return v;
  }
  // Tested before the exit kind, so a run that quit before its frontend was ready counts as a
  // failed start even if it recorded an intended exit.
  if (!m.frontend_ready) return late_termination(m, snapshot, CrashKind::kStartupFailure, kReasonNotStarted);
  if (m.exit_kind && is_exit_intent(*m.exit_kind)) {
    v.not_crash_breadcrumb = intended_exit_breadcrumb(m);
    return v;
  }
  // An exit was recorded but is not one of the intents, so the run stopped in order without a
  // known request.
  if (m.exit_kind) {
    return late_termination(m, snapshot, CrashKind::kUnattributedExit,
                            *m.exit_kind == "windows-closed" ? kReasonWindowsClosed : kReasonUnasked);
  }
  // No exit was recorded, but the version has changed since; this is read as an update that
  // replaced the running app.
  if (m.app_version != kAppVersion) {
    v.not_crash_breadcrumb = intended_exit_breadcrumb(m);
    return v;
  }
  // Set ahead of the next two tests, so a renderer crash still gets its journal lookup when the
  // run then ended in a restart or a closed window.
  v.reached_crash_rule = true;
  // Compared as differences: a file's time near 2^64 must not wrap a sum.
  if (snapshot && boot_time && *boot_time > snapshot->last_alive &&
      *boot_time - snapshot->last_alive > kRebootSlackSecs) {
    v.not_crash_breadcrumb = "previous run ended in a machine restart; not a crash";
    return v;
  }
  // The middle test guards the subtraction: a window closed at 1000 with a last sign of life at
  // 990 is accepted there, before the difference could wrap. Without a snapshot the closed window
  // is explanation enough.
  if (m.window_closed_at && (!snapshot || snapshot->last_alive < *m.window_closed_at ||
                             snapshot->last_alive - *m.window_closed_at < kWindowCloseSlackSecs)) {
    v.not_crash_breadcrumb = "previous run was ended right after its window was closed; not a crash";
    return v;
  }
  return late_termination(m, snapshot, CrashKind::kUnclean, kReasonUnclean);
}

// Reads the termination record; true when the marker's run got SIGTERM.
bool consume_sigterm_record(const std::filesystem::path& dir, const std::string& session_id) {
  const auto path = dir / kExitSignalFileName;
  const auto text = read_utf8_file(path);
  if (!text) return false;
  (void)core::remove_file_if_present(path);
  // The record has been removed by now, whatever it holds, so it can speak for one start at most.
  // A record of another session does not count, and its time is not looked at.
  const auto parts = split_two_lines(*text);
  return parts && parts->first == session_id && parts->rest == "SIGTERM";
}

std::optional<std::uint64_t> read_boot_time(const std::filesystem::path& proc_root) {
  const auto text = core::try_read_file(proc_root / "stat");
  if (!text) return std::nullopt;
  std::string_view rest(*text);
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const auto line = rest.substr(0, nl);
    // The kernel gives the boot time as "btime" and seconds since the Unix epoch; the 6 skips the
    // word and its space.
    if (line.starts_with("btime ")) return parse_decimal_u64(core::trim_unicode(line.substr(6)));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

// Start time of a process in ticks since boot (field 22 of its stat line).
std::optional<std::uint64_t> read_start_ticks(const std::filesystem::path& stat_path) {
  const auto text = core::try_read_file(stat_path);
  if (!text) return std::nullopt;
  // The program name stands in parentheses and may itself contain spaces or ")", so tokens are
  // counted from the last ")".
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*text).substr(close + 1);
  constexpr int kStartTimeToken = 19;  // tokens after ")" begin at field 3
  int index = 0;
  while (!rest.empty()) {
    const auto begin = rest.find_first_not_of(" \t\n");
    if (begin == std::string_view::npos) break;
    rest.remove_prefix(begin);
    const auto end = rest.find_first_of(" \t\n");
    const auto token = rest.substr(0, end);
    // Index 0 is field 3, so index 19 is field 22.
    if (index == kStartTimeToken) return parse_decimal_u64(token);
    ++index;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

// A missing and an unreadable marker both give nothing; classify_previous_run tells them apart by
// looking for the file.
std::optional<SessionMarker> read_session_marker(const std::filesystem::path& dir) {
  if (const auto text = read_utf8_file(dir / kSessionMarkerFileName)) return parse_session_marker(*text);
  return std::nullopt;
}

// Whether `marker` belongs to another run that still lives: then it is that
// run's, not the previous run's, and is left alone.
bool live_marker_owner(const std::optional<SessionMarker>& marker, std::uint32_t own_pid, const SystemProbe& probe) {
  // A marker with our own process id cannot belong to another living process; the id was reused.
  // Without a probe the owner counts as dead.
  return marker && marker->pid != own_pid && probe.marker_owner_alive &&
         probe.marker_owner_alive(marker->pid, marker->started_at);
}

} // namespace

std::string_view crash_kind_name(CrashKind kind) {
  constexpr auto kinds = json_describe(static_cast<const CrashKind*>(nullptr)).variants;
  // Names come from the JSON description of the enum, so this text and the encoded record agree. A
  // value without an entry gets the first name.
  for (const auto& variant : kinds) {
    if (variant.value == kind) return variant.name;
  }
  return kinds.front().name;
}

std::string_view crash_kind_debug_name(CrashKind kind) {
  switch (kind) {
    case CrashKind::kCrash: return "Crash";
    case CrashKind::kStartupFailure: return "StartupFailure";
    case CrashKind::kUnclean: return "Unclean";
    case CrashKind::kUnattributedExit: return "UnattributedExit";
  }
  return "Crash";
}

std::string_view renderer_termination_reason(RendererTermination kind) { return termination_reason(kind); }

nlohmann::ordered_json crash_record_json(const CrashRecord& record) {
  auto json = core::json_encode(record);
  // Without a dump the key is left out altogether.
  if (!record.webview_dump) json.erase("webview_dump");
  return json;
}

std::vector<LogFile> list_log_files(const std::filesystem::path& dir) {
  std::vector<LogFile> files;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  // A directory that cannot be opened is treated like one without logs.
  if (ec) return files;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = utf8_lossy(it->path().filename().native());
    // Matching the beginning also takes files with a suffix, such as "vorn-desktop.log.1".
    if (!name.starts_with("vorn-desktop.log")) continue;
    std::error_code time_ec;
    const auto modified = std::filesystem::last_write_time(it->path(), time_ec);
    // A file whose time cannot be read, for example because it was just deleted, is skipped and
    // the rest are still listed.
    if (time_ec) continue;
    files.push_back({dir / it->path().filename(), modified});
  }
  // Newest first; files with equal times keep the order in which the directory gave them.
  std::stable_sort(files.begin(), files.end(),
                   [](const LogFile& a, const LogFile& b) { return a.modified > b.modified; });
  return files;
}

// The file name of the program a process runs ("vorn-desktop"), from its
// exe link; none when the link cannot be read. A program replaced on disk
// since it started reads "… (deleted)", which is cut off.
std::optional<std::string> program_name(const std::filesystem::path& exe_link) {
  std::error_code ec;
  const auto target = std::filesystem::read_symlink(exe_link, ec);
  if (ec) return std::nullopt;
  std::string name = target.filename().native();
  constexpr std::string_view kDeleted = " (deleted)";
  if (name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
  if (name.empty()) return std::nullopt;
  return name;
}

SystemProbe proc_system_probe(const std::filesystem::path& proc_root) {
  SystemProbe probe;
  // The probe's functions hold their own copy of `proc_root`, so they may outlive the argument.
  probe.boot_time = [proc_root] { return read_boot_time(proc_root); };
  probe.marker_owner_alive = [proc_root](std::uint32_t pid, std::uint64_t claimed_at) {
    const auto pid_dir = proc_root / std::to_string(pid);
    std::error_code ec;
    // No directory for the id means that no such process runs, which settles the question without
    // any clock.
    if (!std::filesystem::exists(pid_dir, ec)) return false;
    // The id may have been reused since the marker was claimed (after a
    // reboot above all): only a process that already ran then can own it.
    // Both tests compare the claim's wall time with the boot and start times
    // as the wall clock reads now, so a clock set forward since the claim
    // (by NTP just after boot, by hours on a computer whose hardware clock
    // keeps local time) fails them for the very process that claimed: a
    // failed test counts only when the process runs another program than
    // ours, else every second launch took the running instance's marker for
    // a dead run's and recorded a crash.
    const auto timing_says_reused = [&] {
      const auto boot = read_boot_time(proc_root);
      // The machine started after the claim, so by the clock the claiming process cannot still
      // run.
      if (boot && *boot > claimed_at) return true;
      const auto ticks = read_start_ticks(pid_dir / "stat");
      long hz = ::sysconf(_SC_CLK_TCK);
      // sysconf returns -1 on failure; the fallback also keeps the division below from using zero
      // or a negative rate.
      if (hz < 1) hz = 100;
      if (boot && ticks) {
        // Boot at 1000 and 5000 ticks at 100 per second give a start at 1050. A claim at 1040 is
        // then 10 seconds too early, which counts only if it exceeds the slack.
        const std::uint64_t started = *boot + *ticks / static_cast<std::uint64_t>(hz);
        if (started > claimed_at && started - claimed_at > kProcessStartSlackSecs) return true;
      }
      return false;
    };
    if (!timing_says_reused()) return true;
    const auto theirs = program_name(pid_dir / "exe");
    const auto ours = program_name(proc_root / "self" / "exe");
    // If either program name cannot be read, the failed timing test stands and the owner counts as
    // dead.
    return theirs && ours && *theirs == *ours;
  };
  return probe;
}

PreviousRun::PreviousRun(SessionState& session, SystemProbe probe, PreviousCrashLookupStarter start_lookup)
    : session_(session), probe_(std::move(probe)), start_lookup_(std::move(start_lookup)) {}

void PreviousRun::classify_previous_run(bool software_rendering) {
  std::optional<PreviousRunOutcome> outcome;
  const auto& dir = session_.data_dir();
  const auto& crumbs = session_.breadcrumbs();
  // How the previous run ended, in words, whatever the case: a run that was
  // killed must read differently from one that stopped in order.
  std::string ended = dir ? kNoMarkerClassification : kNoDataDirClassification;
  std::optional<SessionMarker> marker;
  if (dir) {
    marker = read_session_marker(*dir);
    std::error_code ec;
    // A file that exists but does not parse gets its own wording, so it is not mistaken for a
    // first start.
    if (!marker && std::filesystem::exists(*dir / kSessionMarkerFileName, ec)) ended = kUnreadableMarkerClassification;
  }
  if (live_marker_owner(marker, session_.pid(), probe_)) {
    session_.set_second_instance();
    // Dropping the marker skips the whole block below, so none of the living run's files are read
    // or removed.
    marker.reset();
  }
  if (marker) {
    // The marker and its companion files are removed as they are read, so a run is judged once and
    // a start that fails later does not report it again.
    SessionMarker& m = *marker;
    (void)core::remove_file_if_present(*dir / kSessionMarkerFileName);
    // The panic text is taken from the panic file alone; a value from the parsed marker is
    // dropped.
    m.panic.reset();
    if (const auto text = read_utf8_file(*dir / kPanicFileName)) {
      (void)core::remove_file_if_present(*dir / kPanicFileName);
      if (const auto parts = split_two_lines(*text)) {
        // The first line names the session that wrote the file. Text of another session would
        // blame this run for an older panic, so it is noted and discarded.
        if (parts->first != m.session_id) {
          crumbs.append("discarded panic file from session " + std::string(parts->first) + " (current " +
                        m.session_id + ")");
        } else {
          m.panic = std::string(parts->rest);
        }
      }
    }
    // Called before the age test, so the SIGTERM record is cleared even when the marker turns out
    // to be too old.
    const bool ended_by_sigterm = consume_sigterm_record(*dir, m.session_id);
    const std::uint64_t now = session_.now();
    // If the clock was set back to before the run's start, the age is 0 and the run is still
    // judged.
    const std::uint64_t age = now > m.started_at ? now - m.started_at : 0;
    if (now == 0 || age < kMarkerMaxAgeSecs) {
      const auto snapshot = read_snapshot(*dir, m.session_id);
      const auto boot = probe_.boot_time ? probe_.boot_time() : std::nullopt;
      Verdict v = decide(m, snapshot, ended_by_sigterm, boot);
      // A crash whose journal record the old run did not finish reading is kept for begin_session
      // to look up.
      if (v.reached_crash_rule && m.renderer_termination == RendererTermination::kCrashed &&
          !m.crash_record_done && m.renderer_termination_at) {
        std::lock_guard lock(cells_mutex_);
        pending_renderer_crash_ = m.renderer_termination_at;
      }
      if (v.not_crash_breadcrumb) {
        ended = *v.not_crash_breadcrumb;
      } else {
        // An unclean end left no sign of a fault, only of a run that stopped
        // being: a kill (kill -9, the OOM killer) far more often than a crash.
        ended = (v.kind == CrashKind::kUnclean ? "previous run was killed or died without a trace ("
                                               : "previous run crashed (") +
                std::string(crash_kind_name(v.kind)) + "): " + v.reason;
        {
          std::lock_guard lock(cells_mutex_);
          previous_snapshot_ = snapshot;
        }
        CrashRecord r;
        r.session_id = m.session_id;
        r.kind = v.kind;
        r.started_at = m.started_at;
        r.app_version = m.app_version;
        r.os = m.os;
        r.reason = v.reason;
        r.renderer_termination = m.renderer_termination;
        // The fatal signal handlers write the same panic file, so its presence alone does not
        // prove a panic; the text must begin like one.
        r.panicked = m.panic && m.panic->starts_with(kPanicPrefix);
        r.software_rendering = m.software_rendering;
        // A run can have a crash verdict and still count as survived, for instance if it panicked,
        // carried on and was later quit on purpose.
        r.survived = m.exit_was_clean || (m.exit_kind && is_exit_intent(*m.exit_kind));
        r.exit_kind = m.exit_kind;
        r.exit_code = m.exit_code;
        r.windows_at_exit = m.windows_at_exit;
        r.has_log = m.log_dir && !list_log_files(*m.log_dir).empty();
        r.detail = v.detail;
        // The clean-exit flag travels beside the record because begin_session needs it for the
        // streak.
        outcome = PreviousRunOutcome{std::move(r), m.exit_was_clean};
      }
    } else {
      ended = kOldMarkerClassification;
    }
  }
  // A second instance stores an empty result and returns before begin_session, so it touches
  // neither the streak nor the marker. Setting `crash_cell_set_` keeps the result empty after a
  // later promotion too.
  if (session_.is_second_instance()) {
    ended = "second instance: leaving the live session marker alone";
    crumbs.append(ended);
    std::lock_guard lock(cells_mutex_);
    crash_cell_set_ = true;
    previous_crash_.reset();
    classification_ = std::move(ended);
    return;
  }
  crumbs.append(ended);
  {
    std::lock_guard lock(cells_mutex_);
    classification_ = ended;
  }
  begin_session(software_rendering, std::move(outcome));
}

bool PreviousRun::promote_second_instance(bool software_rendering) {
  if (!session_.is_second_instance()) return false;
  // Claiming now would overwrite a live run's marker with every stamp after,
  // and this run's clean exit would delete it: the other run's crash would
  // then go unseen. The flag stays set meanwhile, so nothing sees this run as
  // primary before it is.
  if (const auto& dir = session_.data_dir();
      dir && live_marker_owner(read_session_marker(*dir), session_.pid(), probe_)) {
    session_.breadcrumbs().append("second instance: reached setup while the running instance still holds the "
                                  "session marker; leaving it alone");
    return false;
  }
  if (!session_.take_second_instance()) return false;  // promoted meanwhile by another caller
  session_.breadcrumbs().append("promoted to primary: reached setup, claiming the session marker");
  // Without an outcome the streak becomes 0 and its file is removed, as after a clean run.
  begin_session(software_rendering, std::nullopt);
  return true;
}

std::optional<std::string> PreviousRun::classification() const {
  std::lock_guard lock(cells_mutex_);
  return classification_;
}

void PreviousRun::begin_session(bool software_rendering, std::optional<PreviousRunOutcome> outcome) {
  std::uint32_t streak = 0;
  if (outcome && !outcome->exit_was_clean) {
    // The first unclean end counts as 1, also when the streak file is missing or unreadable. A
    // stored "2" becomes 3, and the highest value stays where it is instead of wrapping to 0.
    streak = 1;
    if (const auto& dir = session_.data_dir()) {
      if (const auto text = core::try_read_file(*dir / kUncleanStreakFileName)) {
        if (const auto n = parse_decimal_u32(core::trim_unicode(*text))) {
          streak = *n == std::numeric_limits<std::uint32_t>::max() ? *n : *n + 1;
        }
      }
    }
  }
  write_unclean_streak(streak);
  std::optional<std::uint64_t> pending;
  {
    std::lock_guard lock(cells_mutex_);
    // The first result stands; a later call does not replace it.
    if (!crash_cell_set_) {
      crash_cell_set_ = true;
      if (outcome) {
        outcome->record.unclean_streak = streak;
        previous_crash_ = std::move(outcome->record);
      }
    }
    // Copied under the lock, so the lookup below can be started without holding it.
    pending = pending_renderer_crash_;
  }
  if (pending && start_lookup_) {
    // A returned text is the reason why the lookup did not start. That is noted and the launch
    // goes on.
    if (const auto error = start_lookup_(*pending)) {
      session_.breadcrumbs().append("crash record: FAILED to spawn (" + *error + ")");
    }
  }
  session_.claim_session(software_rendering);
}

void PreviousRun::write_unclean_streak(std::uint32_t n) {
  const auto& dir = session_.data_dir();
  if (!dir) return;
  // Zero is stored as a missing file, which the next unclean end reads as the start of a new
  // streak.
  if (n == 0) {
    (void)core::remove_file_if_present(*dir / kUncleanStreakFileName);
    return;
  }
  (void)core::replace_file(*dir / kUncleanStreakFileName, std::to_string(n));
}

std::optional<CrashRecord> PreviousRun::previous_crash() const {
  // Dismissal hides the record here without deleting it; recorded_crash still returns it.
  if (dismissed_.load()) return std::nullopt;
  return recorded_crash();
}

std::optional<CrashRecord> PreviousRun::recorded_crash() const {
  std::lock_guard lock(cells_mutex_);
  return previous_crash_;
}

void PreviousRun::dismiss_crash_report() {
  dismissed_.store(true);
  // The streak starts over, so the next unclean end counts as the first.
  write_unclean_streak(0);
  session_.breadcrumbs().append("previous crash dismissed by user");
}

std::optional<ShellSnapshot> PreviousRun::previous_snapshot() const {
  std::lock_guard lock(cells_mutex_);
  return previous_snapshot_;
}

// begin_session copies this value without clearing it, so it can still be read after the lookup
// has started.
std::optional<std::uint64_t> PreviousRun::pending_renderer_crash() const {
  std::lock_guard lock(cells_mutex_);
  return pending_renderer_crash_;
}

PreviousRun& previous_run() {
  // Built on the first call, which C++ makes safe between threads. The lookup thread is detached
  // and captures just the time, so it depends on nothing in this object.
  static PreviousRun instance(session_state(), proc_system_probe(), [](std::uint64_t t) -> std::optional<std::string> {
    try {
      std::thread([t] {
        core::name_current_thread("vorn-crash-record");
        run_previous_crash_lookup(t);
      }).detach();
    } catch (const std::system_error& e) {
      // The std::thread constructor throws when the system cannot start a thread; the message goes
      // back to begin_session, so the exception does not end the launch.
      return std::string(e.what());
    }
    return std::nullopt;
  });
  return instance;
}

} // namespace vorn
