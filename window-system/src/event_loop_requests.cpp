// Main-thread handling of window requests: the only place where GTK window
// state changes after creation.

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

#include "event_loop_internal.h"
#include "internal.h"
#include "vorn/window_system/portal.h"
#include "vorn/window_system/window.h"

namespace vorn::window_system {
namespace detail {
namespace {

constexpr int kCssProviderPriority = 600;  // GTK_STYLE_PROVIDER_PRIORITY_APPLICATION
constexpr int kMaximizeSteps = 3;

struct MaximizeState {
  GtkWindow* window;  // owns a reference
  int step = 0;
  bool resizable = false;
};

// Maximizing a non-resizable window only works while it is resizable, so the
// flag is lifted for the maximize and put back on a later idle turn.
gboolean maximize_step(gpointer data) {
  auto* state = static_cast<MaximizeState*>(data);
  switch (state->step++) {
    case 0: gtk_window_set_resizable(state->window, TRUE); return G_SOURCE_CONTINUE;
    case 1: gtk_window_maximize(state->window); return G_SOURCE_CONTINUE;
    default: gtk_window_set_resizable(state->window, state->resizable); return G_SOURCE_REMOVE;
  }
}

void free_maximize_state(gpointer data) {
  auto* state = static_cast<MaximizeState*>(data);
  g_object_unref(state->window);
  delete state;
}

GdkDevice* pointer_of(GtkWindow* window) {
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window)));
  return seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
}

void drag(GtkWindow* window, std::optional<ResizeDirection> direction) {
  GdkDevice* pointer = pointer_of(window);
  if (pointer == nullptr) return;
  int x = 0;
  int y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  if (direction) {
    gtk_window_begin_resize_drag(window, edge_of(*direction), 1, x, y, 0);
  } else {
    gtk_window_begin_move_drag(window, 1, x, y, 0);
  }
}

void apply_fullscreen(GtkWindow* window, const std::optional<Fullscreen>& fullscreen) {
  if (!fullscreen) {
    gtk_window_unfullscreen(window);
    return;
  }
  const auto* borderless = std::get_if<BorderlessFullscreen>(&*fullscreen);
  if (borderless == nullptr) return;  // exclusive: no video modes here
  if (!borderless->monitor) {
    gtk_window_fullscreen(window);
    return;
  }
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    if (gdk_display_get_monitor(display, i) == borderless->monitor->gdk_monitor()) {
      gtk_window_fullscreen_on_monitor(window, gdk_display_get_default_screen(display), i);
    }
  }
}

void apply_cursor(GtkWindow* window, std::optional<CursorIcon> icon) {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk_window == nullptr) return;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkCursor* cursor = icon ? gdk_cursor_new_from_name(display, cursor_name(*icon))
                           : gdk_cursor_new_for_display(display, GDK_BLANK_CURSOR);
  gdk_window_set_cursor(gdk_window, cursor);
  if (cursor != nullptr) g_object_unref(cursor);
}

void apply_cursor_position(GtkWindow* window, std::int32_t x, std::int32_t y) {
  GdkDevice* pointer = pointer_of(window);
  GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window));
  if (pointer == nullptr || screen == nullptr) return;
  gdk_device_warp(pointer, screen, x, y);
}

void apply_ignore_cursor_events(GtkWindow* window, bool ignore) {
  if (!ignore) {
    gtk_widget_input_shape_combine_region(GTK_WIDGET(window), nullptr);
    return;
  }
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk_window == nullptr) return;
  const cairo_rectangle_int_t rect{0, 0, 1, 1};
  cairo_region_t* region = cairo_region_create_rectangle(&rect);
  gdk_window_input_shape_combine_region(gdk_window, region, 0, 0);
  cairo_region_destroy(region);
}

GdkPixbuf* pixbuf_of(const Icon& icon) {
  // The pixbuf keeps the shared pixels alive for as long as GTK holds it.
  auto* keep = new std::shared_ptr<const std::vector<std::uint8_t>>(icon.pixels());
  return gdk_pixbuf_new_from_data(
      (*keep)->data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width()),
      static_cast<int>(icon.height()), static_cast<int>(icon.row_stride()),
      [](guchar*, gpointer data) {
        delete static_cast<std::shared_ptr<const std::vector<std::uint8_t>>*>(data);
      },
      keep);
}

