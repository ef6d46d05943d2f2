/*
 * Shows child web views over an anchor window, either as a layer inside the anchor's GtkOverlay
 * or, where that is impossible, as a separate window moved on screen. A mutex-guarded registry
 * records each child's mode, anchor, placement and wished visibility, while the layer and host
 * maps belong to the GTK main thread. Tracking a child tries to embed it; later rectangles, show,
 * hide and focus go to the layer or to the shell's window according to the registry. GTK signals
 * for destruction and HTML fullscreen change the same maps. The registry lock is released before
 * GTK or the shell is called, because handlers can come back to the registry.
 */
#include "media_windows/child_windows.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "vorn/core/log.h"

namespace vorn {

namespace {

// ---------------------------------------------------------------------------- registry

struct Registry {
  std::mutex lock;
  std::unordered_map<std::string, ChildWindowEntry> entries;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

// Each tracking of a child takes a new number, so a demotion that carries an older one is
// recognised as outdated.
std::atomic<std::uint64_t> child_window_generation{1};

struct ViewportWidth {
  double width = 0;
  std::uint64_t recorded = 0;  // the order of the last record: the oldest makes room
};

struct Viewports {
  std::mutex lock;
  std::map<std::string, ViewportWidth, std::less<>> widths;  // at most kMaxViewportAnchors
  std::uint64_t records = 0;
};

Viewports& viewports() {
  static Viewports instance;
  return instance;
}

// ---------------------------------------------------------------------------- layers (main thread)

// How a layer sits in its overlay: by the overlay's own rule until its first
// layout, in its rectangle, or over the whole overlay (from HTML fullscreen
// on, and after it until the next layout when it never had one).
enum class LayerPlacement { overlay_rule, rect, fill };

// A child's web view drawn inside its anchor's overlay. `home` is the container
// of the child's own window that the view came from and returns to.
struct Layer {
  std::string label;
  std::string anchor;
  GtkWidget* view = nullptr;     // one reference held
  GtkWidget* home = nullptr;     // one reference held
  GtkWidget* overlay = nullptr;  // the anchor's overlay; borrowed
  LayerBounds bounds;  // the last layout's rectangle, when `placed`
  bool placed = false;
  LayerPlacement placement = LayerPlacement::overlay_rule;
  // The widget itself may be hidden while this is true, when another layer of the anchor is
  // fullscreen.
  bool visible = false;              // what the registry asked for
  bool fullscreen = false;           // the page is in HTML fullscreen: the layer fills its overlay
  bool host_was_fullscreen = false;  // the anchor window was fullscreen before the page entered it
};

// std::less<> lets lookups use a string_view without building a string. Map nodes do not move, so
// a pointer to a Layer stays valid until its entry is erased.
std::map<std::string, Layer, std::less<>>& layers() {
  static std::map<std::string, Layer, std::less<>> instance;
  return instance;
}

// An anchor window able to draw layers: its web view as the main child of an
// overlay that sits directly in the window. Both references are held.
struct LayerHost {
  GtkWidget* view = nullptr;
  GtkWidget* overlay = nullptr;
};

std::map<std::string, LayerHost, std::less<>>& layer_hosts() {
  static std::map<std::string, LayerHost, std::less<>> instance;
  return instance;
}

void release(LayerHost& host) {
  if (host.view != nullptr) g_object_unref(host.view);
  if (host.overlay != nullptr) g_object_unref(host.overlay);
  host = LayerHost{};
}

constexpr std::string_view kLogTarget = "vorn_desktop";
// Marks overlays, windows and views whose signals are already connected, so embedding again does
// not stack up handlers.
constexpr const char* kOverlayHooked = "vorn-child-layer-host";
// The label stored on a view under this key leads the signal handlers from the widget back to its
// Layer.
constexpr const char* kLayerLabel = "vorn-child-layer-label";

// Clears the pointers it gives up, so a second release does nothing. The overlay is borrowed and
// keeps its reference count.
void release(Layer& layer) {
  if (layer.view != nullptr) g_object_unref(layer.view);
  if (layer.home != nullptr) g_object_unref(layer.home);
  layer.view = nullptr;
  layer.home = nullptr;
}

// Set while a handler here changes the layers, so that the destruction of a
// web view it causes does not reach the layers a second time.
bool& layers_busy() {
  static bool busy = false;
  return busy;
}

// A queued resize leads to a new allocation pass, in which GTK asks on_child_position again.
void queue_layout(Layer& layer) {
  if (layer.overlay != nullptr) gtk_widget_queue_resize(layer.overlay);
}

// GTK asks this for each overlay child during allocation. FALSE leaves the child to the overlay's
// own alignment, TRUE applies the rectangle written to `allocation`. The view is compared too,
// because its label may by now belong to a layer with another view.
gboolean on_child_position(GtkOverlay*, GtkWidget* widget, GdkRectangle* allocation, gpointer) {
  const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), kLayerLabel));
  if (label == nullptr) return FALSE;
  auto it = layers().find(std::string_view(label));
  if (it == layers().end() || it->second.view != widget) return FALSE;
  switch (it->second.placement) {
    case LayerPlacement::overlay_rule: return FALSE;
    case LayerPlacement::fill:
      if (it->second.overlay == nullptr) return FALSE;
      *allocation = GdkRectangle{0, 0, std::max(1, gtk_widget_get_allocated_width(it->second.overlay)),
                                 std::max(1, gtk_widget_get_allocated_height(it->second.overlay))};
      return TRUE;
    case LayerPlacement::rect: {
      const LayerBounds& b = it->second.bounds;
      *allocation = GdkRectangle{b.x, b.y, b.width, b.height};
      return TRUE;
    }
  }
  return FALSE;
}

