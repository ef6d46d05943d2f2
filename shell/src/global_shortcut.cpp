#include "vorn/shell/global_shortcut.h"

#include <array>
#include <vector>

#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

namespace vorn::shell {

struct GlobalShortcuts::Entry {
  explicit Entry(App owner) : app(std::move(owner)) {}

  App app;
  std::string text;
  Accelerator accelerator;
  unsigned int keycode = 0;
  unsigned int x_modifiers = 0;
  unsigned int lock_variants_mask = 0;  // Caps Lock | Num Lock as grabbed
  ShortcutHandler handler;
  bool down = false;
  bool grabbed = false;  // held only while one of the program's windows is active
};

namespace {

// Modifiers that choose a shortcut; the lock modifiers are left out of the comparison.
constexpr unsigned int kChordMask = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

struct KeyAlias {
  std::string_view name;
  std::string_view keysym;
};
constexpr std::array<KeyAlias, 17> kKeyAliases = {{
    {"enter", "Return"},     {"return", "Return"},  {"esc", "Escape"},    {"escape", "Escape"},
    {"space", "space"},      {"tab", "Tab"},        {"backspace", "BackSpace"}, {"delete", "Delete"},
    {"del", "Delete"},       {"insert", "Insert"},  {"home", "Home"},     {"end", "End"},
    {"pageup", "Prior"},     {"pagedown", "Next"},  {"up", "Up"},         {"down", "Down"},
    {"left", "Left"},
}};

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = g_ascii_tolower(c);
  return out;
}

std::optional<std::uint32_t> modifier_of(std::string_view name) {
  if (name == "ctrl" || name == "control" || name == "commandorcontrol" || name == "cmdorctrl") return kShortcutCtrl;
  if (name == "shift") return kShortcutShift;
  if (name == "alt" || name == "option") return kShortcutAlt;
  if (name == "super" || name == "meta" || name == "cmd" || name == "command") return kShortcutSuper;
  return std::nullopt;
}

KeySym keysym_of(std::string_view original) {
  const std::string name = lower(original);
  if (name.size() == 1 && g_ascii_isalnum(name[0])) return XStringToKeysym(name.c_str());
  if (name == "right") return XK_Right;
  for (const auto& alias : kKeyAliases) {
    if (name == alias.name) return XStringToKeysym(std::string(alias.keysym).c_str());
  }
  if (name.size() >= 2 && name[0] == 'f' && g_ascii_isdigit(name[1])) {
    const std::string upper = "F" + name.substr(1);
    return XStringToKeysym(upper.c_str());
  }
  return XStringToKeysym(std::string(original).c_str());
}

unsigned int x_modifiers_of(std::uint32_t modifiers) {
  unsigned int mask = 0;
  if ((modifiers & kShortcutShift) != 0) mask |= ShiftMask;
  if ((modifiers & kShortcutCtrl) != 0) mask |= ControlMask;
  if ((modifiers & kShortcutAlt) != 0) mask |= Mod1Mask;
  if ((modifiers & kShortcutSuper) != 0) mask |= Mod4Mask;
  return mask;
}

// The modifier bit Num Lock sets on this keyboard (commonly Mod2).
unsigned int num_lock_mask(Display* display) {
  const unsigned int mask = XkbKeysymToModifiers(display, XK_Num_Lock);
  return mask != 0 ? mask : Mod2Mask;
}

std::vector<unsigned int> lock_variants(unsigned int num_lock) {
  return {0, LockMask, num_lock, LockMask | num_lock};
}

void ungrab(Display* display, Window root, GlobalShortcuts::Entry& entry) {
  for (unsigned int variant : lock_variants(entry.lock_variants_mask & ~LockMask)) {
    XUngrabKey(display, static_cast<int>(entry.keycode), entry.x_modifiers | variant, root);
  }
  entry.grabbed = false;
}

// Grabs every lock variant of the entry's key; the X error, 0 when none.
int grab(Display* display, Window root, GlobalShortcuts::Entry& entry) {
  GdkDisplay* gdk_display = gdk_display_get_default();
  gdk_x11_display_error_trap_push(gdk_display);
  for (unsigned int variant : lock_variants(entry.lock_variants_mask & ~LockMask)) {
    XGrabKey(display, static_cast<int>(entry.keycode), entry.x_modifiers | variant, root, False, GrabModeAsync,
             GrabModeAsync);
  }
  const gint x_error = gdk_x11_display_error_trap_pop(gdk_display);
  if (x_error == 0) {
    entry.grabbed = true;
    return 0;
  }
  gdk_x11_display_error_trap_push(gdk_display);
  ungrab(display, root, entry);
  gdk_x11_display_error_trap_pop_ignored(gdk_display);
  return x_error;
}

// The focus change an X event reports, when it is one.
struct FocusChange {
  bool grab_mode = false;  // caused by a keyboard grab taking or giving back the focus
};

std::optional<FocusChange> focus_change_of(Display* display, const XEvent& event) {
  if (event.type == FocusIn || event.type == FocusOut) {
    const int mode = event.xfocus.mode;
    return FocusChange{mode == NotifyGrab || mode == NotifyUngrab};
  }
  if (event.type != GenericEvent) return std::nullopt;
  static const int xi_opcode = [display] {
    int opcode = 0;
    int first_event = 0;
    int first_error = 0;
    return XQueryExtension(display, "XInputExtension", &opcode, &first_event, &first_error) ? opcode : -1;
  }();
  const XGenericEventCookie& cookie = event.xcookie;
  if (cookie.extension != xi_opcode || cookie.data == nullptr) return std::nullopt;
  if (cookie.evtype != XI_FocusIn && cookie.evtype != XI_FocusOut) return std::nullopt;
  const int mode = static_cast<const XIFocusInEvent*>(cookie.data)->mode;
  return FocusChange{mode == XINotifyGrab || mode == XINotifyUngrab};
}

gboolean update_grabs_when_idle(gpointer data) {
  static_cast<GlobalShortcuts*>(data)->follow_active_window();
  return G_SOURCE_REMOVE;
}

GdkFilterReturn filter_keys(GdkXEvent* native, GdkEvent*, gpointer data) {
  auto* event = static_cast<XEvent*>(native);
  auto* shortcuts = static_cast<GlobalShortcuts*>(data);
  if (auto focus = focus_change_of(event->xany.display, *event)) {
    // Taking the grabbed key moves the keyboard focus to the grab and back:
    // to the user the window never lost it, and GTK must not think so either.
    if (focus->grab_mode) return GDK_FILTER_REMOVE;
    // GTK has not yet seen the change: judge the windows once it has.
    shortcuts->schedule_follow_active_window();
    return GDK_FILTER_CONTINUE;
  }
  if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
  const bool taken = shortcuts->dispatch(event->type == KeyPress, event->xkey.keycode, event->xkey.state);
  return taken ? GDK_FILTER_REMOVE : GDK_FILTER_CONTINUE;
}

// Whether one of this program's windows has the keyboard focus.
bool own_window_active() {
  GList* toplevels = gtk_window_list_toplevels();
  bool active = false;
  for (GList* item = toplevels; item != nullptr && !active; item = item->next) {
    active = gtk_window_is_active(GTK_WINDOW(item->data)) != FALSE;
  }
  g_list_free(toplevels);
  return active;
}

Display* x_display(std::string& error) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) {
    error = "Global shortcuts need an X11 display; this session has none";
    return nullptr;
  }
  return GDK_DISPLAY_XDISPLAY(display);
}

} // namespace

