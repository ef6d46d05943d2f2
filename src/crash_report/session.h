#pragma once

// The live session: this run's marker behind one mutex, the session id, and the
// flags that tell the other crash Parts an orderly or intended exit is under
// way or that this process is a second instance. Every stamp changes the live
// marker while holding the mutex and rewrites `.vorn-session.json` before
// releasing it (its fsync follows on a thread of its own). The mutex is never held together with another lock of the
// crash reporting; the watchdog-facing calls only try it without waiting.
//
// Thread use: stamps come from the main thread, command threads, the watchdog
// and crash-lookup threads; every method is safe to call from any thread.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/core/deferred_flush.h"
#include "records/breadcrumbs.h"
#include "records/run_files.h"
#include "records/session_marker.h"

namespace vorn {

// Longest exit kind kept in the marker and its breadcrumb; every intended
// kind is far shorter, so cutting never turns a kind into an intent.
inline constexpr std::size_t kMaxExitKindBytes = 64;

// What the session needs from the rest of the process; each member has a
// process default (see `default_session_deps`).
struct SessionDeps {
  std::optional<std::filesystem::path> data_dir;
  UnixClock clock;
  std::uint32_t pid = 0;
  std::function<std::string()> new_session_id;        // lowercase v4 UUID
  std::function<std::uint64_t()> system_uptime_secs;  // seconds since boot
  std::function<bool()> is_autostart_launch;
  // Called after the frontend-ready stamp, so the fatal-signal capture can
  // cover the libraries loaded while the interface started.
  std::function<void()> refresh_module_table;
  // Puts one written marker on the disk, on the session's own flush thread
  // (empty: fsync of the file and of its directory).
  std::function<void(const std::filesystem::path&)> flush_marker;
};

[[nodiscard]] SessionDeps default_session_deps();

// A random version-4 UUID, lowercase and hyphenated.
[[nodiscard]] std::string random_uuid_v4();

// True when an argument of this process is exactly `--vorn-autostart`.
[[nodiscard]] bool is_autostart_launch();

class SessionState {
 public:
  explicit SessionState(SessionDeps deps);

  SessionState(const SessionState&) = delete;
  SessionState& operator=(const SessionState&) = delete;

  [[nodiscard]] const std::optional<std::filesystem::path>& data_dir() const { return deps_.data_dir; }
  [[nodiscard]] const BreadcrumbLog& breadcrumbs() const { return breadcrumbs_; }
  [[nodiscard]] std::uint64_t now() const { return deps_.clock(); }
  [[nodiscard]] std::uint32_t pid() const { return deps_.pid; }

  // Writes the marker file (renamed into place before returning, flushed to
  // disk later on the session's flush thread); does nothing in a second
  // instance or without a data directory. Callers hold the mutex, except
  // `claim_session`.
  void write_session_marker(const SessionMarker& marker) const;

  // Starts this run's marker and makes it live.
  void claim_session(bool software_rendering);

  void note_log_dir(const std::filesystem::path& dir);
  void mark_frontend_ready();
  // `why`, when given, follows the quitting breadcrumb in parentheses.
  void note_main_window_close(bool quitting, std::string_view why = {});
  // Never waits: false when the mutex is busy or there is no live marker.
  bool note_main_thread_hang(std::string_view detail);
  // Never waits: marks the recorded hang as recovered; false when the mutex
  // is busy or there is no live marker.
  bool note_main_thread_hang_recovered();
  void mark_crash_record_done(std::uint64_t t);
  // Never waits: false when the mutex is busy or there is no live marker.
  [[nodiscard]] bool engine_collapsed();
  // The kind comes from the page too: it is kept to kMaxExitKindBytes (the
  // intents are far shorter) and its breadcrumb stays one line.
  void mark_exit_intent(std::string_view kind);
  void clear_exit_intent();
  void note_exit_requested(std::optional<std::int32_t> code, const std::vector<std::string>& windows);
  // Runs once; deletes the marker after an intended exit without problems,
  // else keeps it stamped `exit_was_clean`.
  void note_clean_exit();

  // Applies `change` to the live marker under the mutex and writes it.
  // Returns false (and changes nothing) when there is no live marker.
  bool update_live_marker(const std::function<void(SessionMarker&)>& change);
  [[nodiscard]] std::optional<SessionMarker> live_marker() const;

  // Write-once session id of the first claim; empty until then.
  [[nodiscard]] std::string session_id() const;

  [[nodiscard]] bool clean_exit_started() const { return clean_exit_.load(); }
  [[nodiscard]] bool exit_intended() const { return exit_intent_.load(); }
  [[nodiscard]] bool is_second_instance() const { return second_instance_.load(); }
  void set_second_instance() { second_instance_.store(true); }
  // Clears the flag; returns whether it was set (the setup hook's promotion).
  bool take_second_instance() { return second_instance_.exchange(false); }

  // The clean-exit flag as one byte the signal handlers may read.
  [[nodiscard]] const std::atomic<bool>& clean_exit_flag() const { return clean_exit_; }

 private:
  [[nodiscard]] std::optional<std::filesystem::path> marker_path() const;
  void set_session_id_once(const std::string& id);

  SessionDeps deps_;
  BreadcrumbLog breadcrumbs_;
  mutable std::mutex mutex_;
  std::optional<SessionMarker> live_;  // guarded by mutex_
  std::once_flag id_once_;
  std::string id_;
  std::atomic<bool> id_set_{false};
  std::atomic<bool> clean_exit_{false};
  std::atomic<bool> exit_intent_{false};
  std::atomic<bool> second_instance_{false};
  // Last: its destructor flushes what is still queued while the rest is whole.
  mutable core::DeferredFlush marker_flush_;
};

// The process-wide session, built on first use from `default_session_deps`.
[[nodiscard]] SessionState& session_state();

} // namespace vorn