// While one layer of an anchor is fullscreen it alone is drawn; otherwise each
// layer as the registry asked. Visibility is set only where it differs.
void refresh_anchor_layers(std::string_view anchor) {
  // Two passes, because whether a layer may be drawn depends on its siblings. With A fullscreen
  // and B wanted, B is hidden but keeps `visible` true, so the refresh after A leaves brings it
  // back.
  const Layer* full = nullptr;
  for (const auto& [label, layer] : layers()) {
    if (layer.anchor == anchor && layer.fullscreen) full = &layer;
  }
  for (auto& [label, layer] : layers()) {
    if (layer.anchor != anchor || layer.view == nullptr) continue;
    const bool wanted = layer.visible && (full == nullptr || full == &layer);
    if (static_cast<bool>(gtk_widget_get_visible(layer.view)) != wanted) gtk_widget_set_visible(layer.view, wanted);
  }
}

Layer* layer_of_view(GtkWidget* view) {
  const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), kLayerLabel));
  if (label == nullptr) return nullptr;
  auto it = layers().find(std::string_view(label));
  return it == layers().end() || it->second.view != view ? nullptr : &it->second;
}

gboolean on_layer_enter_fullscreen(WebKitWebView* view, gpointer) {
  Layer* layer = layer_of_view(GTK_WIDGET(view));
  if (layer == nullptr) return FALSE;
  // A repeated signal must not look at the anchor again: it may be fullscreen by now because of
  // this very layer.
  if (!layer->fullscreen) {
    layer->fullscreen = true;
    layer->host_was_fullscreen = false;
    if (GtkWidget* top = layer->overlay != nullptr ? gtk_widget_get_toplevel(layer->overlay) : nullptr;
        top != nullptr && GTK_IS_WINDOW(top)) {
      // An anchor that is not realized has no GdkWindow and counts as not fullscreen.
      if (GdkWindow* gdk = gtk_widget_get_window(top)) {
        layer->host_was_fullscreen = (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
      }
    }
  }
  layer->placement = LayerPlacement::fill;
  queue_layout(*layer);
  refresh_anchor_layers(layer->anchor);
  return FALSE;  // the engine goes on and fullscreens the window that holds the view: the anchor
}

gboolean on_layer_leave_fullscreen(WebKitWebView* view, gpointer) {
  Layer* layer = layer_of_view(GTK_WIDGET(view));
  if (layer == nullptr || !layer->fullscreen) return FALSE;
  layer->fullscreen = false;
  const bool refullscreen = layer->host_was_fullscreen;
  layer->host_was_fullscreen = false;
  // Back to its rectangle; a layer that never had one keeps filling the overlay.
  if (layer->placed) layer->placement = LayerPlacement::rect;
  queue_layout(*layer);
  refresh_anchor_layers(layer->anchor);
  // Done from an idle callback because the engine acts after this handler has returned FALSE, and
  // would undo an immediate call. The reference taken on the window is dropped together with the
  // idle source.
  if (refullscreen && layer->overlay != nullptr) {
    GtkWidget* top = gtk_widget_get_toplevel(layer->overlay);
    if (top != nullptr && GTK_IS_WINDOW(top)) {
      // The engine's own leave-fullscreen ends the anchor's fullscreen too; give it back.
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer data) -> gboolean {
            gtk_window_fullscreen(GTK_WINDOW(data));
            return G_SOURCE_REMOVE;
          },
          g_object_ref(top), g_object_unref);
    }
  }
  return FALSE;
}