std::string shortest_double(double value) {
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;
  return std::string(buffer, end);
}

void apply_background_color(GtkWindow* window, const request::BackgroundColor& request) {
  auto* block = static_cast<std::uint8_t*>(std::malloc(5));
  block[0] = request.color ? 1 : 0;
  const RGBA color = request.color.value_or(RGBA{});
  block[1] = color.red;
  block[2] = color.green;
  block[3] = color.blue;
  block[4] = color.alpha;
  g_object_set_qdata_full(G_OBJECT(window), g_quark_from_string("background_color"), block, &std::free);

  GtkStyleContext* context = gtk_widget_get_style_context(GTK_WIDGET(window));
  auto* provider = GTK_STYLE_PROVIDER(request.provider.get());
  gtk_style_context_remove_provider(context, provider);
  if (!request.color) return;
  const std::string css = "\n" + std::string(18, ' ') + "window {\n" + std::string(20, ' ') +
                          "background-color:  rgba(" + std::to_string(color.red) + "," +
                          std::to_string(color.green) + "," + std::to_string(color.blue) + "," +
                          shortest_double(color.alpha / 255.0) + ");\n" + std::string(20, ' ') +
                          "}\n" + std::string(20, ' ');
  GError* error = nullptr;
  gtk_css_provider_load_from_data(request.provider.get(), css.c_str(), -1, &error);
  if (error != nullptr) g_error_free(error);
  gtk_style_context_add_provider(context, provider, kCssProviderPriority);
}

void apply_theme(const RequestHandlerState& state, std::optional<Theme> requested) {
  Theme theme = Theme::Light;
  if (requested) {
    theme = *requested;
  } else if (auto read = read_color_scheme()) {
    theme = read.value();
  }
  assert_gtk_main_thread();
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return;
  g_object_set(settings, "gtk-application-prefer-dark-theme", theme == Theme::Dark ? TRUE : FALSE,
               nullptr);
  for (GList* node = gtk_application_get_windows(state.application.get()); node != nullptr;
       node = node->next) {
    if (!GTK_IS_APPLICATION_WINDOW(node->data)) continue;
    const WindowId id = gtk_application_window_get_id(GTK_APPLICATION_WINDOW(node->data));
    send_window_event(state.events, id, window_event::ThemeChanged{theme},
                      "Failed to send window theme changed event to event channel: ");
  }
}

