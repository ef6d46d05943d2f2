#include "app/startup_visibility.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <memory>
#include <string>

#include "records/breadcrumbs.h"
#include "crash_report/session.h"
#include "records/desktop_log.h"
#include "app/startup_prefs.h"
#include "vorn/core/log.h"

namespace vorn {

namespace {

constexpr int kRgbaBitsPerSample = 8;
constexpr int kRgbaBytesPerPixel = 4;

struct PixbufUnref {
  void operator()(GdkPixbuf* pixbuf) const { g_object_unref(pixbuf); }
};
using PixbufPtr = std::unique_ptr<GdkPixbuf, PixbufUnref>;

// A pixbuf over a copy of the pixels; null when the icon's size does not match its bytes.
PixbufPtr pixbuf_from_icon(const WindowIcon& icon) {
  const std::size_t expected = std::size_t{icon.width} * icon.height * kRgbaBytesPerPixel;
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != expected) return nullptr;
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, kRgbaBitsPerSample,
                                                static_cast<int>(icon.width), static_cast<int>(icon.height),
                                                static_cast<int>(icon.width) * kRgbaBytesPerPixel);
  g_bytes_unref(bytes);
  return PixbufPtr(pixbuf);
}

} // namespace

StartVisibility decide_start_visibility(CollapseRestartWindow collapse, bool start_minimized,
                                        const std::function<bool()>& is_autostart_launch) {
  switch (collapse) {
    case CollapseRestartWindow::kHidden:
      return {true, true, kCollapseHiddenBreadcrumb};
    case CollapseRestartWindow::kMinimized:
      return {false, true, kCollapseMinimizedBreadcrumb};
    case CollapseRestartWindow::kNone:
      break;
  }
  if (!start_minimized) return {false, false, std::nullopt};
  if (is_autostart_launch && is_autostart_launch()) return {true, true, kAutostartHiddenBreadcrumb};
  return {false, false, kManualLaunchBreadcrumb};
}

SplashFlags apply_start_visibility(const shell::App& app, const StartVisibilityInputs& inputs) {
  // The preferences are read on every start: the read also refreshes the close-quits flag.
  const bool start_minimized = inputs.read_start_minimized && inputs.read_start_minimized();
  const StartVisibility decision =
      decide_start_visibility(inputs.collapse, start_minimized, inputs.is_autostart_launch);

  if (decision.hide_now) {
    if (auto window = main_webview_window(app)) {
      hidden_at_login_flag().store(true);
      (void)window->hide();
      if (decision.breadcrumb) append_breadcrumb(*decision.breadcrumb);
      VORN_INFO(kDesktopLogTarget, "Main window hidden at startup");
    }
  } else if (decision.breadcrumb) {
    append_breadcrumb(*decision.breadcrumb);
  }

  SplashFlags flags;
  flags.stay_hidden->store(decision.stay_hidden);
  flags.already_shown->store(false);
  return flags;
}

StartVisibilityInputs process_start_visibility_inputs(const shell::App& app, CollapseRestartWindow collapse) {
  StartVisibilityInputs inputs;
  inputs.collapse = collapse;
  std::optional<std::filesystem::path> data_dir;
  if (auto dir = app.path().app_data_dir()) data_dir = dir.value();
  inputs.read_start_minimized = [data_dir] {
    return StartupPrefsStore(data_dir, close_quits_flag()).read().start_minimized;
  };
  inputs.is_autostart_launch = [] { return is_autostart_launch(); };
  return inputs;
}

void set_main_window_icon(const shell::App& app, const WindowIcon& icon) {
  PixbufPtr pixbuf = pixbuf_from_icon(icon);
  if (!pixbuf) return;
  auto window = main_webview_window(app);
  if (!window) return;
  GtkWindow* native = window->gtk_window();
  if (native == nullptr) {
    VORN_WARN(kDesktopLogTarget, "Could not set main window icon", {"error", "the main window is gone"});
    return;
  }
  gtk_window_set_icon(native, pixbuf.get());
}

} // namespace vorn
