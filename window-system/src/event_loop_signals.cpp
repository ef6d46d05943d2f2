// GTK signal handlers that turn what happens to a window into window events,
// give undecorated windows resize borders and paint transparent backgrounds.
// Main thread only.

#include <cmath>
#include <memory>
#include <optional>

#include "event_loop_internal.h"
#include "internal.h"
#include "vorn/window_system/monitor.h"

namespace vorn::window_system::detail {
namespace {

// Each hit test multiplies this by the window's whole-number scale factor, so a factor of 2 makes
// the resize band 10 units wide.
constexpr int kResizeBorder = 5;  // logical pixels on each side
constexpr gint kEventMask = 0x60C124;  // motion, button-1 motion, press, focus, structure, scroll, touch

// Pairs the event channel with the window it speaks for. wire_up_events copies one into each
// handler's data, so a handler needs no lookup to know its window.
struct Emitter {
  EventSender sender;
  WindowId id;
  void send(WindowEvent event, std::string_view failure_prefix) const {
    send_window_event(sender, id, std::move(event), failure_prefix);
  }
};

// Puts `data` on the heap and hands it to the signal closure, which deletes it when the handler is
// disconnected or the instance goes away. The handler gets a `Data*` as an untyped pointer, so the
// type it casts to must be exactly the type deduced here; the compiler can't check that match.
template <class Data>
void connect(gpointer instance, const char* signal, GCallback callback, Data data) {
  g_signal_connect_data(
      instance, signal, callback, new Data(std::move(data)),
      [](gpointer d, GClosure*) { delete static_cast<Data*>(d); }, static_cast<GConnectFlags>(0));
}

// GTK 3 gives a whole-number factor. It becomes a double here so that the position and size sums
// are done in floating point and rounded only at the end.
double scale_of(GtkWidget* widget) {
  const double scale = gtk_widget_get_scale_factor(widget);
  check_scale_factor(scale);
  return scale;
}

// The result is unsigned, so a negative size is turned into 0 before the conversion. A logical
// width of 300 at scale 2 gives 600.
std::uint32_t physical_size(std::int32_t logical, double scale) {
  if (logical < 0) {
    log_warn(LogTarget::EventLoop, "Unexpected negative value {} in a window size; using 0", logical);
    return 0;
  }
  return round_to_u32(logical * scale);
}

// Sends both events on each call, moved before resized, even if just one of the two changed;
// receivers must expect repeated values. Positions keep their sign, since a window may lie left of
// or above the origin, while sizes go through physical_size.
void send_moved_resized(const Emitter& emitter, double scale, int x, int y, int width, int height) {
  emitter.send(window_event::WindowMoved{{round_to_i32(x * scale), round_to_i32(y * scale)}},
               "Failed to send window moved event to event channel: ");
  emitter.send(window_event::WindowResized{{physical_size(width, scale), physical_size(height, scale)}},
               "Failed to send window resized event to event channel: ");
}

// Says which edge or corner band the point is in. With left 100, top 50, size 800 x 600 and border
// 5, right is 900 and bottom 650: the point (103, 52) is NorthWest, x = 895 is already in the east
// band and x = 894 is not. Points beyond an edge count as being in its band, as just the inner
// limit is tested.
std::optional<ResizeDirection> hit_test(int left, int top, int width, int height, int x, int y,
                                        int border) {
  // The far edges are added up in long, so that where long is wider than int a large position plus
  // a large size does not overflow.
  const long right = static_cast<long>(left) + width;
  const long bottom = static_cast<long>(top) + height;
  const bool l = x < static_cast<long>(left) + border;
  const bool r = x >= right - border;
  const bool t = y < static_cast<long>(top) + border;
  const bool b = y >= bottom - border;
  // In a window thinner than two borders the bands overlap: with left 0, width 8 and border 5, x =
  // 4 is in both the west and the east band. Neither side can be preferred, so there is no hit.
  if (l && r) return std::nullopt;
  if (t && b) return std::nullopt;
  // Corners must come before the single sides, because a corner point meets the tests of both its
  // sides and would otherwise be reported as a plain edge.
  if (t && l) return ResizeDirection::NorthWest;
  if (t && r) return ResizeDirection::NorthEast;
  if (b && l) return ResizeDirection::SouthWest;
  if (b && r) return ResizeDirection::SouthEast;
  if (l) return ResizeDirection::West;
  if (r) return ResizeDirection::East;
  if (t) return ResizeDirection::North;
  if (b) return ResizeDirection::South;
  return std::nullopt;
}

// No direction still gives a name, "default", so that moving from the edge back to the middle
// replaces the resize arrow set earlier.
const char* border_cursor_name(std::optional<ResizeDirection> direction) {
  if (!direction) return "default";
  switch (*direction) {
    case ResizeDirection::East: return "e-resize";
    case ResizeDirection::North: return "n-resize";
    case ResizeDirection::NorthEast: return "ne-resize";
    case ResizeDirection::NorthWest: return "nw-resize";
    case ResizeDirection::South: return "s-resize";
    case ResizeDirection::SouthEast: return "se-resize";
    case ResizeDirection::SouthWest: return "sw-resize";
    case ResizeDirection::West: return "w-resize";
  }
  return "default";
}

// The condition shared by the motion and touch handlers. on_press_border has its own, since on
// Wayland it also accepts decorated windows.
bool edge_resizable(GtkWindow* window) {
  return !gtk_window_get_decorated(window) && gtk_window_get_resizable(window) &&
         !gtk_window_is_maximized(window);
}

// Measures against the GDK window's position, which for a toplevel is relative to the root window.
// The pointer must therefore be given in root coordinates too, not relative to the widget.
std::optional<ResizeDirection> gdk_window_hit(GdkWindow* gdk_window, double root_x, double root_y) {
  int left = 0;
  int top = 0;
  gdk_window_get_position(gdk_window, &left, &top);
  const int border = kResizeBorder * gdk_window_get_scale_factor(gdk_window);
  return hit_test(left, top, gdk_window_get_width(gdk_window), gdk_window_get_height(gdk_window),
                  truncate_to_i32(root_x), truncate_to_i32(root_y), border);
}

using FullscreenCell = std::shared_ptr<bool>;
using TimeCell = std::shared_ptr<std::uint32_t>;

// Drops repeated events with the timestamp of the one before (GDK's double-
// and triple-press companions); the very first event with time 0 too.
bool repeated_time(std::uint32_t& last, std::uint32_t time) {
  const bool repeated = last == time;
  // The time is stored even for a dropped event, so each event is compared with its direct
  // predecessor. With times 500, 500, 620 the first and third pass and the second is dropped.
  last = time;
  return repeated;
}

// `cursor_moved` is copied from the request when the window is wired up. While it is false the
// handler still records event times but sends nothing.
struct MotionData {
  Emitter emitter;
  TimeCell last_time;
  bool cursor_moved;
};
// Press and release each get their own time cell. With a shared one, a release carrying the same
// timestamp as its press would be dropped and the button would seem stuck.
struct ButtonData {
  Emitter emitter;
  TimeCell last_time;
};
// Both key handlers point to the same KeyState, so what a press leaves there can be seen by the
// matching release.
struct KeyData {
  std::shared_ptr<KeyState> state;
  ObjectRef<GtkIMContext> im_context;
};
// Redraws travel through a sender of their own and not through the Emitter's event channel.
struct DrawData {
  RedrawSender redraws;
  WindowId id;
  bool transparent;
};

// GDK numbers the buttons from 1. Buttons other than the first three keep their number, so button
// 8 becomes Other with 8; for the three named kinds the second field is just 0.
MouseButton button_of(guint number) {
  switch (number) {
    case 1: return {MouseButton::Kind::Left, 0};
    case 2: return {MouseButton::Kind::Middle, 0};
    case 3: return {MouseButton::Kind::Right, 0};
    default: return {MouseButton::Kind::Other, static_cast<std::uint16_t>(number)};
  }
}

// Keeps the cell that on_motion_border reads in step with the window. It writes only when the
// fullscreen bit is among the changed ones, so the value given at wiring holds until the first
// real change. Returning FALSE lets on_state_geometry, on the same signal, run as well.
gboolean on_state_fullscreen(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  if (event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) {
    **static_cast<FullscreenCell*>(data) = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  }
  return FALSE;
}

// Shows a resize arrow over the border band. It sets the cursor on each motion event of an
// edge-resizable window, and returns FALSE so that on_motion can still report the movement.
gboolean on_motion_border(GtkWidget* widget, GdkEventMotion* event, gpointer data) {
  GtkWindow* window = GTK_WINDOW(widget);
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  if (gdk_window == nullptr || !edge_resizable(window)) return FALSE;
  auto direction = gdk_window_hit(gdk_window, event->x_root, event->y_root);
  // A fullscreen window has no edge to drag. Only the direction is cleared, without returning, so
  // the cursor is still put back to the default one.
  if (**static_cast<FullscreenCell*>(data)) direction.reset();
  GdkCursor* cursor = gdk_cursor_new_from_name(gdk_window_get_display(gdk_window),
                                               border_cursor_name(direction));
  gdk_window_set_cursor(gdk_window, cursor);
  // gdk_window_set_cursor takes its own reference, so the one from creation is dropped here. The
  // cursor is null if the theme lacks the name, and g_object_unref must not get null.
  if (cursor != nullptr) g_object_unref(cursor);
  return FALSE;
}

// Starts a window resize when the left button goes down in the border band. Elsewhere than on
// Wayland this is limited to undecorated windows. FALSE is returned even after a drag has begun,
// so on_button_press also reports that press.
gboolean on_press_border(GtkWidget* widget, GdkEventButton* event, gpointer data) {
  GtkWindow* window = GTK_WINDOW(widget);
  const bool is_wayland = *static_cast<bool*>(data);
  if (!(is_wayland || !gtk_window_get_decorated(window)) || !gtk_window_get_resizable(window) ||
      gtk_window_is_maximized(window) || event->button != 1) {
    return FALSE;
  }
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  gtk_window_get_position(window, &left, &top);
  gtk_window_get_size(window, &width, &height);
  const int border = kResizeBorder * gtk_widget_get_scale_factor(widget);
  // The same truncated coordinates serve the hit test and the start of the drag, so both work from
  // one point.
  const auto x = truncate_to_i32(event->x_root);
  const auto y = truncate_to_i32(event->y_root);
  if (auto direction = hit_test(left, top, width, height, x, y, border)) {
    // The button is passed as 1 because other buttons have been turned away above. The event's own
    // time goes along so the window system can tie the drag to this press.
    gtk_window_begin_resize_drag(window, edge_of(*direction), 1, x, y, event->time);
  }
  return FALSE;
}

// The touch counterpart of on_press_border. Only the start of a touch can begin a resize; updates
// and ends of the sequence are ignored.
gboolean on_touch_border(GtkWidget* widget, GdkEvent* event, gpointer) {
  if (event->type != GDK_TOUCH_BEGIN) return FALSE;
  GtkWindow* window = GTK_WINDOW(widget);
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  if (gdk_window == nullptr || !edge_resizable(window)) return FALSE;
  double x = 0;
  double y = 0;
  GdkDevice* device = gdk_event_get_device(event);
  // Without root coordinates there is nothing to compare with the window's edges, and without a
  // device there is nothing for the drag to follow.
  if (!gdk_event_get_root_coords(event, &x, &y) || device == nullptr) return FALSE;
  if (auto direction = gdk_window_hit(gdk_window, x, y)) {
    // The button argument is 0 since no mouse button is held during a touch drag.
    gdk_window_begin_resize_drag_for_device(gdk_window, edge_of(*direction), device, 0,
                                            truncate_to_i32(x), truncate_to_i32(y),
                                            gdk_event_get_time(event));
  }
  return FALSE;
}

// Returning TRUE stops GTK's default action, which would destroy the window. The user's wish to
// close is only reported; the window stays until something destroys it explicitly.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<Emitter*>(data)->send(window_event::WindowClose{},
                                    "Failed to send window close event to event channel: ");
  return TRUE;
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
  const double scale = scale_of(widget);
  int x = event->x;
  int y = event->y;
  // The root origin is the corner of the window manager's frame, so the reported position includes
  // the decorations. The event's own coordinates remain in use only when there is no GDK window.
  if (GdkWindow* gdk_window = gtk_widget_get_window(widget)) gdk_window_get_root_origin(gdk_window, &x, &y);
  send_moved_resized(*static_cast<Emitter*>(data), scale, x, y, event->width, event->height);
  return FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<Emitter*>(data)->send(window_event::WindowFocus{true},
                                    "Failed to send window focus-in event to event channel: ");
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<Emitter*>(data)->send(window_event::WindowFocus{false},
                                    "Failed to send window focus-out event to event channel: ");
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  static_cast<Emitter*>(data)->send(window_event::WindowDestroyed{},
                                    "Failed to send window destroyed event to event channel: ");
}

