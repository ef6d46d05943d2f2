#pragma once

// The shell's tray facility: an icon in the desktop's status area with a menu,
// over the AppIndicator library (Ayatana's or the older one), loaded at run
// time so that a desktop without it still runs the application.
//
// The indicator protocol carries icons as files, not pixels: each image is
// written as PNG into an owner-only directory under $XDG_RUNTIME_DIR, under
// two alternating names so that the panel sees a new name and reloads it. The
// protocol has no tooltip either: the tooltip text becomes the indicator's
// title. The menu goes out over dbusmenu; icon items carry their image.
//
// The library does not report clicks on the icon itself; a middle click
// arrives as a click of button 2.
//
// Thread-safety: create_tray_icon, find_tray_icon and the TrayIcon methods run
// on the GTK main thread; handlers are called there.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/shell/image.h"
#include "vorn/shell/result.h"

namespace vorn::shell {

struct TrayMenuItem {
  enum class Kind { item, icon_item, separator, submenu };
  Kind kind = Kind::item;
  std::string id;
  std::string text;
  RgbaImage icon;                      // icon_item
  std::vector<TrayMenuItem> children;  // submenu

  [[nodiscard]] static TrayMenuItem plain(std::string id, std::string text);
  [[nodiscard]] static TrayMenuItem with_icon(std::string id, std::string text, RgbaImage icon);
  [[nodiscard]] static TrayMenuItem separator();
  [[nodiscard]] static TrayMenuItem submenu(std::string text, std::vector<TrayMenuItem> children);
};
using TrayMenu = std::vector<TrayMenuItem>;

struct TrayIconEvent {
  enum class Kind { click, double_click, enter, leave };
  Kind kind = Kind::click;
  int button = 1;  // 1 left, 2 middle, 3 right
  bool released = true;
};

struct TrayIconConfig {
  std::string id;
  TrayMenu menu;
  std::string tooltip;
  RgbaImage icon;
  std::function<void(const std::string& item_id)> on_menu_event;
  std::function<void(const TrayIconEvent& event)> on_icon_event;
};

namespace detail {
struct TrayRecord;
} // namespace detail

class TrayIcon {
 public:
  explicit TrayIcon(std::shared_ptr<detail::TrayRecord> record) : record_(std::move(record)) {}

  [[nodiscard]] const std::string& id() const;
  Result<void> set_menu(const TrayMenu& menu) const;
  Result<void> set_tooltip(const std::string& text) const;
  Result<void> set_icon(const RgbaImage& icon) const;

 private:
  std::shared_ptr<detail::TrayRecord> record_;
};

// Creates the icon with the first indicator library that loads; fails when
// none loads, the id is taken, or the icon file cannot be written.
[[nodiscard]] Result<TrayIcon> create_tray_icon(TrayIconConfig config);
[[nodiscard]] std::optional<TrayIcon> find_tray_icon(std::string_view id);

} // namespace vorn::shell
