#pragma once

// How the previous run ended. At every start, before any window exists, the
// previous run's session marker, panic file, termination record and shell
// snapshot decide whether it crashed; a crash becomes a `CrashRecord` kept in
// memory for this run, and consecutive crashes are counted in
// `.vorn-unclean-streak`. Afterwards this run's session is claimed.
//
// Thread use: `classify_previous_run` and `begin_session` run on the main
// thread during start-up; the cells are written once and read afterwards from
// any thread.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <vorn/core/json_record.h>

#include "crash_report/session.h"
#include "records/session_marker.h"

namespace vorn {

inline constexpr const char* kShellSnapshotFileName = ".vorn-shell-snapshot.json";
inline constexpr std::uint64_t kMarkerMaxAgeSecs = 1209601;      // 14 days and one second

// How the previous run ended, for the cases no crash rule judges.
inline constexpr const char* kNoMarkerClassification =
    "previous run left no session marker (it quit in order, or there was none); not a crash";
inline constexpr const char* kNoDataDirClassification =
    "no application data folder: how the previous run ended is not known";
inline constexpr const char* kUnreadableMarkerClassification =
    "previous run's session marker could not be read; not judged, not counted as a crash";
inline constexpr const char* kOldMarkerClassification =
    "previous run's session marker is older than 14 days; not judged, not counted as a crash";
inline constexpr std::uint64_t kRebootSlackSecs = 60;
inline constexpr std::uint64_t kWindowCloseSlackSecs = 60;
inline constexpr std::uint64_t kLateTerminationSecs = 601;
// A process that began this long after the marker was claimed cannot own it.
inline constexpr std::uint64_t kProcessStartSlackSecs = 2;

enum class CrashKind { kCrash, kStartupFailure, kUnclean, kUnattributedExit };

constexpr auto json_describe(const CrashKind*) {
  using core::json_variant;
  return core::json_enum<CrashKind>(
      "CrashKind", json_variant("crash", CrashKind::kCrash),
      json_variant("startup-failure", CrashKind::kStartupFailure),
      json_variant("unclean", CrashKind::kUnclean), json_variant("unattributed-exit", CrashKind::kUnattributedExit));
}

[[nodiscard]] std::string_view crash_kind_name(CrashKind kind);        // "crash", ...
[[nodiscard]] std::string_view crash_kind_debug_name(CrashKind kind);  // "Crash", ...

struct CrashRecord {
  std::string session_id;
  CrashKind kind = CrashKind::kCrash;
  std::uint64_t started_at = 0;
  std::string app_version;
  std::string os;
  std::string reason;
  std::optional<RendererTermination> renderer_termination;
  bool panicked = false;
  bool software_rendering = false;
  std::uint32_t unclean_streak = 0;
  bool survived = false;
  std::optional<std::string> exit_kind;
  std::optional<std::int32_t> exit_code;
  std::vector<std::string> windows_at_exit;
  bool has_log = false;
  std::optional<std::string> webview_dump;
  std::optional<std::string> detail;

