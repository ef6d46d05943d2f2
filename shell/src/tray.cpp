/*
 * Puts icons with menus in the desktop's tray through an indicator library that is loaded at run
 * time, so the program starts without one. create_tray_icon() gets the function table from
 * library(), fills a shared TrayRecord, then sets the icon, menu and tooltip before making the
 * indicator active. The records are kept for the rest of the run, so the raw record pointers held
 * by signal handlers stay valid once creation has succeeded. A registry of weak pointers keeps ids
 * unique and serves find_tray_icon(). Menu clicks and the secondary click travel back from GTK
 * signals through the record to the callbacks given in the configuration.
 */
#include "vorn/shell/tray.h"

#include <dlfcn.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <map>

#include "vorn/core/owner_only.h"

namespace vorn::shell {

namespace {

// Tried in this order, the versioned names before the plain .so names.
constexpr std::array<const char*, 4> kLibraryNames = {
    "libayatana-appindicator3.so.1",
    "libappindicator3.so.1",
    "libayatana-appindicator3.so",
    "libappindicator3.so",
};
// The library's public enumeration values.
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;
constexpr const char* kItemIdKey = "vorn-tray-item-id";

// The library's functions by address; the indicator is a void* and the enumerations are plain int
// because none of the library's headers is included. set_title alone may stay null, so it must be
// tested before a call.
struct Library {
  void* (*indicator_new)(const char*, const char*, int) = nullptr;
  void (*set_status)(void*, int) = nullptr;
  void (*set_menu)(void*, GtkMenu*) = nullptr;
  void (*set_title)(void*, const char*) = nullptr;
  void (*set_icon_full)(void*, const char*, const char*) = nullptr;
  void (*set_icon_theme_path)(void*, const char*) = nullptr;
};

template <class F>
bool resolve(void* handle, const char* symbol, F& out) {
  // A missing symbol leaves a null in out, which is how set_title records that the library lacks
  // it.
  out = reinterpret_cast<F>(::dlsym(handle, symbol));
  return out != nullptr;
}

// Opened once and kept for the rest of the run.
Result<const Library*> library() {
  static std::optional<Library> kept;
  static std::string first_error;
  // Only success is remembered: after a failure the next call goes through all the names again.
  if (kept) return &*kept;
  for (const char* name : kLibraryNames) {
    // RTLD_NOW makes a library with unresolved symbols fail here rather than at a later call.
    void* handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* error = ::dlerror();
      // dlerror() may return null, and then the library's name stands in. Later failures don't
      // replace the first message.
      if (first_error.empty()) first_error = error != nullptr ? error : name;
      continue;
    }
    Library lib;
    if (!resolve(handle, "app_indicator_new", lib.indicator_new) ||
        !resolve(handle, "app_indicator_set_status", lib.set_status) ||
        !resolve(handle, "app_indicator_set_menu", lib.set_menu) ||
        !resolve(handle, "app_indicator_set_icon_full", lib.set_icon_full) ||
        !resolve(handle, "app_indicator_set_icon_theme_path", lib.set_icon_theme_path)) {
      ::dlclose(handle);
      // A library that lacks a required function is closed and the next name is tried.
      continue;
    }
    (void)resolve(handle, "app_indicator_set_title", lib.set_title);
    // The copy in static storage is what callers point to, so the pointer stays valid; the handle
    // is left open because the function addresses depend on it.
    kept = lib;
    return &*kept;
  }
  return make_error("no indicator library loads: " + first_error);
}

// Weak pointers, so an entry doesn't keep its tray alive. std::less<> allows lookups by
// string_view without building a string.
std::map<std::string, std::weak_ptr<detail::TrayRecord>, std::less<>>& registry() {
  static std::map<std::string, std::weak_ptr<detail::TrayRecord>, std::less<>> trays;
  return trays;
}

// Returns a new reference the caller must release, or null when the image is empty or its byte
// count doesn't fit its size. A 32 by 32 image needs exactly 32 * 32 * 4 = 4096 bytes, with rows
// of 128 bytes.
GdkPixbuf* pixbuf_of(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
    return nullptr;
  }
  // g_bytes_new copies the pixels and the pixbuf takes its own reference to that copy, so the
  // result doesn't depend on the image's lifetime.
  GBytes* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                static_cast<int>(image.height), static_cast<int>(image.width) * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

} // namespace

namespace detail {

// What one tray needs for as long as it lives. GTK callbacks hold a bare pointer to it, so it must
// not move or go away while the indicator or its menu can still emit signals.
struct TrayRecord {
  std::string id;
  const Library* lib = nullptr;
  void* indicator = nullptr;
  GtkWidget* menu = nullptr;  // the current menu, our reference
  std::filesystem::path icon_dir;
  unsigned icon_serial = 0;
  std::function<void(const std::string&)> on_menu_event;
  std::function<void(const TrayIconEvent&)> on_icon_event;

