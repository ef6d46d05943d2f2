#pragma once

// The mini browser: small browser windows the web interface opens over a
// rectangle of one of the application's windows (the anchor). Each is a
// hidden, undecorated shell window whose web view the child-window registry
// draws inside the anchor (or moves over it), with the page script that
// strips tracking keys, navigation decided by content blocking, element
// hiding after each load, and the dark, reader, muted and incognito modes.
//
// Labels: a mini browser's label begins with "mini-browser:" and goes on with
// 1 to 64 letters, digits, '-' or '_', so no label the access table trusts
// (main, the pop-outs, studio) can ever name a window showing an outside
// site. The commands act only on labels that hold a mini-browser record (or,
// for a window left half-made, carry the prefix).
//
// Profiles: normal windows share `minibrowser/shared` of the data directory
// (created 0700); every incognito window has a profile of its own in memory
// that writes nothing to disk.
//
// Thread-safety: everything here that takes the application runs on the GTK
// main thread; the commands of commands.cpp post their work there.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "media_windows/child_windows.h"
#include "mini_browser/state.h"
#include "vorn/core/expected.h"
#include "vorn/core/json_record.h"
#include "vorn/shell/app.h"

namespace vorn {

using MiniResult = core::Expected<void, std::string>;

inline constexpr std::string_view kMiniBrowserLabelPrefix = "mini-browser:";
inline constexpr std::size_t kMaxMiniBrowserLabelTail = 64;
inline constexpr std::string_view kWebviewNotFound = "webview not found";
inline constexpr std::string_view kWebviewStateNotFound = "webview state not found";
inline constexpr std::string_view kAnchorWindowNotFound = "anchor window not found";
inline constexpr std::string_view kNoPageToPause = "no page loaded to pause blocking for";
inline constexpr std::string_view kBadMiniBrowserLabel =
    "a mini browser label is \"mini-browser:\" followed by 1 to 64 letters, digits, '-' or '_'";
// The smallest window the shell is asked for before placement.
inline constexpr double kMinInitialSide = 48;

struct BlockedCounts {
  std::uint32_t network = 0;
  std::uint32_t cosmetic = 0;
};
constexpr auto json_describe(const BlockedCounts*) {
  using core::json_field;
  return core::json_record<BlockedCounts>("BlockedCounts", core::UnknownFields::skip,
                                          json_field("network", &BlockedCounts::network),
                                          json_field("cosmetic", &BlockedCounts::cosmetic));
}

struct MiniBrowserStats {
  std::uint32_t blocked_network = 0;
  std::uint32_t blocked_cosmetic = 0;
  std::string current_url;
  bool can_go_back = false;
  bool can_go_forward = false;
  std::string title;
};
constexpr auto json_describe(const MiniBrowserStats*) {
  using core::json_field;
  return core::json_record<MiniBrowserStats>(
      "MiniBrowserStats", core::UnknownFields::skip, json_field("blocked_network", &MiniBrowserStats::blocked_network),
      json_field("blocked_cosmetic", &MiniBrowserStats::blocked_cosmetic),
      json_field("current_url", &MiniBrowserStats::current_url),
      json_field("can_go_back", &MiniBrowserStats::can_go_back),
      json_field("can_go_forward", &MiniBrowserStats::can_go_forward), json_field("title", &MiniBrowserStats::title));
}

[[nodiscard]] bool is_mini_browser_label(std::string_view label);

// The page script installed in every mini-browser page (top frame only).
[[nodiscard]] const std::string& mini_browser_page_script();
// The reader-mode style element's rules.
[[nodiscard]] const std::string& reader_mode_css();

struct CreateArgs {
  std::string label;
  std::string url;
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
  bool incognito = false;
  std::string anchor = "main";
  bool dark = false;
  std::optional<double> viewport_w;
  std::optional<double> viewport_h;
};

// --- commands (main thread) ---
MiniResult mini_browser_create(const shell::App& app, const CreateArgs& args);
MiniResult mini_browser_navigate(const shell::App& app, std::string_view label, std::string_view url);
MiniResult mini_browser_go_back(const shell::App& app, std::string_view label);
MiniResult mini_browser_go_forward(const shell::App& app, std::string_view label);
MiniResult mini_browser_reload(const shell::App& app, std::string_view label);
MiniResult mini_browser_resize(const shell::App& app, std::string_view label, const FollowerRect& rect,
                               const std::optional<std::string>& anchor, std::optional<double> viewport_w,
                               std::optional<double> viewport_h);
MiniResult mini_browser_set_visible(const shell::App& app, std::string_view label, bool visible);
void mini_browser_destroy(const shell::App& app, std::string_view label);
core::Expected<bool, std::string> mini_browser_toggle_adblock_paused(const shell::App& app, std::string_view label);
void mini_browser_reset_blocked_count(const shell::App& app, std::string_view label);
MiniResult mini_browser_set_incognito(const shell::App& app, std::string_view label, bool incognito);
core::Expected<bool, std::string> mini_browser_toggle_reader(const shell::App& app, std::string_view label);
MiniResult mini_browser_set_muted(const shell::App& app, std::string_view label, bool muted);
MiniResult mini_browser_set_dark_mode(const shell::App& app, std::string_view label, bool enabled);
[[nodiscard]] MiniBrowserStats mini_browser_get_stats(const shell::App& app, std::string_view label);

// --- hooks of the application's window handling (main thread) ---
// A window was resized, moved or rescaled: re-place the visible mini browsers anchored to it.
void mini_browser_window_hook(const shell::App& app, std::string_view label);
// The anchor was hidden (to the tray): hide every mini browser anchored to it.
void mini_browser_window_state_hook(const shell::App& app, std::string_view label);
// The anchor is shown again: place and show those whose `visible` is true.
void mini_browser_show_hook(const shell::App& app, std::string_view label);
// The main page starts loading: every mini browser closes and the state empties.
void close_all_mini_browsers(const shell::App& app);

// --- content blocking ---
// Starts the load thread when no engine is installed, else the refresh check.
void ensure_adblock_engine(const shell::App& app);
void release_adblock_engine(MiniBrowserState& state);

// Gives keyboard focus back to the main window.
void focus_main_window(const shell::App& app);

} // namespace vorn
