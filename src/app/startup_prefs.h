#pragma once

// Start-up preferences: whether a launch at login keeps the main window hidden
// (`start_minimized`) and whether closing the main window quits the program
// (`close_quits`). Stored as one compact JSON object in `startup.json` in the
// application data directory and mirrored in the process-wide close-quits flag
// that the window-event hook reads on every close request.
//
// Reading is strict: a key given twice, a value that is not a boolean, or text
// that is not one JSON object makes the whole file unreadable (both false).
// Every read refreshes the close-quits flag from the file, except when the data
// directory cannot be resolved. A change is written through a temporary file
// and a rename, so a failed change leaves the file as it was.
//
// Thread-safety: StartupPrefsStore may be used from any thread; the file is not
// locked and concurrent changes race (the later write wins). The flag is atomic.

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include "vorn/core/files.h"
#include "vorn/core/expected.h"
#include "vorn/core/json_record.h"

namespace vorn {

inline constexpr const char* kStartupPrefsFileName = "startup.json";

struct StartupPrefs {
  bool start_minimized = false;
  bool close_quits = false;
};

constexpr auto json_describe(const StartupPrefs*) {
  using core::json_field;
  using core::Presence;
  return core::json_record<StartupPrefs>(
      "StartupPrefs", core::UnknownFields::skip,
      json_field("start_minimized", &StartupPrefs::start_minimized, Presence::defaulted),
      json_field("close_quits", &StartupPrefs::close_quits, Presence::defaulted));
}

// The `prefs` argument of set_startup_prefs: an absent or null key keeps the
// stored value. The command bridge binds it with the strict reader (a repeated
// key or a non-boolean value is refused before the body runs).
struct StartupPrefsPatch {
  std::optional<bool> start_minimized;
  std::optional<bool> close_quits;
};

constexpr auto json_describe(const StartupPrefsPatch*) {
  using core::json_field;
  return core::json_record<StartupPrefsPatch>(
      "StartupPrefsPatch", core::UnknownFields::skip,
      json_field("start_minimized", &StartupPrefsPatch::start_minimized),
      json_field("close_quits", &StartupPrefsPatch::close_quits));
}

// Parses the file's bytes; absent when they are not a valid preferences object.
[[nodiscard]] std::optional<StartupPrefs> parse_startup_prefs(std::string_view bytes);

// The process-wide close-quits flag, false at start.
[[nodiscard]] std::atomic<bool>& close_quits_flag();

class StartupPrefsStore {
 public:
  // `app_data_dir`: absent when the shell cannot resolve it. `close_quits` is
  // the flag this store keeps in step with the file (normally close_quits_flag()).
  StartupPrefsStore(std::optional<std::filesystem::path> app_data_dir,
                    std::atomic<bool>& close_quits);

  [[nodiscard]] std::optional<std::filesystem::path> path() const;

  // The stored values, defaults when missing or unreadable. Never fails.
  [[nodiscard]] StartupPrefs read() const;

  // Merges the patch into the stored values and writes them.
  [[nodiscard]] core::Expected<void, std::string> change(const StartupPrefsPatch& patch);

 private:
  std::optional<std::filesystem::path> app_data_dir_;
  std::atomic<bool>& close_quits_;
};

// Command bodies.
[[nodiscard]] StartupPrefs get_startup_prefs(const StartupPrefsStore& store);
[[nodiscard]] core::Expected<void, std::string> set_startup_prefs(StartupPrefsStore& store,
                                                                  const StartupPrefsPatch& prefs);

} // namespace vorn
