#include "crash_report/report_text.h"

#include <sys/utsname.h>

#include <cstdio>
#include <exception>
#include <fstream>
#include <utility>

#include <vorn/core/runtime.h>

#include "vorn/core/text.h"
#include "records/breadcrumbs.h"
#include "crash_report/scrub.h"
#include "general/system_stats.h"

namespace vorn {
namespace {

std::string bool_text(bool value) { return value ? "true" : "false"; }

// A label quoted with the usual backslash escapes.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string label_list(const std::vector<std::string>& labels) {
  std::string out = "[";
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quoted(labels[i]);
  }
  return out + "]";
}

void line(std::string& report, std::string_view text) {
  report += text;
  report += '\n';
}

// The kept tail of one log file within `budget`; absent when the file cannot
// be opened, measured, positioned or read.
std::optional<std::string> read_log_tail(const std::filesystem::path& path, std::uint64_t budget) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const auto end = in.tellg();
  if (end < 0) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(end);
  const std::uint64_t start = size > budget ? size - budget : 0;
  in.seekg(static_cast<std::streamoff>(start), std::ios::beg);
  if (!in) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(size - start), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  std::string text = utf8_lossy(bytes);
  if (start > 0) {
    // Begin on a whole line; a text without a newline stays whole.
    if (const auto nl = text.find('\n'); nl != std::string::npos) text.erase(0, nl + 1);
  }
  return text;
}

