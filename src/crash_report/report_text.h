#pragma once

// The plain-text reports the interface shows, copies or attaches to a support
// request:
// - `collect_crash_report`: about the previous run, after a start at which a
//   crash record was kept for it;
// - `collect_diagnostics_report`: about the running application, filed by the
//   user without a crash.
// Both end with the same three sections (this run's shell diagnostics, the
// breadcrumbs, the tail of the desktop log), go through `scrub_report_text`
// and come back in one `CrashReportResult`.
//
// Missing or unreadable inputs never fail a report; they give "(empty)"
// sections or fallbacks. The session-marker lock is held only to copy marker
// fields, never while files are read. The text builders are plain functions
// that may run on any thread; the crash report's text is built on the
// runtime's blocking pool.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <vorn/core/expected.h>

#include "crash_report/previous_run.h"
#include "records/run_files.h"
#include "crash_report/session.h"
#include "records/session_marker.h"

namespace vorn::core {
class Runtime;
} // namespace vorn::core

namespace vorn {

// Bytes of desktop log read per directory, from at most two files.
inline constexpr std::uint64_t kLogTailBudgetBytes = 262144;
inline constexpr std::size_t kLogTailFilesPerDir = 2;
inline constexpr const char* kLogDirName = "logs";
inline constexpr const char* kNoPreviousCrash = "no previous crash recorded";
inline constexpr const char* kDiagnosticsReason = "diagnostics attached to a user-filed report";

struct CrashReportResult {
  CrashRecord summary;
  std::string report;
  std::uint64_t byte_len = 0;
};

constexpr auto json_describe(const CrashReportResult*) {
  using core::json_field;
  using R = CrashReportResult;
  return core::json_record<R>("CrashReportResult", core::UnknownFields::skip,
                              json_field("summary", &R::summary), json_field("report", &R::report),
                              json_field("byte_len", &R::byte_len));
}

// {"summary", "report", "byte_len"} in this order.
[[nodiscard]] nlohmann::ordered_json crash_report_result_json(const CrashReportResult& result);

// This run's shell diagnostics record as pretty JSON (two-space indent);
// absent when it cannot be serialised.
using ShellDiagnosticsText = std::function<std::optional<std::string>()>;

// Where the closing sections read, and the clock and home text of a report.
struct ReportInputs {
  std::optional<std::filesystem::path> data_dir;
  // This run's marker `log_dir`, copied under the session-marker lock.
  std::optional<std::string> marker_log_dir;
  UnixClock clock = system_unix_seconds;
  // The home text the scrubber replaces with "~" (`scrub_home_dir`).
  std::optional<std::string> home;
};

// The process's inputs: `session`'s directory and marker, the system clock
// and the process's home text.
[[nodiscard]] ReportInputs report_inputs(const SessionState& session);

// "\n===== title =====\n", then the body without trailing white space and a
// newline, or "(empty)\n" for a blank body.
void append_section(std::string& report, std::string_view title, std::string_view body);

// The "DESKTOP LOG (tail)" body: the newest two "vorn-desktop.log*" files of
// the first directory that yields any text, within 256 KiB per directory.
[[nodiscard]] std::string desktop_log_tail(const std::vector<std::filesystem::path>& dirs);

// SHELL DIAGNOSTICS (current run), BREADCRUMBS and DESKTOP LOG (tail).
void append_common_sections(std::string& report, const std::optional<std::string>& shell_text,
                            const ReportInputs& inputs);

// The scrubbed crash report of `record`; `snapshot` is the crashed run's last
// shell snapshot.
[[nodiscard]] std::string build_crash_report_text(const CrashRecord& record,
                                                  const std::optional<ShellSnapshot>& snapshot,
                                                  const std::optional<std::string>& shell_text,
                                                  const ReportInputs& inputs);

// "{long OS version} ({kernel release})", either alone, or "unknown".
[[nodiscard]] std::string os_build_text(const std::optional<std::string>& long_os_version,
                                        const std::optional<std::string>& kernel_release);
// The same for this machine (release files under "/etc" and `uname`).
[[nodiscard]] std::string os_build_text();

// The diagnostics report over a copy of this run's marker (absent: none).
[[nodiscard]] CrashReportResult build_diagnostics_report(const std::optional<SessionMarker>& marker,
                                                         const std::optional<std::string>& shell_text,
                                                         std::string_view os_build, const ReportInputs& inputs);

// ---- command bodies ----

// `collect_diagnostics_report` (synchronous): never fails.
[[nodiscard]] CrashReportResult collect_diagnostics_report(SessionState& session,
                                                           const ShellDiagnosticsText& shell_text);
[[nodiscard]] CrashReportResult collect_diagnostics_report(const ShellDiagnosticsText& shell_text);

// `collect_crash_report` without the runtime: builds the text on the calling
// thread. Fails with "no previous crash recorded".
[[nodiscard]] core::Expected<CrashReportResult, std::string> collect_crash_report_now(
    const PreviousRun& previous, SessionState& session, const ShellDiagnosticsText& shell_text);

// `collect_crash_report` (asynchronous): the shell text on the calling task,
// the report text on `runtime`'s blocking pool. Fails with "no previous crash
// recorded" or "Could not collect crash report: {}".
[[nodiscard]] boost::asio::awaitable<core::Expected<CrashReportResult, std::string>> collect_crash_report(
    core::Runtime& runtime, const PreviousRun& previous, SessionState& session, ShellDiagnosticsText shell_text);
[[nodiscard]] boost::asio::awaitable<core::Expected<CrashReportResult, std::string>> collect_crash_report(
    core::Runtime& runtime, ShellDiagnosticsText shell_text);

} // namespace vorn
