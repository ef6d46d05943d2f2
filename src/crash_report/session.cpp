#include "crash_report/session.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <random>

#include "vorn/core/files.h"
#include "vorn/core/hex.h"
#include "vorn/core/text.h"
#include "vorn/core/utf8.h"
#include "records/app_data_dir.h"
#include "crash_report/fatal_capture.h"

namespace vorn {

namespace {

std::uint64_t read_proc_uptime() {
  const auto text = core::try_read_file("/proc/uptime");
  if (!text) return 0;
  const auto dot = text->find_first_of(". ");
  return parse_decimal_u64(std::string_view(*text).substr(0, dot)).value_or(0);
}

std::string format_exit_code(std::optional<std::int32_t> code) {
  return code ? "Some(" + std::to_string(*code) + ")" : "None";
}

std::string format_labels(const std::vector<std::string>& labels) {
  std::string out = "[";
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += ", ";
    out += "\"" + labels[i] + "\"";
  }
  return out + "]";
}

bool records_problem(const SessionMarker& m) {
  if (m.renderer_termination) {
    switch (*m.renderer_termination) {
      case RendererTermination::kCrashed:
      case RendererTermination::kExceededMemoryLimit:
      case RendererTermination::kEngineCollapsed:
      case RendererTermination::kTerminatedByApi: return true;
      case RendererTermination::kUnresponsive:
      case RendererTermination::kSupportProcessCrashed: break;
    }
  }
  if (m.panic) return true;
  return m.main_thread_hang && !m.main_thread_hang_recovered;
}

} // namespace

std::string random_uuid_v4() {
  std::random_device rd;
  std::array<std::uint8_t, 16> b{};
  for (auto& byte : b) byte = static_cast<std::uint8_t>(rd() & 0xFF);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return core::uuid_text(b);
}

bool is_autostart_launch() {
  const auto cmdline = core::try_read_file("/proc/self/cmdline");
  if (!cmdline) return false;
  std::string_view rest(*cmdline);
  while (!rest.empty()) {
    const auto nul = rest.find('\0');
    const auto arg = rest.substr(0, nul);
    if (arg == "--vorn-autostart") return true;
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return false;
}

SessionDeps default_session_deps() {
  SessionDeps deps;
  deps.data_dir = app_data_dir();
  deps.clock = system_unix_seconds;
  deps.pid = static_cast<std::uint32_t>(::getpid());
  deps.new_session_id = random_uuid_v4;
  deps.system_uptime_secs = read_proc_uptime;
  deps.is_autostart_launch = [] { return is_autostart_launch(); };
  deps.refresh_module_table = [] { refresh_module_table_if_armed(); };
  return deps;
}

SessionState::SessionState(SessionDeps deps)
    : deps_(std::move(deps)),
      breadcrumbs_(deps_.data_dir, deps_.clock),
      marker_flush_("vorn-marker-sync", deps_.flush_marker) {}

std::optional<std::filesystem::path> SessionState::marker_path() const {
  if (!deps_.data_dir) return std::nullopt;
  return *deps_.data_dir / kSessionMarkerFileName;
}

void SessionState::write_session_marker(const SessionMarker& marker) const {
  if (second_instance_.load()) return;
  const auto path = marker_path();
  if (!path) return;
  // The rename is what the next run reads after a crash of this process, so
  // it is done here, before returning (the first one before the window
  // opens). The fsync only guards against a crash of the machine, and can
  // take tens of milliseconds on a busy disk: it goes to the flush thread.
  if (core::replace_file(*path, serialize_session_marker(marker), core::Flush::no)) marker_flush_.request(*path);
}

void SessionState::set_session_id_once(const std::string& id) {
  std::call_once(id_once_, [&] {
    id_ = id;
    id_set_.store(true, std::memory_order_release);
  });
}

std::string SessionState::session_id() const {
  if (!id_set_.load(std::memory_order_acquire)) return {};
  return id_;
}

void SessionState::claim_session(bool software_rendering) {
  SessionMarker m;
  m.session_id = deps_.new_session_id();
  m.started_at = deps_.clock();
  m.app_version = kAppVersion;
  m.os = kOsName;
  m.arch = kArchName;
  m.pid = deps_.pid;
  m.software_rendering = software_rendering;
  set_session_id_once(m.session_id);
  write_session_marker(m);
  breadcrumbs_.append("session start id=" + m.session_id + " version=" + m.app_version +
                      " os=" + m.os + " software_rendering=" + (software_rendering ? "true" : "false"));
  breadcrumbs_.append(std::string("launch: autostart=") +
                      (deps_.is_autostart_launch() ? "true" : "false") +
                      " system uptime=" + std::to_string(deps_.system_uptime_secs()) + "s");
  std::lock_guard lock(mutex_);
  live_ = std::move(m);
}

bool SessionState::update_live_marker(const std::function<void(SessionMarker&)>& change) {
  std::lock_guard lock(mutex_);
  if (!live_) return false;
  change(*live_);
  write_session_marker(*live_);
  return true;
}

std::optional<SessionMarker> SessionState::live_marker() const {
  std::lock_guard lock(mutex_);
  return live_;
}

void SessionState::note_log_dir(const std::filesystem::path& dir) {
  const std::string text = utf8_lossy(dir.native());
  update_live_marker([&](SessionMarker& m) { m.log_dir = text; });
  breadcrumbs_.append("logging bound dir=" + text);
}

void SessionState::mark_frontend_ready() {
  const std::uint64_t now = deps_.clock();
  update_live_marker([&](SessionMarker& m) {
    m.frontend_ready = true;
    if (m.renderer_reload_issued) {
      m.renderer_reload_issued = false;
      m.renderer_recovered = true;
    }
    if (m.renderer_died_at) {
      const std::uint64_t died = *m.renderer_died_at;
      m.renderer_died_at.reset();
      const std::uint64_t elapsed = now > died ? now - died : 0;
      if (m.renderer_detail) *m.renderer_detail += "; page came back after " + std::to_string(elapsed) + "s";
    }
  });
  breadcrumbs_.append("frontend ready");
  if (deps_.refresh_module_table) deps_.refresh_module_table();
}

void SessionState::note_main_window_close(bool quitting, std::string_view why) {
  const std::uint64_t now = deps_.clock();
  update_live_marker([&](SessionMarker& m) { m.window_closed_at = now; });
  if (!quitting) {
    breadcrumbs_.append("main window close requested: hid to tray");
  } else if (why.empty()) {
    breadcrumbs_.append("main window close requested: quitting");
  } else {
    breadcrumbs_.append("main window close requested: quitting (" + std::string(why) + ")");
  }
}

bool SessionState::note_main_thread_hang(std::string_view detail) {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || !live_) return false;
  live_->main_thread_hang = std::string(detail);
  live_->main_thread_hang_recovered = false;
  write_session_marker(*live_);
  return true;
}