// The anchor window closes: every layer it holds goes back into its own window.
void on_anchor_destroyed(GtkWidget*, gpointer data) {
  if (layers_busy()) return;
  std::string anchor(static_cast<const char*>(data));
  if (auto host = layer_hosts().extract(anchor)) release(host.mapped());
  // The labels are collected first, because the second loop removes entries from the map being
  // walked.
  std::vector<std::string> labels;
  for (const auto& [label, layer] : layers()) {
    if (layer.anchor == anchor) labels.push_back(label);
  }
  for (const auto& label : labels) {
    // Extracting the node keeps the Layer alive for this iteration while handlers run by the GTK
    // calls below no longer find it in the map.
    auto node = layers().extract(label);
    Layer& layer = node.mapped();
    // The layer's own reference keeps the view alive between leaving the overlay and entering
    // `home`. Release gives it up once the container holds one.
    if (layer.view != nullptr && layer.home != nullptr && GTK_IS_CONTAINER(layer.home)) {
      if (GtkWidget* parent = gtk_widget_get_parent(layer.view)) gtk_container_remove(GTK_CONTAINER(parent), layer.view);
      gtk_container_add(GTK_CONTAINER(layer.home), layer.view);
      gtk_widget_show(layer.view);
    }
    release(layer);
    // The registry entry stays, so a later update_child_window with an existing anchor can embed
    // the child again.
    mark_child_unmounted(label, anchor);
  }
}

// Forgets a layer whose web view or own window is going away. A page that
// went away in fullscreen gives the anchor its own state back.
void forget_layer(std::map<std::string, Layer, std::less<>>::iterator it, bool destroy_view) {
  // The copy takes over both references and the entry goes first, so handlers run by the calls
  // below do not meet a half-removed layer.
  Layer layer = it->second;
  layers().erase(it);
  layers_busy() = true;
  // Only a fullscreen that the page brought about is undone; an anchor that was fullscreen before
  // stays so.
  if (layer.fullscreen && !layer.host_was_fullscreen && layer.overlay != nullptr) {
    GtkWidget* top = gtk_widget_get_toplevel(layer.overlay);
    if (top != nullptr && GTK_IS_WINDOW(top)) gtk_window_unfullscreen(GTK_WINDOW(top));
  }
  if (layer.view != nullptr) {
    // Clearing the key also frees the label string, which was attached with g_free.
    g_object_set_data(G_OBJECT(layer.view), kLayerLabel, nullptr);
    // When the child's window closes, its view hangs in another window's overlay and has to be
    // destroyed explicitly. Otherwise the view is already being destroyed and is just detached,
    // unless its parent is going too and removes its children itself.
    if (destroy_view) {
      gtk_widget_destroy(layer.view);
    } else if (GtkWidget* parent = gtk_widget_get_parent(layer.view);
               parent != nullptr && GTK_IS_CONTAINER(parent) && !gtk_widget_in_destruction(parent)) {
      gtk_container_remove(GTK_CONTAINER(parent), layer.view);
    }
  }
  refresh_anchor_layers(layer.anchor);
  release(layer);
  layers_busy() = false;
}

// The child's own window closes: its view, drawn elsewhere, goes with it.
void on_child_destroyed(GtkWidget*, gpointer data) {
  if (layers_busy()) return;
  auto it = layers().find(std::string_view(static_cast<const char*>(data)));
  if (it == layers().end()) return;
  forget_layer(it, true);
}

// The layer's web view itself is destroyed (its own window stays): the layer
// goes, and the anchor's other layers are drawn as if it had never been there.
void on_layer_view_destroyed(GtkWidget* view, gpointer) {
  if (layers_busy()) return;
  const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), kLayerLabel));
  if (label == nullptr) return;
  auto it = layers().find(std::string_view(label));
  if (it == layers().end() || it->second.view != view) return;
  forget_layer(it, false);
}

// Frees the label copy given to g_signal_connect_data when the handler's closure goes away.
void free_label(gpointer data, GClosure*) { g_free(data); }

// ---------------------------------------------------------------------------- layer hosts (main thread)

