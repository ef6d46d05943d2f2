#include "app/command_registry.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <nlohmann/json.hpp>
#include <vorn/core/json_record.h>
#include <vorn/core/log.h>
#include <vorn/core/utf8.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "general/app_lists.h"
#include "general/appimage_icon.h"
#include "general/desktop_log_bridge.h"
#include "general/download_folders.h"
#include "general/downloads.h"
#include "general/game_detection.h"
#include "general/game_scan_cache.h"
#include "general/gpu_diagnostics.h"
#include "general/mic_diagnostics.h"
#include "general/notifications.h"
#include "general/system_report.h"
#include "general/webview_management.h"
#include "crash_report/previous_run.h"
#include "crash_report/report_text.h"
#include "crash_report/session.h"
#include "records/session_marker.h"
#include "app/devtools_gate.h"
#include "app/devtools_gate_plugin.h"
#include "app/startup_prefs.h"
#include "desktop/window_state.h"
#include "memtrack/memtrack.h"
#include "app/voice_rejoin.h"
#include "peerweave/account/account_scope.h"
#include "peerweave/account/identity.h"
#include "peerweave/account/secret_commands.h"
#include "peerweave/account/store_commands.h"
#include "peerweave/account/store_task.h"
#include "general/idle_time.h"
#include "general/process_samplers.h"
#include "general/system_stats.h"

