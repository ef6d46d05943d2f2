#pragma once

// The application context: the host's whole configuration, compiled in. There
// is no configuration file; `generate_context` assembles the same values on
// every run, once, on the start-up thread, and hands them to the window shell,
// which keeps the context unchanged for the life of the process.
//
// The one exception to "compiled in, fixed" is the update-signing public key:
// its default is compiled in, and a build may replace it through the CMake
// setting VORN_UPDATER_PUBKEY so that a release carries its own signing key.
//
// Thread-safety: `generate_context` runs on the start-up thread; the context is
// read-only afterwards and shared by every thread without locking.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <vorn/core/semver.h>

#include "app_context/asset_table.h"
#include "app_context/page_scripts.h"
#include "vorn/core/app_dirs.h"
#include "vorn/core/expected.h"

namespace vorn {

inline constexpr std::string_view kProductName = "Vorn";
inline constexpr std::string_view kAppVersion = "0.9.697";
using core::kAppIdentifier;
inline constexpr std::string_view kMainWindowLabel = "main";

inline constexpr std::uint32_t kDefaultWindowIconSize = 32;
inline constexpr std::size_t kDefaultWindowIconBytes =
    std::size_t{kDefaultWindowIconSize} * kDefaultWindowIconSize * 4;

struct RgbaColor {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint8_t alpha = 255;
  friend bool operator==(const RgbaColor&, const RgbaColor&) = default;
};

// A window of the configuration. Sizes are logical pixels. Fields the shell
// has no use for on Linux are carried as configured and noted as such.
struct WindowRecord {
  std::string label;
  std::string url;  // a path inside the application's own origin
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  std::optional<double> x;
  std::optional<double> y;
  bool create = true;  // false: the setup sequence builds the window itself
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focus = true;
  bool focusable = true;
  bool visible = true;
  bool decorations = true;
  bool shadow = true;
  bool drag_drop_enabled = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool incognito = false;
  std::optional<RgbaColor> background_color;
  // Switches of the Windows build's web engine; WebKitGTK takes none, and the
  // Linux host never passes them.
  std::optional<std::string> additional_browser_args;
  bool allow_link_preview = false;        // not used on Linux
  bool general_autofill_enabled = false;  // not used on Linux
  std::optional<bool> zoom_hotkeys_enabled;
  std::optional<bool> browser_extensions_enabled;
  std::optional<bool> javascript_disabled;
  std::optional<bool> use_https_scheme;
  std::optional<bool> devtools;  // absent: the DevTools gate decides
  std::optional<std::string> user_agent;
  std::optional<std::string> parent;
  std::optional<std::string> proxy_url;
  std::optional<std::string> data_directory;
  std::optional<std::string> theme;
};

// The `asset:` scheme (and http://asset.localhost) that serves local files to
// pages. A denial wins over an allowance. Patterns use the shell's path
// variables ("$APPDATA").
struct AssetScope {
  bool enabled = false;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct SecurityConfig {
  std::optional<std::string> content_security_policy;
  std::optional<std::string> dev_content_security_policy;
  // Directives the shell must not rewrite when it serves a page.
  std::vector<std::string> csp_exempt_directives;
  bool freeze_prototype = false;
  AssetScope asset_scope;
};

struct AppSection {
  std::vector<WindowRecord> windows;
  SecurityConfig security;
  bool with_global_api = false;
  bool macos_private_api = false;  // not used on Linux
  bool enable_gtk_app_id = false;
};

// Used when the package is built, not at run time.
struct BuildConfig {
  std::string frontend_dist;
  std::string dev_url;
};

struct ExternalProgram {
  std::string build_path;  // where the build finds it
  std::string file_name;   // installed beside the main executable under this name
};

struct BundleConfig {
  std::vector<std::string> icons;
  std::vector<ExternalProgram> external_programs;
  std::string macos_minimum_system_version;  // not used on Linux
};

// The self-updater's settings, read out of the plugin map.
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // minisign public key file, base64 of both lines
  std::string windows_install_mode;  // not used on Linux
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  AppSection app;
  BuildConfig build;
  BundleConfig bundle;
  // Plugin name to its settings; only "deep-link", "shell" and "updater".
  std::map<std::string, nlohmann::json> plugins;
};

using SemanticVersion = core::SemanticVersion;

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string build_package_name;
};

// RGBA pixels, rows from the top, alpha not premultiplied; views a constant.
struct WindowIcon {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// How pages reach the host: directly, with no isolation frame between them.
enum class PagePattern { direct };

struct AppContext {
  AppConfig config;
  PackageInfo package;
  WindowIcon default_window_icon;
  std::optional<WindowIcon> dock_icon;  // none
  std::optional<WindowIcon> tray_icon;  // none: the tray draws its own at run time
  PagePattern page_pattern = PagePattern::direct;
  std::unique_ptr<const Assets> assets;
  std::array<PageScript, kPageScriptCount> global_scripts{};
};

// Assembles the context around the embedded asset table. Reads nothing from the
// disk or the environment. Fails only when a compiled-in constant does not parse
// (the development server address or the version), which is a build fault the
// caller must treat as fatal.
[[nodiscard]] core::Expected<AppContext, std::string> generate_context(
    std::unique_ptr<const Assets> assets);

// The configuration record alone, as generate_context builds it.
[[nodiscard]] AppConfig application_config();

// The compiled-in default window icon (32 x 32).
[[nodiscard]] WindowIcon default_window_icon();

// The update-signing key of this build: VORN_UPDATER_PUBKEY when the build set
// it, the compiled default otherwise.
[[nodiscard]] std::string_view updater_pubkey();

// Typed views of the plugin settings map; empty when a plugin has none.
[[nodiscard]] std::vector<std::string> deep_link_schemes(const AppConfig& config);
[[nodiscard]] std::optional<std::string> shell_open_pattern(const AppConfig& config);
[[nodiscard]] UpdaterSettings updater_settings(const AppConfig& config);

// The shell plugin's check of an open target: the configured expression must
// match the whole target. The error names the expression.
[[nodiscard]] core::Expected<void, std::string> check_shell_open_target(const AppConfig& config,
                                                                        std::string_view target);

using core::parse_semantic_version;

} // namespace vorn
