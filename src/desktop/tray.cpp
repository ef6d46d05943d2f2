#include "desktop/tray.h"

#include <dlfcn.h>
#include <gtk/gtk.h>

#include <atomic>
#include <memory>

#include "app_context/app_config.h"
#include "desktop/show_main_window.h"
#include "desktop/tray_icon.h"
#include "desktop/user_quit.h"
#include "general/webview_management.h"
#include "records/desktop_log.h"
#include "vorn/core/log.h"

namespace vorn {

namespace {

// TrayUi with the actions of the menu, registered as one managed record.
struct TrayManaged {
  TrayUi ui;
  TrayServices services;
  // Set once the icon is in the status area; a failed build leaves it false.
  std::atomic<bool> shown{false};
};

[[nodiscard]] TrayManaged* managed(const shell::App& app) { return app.try_state<TrayManaged>(); }

[[nodiscard]] bool from_main(std::string_view caller) { return caller == kMainWindowLabel; }

// The tray facility is the main thread's; a refresh asked elsewhere goes there.
void on_main_thread(const shell::App& app, std::function<void()> work) {
  if (app.on_main_thread()) {
    work();
    return;
  }
  app.run_on_main_thread(std::move(work));
}

shell::Result<void> set_window_icon(const shell::WebviewWindow& window, const shell::RgbaImage& image) {
  GtkWindow* native = window.gtk_window();
  if (native == nullptr) return shell::make_error(std::string("the window has no GTK window"));
  GBytes* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                static_cast<int>(image.height), static_cast<int>(image.width) * 4);
  g_bytes_unref(bytes);
  if (pixbuf == nullptr) return shell::make_error(std::string("the icon image could not be made"));
  gtk_window_set_icon(native, pixbuf);
  g_object_unref(pixbuf);
  return {};
}

[[nodiscard]] shell::RgbaImage transparent_pixel() {
  shell::RgbaImage image;
  image.width = 1;
  image.height = 1;
  image.pixels.assign(4, 0);
  return image;
}

void refresh_tray_now(const shell::App& app) {
  TrayManaged* tray = managed(app);
  if (tray == nullptr) return;
  const TraySnapshot snapshot = tray->ui.snapshot();
  auto icon = shell::find_tray_icon(kTrayId);
  if (!icon) {
    VORN_WARN(kDesktopLogTarget, "Tray icon not found; menu not refreshed", {"tray_id", kTrayId});
    return;
  }
  const shell::TrayMenu menu = build_tray_menu(snapshot);
  if (auto swapped = icon->set_menu(menu); !swapped) {
    VORN_WARN(kDesktopLogTarget, "Failed to swap tray menu", {"error", swapped.error()});
    return;
  }
  (void)icon->set_tooltip(tray_tooltip_text(snapshot));
  if (auto image = tray_icon_art().render(snapshot)) {
    if (auto set = icon->set_icon(*image); !set) {
      VORN_WARN(kDesktopLogTarget, "Failed to set tray icon", {"error", set.error()});
    }
  }
  VORN_INFO(kDesktopLogTarget, "Tray menu refreshed", {"status", status_info(snapshot.status).label},
            {"in_voice", snapshot.in_voice}, {"muted", snapshot.muted}, {"deafened", snapshot.deafened});
}

void refresh_tray_icon_now(const shell::App& app) {
  TrayManaged* tray = managed(app);
  if (tray == nullptr) return;
  const TraySnapshot snapshot = tray->ui.snapshot();
  auto icon = shell::find_tray_icon(kTrayId);
  if (!icon) return;
  if (auto image = tray_icon_art().render(snapshot)) {
    if (auto set = icon->set_icon(*image); !set) {
      VORN_WARN(kDesktopLogTarget, "Failed to set tray badge icon", {"error", set.error()});
    }
  }
  (void)icon->set_tooltip(tray_tooltip_text(snapshot));
}

} // namespace

TrayServices default_tray_services() {
  TrayServices services;
  services.show_main_window = [](const shell::App& app) { show_main_window(app); };
  services.reload_main_webview = [](const shell::App& app) { reload_main_webview(app); };
  services.quit_from_user = [](const shell::App& app) { quit_from_user(app); };
  return services;
}

core::Expected<void, std::string> load_appindicator_library(std::span<const char* const> names) {
  std::optional<std::string> first_error;
  for (const char* name : names) {
    void* handle = ::dlopen(name, RTLD_LAZY | RTLD_LOCAL);
    if (handle != nullptr) {
      // Only a probe: the tray facility opens the library itself.
      ::dlclose(handle);
      return {};
    }
    if (!first_error) {
      const char* error = ::dlerror();
      first_error = error != nullptr ? std::string(error) : std::string(name) + ": cannot open";
    }
  }
  return core::unexpected(first_error.value_or("no indicator library names to try"));
}