gboolean on_enter(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<Emitter*>(data)->send(window_event::CursorEntered{},
                                    "Failed to send cursor entered event to event channel: ");
  return FALSE;
}

gboolean on_leave(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<Emitter*>(data)->send(window_event::CursorLeft{},
                                    "Failed to send cursor left event to event channel: ");
  return FALSE;
}

// Reports the pointer position in physical pixels. The time is recorded before the other
// conditions are looked at, so repeats are recognised whatever the flag says.
gboolean on_motion(GtkWidget* widget, GdkEventMotion* event, gpointer data) {
  auto& motion = *static_cast<MotionData*>(data);
  if (repeated_time(*motion.last_time, event->time)) return FALSE;
  if (!motion.cursor_moved || event->device == nullptr) return FALSE;
  const double scale = scale_of(widget);
  double x = 0;
  double y = 0;
  // Asks the device where it is now instead of reading the event. The result is relative to the
  // GDK window under the pointer, and it is scaled but not rounded, so fractions survive.
  gdk_device_get_window_at_position_double(event->device, &x, &y);
  motion.emitter.send(window_event::CursorMoved{{x * scale, y * scale}, Modifiers::Empty},
                      "Failed to send cursor moved event to event channel: ");
  return FALSE;
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto& button = *static_cast<ButtonData*>(data);
  if (repeated_time(*button.last_time, event->time)) return FALSE;
  button.emitter.send(
      window_event::MouseInput{ElementState::Pressed, button_of(event->button), Modifiers::Empty},
      "Failed to send mouse input pressed event to event channel: ");
  return FALSE;
}

