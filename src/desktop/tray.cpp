#include "desktop/tray.h"

#include <dlfcn.h>
#include <gtk/gtk.h>

#include <atomic>
#include <memory>
#include <optional>

#include "general/webview_management.h"
#include "desktop/user_quit.h"
#include "desktop/show_main_window.h"

namespace vorn {

namespace {

// The indicator library's public enumeration values.
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;
constexpr const char* kTrayTitle = "Vorn";

struct MenuEntry {
  const char* label;
  void (*action)(const shell::App& app);
};

constexpr MenuEntry kMenuEntries[] = {
    {"Show Vorn", show_main_window},
    {"Reload Window", reload_main_webview},
    {"Quit Vorn", quit_from_user},
};

// The library kept for the rest of the run once loaded (main thread only).
std::optional<AppIndicatorLibrary>& loaded_library() {
  static std::optional<AppIndicatorLibrary> library;
  return library;
}

template <class F>
bool resolve(void* handle, const char* symbol, F& out) {
  out = reinterpret_cast<F>(::dlsym(handle, symbol));
  return out != nullptr;
}

struct MenuAction {
  shell::App app;
  void (*action)(const shell::App& app);
};

void on_menu_activate(GtkMenuItem*, gpointer data) {
  const auto* entry = static_cast<const MenuAction*>(data);
  entry->action(entry->app);
}

void free_menu_action(gpointer data, GClosure*) { delete static_cast<MenuAction*>(data); }

// Set once the indicator exists; read by the close handling of the main window.
std::atomic<bool>& tray_built() {
  static std::atomic<bool> built{false};
  return built;
}

} // namespace

core::Expected<const AppIndicatorLibrary*, std::string> load_appindicator_library(
    std::span<const char* const> names) {
  auto& kept = loaded_library();
  if (kept) return &*kept;
  std::string failures;
  for (const char* name : names) {
    void* handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* error = ::dlerror();
      failures += std::string(failures.empty() ? "" : "; ") + (error != nullptr ? error : name);
      continue;
    }
    AppIndicatorLibrary library;
    library.handle = handle;
    library.name = name;
    if (!resolve(handle, "app_indicator_new", library.indicator_new) ||
        !resolve(handle, "app_indicator_set_status", library.set_status) ||
        !resolve(handle, "app_indicator_set_menu", library.set_menu)) {
      failures += std::string(failures.empty() ? "" : "; ") + name + ": missing indicator functions";
      ::dlclose(handle);
      continue;
    }
    (void)resolve(handle, "app_indicator_set_title", library.set_title);
    kept = std::move(library);
    return &*kept;
  }
  return core::unexpected("no indicator library loads: " + failures);
}

core::Expected<void, std::string> build_tray(const shell::App& app) {
  const auto& library = loaded_library();
  if (!library) return core::unexpected(std::string("the indicator library is not loaded"));
  void* indicator = library->indicator_new(kTrayId, kTrayIconName, kCategoryApplicationStatus);
  if (indicator == nullptr) return core::unexpected(std::string("the indicator could not be created"));

  GtkWidget* menu = gtk_menu_new();
  for (const auto& entry : kMenuEntries) {
    GtkWidget* item = gtk_menu_item_new_with_label(entry.label);
    g_signal_connect_data(item, "activate", G_CALLBACK(on_menu_activate), new MenuAction{app, entry.action},
                          free_menu_action, GConnectFlags{});
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  library->set_menu(indicator, menu);
  if (library->set_title != nullptr) library->set_title(indicator, kTrayTitle);
  library->set_status(indicator, kStatusActive);
  // The indicator and its menu live for the rest of the run.
  tray_built().store(true);
  return {};
}

bool tray_available() { return tray_built().load(); }

} // namespace vorn