Result<Accelerator> parse_accelerator(std::string_view text) {
  Accelerator accelerator;
  std::optional<KeySym> key;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('+', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view token = text.substr(start, end - start);
    while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
    while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
    if (token.empty()) return make_error("Shortcut \"" + std::string(text) + "\" has an empty part");
    if (auto modifier = modifier_of(lower(token))) {
      accelerator.modifiers |= *modifier;
    } else {
      if (key) return make_error("Shortcut \"" + std::string(text) + "\" names more than one key");
      const KeySym sym = keysym_of(token);
      if (sym == NoSymbol) return make_error("Shortcut \"" + std::string(text) + "\" has an unknown key \"" + std::string(token) + "\"");
      key = sym;
    }
    start = end + 1;
  }
  if (!key) return make_error("Shortcut \"" + std::string(text) + "\" names no key");
  accelerator.keysym = *key;
  return accelerator;
}

GlobalShortcuts::~GlobalShortcuts() {
  if (filter_installed_) gdk_window_remove_filter(nullptr, filter_keys, this);
  if (follow_source_ != 0) g_source_remove(follow_source_);
  std::string error;
  Display* display = entries_.empty() ? nullptr : x_display(error);
  if (display == nullptr) return;
  for (const auto& [key, entry] : entries_) ungrab(display, DefaultRootWindow(display), *entry);
  XFlush(display);
}

Result<void> GlobalShortcuts::register_shortcut(const App& app, std::string_view accelerator, ShortcutHandler handler) {
  if (!app.on_main_thread()) return make_error("Global shortcuts are registered on the main thread");
  auto* shortcuts = app.try_state<GlobalShortcuts>();
  if (shortcuts == nullptr) return make_error("The global-shortcut plugin is not registered");
  return shortcuts->add(app, accelerator, std::move(handler));
}

bool GlobalShortcuts::unregister_shortcut(const App& app, std::string_view accelerator) {
  auto* shortcuts = app.on_main_thread() ? app.try_state<GlobalShortcuts>() : nullptr;
  auto parsed = parse_accelerator(accelerator);
  return shortcuts != nullptr && parsed && shortcuts->remove(*parsed);
}