core::Expected<void, std::string> build_tray(const shell::App& app, TrayServices services) {
  auto record = std::make_shared<TrayManaged>();
  record->services = std::move(services);
  (void)app.manage(record);  // a record already there stays
  TrayManaged* tray = managed(app);
  const TraySnapshot snapshot = tray->ui.snapshot();

  shell::TrayIconConfig config;
  config.id = std::string(kTrayId);
  config.menu = build_tray_menu(snapshot);
  config.tooltip = tray_tooltip_text(snapshot);
  if (auto image = tray_icon_art().render(snapshot)) {
    config.icon = std::move(*image);
  } else if (auto fallback = decode_app_icon("")) {
    config.icon = std::move(*fallback);
  } else {
    config.icon = transparent_pixel();
  }
  config.on_menu_event = [app](const std::string& id) { on_tray_menu_event(app, id); };
  config.on_icon_event = [app](const shell::TrayIconEvent& event) { on_tray_icon_click(app, event); };
  auto icon = shell::create_tray_icon(std::move(config));
  if (!icon) return core::unexpected(icon.error());
  tray->shown.store(true);
  return {};
}

bool tray_available(const shell::App& app) {
  TrayManaged* tray = managed(app);
  return tray != nullptr && tray->shown.load();
}

TrayUi* tray_ui(const shell::App& app) {
  TrayManaged* tray = managed(app);
  return tray != nullptr ? &tray->ui : nullptr;
}

bool tray_voice_active(const shell::App& app) {
  TrayManaged* tray = managed(app);
  if (tray == nullptr) return false;
  const TraySnapshot s = tray->ui.snapshot();
  return s.mic_state != TrayMicMode::none || s.in_voice;
}

void refresh_tray(const shell::App& app) {
  on_main_thread(app, [app] { refresh_tray_now(app); });
}

void refresh_tray_icon(const shell::App& app) {
  on_main_thread(app, [app] { refresh_tray_icon_now(app); });
}

shell::TrayMenu build_tray_menu(const TraySnapshot& s) {
  using Item = shell::TrayMenuItem;
  shell::TrayMenu menu;
  menu.push_back(Item::plain("open", "Open Vorn"));
  menu.push_back(Item::separator());
  std::vector<Item> statuses;
  for (const auto& info : kTrayStatuses) {
    statuses.push_back(Item::with_icon(std::string(info.menu_id), std::string(info.label),
                                       status_dot_image(info.status, info.status == s.status)));
  }
  menu.push_back(Item::submenu("Status: " + std::string(status_info(s.status).label), std::move(statuses)));
  if (s.in_voice) {
    menu.push_back(Item::separator());
    menu.push_back(Item::plain("voice_toggle_mute", s.muted ? "Unmute Microphone" : "Mute Microphone"));
    menu.push_back(Item::plain("voice_toggle_deafen", s.deafened ? "Undeafen" : "Deafen"));
    menu.push_back(Item::plain("voice_disconnect", "Disconnect Voice"));
  }
  menu.push_back(Item::separator());
  menu.push_back(Item::plain("reload_webview", "Reload Window"));
  menu.push_back(Item::plain("check_updates", "Check for Updates"));
  menu.push_back(Item::separator());
  menu.push_back(Item::plain("quit", "Quit Vorn"));
  return menu;
}

void set_status_from_tray(const shell::App& app, TrayStatus status) {
  TrayManaged* tray = managed(app);
  if (tray == nullptr) return;
  tray->ui.update([status](TraySnapshot& s) { s.status = status; });
  refresh_tray(app);
  (void)app.emit(kTrayStatusChangeEvent, std::string(status_info(status).key));
}

void on_tray_menu_event(const shell::App& app, std::string_view id) {
  TrayManaged* tray = managed(app);
  if (tray == nullptr) return;
  const TrayServices& services = tray->services;
  if (id == "open") {
    if (services.show_main_window) services.show_main_window(app);
    VORN_INFO(kDesktopLogTarget, "Restored main window from tray menu");
  } else if (auto status = status_from_menu_id(id)) {
    // "Focused" is a status like the other four.
    set_status_from_tray(app, *status);
  } else if (id == "voice_toggle_mute") {
    (void)app.emit_to(kMainWindowLabel, kTrayVoiceCommandEvent, "toggle_mute");
  } else if (id == "voice_toggle_deafen") {
    (void)app.emit_to(kMainWindowLabel, kTrayVoiceCommandEvent, "toggle_deafen");
  } else if (id == "voice_disconnect") {
    (void)app.emit_to(kMainWindowLabel, kTrayVoiceCommandEvent, "disconnect");
  } else if (id == "reload_webview") {
    if (services.reload_main_webview) services.reload_main_webview(app);
  } else if (id == "check_updates") {
    if (services.show_main_window) services.show_main_window(app);
    VORN_INFO(kDesktopLogTarget, "Focused main window for Check for Updates from tray");
    (void)app.emit(kCheckForUpdatesEvent);
  } else if (id == "quit") {
    if (services.quit_from_user) services.quit_from_user(app);
  }
}