bool SessionState::note_main_thread_hang_recovered() {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || !live_) return false;
  live_->main_thread_hang_recovered = true;
  write_session_marker(*live_);
  return true;
}

void SessionState::mark_crash_record_done(std::uint64_t t) {
  update_live_marker([&](SessionMarker& m) {
    const bool newer_death_waits = m.renderer_died_at && *m.renderer_died_at > t + 1;
    if (!newer_death_waits) m.crash_record_done = true;
  });
}

bool SessionState::engine_collapsed() {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || !live_) return false;
  return live_->renderer_termination == RendererTermination::kEngineCollapsed;
}

void SessionState::mark_exit_intent(std::string_view kind) {
  // Rewritten with the whole marker at every later stamp, and read back by
  // the next start: a page's text of any length must not ride along.
  const std::string kept(core::utf8_prefix(kind, kMaxExitKindBytes));
  breadcrumbs_.append("exit intent: " + core::escape_control_characters(kept));
  if (is_exit_intent(kind)) exit_intent_.store(true);
  update_live_marker([&](SessionMarker& m) { m.exit_kind = kept; });
}

void SessionState::clear_exit_intent() {
  breadcrumbs_.append("exit intent cleared");
  exit_intent_.store(false);
  update_live_marker([](SessionMarker& m) { m.exit_kind.reset(); });
}

void SessionState::note_exit_requested(std::optional<std::int32_t> code,
                                       const std::vector<std::string>& windows) {
  breadcrumbs_.append("exit requested: code=" + format_exit_code(code) +
                      " windows=" + format_labels(windows));
  update_live_marker([&](SessionMarker& m) {
    m.exit_code = code;
    m.windows_at_exit = windows;
    if (!m.exit_kind) m.exit_kind = code ? "unattributed" : "windows-closed";
  });
}

void SessionState::note_clean_exit() {
  if (second_instance_.load()) return;
  if (clean_exit_.exchange(true)) return;
  breadcrumbs_.append("clean exit");
  bool keep_marker = false;
  {
    std::lock_guard lock(mutex_);
    if (live_) {
      const bool intended = live_->exit_kind && is_exit_intent(*live_->exit_kind);
      if (!intended || records_problem(*live_)) {
        live_->exit_was_clean = true;
        write_session_marker(*live_);
        keep_marker = true;
      }
    }
  }
  if (!deps_.data_dir) return;
  if (!keep_marker) (void)core::remove_file_if_present(*deps_.data_dir / kSessionMarkerFileName);
  (void)core::remove_file_if_present(*deps_.data_dir / kUncleanStreakFileName);
}

SessionState& session_state() {
  static SessionState state(default_session_deps());
  return state;
}

} // namespace vorn
