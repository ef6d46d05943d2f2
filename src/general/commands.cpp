#include "general/commands.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <vorn/core/log.h>
#include <vorn/core/utf8.h>

#include "app_context/app_config.h"
#include "bridge/command_binder.h"
#include "general/app_lists.h"
#include "general/appimage_icon.h"
#include "general/desktop_log_bridge.h"
#include "general/game_detection.h"
#include "general/game_scan_cache.h"
#include "general/gpu_diagnostics.h"
#include "general/idle_time.h"
#include "general/mic_diagnostics.h"
#include "general/process_samplers.h"
#include "general/shell_diagnostics.h"
#include "general/webview_management.h"

namespace vorn {

namespace {

using Deps = GeneralCommandDeps;
using Inv = CommandInvocation;

[[nodiscard]] AppDataDir data_dir_or_none(const Deps& d) {
  if (!d.app_data_dir) return std::nullopt;
  auto dir = d.app_data_dir();
  if (!dir) return std::nullopt;
  return dir.value();
}

// ---- Application lists and game detection ----

std::vector<BlockedApp> list_blocked_apps_body(const Deps& d, const Inv&) {
  return list_blocked_apps(data_dir_or_none(d));
}

std::vector<RegisteredApp> list_registered_apps_body(const Deps& d, const Inv&) {
  return list_registered_apps(data_dir_or_none(d));
}

AppListResult add_blocked_app_body(const Deps& d, const Inv&, std::string exe_name, std::string display_name) {
  return add_blocked_app(data_dir_or_none(d), exe_name, display_name, game_scan_cache());
}

AppListResult add_registered_app_body(const Deps& d, const Inv&, std::string exe_name, std::string display_name) {
  return add_registered_app(data_dir_or_none(d), exe_name, display_name, game_scan_cache());
}

AppListResult remove_blocked_app_body(const Deps& d, const Inv&, std::string exe_name) {
  return remove_blocked_app(data_dir_or_none(d), exe_name, game_scan_cache());
}

AppListResult remove_registered_app_body(const Deps& d, const Inv&, std::string exe_name) {
  return remove_registered_app(data_dir_or_none(d), exe_name, game_scan_cache());
}

std::vector<RegisteredApp> get_running_games_body(const Deps& d, const Inv&) {
  return get_running_games(data_dir_or_none(d), d.proc_root, game_scan_cache());
}

std::nullptr_t release_game_scan_cache_body(const Deps&, const Inv&) {
  release_game_scan_cache(game_scan_cache());
  return nullptr;
}

std::optional<ForegroundGame> detect_foreground_game_body(const Deps&, const Inv&) {
  return detect_foreground_game();
}

bool steam_is_installed_body(const Deps& d, const Inv&) { return steam_is_installed(d.env); }

// ---- Download folders ----

// The folder rules of this process, with the shell's data directory.
[[nodiscard]] DownloadFolderContext folder_context(const Deps& d) {
  auto context = download_folder_context(d.env, d.download_scope);
  context.app_data_dir = data_dir_or_none(d);
  return context;
}

core::Expected<std::string, std::string> download_default_directory_body(const Deps& d, const Inv&) {
  return download_default_directory(folder_context(d));
}

core::Expected<std::string, std::string> download_approve_folder_body(const Deps& d, const Inv&, std::string path) {
  return download_approve_folder(folder_context(d), path);
}

core::Expected<bool, std::string> download_adopt_saved_folder_body(const Deps& d, const Inv&,
                                                                   std::optional<std::string> path) {
  return download_adopt_saved_folder(folder_context(d), path);
}

// ---- System figures ----

SystemStatsSummary get_system_stats_body(const Deps&, const Inv&) { return get_system_stats(system_monitor()); }
PlatformInfo get_platform_info_body(const Deps& d, const Inv&) { return get_platform_info(d.roots); }
SystemSpecs read_system_specs_body(const Deps&, const Inv&) { return read_system_specs(system_monitor()); }
SystemStats read_system_stats_body(const Deps&, const Inv&) { return read_system_stats(system_monitor()); }
std::optional<std::uint64_t> get_idle_seconds_body(const Deps& d, const Inv&) { return get_idle_seconds(d.env); }

nlohmann::json linux_renderer_cpu_body(const Deps&, const Inv&) {
  auto value = nlohmann::json::parse(linux_renderer_cpu(), nullptr, /*allow_exceptions=*/false);
  return value.is_discarded() ? nlohmann::json(nullptr) : value;
}

// ---- Notifications, desktop log, downloads ----

// The notification icon of an AppImage run, looked up once.
[[nodiscard]] const std::optional<std::string>& appimage_icon_path() {
  static const std::optional<std::string> icon = []() -> std::optional<std::string> {
    const char* appdir = std::getenv("APPDIR");
    if (appdir == nullptr || *appdir != '/') return std::nullopt;
    std::error_code error;
    const auto dir_icon = std::filesystem::canonical(std::filesystem::path(appdir) / ".DirIcon", error);
    if (!error && std::filesystem::is_regular_file(dir_icon, error)) return core::utf8_lossy(dir_icon.string());
    auto largest = find_largest_app_icon(std::filesystem::path(appdir) / "usr/share/icons/hicolor");
    if (!largest) return std::nullopt;
    return core::utf8_lossy(largest->string());
  }();
  return icon;
}

std::string check_or_request_notification_permission_body(const Deps&, const Inv&, bool request) {
  return check_or_request_notification_permission(request);
}

void show_notification_body(const Deps& d, const Inv& inv, std::string title, std::string body) {
  answer_from_pool(inv, d.runtime, [d, title = std::move(title), body = std::move(body)] {
    NotifierPtr notifier = d.make_notifier ? d.make_notifier() : make_dbus_notifier();
    if (!notifier) return CommandAnswer::error("Notifications are not available");
    auto shown = show_notification(*notifier, title, body, appimage_icon_path());
    return shown ? CommandAnswer::value(nullptr) : CommandAnswer::error(shown.error());
  });
}

std::nullptr_t desktop_log_body(const Deps&, const Inv&, std::string level, std::string message,
                                std::optional<std::string> context) {
  desktop_log(level, message, context);
  return nullptr;
}

void download_save_file_body(const Deps& d, const Inv& inv, std::string url, std::string file_name,
                             std::string directory, bool overwrite, std::optional<bool> retain_local_copy) {
  DownloadFileRequest request;
  request.url = std::move(url);
  request.file_name = std::move(file_name);
  request.directory = std::move(directory);
  request.overwrite = overwrite;
  request.retain_local_copy = retain_local_copy;
  answer_from_pool(inv, d.runtime, [d, request = std::move(request), label = calling_window_label(inv)] {
    auto saved = download_save_file(folder_context(d), d.download_allow_file, label, request);
    return saved ? CommandAnswer::value(saved.value()) : CommandAnswer::error(saved.error());
  });
}

void download_save_bytes_body(const Deps& d, const Inv& inv, nlohmann::json list, std::string file_name,
                              std::string directory) {
  // The binder has checked that every element is a byte.
  std::string bytes;
  bytes.reserve(list.size());
  for (const auto& element : list) bytes.push_back(static_cast<char>(element.get<std::uint8_t>()));
  answer_from_pool(inv, d.runtime,
                   [d, bytes = std::move(bytes), name = std::move(file_name), directory = std::move(directory)] {
                     auto saved = download_save_bytes(folder_context(d), bytes, name, directory);
                     return saved ? CommandAnswer::value(saved.value()) : CommandAnswer::error(saved.error());
                   });
}

// ---- System report and webview management ----

[[nodiscard]] CommandAnswer json_text_answer(const std::string& text) {
  auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return CommandAnswer::error("The report could not be written as JSON");
  return CommandAnswer::value(value);
}

CommandAnswer shell_diagnostics_body(const Deps& d, const Inv&) {
  return json_text_answer(shell_diagnostics(report_inputs_of(app_of(d.app))));
}

CommandAnswer close_orphan_shell_webviews_body(const Deps& d, const Inv&) {
  const auto app = app_of(d.app);
  auto report = [&app] { return collect_system_report(report_inputs_of(app)); };
  const ShellDiagnostics answer = app ? close_orphan_shell_webviews(*app, report) : report();
  return json_text_answer(shell_diagnostics_compact(answer));
}

std::nullptr_t reload_main_webview_body(const Deps& d, const Inv&) {
  if (const auto app = app_of(d.app)) {
    reload_main_webview_cmd(*app);
  } else {
    VORN_WARN("vorn_desktop", "reload_main_webview: main window not found");
  }
  return nullptr;
}

core::Expected<MemoryTargetOverride, std::string> webview_memory_target_override_body(const Deps& d, const Inv&,
                                                                                      std::string mode) {
  const auto app = app_of(d.app);
  // Without an application there is no main window, which counts as focused.
  return app ? webview_memory_target_override(*app, mode) : memory_target_override(mode, true, false);
}

core::Expected<InstallationLocation, std::string> desktop_installation_location_body(const Deps&, const Inv&) {
  return desktop_installation_location();
}

// ---- GPU, webview and microphone diagnostics ----

GpuProcessMemory gpu_process_memory_body(const Deps&, const Inv&) { return gpu_process_memory(); }
GpuCapabilities detect_gpu_capabilities_body(const Deps&, const Inv&) { return detect_gpu_capabilities(); }
std::vector<PerformanceGpuAdapter> detect_performance_gpu_adapters_body(const Deps&, const Inv&) {
  return detect_performance_gpu_adapters();
}
std::string user_notification_state_body(const Deps&, const Inv&) { return user_notification_state(); }

core::Expected<void, std::string> webview_performance_sample_body(const Deps&, const Inv&,
                                                                  std::uint64_t duration_ms) {
  return webview_performance_sample(duration_ms);
}

core::Expected<void, std::string> webview_memory_diagnostics_body(const Deps&, const Inv&) {
  return webview_memory_diagnostics();
}

std::optional<MicDiagnostics> mic_endpoint_diagnostics_body(const Deps&, const Inv&, std::uint32_t window_ms) {
  return mic_endpoint_diagnostics(window_ms);
}

} // namespace

SystemReportInputs report_inputs_of(const std::optional<shell::App>& app) {
  SystemReportInputs inputs;
  inputs.package_version = std::string(kAppVersion);
  if (app) inputs.webview_labels = webview_window_labels(*app);
  return inputs;
}

core::Expected<void, std::string> register_general_commands(CommandBodies& bodies, const GeneralCommandDeps& deps) {
  CommandBinder<Deps> bind(bodies, deps);
  bind.row<&list_blocked_apps_body>("list_blocked_apps")
      .row<&add_blocked_app_body>("add_blocked_app", {"exeName", "displayName"})
      .row<&remove_blocked_app_body>("remove_blocked_app", {"exeName"})
      .row<&list_registered_apps_body>("list_registered_apps")
      .row<&add_registered_app_body>("add_registered_app", {"exeName", "displayName"})
      .row<&remove_registered_app_body>("remove_registered_app", {"exeName"})
      .row<&get_running_games_body>("get_running_games")
      .row<&release_game_scan_cache_body>("release_game_scan_cache")
      .row<&detect_foreground_game_body>("detect_foreground_game")
      .row<&steam_is_installed_body>("steam_is_installed")
      .row<&download_default_directory_body>("download_default_directory")
      .row<&download_approve_folder_body>("download_approve_folder", {"path"})
      .row<&download_adopt_saved_folder_body>("download_adopt_saved_folder", {"path"})
      .row<&get_system_stats_body>("get_system_stats")
      .row<&get_platform_info_body>("get_platform_info")
      .row<&read_system_specs_body>("read_system_specs")
      .row<&read_system_stats_body>("read_system_stats")
      .row<&get_idle_seconds_body>("get_idle_seconds")
      .row<&linux_renderer_cpu_body>("linux_renderer_cpu")
      .row<&check_or_request_notification_permission_body>("check_or_request_notification_permission",
                                                           {"request"})
      .row<&show_notification_body>("show_notification", {"title", "body"})
      .row<&desktop_log_body>("desktop_log", {"level", "message", "context"})
      .row<&download_save_file_body>("download_save_file",
                                     {"url", "fileName", "directory", "overwrite", "retainLocalCopy"})
      .row<&download_save_bytes_body>("download_save_bytes", {"bytes", "fileName", "directory"})
      .row<&shell_diagnostics_body>("shell_diagnostics")
      .row<&close_orphan_shell_webviews_body>("close_orphan_shell_webviews")
      .row<&reload_main_webview_body>("reload_main_webview_cmd")
      .row<&webview_memory_target_override_body>("webview_memory_target_override", {"mode"})
      .row<&desktop_installation_location_body>("desktop_installation_location")
      .row<&gpu_process_memory_body>("gpu_process_memory")
      .row<&detect_gpu_capabilities_body>("detect_gpu_capabilities")
      .row<&detect_performance_gpu_adapters_body>("detect_performance_gpu_adapters")
      .row<&user_notification_state_body>("user_notification_state")
      .row<&webview_performance_sample_body>("webview_performance_sample", {"durationMs"})
      .row<&webview_memory_diagnostics_body>("webview_memory_diagnostics")
      .row<&mic_endpoint_diagnostics_body>("mic_endpoint_diagnostics", {"windowMs"});
  return bind.result();
}

} // namespace vorn