// Whether `container` sits directly in `window`: the window's own child, or
// inside the one content box the shell gives every window.
bool placed_in_window(GtkWidget* container, GtkWindow* window) {
  GtkWidget* holder = gtk_widget_get_parent(container);
  if (holder == GTK_WIDGET(window)) return true;
  return holder != nullptr && GTK_IS_BOX(holder) && gtk_bin_get_child(GTK_BIN(window)) == holder &&
         widget_in_window(container);
}

// Puts a new overlay where `box` is in its holder (a box keeps its place and
// packing) and moves `view`, the box's one child, into it. The box is released.
GtkWidget* overlay_in_place_of(GtkWidget* box, GtkWidget* view) {
  GtkWidget* holder = gtk_widget_get_parent(box);
  GtkWidget* overlay = gtk_overlay_new();
  gboolean expand = TRUE;
  gboolean fill = TRUE;
  guint padding = 0;
  GtkPackType pack = GTK_PACK_START;
  gint position = 0;
  const bool in_box = GTK_IS_BOX(holder);
  // The packing and position have to be read while the box is still in its holder; removing it
  // discards them.
  if (in_box) {
    gtk_box_query_child_packing(GTK_BOX(holder), box, &expand, &fill, &padding, &pack);
    gtk_container_child_get(GTK_CONTAINER(holder), box, "position", &position, nullptr);
  }
  // Keeps the view alive while it has no parent. `box` must not be used after its own removal
  // below, which may free it.
  g_object_ref(view);
  gtk_container_remove(GTK_CONTAINER(box), view);
  gtk_container_remove(GTK_CONTAINER(holder), box);
  gtk_container_add(GTK_CONTAINER(overlay), view);
  g_object_unref(view);
  if (in_box) {
    gtk_box_pack_start(GTK_BOX(holder), overlay, expand, fill, padding);
    // gtk_box_pack_start puts the overlay at the end with start packing, so pack type and place
    // are restored separately. For a box that was at position 1 of three children, the overlay
    // first lands at 2 and is then moved to 1.
    gtk_box_set_child_packing(GTK_BOX(holder), overlay, expand, fill, padding, pack);
    gtk_box_reorder_child(GTK_BOX(holder), overlay, position);
  } else {
    gtk_container_add(GTK_CONTAINER(holder), overlay);
  }
  gtk_widget_show(overlay);
  gtk_widget_show(view);
  return overlay;
}

// Makes the anchor's web view a layer host and answers its overlay; null when
// the web view sits in any other arrangement (a box shared with another
// widget, a container not directly in the window).
GtkWidget* install_layer_host(const std::string& anchor_label, GtkWindow* window, GtkWidget* view) {
  auto& hosts = layer_hosts();
  // A recorded host is reused while its view and overlay still sit as they did. Otherwise its
  // references are dropped and the arrangement is examined anew.
  if (auto it = hosts.find(anchor_label); it != hosts.end()) {
    if (it->second.view == view && gtk_widget_get_parent(view) == it->second.overlay &&
        placed_in_window(it->second.overlay, window)) {
      return it->second.overlay;
    }
    release(it->second);
    hosts.erase(it);
  }
  GtkWidget* parent = gtk_widget_get_parent(view);
  if (parent == nullptr || gtk_widget_get_toplevel(view) != GTK_WIDGET(window) || !placed_in_window(parent, window)) {
    return nullptr;
  }
  GtkWidget* overlay = nullptr;
  if (GTK_IS_OVERLAY(parent)) {
    overlay = parent;
  } else if (GTK_IS_BOX(parent)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(parent));
    // The box is replaced as a whole, so a second widget in it would vanish from the window.
    const bool only_child = children != nullptr && children->next == nullptr && children->data == view;
    g_list_free(children);
    if (!only_child) return nullptr;
    overlay = overlay_in_place_of(parent, view);
  } else {
    return nullptr;
  }
  if (g_object_get_data(G_OBJECT(overlay), kOverlayHooked) == nullptr) {
    g_object_set_data(G_OBJECT(overlay), kOverlayHooked, GINT_TO_POINTER(1));
    g_signal_connect(overlay, "get-child-position", G_CALLBACK(on_child_position), nullptr);
  }
  if (g_object_get_data(G_OBJECT(window), kOverlayHooked) == nullptr) {
    g_object_set_data(G_OBJECT(window), kOverlayHooked, GINT_TO_POINTER(1));
    g_signal_connect_data(window, "destroy", G_CALLBACK(on_anchor_destroyed), g_strdup(anchor_label.c_str()),
                          free_label, GConnectFlags(0));
  }
  // With references of its own, the map can compare these pointers later even if the widgets have
  // left the window.
  hosts[anchor_label] = LayerHost{GTK_WIDGET(g_object_ref(view)), GTK_WIDGET(g_object_ref(overlay))};
  return overlay;
}