void on_tray_icon_click(const shell::App& app, const shell::TrayIconEvent& event) {
  if (event.kind != shell::TrayIconEvent::Kind::click || event.button != 1 || !event.released) return;
  TrayManaged* tray = managed(app);
  if (tray == nullptr) return;
  if (tray->services.show_main_window) tray->services.show_main_window(app);
  VORN_INFO(kDesktopLogTarget, "Restored main window from tray click");
}

void tray_update_voice(const shell::App& app, std::string_view caller, bool in_voice, bool muted, bool deafened,
                       const std::optional<std::string>& mic_state,
                       const std::function<void(const shell::App&)>& left_voice) {
  if (!from_main(caller)) {
    VORN_DEBUG(kDesktopLogTarget, "tray_update_voice ignored (not main webview)", {"label", caller});
    return;
  }
  VORN_DEBUG(kDesktopLogTarget, "tray_update_voice received", {"in_voice", in_voice}, {"muted", muted},
             {"deafened", deafened}, {"mic_state", mic_state.value_or("")});
  TrayManaged* tray = managed(app);
  if (tray == nullptr) return;
  const TrayMicMode mode = parse_tray_mic_state(mic_state, in_voice, muted, deafened);
  struct Outcome {
    bool menu_changed = false;
    bool mic_changed = false;
    bool left = false;
  };
  const Outcome outcome = tray->ui.update([&](TraySnapshot& s) {
    Outcome o;
    o.menu_changed = s.in_voice != in_voice || s.muted != muted || s.deafened != deafened;
    o.mic_changed = s.mic_state != mode;
    o.left = !in_voice && mode == TrayMicMode::none && (s.in_voice || s.mic_state != TrayMicMode::none);
    s.in_voice = in_voice;
    s.muted = muted;
    s.deafened = deafened;
    s.mic_state = mode;
    return o;
  });
  if (outcome.left && left_voice) left_voice(app);
  if (outcome.menu_changed) {
    refresh_tray(app);
  } else if (outcome.mic_changed) {
    refresh_tray_icon(app);
  }
}

void tray_update_status(const shell::App& app, std::string_view caller, std::string_view status) {
  if (!from_main(caller)) {
    VORN_DEBUG(kDesktopLogTarget, "tray_update_status ignored (not main webview)", {"label", caller});
    return;
  }
  VORN_INFO(kDesktopLogTarget, "tray_update_status received", {"status", status});
  const auto parsed = status_from_key(status);
  if (!parsed) return;
  TrayManaged* tray = managed(app);
  if (tray == nullptr) return;
  const bool changed = tray->ui.update([&](TraySnapshot& s) {
    const bool differs = s.status != *parsed;
    s.status = *parsed;
    return differs;
  });
  if (changed) refresh_tray(app);
}

void tray_update_unread(const shell::App& app, std::string_view caller, std::uint32_t count,
                        std::optional<bool> channel_activity, std::optional<std::uint32_t> badge_scale_percent) {
  if (!from_main(caller)) {
    VORN_DEBUG(kDesktopLogTarget, "tray_update_unread ignored (not main webview)", {"label", caller});
    return;
  }
  TrayManaged* tray = managed(app);
  if (tray == nullptr) return;
  const bool activity = channel_activity.value_or(false);
  const bool changed = tray->ui.update([&](TraySnapshot& s) {
    const std::uint32_t scale =
        badge_scale_percent ? std::clamp(*badge_scale_percent, kMinBadgeScalePercent, kMaxBadgeScalePercent)
                            : s.badge_scale_percent;
    const bool differs = s.unread_count != count || s.channel_activity != activity || s.badge_scale_percent != scale;
    s.unread_count = count;
    s.channel_activity = activity;
    s.badge_scale_percent = scale;
    return differs;
  });
  if (!changed) return;
  VORN_INFO(kDesktopLogTarget, "tray_update_unread received", {"count", count});
  refresh_tray_icon(app);
}

void set_app_icon(const shell::App& app, std::string_view caller, std::string_view variant) {
  if (!from_main(caller)) return;
  if (!tray_icon_art().set_variant(variant)) return;
  refresh_tray_icon(app);
  on_main_thread(app, [app, name = std::string(variant)] {
    VORN_INFO(kDesktopLogTarget, "App icon changed", {"variant", name},
              {"tray", shell::find_tray_icon(kTrayId).has_value()});
    auto decoded = decode_app_icon(name);
    if (!decoded) return;
    auto window = app.window(kMainWindowLabel);
    if (!window) return;
    if (auto set = set_window_icon(*window, *decoded); !set) {
      VORN_WARN(kDesktopLogTarget, "Could not apply app icon to window", {"error", set.error()});
    }
  });
}

} // namespace vorn
