#pragma once

// The tray icon, through the indicator library loaded at run time: the
// desktop may have none, and the application then runs without a tray.
//
// `load_appindicator_library` opens the first indicator library that loads
// (Ayatana's, then the older one, versioned names first) and keeps it for the
// rest of the run. `build_tray` makes the indicator `vorn-tray` with its menu:
// show the main window, reload it, quit.
//
// Thread-safety: GTK main thread only (the setup hook and the menu's handlers).

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "vorn/core/expected.h"
#include "vorn/shell/app.h"

namespace vorn {

inline constexpr std::array<const char*, 4> kAppIndicatorLibraryNames = {
    "libayatana-appindicator3.so.1",
    "libappindicator3.so.1",
    "libayatana-appindicator3.so",
    "libappindicator3.so",
};
inline constexpr const char* kTrayId = "vorn-tray";
inline constexpr const char* kTrayIconName = "chat.vorn.desktop";

// The entry points of the indicator library the tray uses.
struct AppIndicatorLibrary {
  void* handle = nullptr;
  std::string name;
  void* (*indicator_new)(const char* id, const char* icon_name, int category) = nullptr;
  void (*set_status)(void* indicator, int status) = nullptr;
  void (*set_menu)(void* indicator, void* menu) = nullptr;
  void (*set_title)(void* indicator, const char* title) = nullptr;
};

// Loads the first library of `names` that opens and has the entry points; the
// error names what failed. A success is kept: later calls answer it again.
[[nodiscard]] core::Expected<const AppIndicatorLibrary*, std::string> load_appindicator_library(
    std::span<const char* const> names = kAppIndicatorLibraryNames);

// Creates the tray indicator and its menu with the loaded library. Fails when
// no library was loaded or the indicator cannot be made; may throw when the
// library and GLib do not match (the caller catches that).
[[nodiscard]] core::Expected<void, std::string> build_tray(const shell::App& app);

// Whether a tray indicator was built in this run: only then has a hidden main
// window a way back, so closing it may hide it. Any thread.
[[nodiscard]] bool tray_available();

} // namespace vorn