std::string kernel_release_text(const char* release) {
  std::string out;
  for (const char* p = release; *p != '\0'; ++p) {
    const auto byte = static_cast<unsigned char>(*p);
    if (byte < 0x80) {
      out += static_cast<char>(byte);
    } else {  // read as the character of that code point
      out += static_cast<char>(0xC0 | (byte >> 6));
      out += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  return out;
}

// Not a coroutine: g++ 12 destroys the captures of a lambda built inside a
// co_await expression twice. The closure owns copies, since a cancelled
// caller does not stop it and it may outlive the caller's frame.
boost::asio::awaitable<std::string> build_text_on_pool(core::Runtime& runtime, CrashRecord record,
                                                       std::optional<ShellSnapshot> snapshot,
                                                       std::optional<std::string> shell_text, ReportInputs inputs) {
  return runtime.run_blocking([record = std::move(record), snapshot = std::move(snapshot),
                               shell_text = std::move(shell_text), inputs = std::move(inputs)] {
    return build_crash_report_text(record, snapshot, shell_text, inputs);
  });
}

CrashReportResult finish(CrashRecord summary, std::string report) {
  CrashReportResult result;
  result.summary = std::move(summary);
  result.byte_len = report.size();
  result.report = std::move(report);
  return result;
}

} // namespace

nlohmann::ordered_json crash_report_result_json(const CrashReportResult& result) {
  auto json = core::json_encode(result);
  json["summary"] = crash_record_json(result.summary);
  return json;
}

ReportInputs report_inputs(const SessionState& session) {
  ReportInputs inputs;
  inputs.data_dir = session.data_dir();
  if (auto marker = session.live_marker()) inputs.marker_log_dir = marker->log_dir;
  inputs.home = scrub_home_dir();
  return inputs;
}

void append_section(std::string& report, std::string_view title, std::string_view body) {
  report += "\n===== ";
  report += title;
  report += " =====\n";
  if (core::trim_unicode(body).empty()) {
    report += "(empty)\n";
    return;
  }
  report += core::trim_ascii_end(body);
  report += '\n';
}

std::string desktop_log_tail(const std::vector<std::filesystem::path>& dirs) {
  std::string tail;
  for (const auto& dir : dirs) {
    std::uint64_t budget = kLogTailBudgetBytes;
    const auto files = list_log_files(dir);
    for (std::size_t i = 0; i < files.size() && i < kLogTailFilesPerDir; ++i) {
      if (budget == 0) break;
      const auto kept = read_log_tail(files[i].path, budget);
      if (!kept) continue;
      budget = kept->size() >= budget ? 0 : budget - kept->size();
      tail += "--- " + utf8_lossy(files[i].path.native()) + " ---\n";
      tail += *kept;
      tail += '\n';
    }
    if (!tail.empty()) break;
  }
  return tail;
}

void append_common_sections(std::string& report, const std::optional<std::string>& shell_text,
                            const ReportInputs& inputs) {
  if (shell_text) append_section(report, "SHELL DIAGNOSTICS (current run)", *shell_text);
  if (inputs.data_dir) {
    // However long the file grew, what a cut would read of it: its newest lines.
    const auto crumbs = read_breadcrumb_tail(*inputs.data_dir / kBreadcrumbFileName);
    append_section(report, "BREADCRUMBS", crumbs.value_or(""));
  }
  std::vector<std::filesystem::path> dirs;
  if (inputs.marker_log_dir) dirs.emplace_back(*inputs.marker_log_dir);
  if (inputs.data_dir) dirs.push_back(*inputs.data_dir / kLogDirName);
  append_section(report, "DESKTOP LOG (tail)", desktop_log_tail(dirs));
}

std::string build_crash_report_text(const CrashRecord& record, const std::optional<ShellSnapshot>& snapshot,
                                    const std::optional<std::string>& shell_text, const ReportInputs& inputs) {
  std::string r;
  line(r, "Vorn desktop crash report");
  line(r, "session:    " + record.session_id);
  line(r, "kind:       " + std::string(crash_kind_debug_name(record.kind)));
  line(r, "reason:     " + record.reason);
  if (record.webview_dump) line(r, "webview dump: " + *record.webview_dump);
  if (record.detail) line(r, "detail:     " + *record.detail);
  line(r, "survived:   " + bool_text(record.survived));
  std::string exit_kind;
  if (record.exit_kind) {
    exit_kind = *record.exit_kind;
  } else {
    exit_kind = record.survived ? "clean, no intent stamped (OS shutdown or sign-out)" : "none (never reached exit)";
  }
  line(r, "exit kind:  " + exit_kind);
  line(r, "exit code:  " + (record.exit_code ? "Some(" + std::to_string(*record.exit_code) + ")" : std::string("None")));
  line(r, "windows:    " + label_list(record.windows_at_exit));
  line(r, "version:    " + record.app_version);
  line(r, "os:         " + record.os);
  line(r, "started at: " + std::to_string(record.started_at) + " (unix)");
  const std::uint64_t seen_in =
      snapshot && snapshot->last_alive > record.started_at ? snapshot->last_alive - record.started_at : 0;
  if (snapshot) {
    line(r, "last seen:  " + std::to_string(snapshot->last_alive) + " (unix), " + std::to_string(seen_in) + "s in");
  }
  line(r, "collected:  " + std::to_string(inputs.clock()) + " (unix)");
  line(r, "software rendering: " + bool_text(record.software_rendering));
  line(r, "unclean streak: " + std::to_string(record.unclean_streak));
  if (snapshot) {
    append_section(r,
                   "SHELL DIAGNOSTICS (crashed run, sampled at " + std::to_string(snapshot->last_alive) + " unix, " +
                       std::to_string(seen_in) + "s into it)",
                   snapshot->text);
  }
  append_common_sections(r, shell_text, inputs);
  return scrub_report_text(r, inputs.home);
}

std::string os_build_text(const std::optional<std::string>& long_os_version,
                          const std::optional<std::string>& kernel_release) {
  if (long_os_version && kernel_release) return *long_os_version + " (" + *kernel_release + ")";
  if (long_os_version) return *long_os_version;
  if (kernel_release) return *kernel_release;
  return "unknown";
}

std::string os_build_text() {
  std::optional<std::string> release;
  utsname names{};
  if (::uname(&names) == 0) release = kernel_release_text(names.release);
  return os_build_text(long_os_description("/etc"), release);
}

CrashReportResult build_diagnostics_report(const std::optional<SessionMarker>& marker,
                                           const std::optional<std::string>& shell_text, std::string_view os_build,
                                           const ReportInputs& inputs) {
  const std::uint64_t now = inputs.clock();
  CrashRecord summary;
  summary.session_id = marker ? marker->session_id : "unknown";
  summary.kind = CrashKind::kUnclean;
  summary.started_at = marker ? marker->started_at : now;
  summary.app_version = kAppVersion;
  summary.os = kOsName;
  summary.software_rendering = marker && marker->software_rendering;
  summary.reason = kDiagnosticsReason;
  summary.has_log = true;

  std::string renderer = "no failures this session";
  if (marker && marker->renderer_termination) {
    renderer = std::string(renderer_termination_reason(*marker->renderer_termination));
    if (marker->renderer_detail) renderer += " (" + *marker->renderer_detail + ")";
  }
  std::string main_thread = "responsive";
  if (marker && marker->main_thread_hang) {
    main_thread = (marker->main_thread_hang_recovered ? "stalled, then resumed: " : "stalled: ") +
                  *marker->main_thread_hang;
  }

  std::string r;
  line(r, "Vorn desktop diagnostics");
  line(r, "filed by:   the user, from a running session (not a crash)");
  line(r, "session:    " + summary.session_id);
  line(r, std::string("version:    ") + std::string(kAppVersion));
  line(r, std::string("os:         ") + kOsName);
  line(r, "os build:   " + std::string(os_build));
  line(r, "started at: " + std::to_string(summary.started_at) + " (unix)");
  line(r, "uptime:     " + std::to_string(now > summary.started_at ? now - summary.started_at : 0) + "s");
  line(r, "collected:  " + std::to_string(now) + " (unix)");
  line(r, "software rendering: " + bool_text(summary.software_rendering));
  line(r, "renderer:   " + renderer);
  line(r, "main thread: " + main_thread);
  append_common_sections(r, shell_text, inputs);
  return finish(std::move(summary), scrub_report_text(r, inputs.home));
}

CrashReportResult collect_diagnostics_report(SessionState& session, const ShellDiagnosticsText& shell_text) {
  const auto marker = session.live_marker();
  const auto text = shell_text ? shell_text() : std::nullopt;
  return build_diagnostics_report(marker, text, os_build_text(), report_inputs(session));
}

CrashReportResult collect_diagnostics_report(const ShellDiagnosticsText& shell_text) {
  return collect_diagnostics_report(session_state(), shell_text);
}

core::Expected<CrashReportResult, std::string> collect_crash_report_now(const PreviousRun& previous,
                                                                        SessionState& session,
                                                                        const ShellDiagnosticsText& shell_text) {
  auto record = previous.recorded_crash();
  if (!record) return core::unexpected(std::string(kNoPreviousCrash));
  const auto text = shell_text ? shell_text() : std::nullopt;
  auto report = build_crash_report_text(*record, previous.previous_snapshot(), text, report_inputs(session));
  return finish(std::move(*record), std::move(report));
}

// g++ 12 mistakes Asio's coroutine frame allocator, once inlined, for a
// mismatched new/delete pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<core::Expected<CrashReportResult, std::string>> collect_crash_report(
    core::Runtime& runtime, const PreviousRun& previous, SessionState& session, ShellDiagnosticsText shell_text) {
  auto record = previous.recorded_crash();
  if (!record) co_return core::unexpected(std::string(kNoPreviousCrash));
  auto text = shell_text ? shell_text() : std::nullopt;
  auto snapshot = previous.previous_snapshot();
  auto inputs = report_inputs(session);
  std::string report;
  try {
    auto pending_report = build_text_on_pool(runtime, *record, std::move(snapshot), std::move(text), std::move(inputs));
    report = co_await std::move(pending_report);
  } catch (const std::exception& e) {
    co_return core::unexpected(std::string("Could not collect crash report: ") + e.what());
  }
  co_return finish(std::move(*record), std::move(report));
}

boost::asio::awaitable<core::Expected<CrashReportResult, std::string>> collect_crash_report(
    core::Runtime& runtime, ShellDiagnosticsText shell_text) {
  auto pending = collect_crash_report(runtime, previous_run(), session_state(), std::move(shell_text));
  co_return co_await std::move(pending);
}

#pragma GCC diagnostic pop

} // namespace vorn