  ~TrayRecord() {
    if (menu != nullptr) g_object_unref(menu);
  }
};

} // namespace detail

namespace {

void on_item_activate(GtkMenuItem* item, gpointer data) {
  auto* record = static_cast<detail::TrayRecord*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
  // The id is turned into a std::string before the callback runs, so the callback may replace the
  // menu, and with it this item, without losing its argument.
  if (id != nullptr && record->on_menu_event) record->on_menu_event(id);
}

void on_secondary_activate(GObject*, guint, gpointer data) {
  auto* record = static_cast<detail::TrayRecord*>(data);
  if (record->on_icon_event) record->on_icon_event(TrayIconEvent{TrayIconEvent::Kind::click, 2, true});
}

// Fills a menu shell in the order of the entries and calls itself for submenus, so nesting can be
// of any depth. Only plain and icon items get an id and a handler; separators and submenu headings
// report nothing.
void append_items(GtkWidget* shell, const TrayMenu& items, detail::TrayRecord* record) {
  for (const TrayMenuItem& entry : items) {
    GtkWidget* item = nullptr;
    switch (entry.kind) {
      case TrayMenuItem::Kind::separator:
        item = gtk_separator_menu_item_new();
        break;
      case TrayMenuItem::Kind::submenu: {
        item = gtk_menu_item_new_with_label(entry.text.c_str());
        GtkWidget* sub = gtk_menu_new();
        append_items(sub, entry.children, record);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
        break;
      }
      case TrayMenuItem::Kind::icon_item: {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        item = gtk_image_menu_item_new_with_label(entry.text.c_str());
        // An icon that pixbuf_of() rejects leaves an item with its text alone.
        if (GdkPixbuf* pixbuf = pixbuf_of(entry.icon)) {
          gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(item), gtk_image_new_from_pixbuf(pixbuf));
          gtk_image_menu_item_set_always_show_image(GTK_IMAGE_MENU_ITEM(item), TRUE);
          // The image widget holds its own reference, so ours is dropped.
          g_object_unref(pixbuf);
        }
        G_GNUC_END_IGNORE_DEPRECATIONS
        break;
      }
      case TrayMenuItem::Kind::item:
        item = gtk_menu_item_new_with_label(entry.text.c_str());
        break;
    }
    if (entry.kind == TrayMenuItem::Kind::item || entry.kind == TrayMenuItem::Kind::icon_item) {
      // The item owns this copy of the id and frees it with g_free, so the TrayMenu may go away
      // once the widgets are built.
      g_object_set_data_full(G_OBJECT(item), kItemIdKey, g_strdup(entry.id.c_str()), g_free);
      g_signal_connect(item, "activate", G_CALLBACK(on_item_activate), record);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(shell), item);
  }
}

std::filesystem::path icon_directory(std::string_view id) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::filesystem::path base = runtime != nullptr && *runtime != '\0' ? runtime : g_get_user_runtime_dir();
  // The process id keeps two running instances apart: process 4242 with the tray "main" gets
  // vorn-tray-4242/main under the runtime directory.
  return base / ("vorn-tray-" + std::to_string(::getpid())) / std::string(id);
}

// libayatana-appindicator 0.5.92's fallback (a GtkStatusIcon, where no tray host
// watches the bus) looks for the indicator's theme path in GTK's icon search path
// and, when it is not there, reads on past the end of that list until some word
// is not null. With the directory already in the list its search stops at it.
void put_in_icon_search_path(const std::filesystem::path& dir) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (theme == nullptr) return;
  gchar** paths = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(theme, &paths, &count);
  bool present = false;
  for (gint i = 0; i < count && !present; ++i) present = g_strcmp0(paths[i], dir.c_str()) == 0;
  // GTK returned a copy of the list, which has to be freed here.
  g_strfreev(paths);
  if (!present) gtk_icon_theme_append_search_path(theme, dir.c_str());
}