void apply_to_window(RequestHandlerState& state, GtkWindow* window, WindowId id,
                     WindowRequest& request) {
  GtkWidget* widget = GTK_WIDGET(window);
  std::visit(
      [&](auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, request::Title>) {
          gtk_window_set_title(window, r.title.c_str());
        } else if constexpr (std::is_same_v<R, request::Position>) {
          gtk_window_move(window, r.x, r.y);
        } else if constexpr (std::is_same_v<R, request::Size>) {
          gtk_window_resize(window, r.width, r.height);
        } else if constexpr (std::is_same_v<R, request::SizeConstraint>) {
          apply_size_constraints(window, r.constraints);
        } else if constexpr (std::is_same_v<R, request::Visible>) {
          if (r.visible) gtk_widget_show_all(widget); else gtk_widget_hide(widget);
        } else if constexpr (std::is_same_v<R, request::Focus>) {
          gtk_window_present_with_time(window, 0);
        } else if constexpr (std::is_same_v<R, request::Resizable>) {
          gtk_window_set_resizable(window, r.resizable);
        } else if constexpr (std::is_same_v<R, request::Closable>) {
          gtk_window_set_deletable(window, r.closable);
        } else if constexpr (std::is_same_v<R, request::Minimized>) {
          if (r.minimized) gtk_window_iconify(window); else gtk_window_deiconify(window);
        } else if constexpr (std::is_same_v<R, request::Maximized>) {
          if (!r.maximized) {
            gtk_window_unmaximize(window);
            return;
          }
          auto* maximize = new MaximizeState{static_cast<GtkWindow*>(g_object_ref(window)), 0, r.resizable};
          static_assert(kMaximizeSteps == 3);
          g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &maximize_step, maximize, &free_maximize_state);
        } else if constexpr (std::is_same_v<R, request::DragWindow>) {
          drag(window, std::nullopt);
        } else if constexpr (std::is_same_v<R, request::DragResizeWindow>) {
          drag(window, r.direction);
        } else if constexpr (std::is_same_v<R, request::Fullscreen>) {
          apply_fullscreen(window, r.fullscreen);
        } else if constexpr (std::is_same_v<R, request::Decorations>) {
          gtk_window_set_decorated(window, r.decorations);
        } else if constexpr (std::is_same_v<R, request::AlwaysOnBottom>) {
          gtk_window_set_keep_below(window, r.always_on_bottom);
        } else if constexpr (std::is_same_v<R, request::AlwaysOnTop>) {
          gtk_window_set_keep_above(window, r.always_on_top);
        } else if constexpr (std::is_same_v<R, request::WindowIcon>) {
          if (!r.icon) return;
          GdkPixbuf* pixbuf = pixbuf_of(*r.icon);
          gtk_window_set_icon(window, pixbuf);
          g_object_unref(pixbuf);
        } else if constexpr (std::is_same_v<R, request::UserAttention>) {
          gtk_window_set_urgency_hint(window, r.type.has_value());
        } else if constexpr (std::is_same_v<R, request::SkipTaskbar>) {
          gtk_window_set_skip_taskbar_hint(window, r.skip);
          gtk_window_set_skip_pager_hint(window, r.skip);
        } else if constexpr (std::is_same_v<R, request::CursorIcon>) {
          apply_cursor(window, r.icon);
        } else if constexpr (std::is_same_v<R, request::CursorPosition>) {
          apply_cursor_position(window, r.x, r.y);
        } else if constexpr (std::is_same_v<R, request::CursorIgnoreEvents>) {
          apply_ignore_cursor_events(window, r.ignore);
        } else if constexpr (std::is_same_v<R, request::WireUpEvents>) {
          wire_up_events(window, id, r, state);
        } else if constexpr (std::is_same_v<R, request::VisibleOnAllWorkspaces>) {
          if (r.visible) gtk_window_stick(window); else gtk_window_unstick(window);
        } else if constexpr (std::is_same_v<R, request::BackgroundColor>) {
          apply_background_color(window, r);
        } else {
          fatal("an application-wide window request was sent for a window");
        }
      },
      request);
}

} // namespace

bool handle_window_request(RequestHandlerState& state, WindowRequestItem&& item) {
  assert_gtk_main_thread();
  GtkWindow* window = gtk_application_get_window_by_id(state.application.get(), item.window_id);
  if (window != nullptr) {
    apply_to_window(state, window, item.window_id, item.request);
    return true;
  }
  if (item.window_id != kDummyWindowId) return true;  // the window has gone
  if (auto* progress = std::get_if<request::UpdateProgressBar>(&item.request)) {
    update_launcher_progress(state.launcher, progress->state);
  } else if (auto* badge = std::get_if<request::UpdateBadgeCount>(&item.request)) {
    update_launcher_count(state.launcher, badge->count, badge->desktop_file_name);
  } else if (auto* theme = std::get_if<request::SetTheme>(&item.request)) {
    apply_theme(state, theme->theme);
  } else {
    fatal("a window request was sent with the dummy window id");
  }
  return true;
}

} // namespace detail

const char* cursor_name(CursorIcon icon) noexcept {
  static constexpr const char* kNames[] = {
      "default", "crosshair", "pointer", "arrow", "move", "text", "wait", "help", "progress",
      "not-allowed", "context-menu", "cell", "vertical-text", "alias", "copy", "no-drop", "grab",
      "grabbing", "all-scroll", "zoom-in", "zoom-out", "e-resize", "n-resize", "ne-resize",
      "nw-resize", "s-resize", "se-resize", "sw-resize", "w-resize", "ew-resize", "ns-resize",
      "nesw-resize", "nwse-resize", "col-resize", "row-resize"};
  const auto index = static_cast<std::size_t>(icon);
  return index < std::size(kNames) ? kNames[index] : "default";
}

} // namespace vorn::window_system