gboolean on_button_release(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto& button = *static_cast<ButtonData*>(data);
  if (repeated_time(*button.last_time, event->time)) return FALSE;
  button.emitter.send(
      window_event::MouseInput{ElementState::Released, button_of(event->button), Modifiers::Empty},
      "Failed to send mouse input released event to event channel: ");
  return FALSE;
}

// Both signs are flipped: GDK counts scrolling down and right as positive, so a dy of 1.5 is sent
// as -1.5. Only smooth events carry deltas; one with a discrete direction is sent with zeros and
// the phase Ended.
gboolean on_scroll(GtkWidget*, GdkEventScroll* event, gpointer data) {
  double dx = 0;
  double dy = 0;
  gdk_event_get_scroll_deltas(reinterpret_cast<GdkEvent*>(event), &dx, &dy);
  const ScrollPhase phase = event->direction == GDK_SCROLL_SMOOTH ? ScrollPhase::Moved : ScrollPhase::Ended;
  static_cast<Emitter*>(data)->send(
      window_event::Scroll{-static_cast<float>(dx), -static_cast<float>(dy), phase, Modifiers::Empty},
      "Failed to send scroll event to event channel: ");
  return FALSE;
}

// Called by the input method when text is complete, which can happen inside the filter call in
// on_key_press. A null text is replaced by an empty one, because a string can't be built from a
// null pointer.
void on_commit(GtkIMContext*, const char* text, gpointer data) {
  static_cast<Emitter*>(data)->send(window_event::ReceivedImeText{text != nullptr ? text : ""},
                                    "Failed to send received IME text event to event channel: ");
}

gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto& key = *static_cast<KeyData*>(data);
  // GTK's event is valid only during the signal, so handle_key gets a copy. The copy is handed
  // over and not freed here.
  handle_key(*key.state, gdk_event_copy(reinterpret_cast<GdkEvent*>(event)), false);
  // The input method sees the key after handle_key has run, so text it commits at once comes later
  // than that. Its answer is not used: FALSE below leaves GTK's own key handling in place either
  // way.
  gtk_im_context_filter_keypress(key.im_context.get(), event);
  return FALSE;
}

// The last argument, true, marks the event as a release. Releases are not offered to the input
// method.
gboolean on_key_release(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto& key = *static_cast<KeyData*>(data);
  handle_key(*key.state, gdk_event_copy(reinterpret_cast<GdkEvent*>(event)), true);
  return FALSE;
}

// Reports the geometry again when the window is minimised, maximised or restored. A window-state
// event carries no position or size, so both are read from the window.
gboolean on_state_geometry(GtkWidget* widget, GdkEventWindowState* event, gpointer data) {
  if (!(event->changed_mask & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_MAXIMIZED))) return FALSE;
  GtkWindow* window = GTK_WINDOW(widget);
  const double scale = scale_of(widget);
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  gtk_window_get_position(window, &x, &y);
  gtk_window_get_size(window, &width, &height);
  send_moved_resized(*static_cast<Emitter*>(data), scale, x, y, width, height);
  return FALSE;
}