  bool operator==(const CrashRecord&) const = default;
};

constexpr auto json_describe(const CrashRecord*) {
  using core::json_field;
  using R = CrashRecord;
  return core::json_record<R>(
      "CrashRecord", core::UnknownFields::skip, json_field("session_id", &R::session_id),
      json_field("kind", &R::kind), json_field("started_at", &R::started_at),
      json_field("app_version", &R::app_version), json_field("os", &R::os), json_field("reason", &R::reason),
      json_field("renderer_termination", &R::renderer_termination), json_field("panicked", &R::panicked),
      json_field("software_rendering", &R::software_rendering),
      json_field("unclean_streak", &R::unclean_streak), json_field("survived", &R::survived),
      json_field("exit_kind", &R::exit_kind), json_field("exit_code", &R::exit_code),
      json_field("windows_at_exit", &R::windows_at_exit), json_field("has_log", &R::has_log),
      json_field("webview_dump", &R::webview_dump), json_field("detail", &R::detail));
}

// The user-facing text of a renderer termination ("renderer process crashed", ...).
[[nodiscard]] std::string_view renderer_termination_reason(RendererTermination kind);

// The JSON object the interface receives, keys in their fixed order;
// "webview_dump" appears only when there is one.
[[nodiscard]] nlohmann::ordered_json crash_record_json(const CrashRecord& record);

// The previous run's shell snapshot, when it belongs to the marker's session.
struct ShellSnapshot {
  std::uint64_t last_alive = 0;
  std::string text;
};

// A crash found by the classification, before the streak is known.
struct PreviousRunOutcome {
  CrashRecord record;
  bool exit_was_clean = false;
};

struct LogFile {
  std::filesystem::path path;
  std::filesystem::file_time_type modified;
};

// Desktop log files ("vorn-desktop.log*") of one directory, newest first.
[[nodiscard]] std::vector<LogFile> list_log_files(const std::filesystem::path& dir);

// What the classification asks of the system.
struct SystemProbe {
  // Whether a process with this id exists and may have claimed a marker at
  // `claimed_at` (it did not start after that moment).
  std::function<bool(std::uint32_t pid, std::uint64_t claimed_at)> marker_owner_alive;
  // Kernel boot time in Unix seconds.
  std::function<std::optional<std::uint64_t>()> boot_time;
};

// Reads the process table and boot time under `proc_root` (normally "/proc").
[[nodiscard]] SystemProbe proc_system_probe(const std::filesystem::path& proc_root = "/proc");

// Starts the next-launch crash-stack lookup for a renderer death at `t`;
// returns an error text when the thread cannot be started.
using PreviousCrashLookupStarter = std::function<std::optional<std::string>(std::uint64_t t)>;

// The process-wide record of the previous run, plus the classification.
class PreviousRun {
 public:
  PreviousRun(SessionState& session, SystemProbe probe, PreviousCrashLookupStarter start_lookup);

  // Classifies the previous run and claims this run's session.
  void classify_previous_run(bool software_rendering);
  // Records the outcome (streak, cell) and claims the session.
  void begin_session(bool software_rendering, std::optional<PreviousRunOutcome> outcome);
  // A second start that reached set-up claims the session, unless the
  // instance whose marker it found still runs (its hand-over failed, or this
  // session has no bus): then both run, and only the first keeps a marker.
  // True when this start claimed it; nothing happens without the flag.
  bool promote_second_instance(bool software_rendering);
  void write_unclean_streak(std::uint32_t n);

  // The `previous_crash` command: absent after a dismissal or without a crash.
  [[nodiscard]] std::optional<CrashRecord> previous_crash() const;
  // The `dismiss_crash_report` command.
  void dismiss_crash_report();

  // For the crash report: the record even after a dismissal, and the snapshot.
  [[nodiscard]] std::optional<CrashRecord> recorded_crash() const;
  [[nodiscard]] std::optional<ShellSnapshot> previous_snapshot() const;
  [[nodiscard]] std::optional<std::uint64_t> pending_renderer_crash() const;
  // How the previous run ended, as the classification's breadcrumb said it
  // (every case has one); absent before the classification ran.
  [[nodiscard]] std::optional<std::string> classification() const;

 private:
  SessionState& session_;
  SystemProbe probe_;
  PreviousCrashLookupStarter start_lookup_;
  mutable std::mutex cells_mutex_;
  bool crash_cell_set_ = false;
  std::optional<CrashRecord> previous_crash_;
  std::optional<ShellSnapshot> previous_snapshot_;
  std::optional<std::uint64_t> pending_renderer_crash_;
  std::optional<std::string> classification_;
  std::atomic<bool> dismissed_{false};
};

// The process-wide instance over `session_state()`, `/proc` and the journal
// lookup thread.
[[nodiscard]] PreviousRun& previous_run();

} // namespace vorn