bool GlobalShortcuts::is_registered(const App& app, std::string_view accelerator) {
  auto* shortcuts = app.on_main_thread() ? app.try_state<GlobalShortcuts>() : nullptr;
  auto parsed = parse_accelerator(accelerator);
  return shortcuts != nullptr && parsed &&
         shortcuts->entries_.contains({parsed->modifiers, parsed->keysym});
}

Result<void> GlobalShortcuts::add(const App& app, std::string_view text, ShortcutHandler handler) {
  auto accelerator = parse_accelerator(text);
  if (!accelerator) return make_error(accelerator.error());
  const std::pair key{accelerator->modifiers, accelerator->keysym};
  if (entries_.contains(key)) return make_error("Shortcut " + std::string(text) + " is already registered");
  std::string error;
  Display* display = x_display(error);
  if (display == nullptr) return make_error(error);
  const KeyCode keycode = XKeysymToKeycode(display, accelerator->keysym);
  if (keycode == 0) return make_error("No key of this keyboard gives the shortcut " + std::string(text));

  auto entry = std::make_unique<Entry>(app);
  entry->text = std::string(text);
  entry->accelerator = *accelerator;
  entry->keycode = keycode;
  entry->x_modifiers = x_modifiers_of(accelerator->modifiers);
  const unsigned int num_lock = num_lock_mask(display);
  entry->lock_variants_mask = LockMask | num_lock;
  entry->handler = std::move(handler);

  // Taken once here so a key another program holds fails the registration;
  // then held only while one of our windows is active, so every other
  // program keeps the key the rest of the time.
  const Window root = DefaultRootWindow(display);
  const int x_error = grab(display, root, *entry);
  if (x_error != 0) {
    if (x_error == BadAccess) {
      return make_error("Shortcut " + std::string(text) + " is already grabbed by another application");
    }
    return make_error("Shortcut " + std::string(text) + " could not be grabbed (X error " + std::to_string(x_error) + ")");
  }
  if (!own_window_active()) {
    GdkDisplay* gdk_display = gdk_display_get_default();
    gdk_x11_display_error_trap_push(gdk_display);
    ungrab(display, root, *entry);
    gdk_x11_display_error_trap_pop_ignored(gdk_display);
  }
  if (!filter_installed_) {
    gdk_window_add_filter(nullptr, filter_keys, this);
    filter_installed_ = true;
  }
  entries_.emplace(key, std::move(entry));
  return {};
}

bool GlobalShortcuts::remove(const Accelerator& accelerator) {
  auto it = entries_.find({accelerator.modifiers, accelerator.keysym});
  if (it == entries_.end()) return false;
  std::string error;
  if (Display* display = x_display(error)) {
    GdkDisplay* gdk_display = gdk_display_get_default();
    gdk_x11_display_error_trap_push(gdk_display);
    ungrab(display, DefaultRootWindow(display), *it->second);
    gdk_x11_display_error_trap_pop_ignored(gdk_display);
  }
  entries_.erase(it);
  return true;
}

void GlobalShortcuts::schedule_follow_active_window() {
  if (follow_source_ != 0) return;
  follow_source_ = g_idle_add(update_grabs_when_idle, this);
}

void GlobalShortcuts::follow_active_window() {
  follow_source_ = 0;
  std::string error;
  Display* display = entries_.empty() ? nullptr : x_display(error);
  if (display == nullptr) return;
  const bool active = own_window_active();
  const Window root = DefaultRootWindow(display);
  GdkDisplay* gdk_display = gdk_display_get_default();
  for (auto& [key, entry] : entries_) {
    if (active && !entry->grabbed) {
      (void)grab(display, root, *entry);  // held by another program meanwhile: no shortcut until it lets go
    } else if (!active && entry->grabbed) {
      gdk_x11_display_error_trap_push(gdk_display);
      ungrab(display, root, *entry);
      gdk_x11_display_error_trap_pop_ignored(gdk_display);
      entry->down = false;
    }
  }
  XFlush(display);
}

bool GlobalShortcuts::dispatch(bool pressed, unsigned int keycode, unsigned int state) {
  for (auto& [key, entry] : entries_) {
    if (entry->keycode != keycode) continue;
    if (pressed) {
      if ((state & kChordMask) != entry->x_modifiers) continue;
      if (entry->down) return true;  // key repeat of a held shortcut
      entry->down = true;
    } else {
      // The release may come after a modifier went up: the held key decides.
      if (!entry->down) continue;
      entry->down = false;
    }
    // Copies: the handler may register or remove shortcuts.
    const App app = entry->app;
    const ShortcutHandler handler = entry->handler;
    const ShortcutEvent event{entry->text, pressed ? ShortcutState::pressed : ShortcutState::released};
    if (handler) handler(app, event.shortcut, event);
    return true;
  }
  return false;
}

Plugin global_shortcut_plugin() {
  Plugin plugin;
  plugin.name = std::string(kGlobalShortcutPluginName);
  plugin.setup = [](App& app) -> Result<void> {
    app.manage(std::make_shared<GlobalShortcuts>());
    return {};
  };
  return plugin;
}

} // namespace vorn::shell
