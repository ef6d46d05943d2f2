#include "app/commands.h"

#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "vorn/core/files.h"
#include "app/devtools_gate.h"
#include "app/devtools_gate_plugin.h"
#include "app/startup_prefs.h"
#include "app/voice_rejoin.h"
#include "bridge/command_binder.h"
#include "desktop/window_state.h"

namespace vorn {

namespace {

using Deps = AppCommandDeps;
using Inv = CommandInvocation;

constexpr std::string_view kNoFrameStoreText = "The window frame record is not available";
constexpr std::string_view kWindowStateInterrupted = "Window state save was interrupted";

[[nodiscard]] core::DirResult data_dir(const Deps& d) {
  if (!d.app_data_dir) return core::unexpected(std::string("No app data folder"));
  return d.app_data_dir();
}

[[nodiscard]] const char* frame_name(WindowFrame frame) {
  return frame == WindowFrame::system ? "system" : "vorn";
}

core::Expected<std::string, std::string> get_window_frame_body(const Deps& d, const Inv&) {
  if (d.frame_store == nullptr) return core::unexpected(std::string(kNoFrameStoreText));
  return std::string(frame_name(get_window_frame(*d.frame_store)));
}

core::Expected<std::string, std::string> get_launch_window_frame_body(const Deps& d, const Inv&) {
  if (d.frame_store == nullptr) return core::unexpected(std::string(kNoFrameStoreText));
  return std::string(frame_name(get_launch_window_frame(*d.frame_store)));
}

core::Expected<void, std::string> set_window_frame_body(const Deps& d, const Inv&, nlohmann::json frame) {
  if (d.frame_store == nullptr) return core::unexpected(std::string(kNoFrameStoreText));
  const bool system = frame.value("variant", std::string()) == "system";
  return set_window_frame(*d.frame_store, system ? WindowFrame::system : WindowFrame::vorn);
}

[[nodiscard]] StartupPrefsStore prefs_store(const Deps& d) {
  auto dir = data_dir(d);
  return StartupPrefsStore(dir ? std::optional(dir.value()) : std::nullopt, close_quits_flag());
}

StartupPrefs get_startup_prefs_body(const Deps& d, const Inv&) { return get_startup_prefs(prefs_store(d)); }

core::Expected<void, std::string> set_startup_prefs_body(const Deps& d, const Inv&, nlohmann::json prefs) {
  StartupPrefsPatch patch;
  for (auto [key, field] : {std::pair{"start_minimized", &StartupPrefsPatch::start_minimized},
                            std::pair{"close_quits", &StartupPrefsPatch::close_quits}}) {
    const auto found = prefs.find(key);
    if (found != prefs.end() && found->is_boolean()) patch.*field = found->get<bool>();
  }
  auto store = prefs_store(d);
  return set_startup_prefs(store, patch);
}

core::Expected<void, std::string> voice_update_rejoin_save_body(const Deps& d, const Inv& inv,
                                                                std::optional<std::string> snapshot) {
  return voice_update_rejoin_save(calling_window_label(inv), data_dir(d), std::move(snapshot));
}

core::Expected<std::optional<std::string>, std::string> voice_update_rejoin_take_body(const Deps& d,
                                                                                      const Inv& inv) {
  return voice_update_rejoin_take(calling_window_label(inv), data_dir(d));
}

CommandAnswer open_devtools_body(const Deps& d, const Inv& inv) {
  const auto app = app_of(d.app);
  if (!app) return CommandAnswer::error(std::string(kNoAppText));
  const std::string label = calling_window_label(inv);
  auto opened = app->run_on_main_thread_wait([app = *app, label] {
    auto webview = app.webview(label);
    if (!webview) return false;
    ShellDevtoolsWebview caller(*webview);
    return process_devtools_gate().open_devtools(caller);
  });
  return opened.ok() ? CommandAnswer::value(opened.value()) : CommandAnswer::error(opened.error());
}

bool set_devtools_access_body(const Deps& d, const Inv&, bool staff) {
  const auto app = app_of(d.app);
  auto apply_to_all = [app](bool enabled) {
    if (!app) return;
    app->run_on_main_thread([app = *app, enabled] {
      for (const auto& webview : app.webviews()) (void)webview.set_devtools_enabled(enabled);
    });
  };
  return process_devtools_gate().set_devtools_access(staff, apply_to_all);
}

// Answers "interrupted" when the main thread drops the save without running it.
struct PendingSave {
  Reply reply;
  ~PendingSave() { reply.send(CommandAnswer::error(std::string(kWindowStateInterrupted))); }
};

void persist_window_state_body(const Deps& d, const Inv& inv) {
  const auto app = app_of(d.app);
  if (!app) return inv.reply.send(CommandAnswer::error(std::string(kNoAppText)));
  auto pending = std::make_shared<PendingSave>(PendingSave{inv.reply});
  // Posted, not waited for: the reply is sent from the main thread.
  app->run_on_main_thread([app = *app, pending] {
    auto saved = save_all_window_states(app, kAllWindowStateFlags);
    pending->reply.send(saved ? CommandAnswer::value(nullptr) : CommandAnswer::error(saved.error()));
  });
}

} // namespace

core::Expected<void, std::string> register_app_commands(CommandBodies& bodies, const AppCommandDeps& deps) {
  CommandBinder<Deps> bind(bodies, deps);
  bind.row<&get_launch_window_frame_body>("get_launch_window_frame")
      .row<&get_window_frame_body>("get_window_frame")
      .row<&set_window_frame_body>("set_window_frame", {"frame"})
      .row<&get_startup_prefs_body>("get_startup_prefs")
      .row<&set_startup_prefs_body>("set_startup_prefs", {"prefs"})
      .row<&voice_update_rejoin_save_body>("voice_update_rejoin_save", {"snapshot"})
      .row<&voice_update_rejoin_take_body>("voice_update_rejoin_take")
      .row<&open_devtools_body>("open_devtools")
      .row<&set_devtools_access_body>("set_devtools_access", {"staff"})
      .row<&persist_window_state_body>("persist_window_state");
  return bind.result();
}

} // namespace vorn