// Draws the child's web view inside the anchor's overlay; false when it cannot.
bool embed_layer(const shell::App& app, const shell::WebviewWindow& child, const std::string& anchor_label) {
  auto anchor = app.window(anchor_label);
  if (!anchor || !anchor->alive()) return false;
  auto anchor_view = anchor->webview();
  WebKitWebView* host_view = anchor_view ? anchor_view->native() : nullptr;
  GtkWidget* overlay = host_view != nullptr && anchor->gtk_window() != nullptr
                           ? install_layer_host(anchor_label, anchor->gtk_window(), GTK_WIDGET(host_view))
                           : nullptr;
  if (overlay == nullptr) VORN_WARN(kLogTarget, "portal layer could not be added", {"anchor", anchor_label});
  auto child_view = child.webview();
  WebKitWebView* native = child_view ? child_view->native() : nullptr;
  GtkWindow* child_window = child.gtk_window();
  if (overlay == nullptr || native == nullptr || child_window == nullptr) return false;
  GtkWidget* view = GTK_WIDGET(native);

  auto& all = layers();
  auto existing = all.find(child.label());
  // Returning before anything is changed keeps the layer's rectangle and fullscreen state.
  if (existing != all.end() && existing->second.view == view && existing->second.overlay == overlay) return true;

  GtkWidget* home = nullptr;
  // A view that moves from one anchor to another currently sits in an overlay, so its home must
  // come from the old record. Its present parent would be the wrong place to return to.
  if (existing != all.end() && existing->second.view == view) {
    home = GTK_WIDGET(g_object_ref(existing->second.home));
  } else {
    GtkWidget* parent = gtk_widget_get_parent(view);
    if (parent == nullptr) return false;
    home = GTK_WIDGET(g_object_ref(parent));
  }
  if (existing != all.end()) {
    release(existing->second);
    all.erase(existing);
  }

  // track_child_window has already written the entry: a fresh child starts hidden, one that
  // changes anchors keeps its visibility.
  const bool visible = child_window_entry(child.label()).value_or(ChildWindowEntry{}).visible;
  // This reference becomes the Layer's own and is given up by release. Until the overlay takes the
  // view, it also keeps the view alive without a parent.
  g_object_ref(view);
  if (GtkWidget* parent = gtk_widget_get_parent(view)) gtk_container_remove(GTK_CONTAINER(parent), view);
  g_object_set_data_full(G_OBJECT(view), kLayerLabel, g_strdup(child.label().c_str()), g_free);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), view);
  gtk_widget_set_visible(view, visible);
  if (g_object_get_data(G_OBJECT(view), kOverlayHooked) == nullptr) {
    g_object_set_data(G_OBJECT(view), kOverlayHooked, GINT_TO_POINTER(1));
    g_signal_connect(view, "enter-fullscreen", G_CALLBACK(on_layer_enter_fullscreen), nullptr);
    g_signal_connect(view, "leave-fullscreen", G_CALLBACK(on_layer_leave_fullscreen), nullptr);
    g_signal_connect(view, "destroy", G_CALLBACK(on_layer_view_destroyed), nullptr);
  }

  if (g_object_get_data(G_OBJECT(child_window), kOverlayHooked) == nullptr) {
    g_object_set_data(G_OBJECT(child_window), kOverlayHooked, GINT_TO_POINTER(1));
    g_signal_connect_data(child_window, "destroy", G_CALLBACK(on_child_destroyed), g_strdup(child.label().c_str()),
                          free_label, GConnectFlags(0));
  }
  // The values follow the field order of Layer, and both fullscreen fields stay false. Earlier
  // bounds are not carried over: the overlay's own rule applies until layer_layout brings a
  // rectangle.
  all[child.label()] = Layer{child.label(), anchor_label, view, home, overlay, LayerBounds{}, false, LayerPlacement::overlay_rule, visible};
  refresh_anchor_layers(anchor_label);
  VORN_INFO(kLogTarget, "portal drawn inside its window", {"portal", child.label()}, {"anchor", anchor_label});
  return true;
}

// Records the wish and leaves the drawing to refresh_anchor_layers, so a layer shown during a
// sibling's fullscreen does not appear on top of it.
void layer_visibility(std::string_view label, bool visible) {
  auto it = layers().find(label);
  if (it == layers().end() || it->second.view == nullptr) return;
  it->second.visible = visible;
  refresh_anchor_layers(it->second.anchor);
}