// The redraw message goes out first, for opaque windows as well; the background is painted only
// for transparent ones. FALSE lets GTK draw the child widgets on top afterwards.
gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
  const auto& draw = *static_cast<DrawData*>(data);
  if (auto sent = draw.redraws.send(draw.id); !sent) {
    log_warn(LogTarget::EventLoop, "Failed to send redraw event to event channel: {}", sent.error().message);
  }
  if (!draw.transparent) return FALSE;
  double r = 0;
  double g = 0;
  double b = 0;
  double a = 0;
  // The colour is attached to the widget as bytes: a marker that must be 1, then red, green, blue
  // and alpha. The bytes 1, 255, 0, 0, 128 give full red at about half opacity. Without a block,
  // or with another marker, the values stay 0 and the area becomes fully transparent.
  const auto* block = static_cast<const std::uint8_t*>(
      g_object_get_qdata(G_OBJECT(widget), g_quark_from_string("background_color")));
  if (block != nullptr && block[0] == 1) {
    r = block[1] / 255.0;
    g = block[2] / 255.0;
    b = block[3] / 255.0;
    a = block[4] / 255.0;
  }
  GtkAllocation area;
  // Only the child's area is filled, if there is a child, and otherwise the whole widget.
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
  gtk_widget_get_allocation(child != nullptr ? child : widget, &area);
  cairo_rectangle(cr, area.x, area.y, area.width, area.height);
  cairo_set_source_rgba(cr, r, g, b, a);
  // SOURCE replaces what is there, alpha included. With OVER, painting a fully transparent colour
  // would change nothing and old pixels would remain.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_fill(cr);
  // GTK goes on drawing with this same context, so the operator is set back to the cairo default.
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  return FALSE;
}

} // namespace