namespace vorn {

namespace {

constexpr std::string_view kNoRuntimeText = "The async runtime is not available";
constexpr std::string_view kNoFrameStoreText = "The window frame record is not available";
constexpr std::string_view kNoAppText = "The application is not ready";
constexpr std::string_view kInterruptedText = "The command was interrupted";
constexpr std::string_view kWindowStateInterrupted = "Window state save was interrupted";

// The dependencies of the bodies registered last; see the header.
std::atomic<std::shared_ptr<const CommandDeps>>& deps_slot() {
  static std::atomic<std::shared_ptr<const CommandDeps>> slot;
  return slot;
}

[[nodiscard]] std::shared_ptr<const CommandDeps> deps() {
  auto held = deps_slot().load();
  if (!held) held = std::make_shared<const CommandDeps>();
  return held;
}

[[nodiscard]] DirResult data_dir(const CommandDeps& d) {
  if (!d.app_data_dir) return core::unexpected(std::string("No app data folder"));
  return d.app_data_dir();
}

[[nodiscard]] std::optional<std::filesystem::path> data_dir_or_none(const CommandDeps& d) {
  auto dir = data_dir(d);
  if (!dir) return std::nullopt;
  return dir.value();
}

[[nodiscard]] std::string window_label(const CommandInvocation& inv) {
  return inv.request.site ? inv.request.site->window_label() : std::string();
}

// Bound arguments by key; the binder has already checked presence and type.
[[nodiscard]] std::string text_arg(const CommandInvocation& inv, std::string_view key) {
  const auto* value = inv.args.get<std::string>(key);
  return value != nullptr ? *value : std::string();
}

[[nodiscard]] std::optional<std::string> optional_text_arg(const CommandInvocation& inv, std::string_view key) {
  const auto* value = inv.args.get<std::string>(key);
  if (value == nullptr) return std::nullopt;
  return *value;
}

template <typename T>
[[nodiscard]] T number_arg(const CommandInvocation& inv, std::string_view key) {
  const auto* value = inv.args.get<T>(key);
  return value != nullptr ? *value : T{};
}

[[nodiscard]] std::optional<bool> optional_bool_arg(const CommandInvocation& inv, std::string_view key) {
  const auto* value = inv.args.get<bool>(key);
  if (value == nullptr) return std::nullopt;
  return *value;
}

// An ordered value as the answer; its members reach the page in this order.
[[nodiscard]] CommandAnswer ordered_answer(const nlohmann::ordered_json& value) {
  return CommandAnswer::ordered(value);
}

template <typename T>
[[nodiscard]] CommandAnswer encoded_answer(const T& value) {
  return ordered_answer(core::json_encode(value));
}

void send_void(const CommandInvocation& inv, const core::Expected<void, std::string>& result) {
  inv.reply.send(result ? CommandAnswer::value(nullptr) : CommandAnswer::error(result.error()));
}

template <typename T>
void send_encoded(const CommandInvocation& inv, const core::Expected<T, std::string>& result) {
  inv.reply.send(result ? encoded_answer(result.value()) : CommandAnswer::error(result.error()));
}

// ---- Window frame, start-up preferences, voice rejoin snapshot ----

[[nodiscard]] const char* frame_name(WindowFrame frame) {
  return frame == WindowFrame::system ? "system" : "vorn";
}

void get_window_frame_cmd(CommandInvocation& inv) {
  const auto d = deps();
  if (d->frame_store == nullptr) return inv.reply.send(CommandAnswer::error(std::string(kNoFrameStoreText)));
  inv.reply.send(CommandAnswer::value(frame_name(get_window_frame(*d->frame_store))));
}

void get_launch_window_frame_cmd(CommandInvocation& inv) {
  const auto d = deps();
  if (d->frame_store == nullptr) return inv.reply.send(CommandAnswer::error(std::string(kNoFrameStoreText)));
  inv.reply.send(CommandAnswer::value(frame_name(get_launch_window_frame(*d->frame_store))));
}

void set_window_frame_cmd(CommandInvocation& inv) {
  const auto d = deps();
  if (d->frame_store == nullptr) return inv.reply.send(CommandAnswer::error(std::string(kNoFrameStoreText)));
  const auto* choice = inv.args.get<nlohmann::json>("frame");
  const bool system = choice != nullptr && choice->value("variant", std::string()) == "system";
  send_void(inv, set_window_frame(*d->frame_store, system ? WindowFrame::system : WindowFrame::vorn));
}

[[nodiscard]] StartupPrefsStore prefs_store(const CommandDeps& d) {
  return StartupPrefsStore(data_dir_or_none(d), close_quits_flag());
}

void get_startup_prefs_cmd(CommandInvocation& inv) {
  const auto d = deps();
  inv.reply.send(encoded_answer(get_startup_prefs(prefs_store(*d))));
}

void set_startup_prefs_cmd(CommandInvocation& inv) {
  const auto d = deps();
  StartupPrefsPatch patch;
  if (const auto* prefs = inv.args.get<nlohmann::json>("prefs")) {
    for (auto [key, field] : {std::pair{"start_minimized", &StartupPrefsPatch::start_minimized},
                              std::pair{"close_quits", &StartupPrefsPatch::close_quits}}) {
      const auto found = prefs->find(key);
      if (found != prefs->end() && found->is_boolean()) patch.*field = found->get<bool>();
    }
  }
  auto store = prefs_store(*d);
  send_void(inv, set_startup_prefs(store, patch));
}

void voice_update_rejoin_save_cmd(CommandInvocation& inv) {
  const auto d = deps();
  send_void(inv, voice_update_rejoin_save(window_label(inv), data_dir(*d), optional_text_arg(inv, "snapshot")));
}

void voice_update_rejoin_take_cmd(CommandInvocation& inv) {
  const auto d = deps();
  auto taken = voice_update_rejoin_take(window_label(inv), data_dir(*d));
  if (!taken) return inv.reply.send(CommandAnswer::error(taken.error()));
  inv.reply.send(taken.value() ? CommandAnswer::value(*taken.value()) : CommandAnswer::value(nullptr));
}

// ---- Previous run and exit intent ----

void previous_crash_cmd(CommandInvocation& inv) {
  auto record = previous_run().previous_crash();
  inv.reply.send(record ? ordered_answer(crash_record_json(*record)) : CommandAnswer::value(nullptr));
}

void dismiss_crash_report_cmd(CommandInvocation& inv) {
  previous_run().dismiss_crash_report();
  inv.reply.send(CommandAnswer::value(nullptr));
}

void mark_exit_intent_cmd(CommandInvocation& inv) {
  session_state().mark_exit_intent(text_arg(inv, "kind"));
  inv.reply.send(CommandAnswer::value(nullptr));
}

void clear_exit_intent_cmd(CommandInvocation& inv) {
  session_state().clear_exit_intent();
  inv.reply.send(CommandAnswer::value(nullptr));
}

// ---- Application lists and game detection ----

void list_blocked_apps_cmd(CommandInvocation& inv) {
  inv.reply.send(encoded_answer(list_blocked_apps(data_dir_or_none(*deps()))));
}

void list_registered_apps_cmd(CommandInvocation& inv) {
  inv.reply.send(encoded_answer(list_registered_apps(data_dir_or_none(*deps()))));
}

void add_blocked_app_cmd(CommandInvocation& inv) {
  send_encoded(inv, add_blocked_app(data_dir_or_none(*deps()), text_arg(inv, "exeName"),
                                    text_arg(inv, "displayName"), game_scan_cache()));
}

void add_registered_app_cmd(CommandInvocation& inv) {
  send_encoded(inv, add_registered_app(data_dir_or_none(*deps()), text_arg(inv, "exeName"),
                                       text_arg(inv, "displayName"), game_scan_cache()));
}

void remove_blocked_app_cmd(CommandInvocation& inv) {
  send_encoded(inv, remove_blocked_app(data_dir_or_none(*deps()), text_arg(inv, "exeName"), game_scan_cache()));
}

void remove_registered_app_cmd(CommandInvocation& inv) {
  send_encoded(inv,
               remove_registered_app(data_dir_or_none(*deps()), text_arg(inv, "exeName"), game_scan_cache()));
}

void get_running_games_cmd(CommandInvocation& inv) {
  const auto d = deps();
  inv.reply.send(encoded_answer(get_running_games(data_dir_or_none(*d), d->proc_root, game_scan_cache())));
}

void release_game_scan_cache_cmd(CommandInvocation& inv) {
  release_game_scan_cache(game_scan_cache());
  inv.reply.send(CommandAnswer::value(nullptr));
}

void detect_foreground_game_cmd(CommandInvocation& inv) {
  inv.reply.send(encoded_answer(detect_foreground_game()));
}

void steam_is_installed_cmd(CommandInvocation& inv) {
  inv.reply.send(CommandAnswer::value(steam_is_installed(deps()->env)));
}

// ---- Download folders ----

// The folder rules of this process, with the shell's data directory.
[[nodiscard]] DownloadFolderContext folder_context(const CommandDeps& d) {
  auto context = download_folder_context(d.env, d.download_scope);
  context.app_data_dir = data_dir_or_none(d);
  return context;
}

void download_default_directory_cmd(CommandInvocation& inv) {
  send_encoded(inv, download_default_directory(folder_context(*deps())));
}

void download_approve_folder_cmd(CommandInvocation& inv) {
  send_encoded(inv, download_approve_folder(folder_context(*deps()), text_arg(inv, "path")));
}

void download_adopt_saved_folder_cmd(CommandInvocation& inv) {
  send_encoded(inv, download_adopt_saved_folder(folder_context(*deps()), optional_text_arg(inv, "path")));
}

// ---- System figures ----

void get_system_stats_cmd(CommandInvocation& inv) {
  inv.reply.send(encoded_answer(get_system_stats(system_monitor())));
}

void get_platform_info_cmd(CommandInvocation& inv) {
  inv.reply.send(encoded_answer(get_platform_info(deps()->roots)));
}

void read_system_specs_cmd(CommandInvocation& inv) {
  inv.reply.send(encoded_answer(read_system_specs(system_monitor())));
}

void read_system_stats_cmd(CommandInvocation& inv) {
  inv.reply.send(encoded_answer(read_system_stats(system_monitor())));
}

void get_idle_seconds_cmd(CommandInvocation& inv) {
  inv.reply.send(encoded_answer(get_idle_seconds(deps()->env)));
}

void linux_renderer_cpu_cmd(CommandInvocation& inv) {
  auto value = nlohmann::json::parse(linux_renderer_cpu(), nullptr, /*allow_exceptions=*/false);
  inv.reply.send(value.is_discarded() ? CommandAnswer::value(nullptr) : CommandAnswer::value(value));
}

// ---- Peerweave identity and launch id ----

void generate_vorn_key_cmd(CommandInvocation& inv) {
  auto generated = generate_vorn_key_body(window_label(inv));
  inv.reply.send(generated ? ordered_answer(to_json(generated.value())) : CommandAnswer::error(generated.error()));
}

void derive_keypair_cmd(CommandInvocation& inv) {
  auto derived = derive_keypair_body(window_label(inv), text_arg(inv, "mnemonicWords"));
  inv.reply.send(derived ? ordered_answer(to_json(derived.value())) : CommandAnswer::error(derived.error()));
}

void peerweave_native_launch_id_cmd(CommandInvocation& inv) {
  send_encoded(inv, peerweave_native_launch_id_body(window_label(inv)));
}

// ---- Coroutine bodies: run on the runtime, answer when done ----

[[nodiscard]] CommandAnswer to_answer(std::monostate /*void*/) { return CommandAnswer::value(nullptr); }
[[nodiscard]] CommandAnswer to_answer(std::uint64_t value) { return CommandAnswer::value(value); }
[[nodiscard]] CommandAnswer to_answer(bool value) { return CommandAnswer::value(value); }
[[nodiscard]] CommandAnswer to_answer(const std::string& value) { return CommandAnswer::value(value); }
[[nodiscard]] CommandAnswer to_answer(const std::optional<std::string>& value) {
  return value ? CommandAnswer::value(*value) : CommandAnswer::value(nullptr);
}
[[nodiscard]] CommandAnswer to_answer(StoreBytes value) { return CommandAnswer::bytes(std::move(value)); }
[[nodiscard]] CommandAnswer to_answer(const nlohmann::ordered_json& value) { return ordered_answer(value); }
[[nodiscard]] CommandAnswer to_answer(const CrashReportResult& value) {
  return ordered_answer(crash_report_result_json(value));
}

template <typename T>
boost::asio::awaitable<void> answer_when_done(boost::asio::awaitable<core::Expected<T, std::string>> task,
                                              Reply reply) {
  auto result = co_await std::move(task);
  if (!result) {
    reply.send(CommandAnswer::error(std::move(result).error()));
  } else if constexpr (std::is_void_v<T>) {
    reply.send(to_answer(std::monostate{}));
  } else {
    reply.send(to_answer(std::move(result).value()));
  }
}

// Starts `task` detached on the runtime. A task that throws is answered with
// `failure_text`; a runtime that is gone answers at once.
template <typename T>
void run_detached(const CommandInvocation& inv, core::Runtime* runtime,
                  boost::asio::awaitable<core::Expected<T, std::string>> task, std::string_view failure_text) {
  if (runtime == nullptr) return inv.reply.send(CommandAnswer::error(std::string(kNoRuntimeText)));
  Reply reply = inv.reply;
  boost::asio::co_spawn(runtime->executor(), answer_when_done<T>(std::move(task), reply),
                        [reply, failure = std::string(failure_text)](const std::exception_ptr& error) {
                          if (error) reply.send(CommandAnswer::error(failure));
                        });
}

// ---- Running application ----

[[nodiscard]] std::optional<shell::App> app_of(const CommandDeps& d) {
  if (!d.app) return std::nullopt;
  return d.app->get();
}

// The blocking part of an asynchronous body, on the runtime's blocking pool;
// the body's answer is sent when it is done. Without a runtime it runs here.
boost::asio::awaitable<void> answer_from_pool(core::Runtime& runtime, std::function<CommandAnswer()> job,
                                              Reply reply) {
  auto answer = co_await runtime.run_blocking(std::move(job));
  reply.send(std::move(answer));
}

void run_on_pool(const CommandInvocation& inv, core::Runtime* runtime, std::function<CommandAnswer()> job) {
  if (runtime == nullptr) return inv.reply.send(job());
  Reply reply = inv.reply;
  boost::asio::co_spawn(runtime->executor(), answer_from_pool(*runtime, std::move(job), reply),
                        [reply](const std::exception_ptr& error) {
                          if (error) reply.send(CommandAnswer::error(std::string(kInterruptedText)));
                        });
}

// This run's system report inputs as far as the application knows them.
[[nodiscard]] SystemReportInputs report_inputs_of(const std::optional<shell::App>& app) {
  SystemReportInputs inputs;
  inputs.package_version = std::string(kAppVersion);
  if (app) inputs.webview_labels = webview_window_labels(*app);
  return inputs;
}

[[nodiscard]] ShellDiagnosticsText shell_text_of(std::optional<shell::App> app) {
  return [app = std::move(app)]() -> std::optional<std::string> {
    return shell_diagnostics_pretty(collect_system_report(report_inputs_of(app)));
  };
}

[[nodiscard]] CommandAnswer json_text_answer(const std::string& text) {
  auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return CommandAnswer::error("The report could not be written as JSON");
  return CommandAnswer::value(value);
}

// ---- DevTools gate and window state ----

void open_devtools_cmd(CommandInvocation& inv) {
  const auto app = app_of(*deps());
  if (!app) return inv.reply.send(CommandAnswer::error(std::string(kNoAppText)));
  const std::string label = window_label(inv);
  auto opened = app->run_on_main_thread_wait([app = *app, label] {
    auto webview = app.webview(label);
    if (!webview) return false;
    ShellDevtoolsWebview caller(*webview);
    return process_devtools_gate().open_devtools(caller);
  });
  inv.reply.send(opened.ok() ? CommandAnswer::value(opened.value()) : CommandAnswer::error(opened.error()));
}

void set_devtools_access_cmd(CommandInvocation& inv) {
  const auto app = app_of(*deps());
  const bool staff = optional_bool_arg(inv, "staff").value_or(false);
  auto apply_to_all = [app](bool enabled) {
    if (!app) return;
    app->run_on_main_thread([app = *app, enabled] {
      for (const auto& webview : app.webviews()) (void)webview.set_devtools_enabled(enabled);
    });
  };
  inv.reply.send(CommandAnswer::value(process_devtools_gate().set_devtools_access(staff, apply_to_all)));
}

// Answers "interrupted" when the main thread drops the save without running it.
struct PendingSave {
  Reply reply;
  ~PendingSave() { reply.send(CommandAnswer::error(std::string(kWindowStateInterrupted))); }
};

void persist_window_state_cmd(CommandInvocation& inv) {
  const auto app = app_of(*deps());
  if (!app) return inv.reply.send(CommandAnswer::error(std::string(kNoAppText)));
  auto pending = std::make_shared<PendingSave>(PendingSave{inv.reply});
  // Posted, not waited for: the reply is sent from the main thread.
  app->run_on_main_thread([app = *app, pending] {
    auto saved = save_all_window_states(app, kAllWindowStateFlags);
    pending->reply.send(saved ? CommandAnswer::value(nullptr) : CommandAnswer::error(saved.error()));
  });
}

// ---- Crash and diagnostics reports, allocation tracking ----

void collect_crash_report_cmd(CommandInvocation& inv) {
  const auto d = deps();
  if (d->runtime == nullptr) return inv.reply.send(CommandAnswer::error(std::string(kNoRuntimeText)));
  run_detached<CrashReportResult>(inv, d->runtime, collect_crash_report(*d->runtime, shell_text_of(app_of(*d))),
                                  kInterruptedText);
}

void collect_diagnostics_report_cmd(CommandInvocation& inv) {
  inv.reply.send(ordered_answer(crash_report_result_json(collect_diagnostics_report(shell_text_of(app_of(*deps()))))));
}

void shell_alloc_stats_cmd(CommandInvocation& inv) { inv.reply.send(encoded_answer(shell_alloc_stats())); }

void shell_small_alloc_report_cmd(CommandInvocation& inv) {
  inv.reply.send(encoded_answer(shell_small_alloc_report()));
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

void check_or_request_notification_permission_cmd(CommandInvocation& inv) {
  inv.reply.send(
      CommandAnswer::value(check_or_request_notification_permission(optional_bool_arg(inv, "request").value_or(false))));
}

void show_notification_cmd(CommandInvocation& inv) {
  const auto d = deps();
  run_on_pool(inv, d->runtime, [d, title = text_arg(inv, "title"), body = text_arg(inv, "body")] {
    NotifierPtr notifier = d->make_notifier ? d->make_notifier() : make_dbus_notifier();
    if (!notifier) return CommandAnswer::error("Notifications are not available");
    auto shown = show_notification(*notifier, title, body, appimage_icon_path());
    return shown ? CommandAnswer::value(nullptr) : CommandAnswer::error(shown.error());
  });
}

void desktop_log_cmd(CommandInvocation& inv) {
  desktop_log(text_arg(inv, "level"), text_arg(inv, "message"), optional_text_arg(inv, "context"));
  inv.reply.send(CommandAnswer::value(nullptr));
}

void download_save_file_cmd(CommandInvocation& inv) {
  const auto d = deps();
  DownloadFileRequest request;
  request.url = text_arg(inv, "url");
  request.file_name = text_arg(inv, "fileName");
  request.directory = text_arg(inv, "directory");
  request.overwrite = optional_bool_arg(inv, "overwrite").value_or(false);
  request.retain_local_copy = optional_bool_arg(inv, "retainLocalCopy");
  run_on_pool(inv, d->runtime, [d, request = std::move(request), label = window_label(inv)] {
    auto saved = download_save_file(folder_context(*d), d->download_allow_file, label, request);
    return saved ? CommandAnswer::value(saved.value()) : CommandAnswer::error(saved.error());
  });
}

void download_save_bytes_cmd(CommandInvocation& inv) {
  const auto d = deps();
  // The binder has checked that every element is a byte.
  std::string bytes;
  if (const auto* list = inv.args.get<nlohmann::json>("bytes"); list != nullptr && list->is_array()) {
    bytes.reserve(list->size());
    for (const auto& element : *list) bytes.push_back(static_cast<char>(element.get<std::uint8_t>()));
  }
  run_on_pool(inv, d->runtime,
              [d, bytes = std::move(bytes), name = text_arg(inv, "fileName"), directory = text_arg(inv, "directory")] {
                auto saved = download_save_bytes(folder_context(*d), bytes, name, directory);
                return saved ? CommandAnswer::value(saved.value()) : CommandAnswer::error(saved.error());
              });
}

// ---- System report and webview management ----

void shell_diagnostics_cmd(CommandInvocation& inv) {
  inv.reply.send(json_text_answer(shell_diagnostics(report_inputs_of(app_of(*deps())))));
}

void close_orphan_shell_webviews_cmd(CommandInvocation& inv) {
  const auto app = app_of(*deps());
  auto report = [&app] { return collect_system_report(report_inputs_of(app)); };
  const ShellDiagnostics answer = app ? close_orphan_shell_webviews(*app, report) : report();
  inv.reply.send(json_text_answer(shell_diagnostics_compact(answer)));
}

void reload_main_webview_cmd_body(CommandInvocation& inv) {
  if (const auto app = app_of(*deps())) {
    reload_main_webview_cmd(*app);
  } else {
    VORN_WARN("vorn_desktop", "reload_main_webview: main window not found");
  }
  inv.reply.send(CommandAnswer::value(nullptr));
}

void webview_memory_target_override_cmd(CommandInvocation& inv) {
  const auto app = app_of(*deps());
  const std::string mode = text_arg(inv, "mode");
  // Without an application there is no main window, which counts as focused.
  send_encoded(inv, app ? webview_memory_target_override(*app, mode) : memory_target_override(mode, true, false));
}

void desktop_installation_location_cmd(CommandInvocation& inv) { send_encoded(inv, desktop_installation_location()); }

// ---- GPU, webview and microphone diagnostics ----

void gpu_process_memory_cmd(CommandInvocation& inv) { inv.reply.send(encoded_answer(gpu_process_memory())); }

void webview_performance_sample_cmd(CommandInvocation& inv) {
  send_void(inv, webview_performance_sample(number_arg<std::uint64_t>(inv, "durationMs")));
}

void webview_memory_diagnostics_cmd(CommandInvocation& inv) { send_void(inv, webview_memory_diagnostics()); }

void mic_endpoint_diagnostics_cmd(CommandInvocation& inv) {
  auto report = mic_endpoint_diagnostics(number_arg<std::uint32_t>(inv, "windowMs"));
  inv.reply.send(report ? encoded_answer(*report) : CommandAnswer::value(nullptr));
}

[[nodiscard]] StoreRootSource root_source(const std::shared_ptr<const CommandDeps>& d) {
  return [d] { return data_dir(*d); };
}

[[nodiscard]] StoreCommandContext store_context(const std::shared_ptr<const CommandDeps>& d) {
  return StoreCommandContext{d->runtime, root_source(d)};
}

template <typename T>
void run_store(const CommandInvocation& inv, const std::shared_ptr<const CommandDeps>& d,
               boost::asio::awaitable<core::Expected<T, std::string>> task) {
  run_detached<T>(inv, d->runtime, std::move(task), kStoreTaskFailed);
}

void peerweave_store_claim_cmd(CommandInvocation& inv) {
  const auto d = deps();
  run_store(inv, d, peerweave_store_claim_body(store_context(d), window_label(inv), text_arg(inv, "kind"),
                                               text_arg(inv, "accountId")));
}

void peerweave_store_erase_cmd(CommandInvocation& inv) {
  const auto d = deps();
  run_store(inv, d, peerweave_store_erase_body(store_context(d), window_label(inv), text_arg(inv, "kind"),
                                               text_arg(inv, "accountId")));
}

void peerweave_store_free_space_cmd(CommandInvocation& inv) {
  const auto d = deps();
  run_store(inv, d, peerweave_store_free_space_body(store_context(d), window_label(inv), text_arg(inv, "kind"),
                                                    text_arg(inv, "accountId")));
}

void peerweave_store_list_cmd(CommandInvocation& inv) {
  const auto d = deps();
  run_store(inv, d,
            peerweave_store_list_body(store_context(d), window_label(inv), text_arg(inv, "kind"),
                                      text_arg(inv, "accountId"), text_arg(inv, "prefix"),
                                      optional_text_arg(inv, "after"), number_arg<std::uint32_t>(inv, "limit")));
}

void peerweave_store_read_cmd(CommandInvocation& inv) {
  const auto d = deps();
  run_store(inv, d, peerweave_store_read_body(store_context(d), window_label(inv), text_arg(inv, "kind"),
                                              text_arg(inv, "accountId"), text_arg(inv, "path")));
}

void peerweave_store_read_together_cmd(CommandInvocation& inv) {
  const auto d = deps();
  std::vector<std::string> paths;
  if (const auto* list = inv.args.get<nlohmann::json>("paths"); list != nullptr && list->is_array()) {
    for (const auto& path : *list) {
      if (path.is_string()) paths.push_back(path.get<std::string>());
    }
  }
  run_store(inv, d,
            peerweave_store_read_together_body(store_context(d), window_label(inv), text_arg(inv, "kind"),
                                               text_arg(inv, "accountId"), text_arg(inv, "journal"),
                                               text_arg(inv, "revision"), std::move(paths)));
}

void peerweave_store_remove_cmd(CommandInvocation& inv) {
  const auto d = deps();
  run_store(inv, d,
            peerweave_store_remove_body(store_context(d), window_label(inv), text_arg(inv, "kind"),
                                        text_arg(inv, "accountId"), text_arg(inv, "path"),
                                        number_arg<std::uint64_t>(inv, "epoch")));
}

void peerweave_store_scan_together_cmd(CommandInvocation& inv) {
  const auto d = deps();
  run_store(inv, d,
            peerweave_store_scan_together_body(
                store_context(d), window_label(inv), text_arg(inv, "kind"), text_arg(inv, "accountId"),
                text_arg(inv, "journal"), text_arg(inv, "revision"), text_arg(inv, "prefix"),
                optional_text_arg(inv, "after"), number_arg<std::uint32_t>(inv, "limit")));
}

void peerweave_store_write_cmd(CommandInvocation& inv) {
  const auto d = deps();
  WriteRequestBody body;
  if (const auto* raw = std::get_if<RawBytes>(&inv.request.payload)) {
    body = *raw;
  } else {
    body = std::get<nlohmann::json>(inv.request.payload);
  }
  run_store(inv, d, peerweave_store_write_body(store_context(d), window_label(inv), std::move(body)));
}

[[nodiscard]] SecretCommandContext secret_context(const std::shared_ptr<const CommandDeps>& d) {
  SecretCommandContext context;
  context.runtime = d->runtime;
  context.secrets.data_dir = root_source(d);
  context.secrets.keychain = d->keychain;
  context.secrets.unix_seconds = system_unix_seconds;
  return context;
}

template <typename T>
void run_secret(const CommandInvocation& inv, const std::shared_ptr<const CommandDeps>& d,
                boost::asio::awaitable<core::Expected<T, std::string>> task) {
  run_detached<T>(inv, d->runtime, std::move(task), kSecretTaskFailed);
}

void peerweave_account_secret_get_cmd(CommandInvocation& inv) {
  const auto d = deps();
  run_secret(inv, d,
             peerweave_account_secret_get_body(secret_context(d), window_label(inv), text_arg(inv, "kind"),
                                               text_arg(inv, "accountId"), text_arg(inv, "name")));
}

void peerweave_account_secret_set_cmd(CommandInvocation& inv) {
  const auto d = deps();
  run_secret(inv, d,
             peerweave_account_secret_set_body(secret_context(d), window_label(inv), text_arg(inv, "kind"),
                                               text_arg(inv, "accountId"), text_arg(inv, "name"),
                                               text_arg(inv, "value"), optional_bool_arg(inv, "onlyIfAbsent")));
}

void peerweave_account_secret_delete_cmd(CommandInvocation& inv) {
  const auto d = deps();
  run_secret(inv, d,
             peerweave_account_secret_delete_body(secret_context(d), window_label(inv), text_arg(inv, "kind"),
                                                  text_arg(inv, "accountId"), text_arg(inv, "name")));
}

void peerweave_account_secret_clear_cmd(CommandInvocation& inv) {
  const auto d = deps();
  run_secret(inv, d,
             peerweave_account_secret_clear_body(secret_context(d), window_label(inv), text_arg(inv, "kind"),
                                                 text_arg(inv, "accountId")));
}

void peerweave_account_secret_backend_cmd(CommandInvocation& inv) {
  const auto d = deps();
  run_secret(inv, d,
             peerweave_account_secret_backend_body(secret_context(d), window_label(inv), text_arg(inv, "kind"),
                                                   text_arg(inv, "accountId")));
}

struct Registration {
  std::string_view name;
  CommandBody body;
  // Synchronous bodies that touch files, /proc or the X server answer from the
  // blocking pool, so the main thread never waits on them.
  BodyThread thread = BodyThread::caller;
};

// clang-format off
constexpr Registration kRegistrations[] = {
    // Start-up and shell
    {"get_launch_window_frame", get_launch_window_frame_cmd, BodyThread::blocking_pool},
    {"get_window_frame", get_window_frame_cmd, BodyThread::blocking_pool},
    {"set_window_frame", set_window_frame_cmd, BodyThread::blocking_pool},
    {"get_startup_prefs", get_startup_prefs_cmd, BodyThread::blocking_pool},
    {"set_startup_prefs", set_startup_prefs_cmd, BodyThread::blocking_pool},
    {"voice_update_rejoin_save", voice_update_rejoin_save_cmd, BodyThread::blocking_pool},
    {"voice_update_rejoin_take", voice_update_rejoin_take_cmd, BodyThread::blocking_pool},
    // Previous run and exit intent
    {"previous_crash", previous_crash_cmd, BodyThread::blocking_pool},
    {"dismiss_crash_report", dismiss_crash_report_cmd, BodyThread::blocking_pool},
    {"mark_exit_intent", mark_exit_intent_cmd, BodyThread::blocking_pool},
    {"clear_exit_intent", clear_exit_intent_cmd, BodyThread::blocking_pool},
    // General commands
    {"list_blocked_apps", list_blocked_apps_cmd, BodyThread::blocking_pool},
    {"add_blocked_app", add_blocked_app_cmd, BodyThread::blocking_pool},
    {"remove_blocked_app", remove_blocked_app_cmd, BodyThread::blocking_pool},
    {"list_registered_apps", list_registered_apps_cmd, BodyThread::blocking_pool},
    {"add_registered_app", add_registered_app_cmd, BodyThread::blocking_pool},
    {"remove_registered_app", remove_registered_app_cmd, BodyThread::blocking_pool},
    {"get_running_games", get_running_games_cmd, BodyThread::blocking_pool},
    {"release_game_scan_cache", release_game_scan_cache_cmd, BodyThread::blocking_pool},
    {"detect_foreground_game", detect_foreground_game_cmd, BodyThread::blocking_pool},
    {"steam_is_installed", steam_is_installed_cmd, BodyThread::blocking_pool},
    {"download_default_directory", download_default_directory_cmd, BodyThread::blocking_pool},
    {"download_approve_folder", download_approve_folder_cmd, BodyThread::blocking_pool},
    {"download_adopt_saved_folder", download_adopt_saved_folder_cmd, BodyThread::blocking_pool},
    {"get_system_stats", get_system_stats_cmd, BodyThread::blocking_pool},
    {"get_platform_info", get_platform_info_cmd, BodyThread::blocking_pool},
    {"read_system_specs", read_system_specs_cmd, BodyThread::blocking_pool},
    {"read_system_stats", read_system_stats_cmd, BodyThread::blocking_pool},
    {"get_idle_seconds", get_idle_seconds_cmd, BodyThread::blocking_pool},
    {"linux_renderer_cpu", linux_renderer_cpu_cmd, BodyThread::blocking_pool},
    // DevTools gate and window state
    {"open_devtools", open_devtools_cmd},
    {"set_devtools_access", set_devtools_access_cmd},
    {"persist_window_state", persist_window_state_cmd},
    // Crash and diagnostics reports, allocation tracking
    {"collect_crash_report", collect_crash_report_cmd},
    {"collect_diagnostics_report", collect_diagnostics_report_cmd, BodyThread::blocking_pool},
    {"shell_alloc_stats", shell_alloc_stats_cmd},
    {"shell_small_alloc_report", shell_small_alloc_report_cmd},
    // Notifications, desktop log, downloads
    {"check_or_request_notification_permission", check_or_request_notification_permission_cmd},
    {"show_notification", show_notification_cmd},
    {"desktop_log", desktop_log_cmd},
    {"download_save_file", download_save_file_cmd},
    {"download_save_bytes", download_save_bytes_cmd},
    // System report and webview management (windows are asked on the main thread)
    {"shell_diagnostics", shell_diagnostics_cmd, BodyThread::blocking_pool},
    {"close_orphan_shell_webviews", close_orphan_shell_webviews_cmd},
    {"reload_main_webview_cmd", reload_main_webview_cmd_body},
    {"webview_memory_target_override", webview_memory_target_override_cmd},
    {"desktop_installation_location", desktop_installation_location_cmd},
    // GPU, webview and microphone diagnostics
    {"gpu_process_memory", gpu_process_memory_cmd},
    {"webview_performance_sample", webview_performance_sample_cmd},
    {"webview_memory_diagnostics", webview_memory_diagnostics_cmd},
    {"mic_endpoint_diagnostics", mic_endpoint_diagnostics_cmd},
    // Peerweave store and keys
    {"generate_vorn_key", generate_vorn_key_cmd},
    {"derive_keypair", derive_keypair_cmd},
    {"peerweave_native_launch_id", peerweave_native_launch_id_cmd},
    {"peerweave_store_claim", peerweave_store_claim_cmd},
    {"peerweave_store_erase", peerweave_store_erase_cmd},
    {"peerweave_store_free_space", peerweave_store_free_space_cmd},
    {"peerweave_store_list", peerweave_store_list_cmd},
    {"peerweave_store_read", peerweave_store_read_cmd},
    {"peerweave_store_read_together", peerweave_store_read_together_cmd},
    {"peerweave_store_remove", peerweave_store_remove_cmd},
    {"peerweave_store_scan_together", peerweave_store_scan_together_cmd},
    {"peerweave_store_write", peerweave_store_write_cmd},
    {"peerweave_account_secret_get", peerweave_account_secret_get_cmd},
    {"peerweave_account_secret_set", peerweave_account_secret_set_cmd},
    {"peerweave_account_secret_delete", peerweave_account_secret_delete_cmd},
    {"peerweave_account_secret_clear", peerweave_account_secret_clear_cmd},
    {"peerweave_account_secret_backend", peerweave_account_secret_backend_cmd},
};
// clang-format on

} // namespace

core::Expected<void, std::string> register_command_bodies(CommandBodies& bodies, const CommandDeps& deps) {
  deps_slot().store(std::make_shared<const CommandDeps>(deps));
  for (const auto& registration : kRegistrations) {
    auto registered = bodies.register_body(registration.name, registration.body, registration.thread);
    if (!registered) return registered;
  }
  return {};
}

} // namespace vorn