void layer_layout(std::string_view label, const FollowerRect& rect, std::string_view anchor) {
  auto it = layers().find(label);
  if (it == layers().end() || it->second.overlay == nullptr) return;
  Layer& layer = it->second;
  layer.bounds = layer_bounds(rect, gtk_widget_get_allocated_width(layer.overlay), viewport_width_for(anchor));
  layer.placed = true;
  // During fullscreen the rectangle is stored but not applied; on_layer_leave_fullscreen then
  // switches to it because `placed` is set.
  if (!layer.fullscreen) layer.placement = LayerPlacement::rect;
  queue_layout(layer);
}

bool layer_focus(std::string_view label) {
  auto it = layers().find(label);
  if (it == layers().end() || it->second.view == nullptr) return false;
  gtk_widget_grab_focus(it->second.view);
  return true;
}

// The casts drop the fraction toward zero; std::trunc would be a libm call on
// baseline x86-64, and this runs for every follower on every window move.
std::int32_t saturate_i32(double value) {
  // NaN and out-of-range values must be caught before the cast, which is undefined for them in
  // C++. Thus 3e9 gives 2147483647, -7.9 gives -7 and NaN gives 0.
  if (std::isnan(value)) return 0;
  if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(value);
}

std::uint32_t saturate_u32(double value) {
  // Negative values end at 0 and do not wrap around; 5e9 gives 4294967295.
  if (std::isnan(value) || value <= 0) return 0;
  if (value >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

int layer_coordinate(double value) {
  // std::clamp would pass NaN through to the cast. Other values are rounded, halves away from
  // zero, and limited: 10.5 gives 11, -2.5 gives -3 and 40000 gives 32767.
  if (std::isnan(value)) return 0;
  return static_cast<int>(std::clamp(std::round(value), -32768.0, 32767.0));
}

} // namespace

// ---------------------------------------------------------------------------- geometry

FollowerBounds follower_bounds(std::int32_t anchor_x, std::int32_t anchor_y, double scale, const FollowerRect& rect) {
  FollowerBounds out;
  // The offset is scaled and cut to a whole pixel before the anchor's origin is added, and the sum
  // is made in double, so it cannot overflow before it is saturated. With anchor_x 100, scale 1.5
  // and rect.x 33, the offset 49.5 becomes 49 and x is 149.
  out.x = saturate_i32(static_cast<double>(anchor_x) + static_cast<double>(saturate_i32(rect.x * scale)));
  out.y = saturate_i32(static_cast<double>(anchor_y) + static_cast<double>(saturate_i32(rect.y * scale)));
  // An empty or negative size becomes one pixel.
  out.width = std::max<std::uint32_t>(saturate_u32(rect.w * scale), 1);
  out.height = std::max<std::uint32_t>(saturate_u32(rect.h * scale), 1);
  return out;
}

LayerBounds layer_bounds(const FollowerRect& rect, int host_width, std::optional<double> viewport_width) {
  double zoom = 1;
  // The zoom is the overlay's width divided by the page's reported width. If the limits accept it,
  // 1500 over 1000 gives 1.5, and rect.x 20 becomes 30. A missing or unusable width, or a quotient
  // outside the range, leaves the rectangle unscaled.
  if (viewport_width && std::isfinite(*viewport_width) && *viewport_width >= kMinViewportWidth && host_width >= 2) {
    const double quotient = static_cast<double>(host_width) / *viewport_width;
    if (quotient >= kMinLayerZoom && quotient <= kMaxLayerZoom) zoom = quotient;
  }
  LayerBounds out;
  out.x = layer_coordinate(rect.x * zoom);
  out.y = layer_coordinate(rect.y * zoom);
  out.width = std::max(layer_coordinate(rect.w * zoom), 1);
  out.height = std::max(layer_coordinate(rect.h * zoom), 1);
  return out;
}

// ---------------------------------------------------------------------------- viewport widths

void record_viewport_width(std::string_view anchor, std::optional<double> viewport_w, std::optional<double>) {
  // An unusable reading is dropped, so the last good width of the anchor stays in force.
  if (!viewport_w || !std::isfinite(*viewport_w) || *viewport_w < kMinViewportWidth) return;
  if (anchor.size() > kMaxViewportAnchorBytes) return;
  auto& v = viewports();
  std::lock_guard lock(v.lock);
  // The counter serves as an age and grows under the lock. Recording a known anchor again makes it
  // the newest.
  const ViewportWidth recorded{*viewport_w, ++v.records};
  if (auto it = v.widths.find(anchor); it != v.widths.end()) {
    it->second = recorded;
    return;
  }
  // A new anchor in a full map pushes out the one reported longest ago. If A was recorded as 1, B
  // as 2 and A again as 3, B goes first.
  if (v.widths.size() >= kMaxViewportAnchors) {
    v.widths.erase(std::min_element(v.widths.begin(), v.widths.end(), [](const auto& a, const auto& b) {
      return a.second.recorded < b.second.recorded;
    }));
  }
  v.widths.emplace(std::string(anchor), recorded);
}

std::size_t viewport_width_count() {
  auto& v = viewports();
  std::lock_guard lock(v.lock);
  return v.widths.size();
}

std::optional<double> viewport_width_for(std::string_view anchor) {
  auto& v = viewports();
  std::lock_guard lock(v.lock);
  auto it = v.widths.find(anchor);
  if (it == v.widths.end()) return std::nullopt;
  return it->second.width;
}

// ---------------------------------------------------------------------------- registry operations

std::optional<ChildWindowEntry> child_window_entry(std::string_view label) {
  auto& r = registry();
  std::lock_guard lock(r.lock);
  auto it = r.entries.find(std::string(label));
  if (it == r.entries.end()) return std::nullopt;
  return it->second;
}

bool track_child_window(const shell::App& app, const shell::WebviewWindow& child, std::string_view anchor, bool fresh) {
  const std::string label = child.label();
  auto& r = registry();
  // A fresh child also clears out entries whose windows no longer exist. The labels are copied so
  // that app.window runs without the registry lock; the erasing then takes the lock again.
  if (fresh) {
    std::vector<std::string> labels;
    {
      std::lock_guard lock(r.lock);
      for (const auto& [other, entry] : r.entries) labels.push_back(other);
    }
    std::vector<std::string> stale;
    for (const auto& other : labels) {
      if (other != label && !app.window(other)) stale.push_back(other);
    }
    if (!stale.empty()) {
      std::lock_guard lock(r.lock);
      for (const auto& other : stale) r.entries.erase(other);
    }
  }
  const std::uint64_t generation = child_window_generation.fetch_add(1);
  {
    std::lock_guard lock(r.lock);
    ChildWindowEntry& entry = r.entries[label];
    // A child that merely changes anchors keeps its last placement and visibility.
    if (fresh) {
      entry.placement.reset();
      entry.visible = false;
    }
    // Written before the embedding is tried, because embed_layer reads the entry's visibility. A
    // failure turns the mode back below.
    entry.mount = ChildMount::layer;
    entry.anchor = std::string(anchor);
    entry.generation = generation;
  }
  const bool embedded = embed_layer(app, child, std::string(anchor));
  // The generation makes sure that this failure demotes the entry written above and not one from a
  // later tracking.
  if (!embedded) (void)demote_child_to_window(label, generation);
  return embedded;
}

bool update_child_window(const shell::App& app, const shell::WebviewWindow& child, std::string_view anchor,
                         const FollowerRect& rect) {
  auto& r = registry();
  bool same_anchor = false;
  {
    std::lock_guard lock(r.lock);
    auto it = r.entries.find(child.label());
    // False tells the caller to move the shell's own window: the child is untracked or was
    // demoted.
    if (it == r.entries.end() || it->second.mount == ChildMount::window) return false;
    it->second.placement = ChildPlacement{std::string(anchor), rect};
    same_anchor = it->second.mount == ChildMount::layer && it->second.anchor == anchor;
  }
  if (!same_anchor) {
    // With the anchor gone there is nothing to draw in. The rectangle is already kept in the
    // registry, and true keeps the caller from moving the child's window instead.
    if (!app.window(anchor)) return true;
    // Reached by an unmounted child or one given another anchor. It is embedded anew, and if that
    // fails the demoted child is placed as a window.
    if (!track_child_window(app, child, anchor, false)) return false;
    layer_visibility(child.label(), child_window_entry(child.label()).value_or(ChildWindowEntry{}).visible);
  }
  layer_layout(child.label(), rect, anchor);
  return true;
}

ChildResult set_child_window_bounds(const shell::App& app, std::string_view anchor, const shell::WebviewWindow& child,
                                    const FollowerRect& rect) {
  auto anchor_window = app.window(anchor);
  if (!anchor_window) return core::unexpected("anchor window '" + std::string(anchor) + "' not found");
  auto origin = anchor_window->inner_position();
  if (!origin) return core::unexpected(origin.error());
  auto scale = anchor_window->scale_factor();
  if (!scale) return core::unexpected(scale.error());
  // The shell's position and scale turn the anchor-relative rectangle into physical screen pixels.
  // The child is moved before it is sized, so an error in the second step leaves it at its new
  // position.
  const FollowerBounds bounds = follower_bounds(origin->first, origin->second, *scale, rect);
  if (auto moved = child.set_position(bounds.x, bounds.y); !moved) return core::unexpected(moved.error());
  if (auto sized = child.set_physical_size(bounds.width, bounds.height); !sized) return core::unexpected(sized.error());
  return {};
}

ChildResult finish_child_window(const shell::App& app, std::string_view anchor, const shell::WebviewWindow& child,
                                const FollowerRect& rect) {
  if (update_child_window(app, child, anchor, rect)) return {};
  return set_child_window_bounds(app, anchor, child, rect);
}

namespace {

// The registry step of show and hide: false when the shell's window is meant.
bool set_child_visible(const shell::WebviewWindow& child, bool visible) {
  auto& r = registry();
  ChildMount mount;
  {
    std::lock_guard lock(r.lock);
    auto it = r.entries.find(child.label());
    // An unmounted child does not stop here: its wish is stored, the call counts as done, and the
    // next embedding without `fresh` applies it.
    if (it == r.entries.end() || it->second.mount == ChildMount::window) return false;
    it->second.visible = visible;
    mount = it->second.mount;
  }
  // Runs after the registry lock is released, since changing a widget's visibility can run signal
  // handlers.
  if (mount == ChildMount::layer) layer_visibility(child.label(), visible);
  return true;
}

} // namespace

ChildResult show_child_window(const shell::App&, const shell::WebviewWindow& child) {
  if (set_child_visible(child, true)) return {};
  if (auto shown = child.show(); !shown) return core::unexpected(shown.error());
  return {};
}

ChildResult hide_child_window(const shell::App&, const shell::WebviewWindow& child) {
  if (set_child_visible(child, false)) return {};
  if (auto hidden = child.hide(); !hidden) return core::unexpected(hidden.error());
  return {};
}

ChildResult focus_child_window(const shell::App&, const shell::WebviewWindow& child) {
  auto entry = child_window_entry(child.label());
  // An unmounted child is not drawn in an anchor, so focusing it does nothing and succeeds. A
  // layer entry without a live Layer falls through to the window's own focus.
  if (entry && entry->mount == ChildMount::unmounted) return {};
  if (entry && entry->mount == ChildMount::layer && layer_focus(child.label())) return {};
  if (auto focused = child.set_focus(); !focused) return core::unexpected(focused.error());
  return {};
}

std::optional<std::pair<std::optional<ChildPlacement>, bool>> demote_child_to_window(std::string_view label,
                                                                                     std::uint64_t generation) {
  auto& r = registry();
  std::lock_guard lock(r.lock);
  auto it = r.entries.find(std::string(label));
  // Nothing is changed or returned when the entry is gone or was tracked again since. Otherwise
  // the answer holds the placement and visibility recorded for the child, for use on its window.
  if (it == r.entries.end() || it->second.generation != generation) return std::nullopt;
  it->second.mount = ChildMount::window;
  return std::pair{it->second.placement, it->second.visible};
}

void mark_child_unmounted(std::string_view label, std::string_view anchor) {
  auto& r = registry();
  std::lock_guard lock(r.lock);
  auto it = r.entries.find(std::string(label));
  // A child that was demoted or has moved to another anchor in the meantime keeps its mode.
  if (it == r.entries.end() || it->second.mount != ChildMount::layer || it->second.anchor != anchor) return;
  it->second.mount = ChildMount::unmounted;
}

bool widget_in_window(GtkWidget* widget) {
  // The test looks at the grandparent: a view in a box directly in a window is inside, one nested
  // a box deeper is not. A widget without a parent, or whose parent has none, also counts as
  // inside.
  GtkWidget* parent = gtk_widget_get_parent(widget);
  if (parent == nullptr) return true;
  g_object_ref(parent);
  GtkWidget* grandparent = gtk_widget_get_parent(parent);
  bool inside = true;
  if (grandparent != nullptr) {
    g_object_ref(grandparent);
    inside = GTK_IS_WINDOW(grandparent);
    g_object_unref(grandparent);
  }
  g_object_unref(parent);
  return inside;
}

} // namespace vorn