// Writes the image under the other of the two names and points the indicator at it.
Result<void> apply_icon(detail::TrayRecord& record, const RgbaImage& icon) {
  auto png = encode_png(icon);
  if (!png) return make_error(png.error());
  // The icon files live in the runtime directory and go with the process:
  // nothing is gained by waiting on the disk for them, on the main thread,
  // while the window starts.
  auto dir = core::ensure_private_directory(record.icon_dir, core::Flush::no);
  if (!dir) return make_error("tray icon directory: " + dir.error().describe());
  // The serial alternates the names: 0 gives "main-0", 1 gives "main-1", 2 gives "main-0" again.
  // The file now on show is thus not the one being overwritten, and the indicator is given a
  // changed name.
  const std::string name = record.id + "-" + std::to_string(record.icon_serial % 2);
  const std::string file = name + ".png";
  std::string_view bytes(reinterpret_cast<const char*>(png->data()), png->size());
  if (auto written = core::write_private_file_atomically(dir->get(), file, file + ".tmp", bytes, core::Flush::no);
      !written) {
    return make_error("tray icon file: " + written.error().describe());
  }
  // Counted only after a successful write, so a failed attempt is repeated under the same name and
  // the shown icon stays untouched.
  ++record.icon_serial;
  // Must come before the theme path is set, for the reason given at put_in_icon_search_path().
  put_in_icon_search_path(record.icon_dir);
  record.lib->set_icon_theme_path(record.indicator, record.icon_dir.c_str());
  record.lib->set_icon_full(record.indicator, name.c_str(), record.id.c_str());
  return {};
}

} // namespace

TrayMenuItem TrayMenuItem::plain(std::string id, std::string text) {
  return TrayMenuItem{Kind::item, std::move(id), std::move(text), {}, {}};
}
TrayMenuItem TrayMenuItem::with_icon(std::string id, std::string text, RgbaImage icon) {
  return TrayMenuItem{Kind::icon_item, std::move(id), std::move(text), std::move(icon), {}};
}
TrayMenuItem TrayMenuItem::separator() { return TrayMenuItem{Kind::separator, {}, {}, {}, {}}; }
TrayMenuItem TrayMenuItem::submenu(std::string text, std::vector<TrayMenuItem> children) {
  return TrayMenuItem{Kind::submenu, {}, std::move(text), {}, std::move(children)};
}

const std::string& TrayIcon::id() const { return record_->id; }

Result<void> TrayIcon::set_menu(const TrayMenu& menu) const {
  GtkWidget* fresh = gtk_menu_new();
  // A new widget has a floating reference; sinking it makes it the record's own, released on the
  // next replacement or in the destructor.
  g_object_ref_sink(fresh);
  append_items(fresh, menu, record_.get());
  gtk_widget_show_all(fresh);
  record_->lib->set_menu(record_->indicator, GTK_MENU(fresh));
  // The old menu is let go only after the indicator has received the new one.
  if (record_->menu != nullptr) g_object_unref(record_->menu);
  record_->menu = fresh;
  return {};
}

// The text is passed on as the indicator's title; fails when the loaded library has no such
// function.
Result<void> TrayIcon::set_tooltip(const std::string& text) const {
  if (record_->lib->set_title == nullptr) return make_error(std::string("the indicator library has no title"));
  record_->lib->set_title(record_->indicator, text.c_str());
  return {};
}

Result<void> TrayIcon::set_icon(const RgbaImage& icon) const { return apply_icon(*record_, icon); }

Result<TrayIcon> create_tray_icon(TrayIconConfig config) {
  auto lib = library();
  if (!lib) return make_error(lib.error());
  // The id is checked before anything is created. Since created records are kept, an id stays
  // taken for the rest of the run.
  if (auto existing = registry().find(config.id); existing != registry().end() && !existing->second.expired()) {
    return make_error("a tray icon with the id " + config.id + " exists");
  }
  auto record = std::make_shared<detail::TrayRecord>();
  record->id = config.id;
  record->lib = *lib;
  record->icon_dir = icon_directory(config.id);
  record->on_menu_event = std::move(config.on_menu_event);
  record->on_icon_event = std::move(config.on_icon_event);
  record->indicator = (*lib)->indicator_new(config.id.c_str(), "", kCategoryApplicationStatus);
  if (record->indicator == nullptr) return make_error(std::string("the indicator could not be created"));
  // Older libraries have no middle-click signal.
  if (g_signal_lookup("secondary-activate", G_OBJECT_TYPE(record->indicator)) != 0) {
    g_signal_connect(record->indicator, "secondary-activate", G_CALLBACK(on_secondary_activate), record.get());
  }
  TrayIcon icon(record);
  // A failed icon fails the whole creation, while a missing title function is tolerated below.
  if (auto applied = apply_icon(*record, config.icon); !applied) return make_error(applied.error());
  (void)icon.set_menu(config.menu);
  (void)icon.set_tooltip(config.tooltip);
  (*lib)->set_status(record->indicator, kStatusActive);
  // The indicator lives for the rest of the run, as does its record.
  static std::vector<std::shared_ptr<detail::TrayRecord>> kept;
  kept.push_back(record);
  // Registered last, so find_tray_icon() sees only trays that were fully set up.
  registry()[config.id] = record;
  return icon;
}

std::optional<TrayIcon> find_tray_icon(std::string_view id) {
  auto it = registry().find(id);
  if (it == registry().end()) return std::nullopt;
  auto record = it->second.lock();
  if (!record) return std::nullopt;
  return TrayIcon(record);
}

} // namespace vorn::shell