// Turns the hit-test result into what GTK's resize drag calls expect. It stands outside the
// unnamed namespace and is used by handlers further up, so it must be declared in a header
// included above.
GdkWindowEdge edge_of(ResizeDirection direction) {
  switch (direction) {
    case ResizeDirection::East: return GDK_WINDOW_EDGE_EAST;
    case ResizeDirection::North: return GDK_WINDOW_EDGE_NORTH;
    case ResizeDirection::NorthEast: return GDK_WINDOW_EDGE_NORTH_EAST;
    case ResizeDirection::NorthWest: return GDK_WINDOW_EDGE_NORTH_WEST;
    case ResizeDirection::South: return GDK_WINDOW_EDGE_SOUTH;
    case ResizeDirection::SouthEast: return GDK_WINDOW_EDGE_SOUTH_EAST;
    case ResizeDirection::SouthWest: return GDK_WINDOW_EDGE_SOUTH_WEST;
    case ResizeDirection::West: return GDK_WINDOW_EDGE_WEST;
  }
  // Reached only by a value outside the enumerators, so that the function returns something on
  // each path.
  return GDK_WINDOW_EDGE_EAST;
}

// Connects the handlers to one window. GTK runs handlers of the same signal in the order they were
// connected, so the border handlers come before those that report motion and presses, and the
// fullscreen cell is updated before the geometry is reported.
void wire_up_events(GtkWindow* window, WindowId id, const request::WireUpEvents& flags,
                    const RequestHandlerState& state) {
  GtkWidget* widget = GTK_WIDGET(window);
  gtk_widget_add_events(widget, kEventMask);
  // The starting value comes from the request, because GDK reports changes of state and not the
  // state at the time of connecting.
  auto fullscreen = std::make_shared<bool>(flags.fullscreen);
  const Emitter emitter{state.events, id};

  connect(window, "window-state-event", G_CALLBACK(on_state_fullscreen), fullscreen);
  connect(window, "motion-notify-event", G_CALLBACK(on_motion_border), fullscreen);
  connect(window, "button-press-event", G_CALLBACK(on_press_border), bool{state.is_wayland});
  // This handler needs no data, so it skips the helper and its heap copy.
  g_signal_connect(window, "touch-event", G_CALLBACK(on_touch_border), nullptr);
  connect(window, "delete-event", G_CALLBACK(on_delete), emitter);
  connect(window, "configure-event", G_CALLBACK(on_configure), emitter);
  connect(window, "focus-in-event", G_CALLBACK(on_focus_in), emitter);
  connect(window, "focus-out-event", G_CALLBACK(on_focus_out), emitter);
  connect(window, "destroy", G_CALLBACK(on_destroy), emitter);
  connect(window, "enter-notify-event", G_CALLBACK(on_enter), emitter);
  connect(window, "motion-notify-event", G_CALLBACK(on_motion),
          MotionData{emitter, std::make_shared<std::uint32_t>(0), flags.cursor_moved});
  connect(window, "leave-notify-event", G_CALLBACK(on_leave), emitter);
  connect(window, "button-press-event", G_CALLBACK(on_button_press),
          ButtonData{emitter, std::make_shared<std::uint32_t>(0)});
  connect(window, "button-release-event", G_CALLBACK(on_button_release),
          ButtonData{emitter, std::make_shared<std::uint32_t>(0)});
  connect(window, "scroll-event", G_CALLBACK(on_scroll), emitter);

  assert_gtk_main_thread();
  auto key_state = std::make_shared<KeyState>(KeyState{state.events, id});
  auto im_context = ObjectRef<GtkIMContext>::adopt(gtk_im_context_simple_new());
  // A widget has a GDK window only once it is realised; before that this passes null to the input
  // method.
  gtk_im_context_set_client_window(im_context.get(), gtk_widget_get_window(widget));
  // Focus is given once, at wiring. The two focus handlers only send events and leave the input
  // method alone.
  gtk_im_context_focus_in(im_context.get());
  connect(im_context.get(), "commit", G_CALLBACK(on_commit), emitter);
  connect(window, "key-press-event", G_CALLBACK(on_key_press), KeyData{key_state, im_context});
  connect(window, "key-release-event", G_CALLBACK(on_key_release), KeyData{key_state, im_context});
  connect(window, "window-state-event", G_CALLBACK(on_state_geometry), emitter);
  connect(window, "draw", G_CALLBACK(on_draw), DrawData{state.redraws, id, flags.transparent});
}

} // namespace vorn::window_system::detail
