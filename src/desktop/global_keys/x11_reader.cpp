#include "desktop/global_keys/x11_reader.h"

#include <cstdlib>
#include <system_error>
#include <thread>

#include <pthread.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include "desktop/global_keys/xinput_library.h"

namespace vorn::global_keys {

namespace {

constexpr std::uint32_t kRawEventMask =
    XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE |
    XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE;
static_assert(kRawEventMask == 122880);

constexpr std::uint32_t kModifierKeycodes[8] = {37, 105, 64, 108, 50, 62, 133, 134};

std::string connection_error_text(int code) {
  switch (code) {
    case XCB_CONN_ERROR: return "connection failed (socket, pipe or stream error)";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED: return "extension not supported";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT: return "out of memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED: return "request length exceeded";
    case XCB_CONN_CLOSED_PARSE_ERR: return "cannot parse the display name (is DISPLAY set?)";
    case XCB_CONN_CLOSED_INVALID_SCREEN: return "no such screen on the display";
    case XCB_CONN_CLOSED_FDPASSING_FAILED: return "file descriptor passing failed";
    default: return "connection error " + std::to_string(code);
  }
}

std::string request_error_text(const xcb_generic_error_t* error) {
  return "request failed with X error " + std::to_string(error->error_code) + " (major " +
         std::to_string(error->major_code) + ", minor " + std::to_string(error->minor_code) + ")";
}

struct RawMask {
  xcb_input_event_mask_t head;
  std::uint32_t mask;
};

} // namespace

class X11Connection {
 public:
  X11Connection(xcb_connection_t* connection, xcb_window_t root) : connection_(connection), root_(root) {}
  ~X11Connection() { xcb_disconnect(connection_); }
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  [[nodiscard]] xcb_connection_t* get() const { return connection_; }
  [[nodiscard]] xcb_window_t root() const { return root_; }
  std::uint8_t xi_opcode = 0;

 private:
  xcb_connection_t* connection_;
  xcb_window_t root_;
};

bool ModifierKeys::note(std::uint32_t keycode, bool pressed) {
  for (std::size_t i = 0; i < 8; ++i) {
    if (kModifierKeycodes[i] == keycode) {
      down[i] = pressed;
      return true;
    }
  }
  return false;
}

std::uint32_t ModifierKeys::bits() const {
  std::uint32_t bits = 0;
  if (down[0] || down[1]) bits |= kModCtrl;
  if (down[2] || down[3]) bits |= kModAlt;
  if (down[4] || down[5]) bits |= kModShift;
  if (down[6] || down[7]) bits |= kModMeta;
  return bits;
}

void X11KeyReader::set_thread_entry(X11ReaderEntry entry) {
  std::lock_guard lock(rebind_mutex_);
  entry_ = std::move(entry);
}

X11ConnectionPtr X11KeyReader::probe_connection() {
  std::lock_guard lock(probe_mutex_);
  return probe_;
}

core::Expected<void, std::string> X11KeyReader::rebind() {
  std::lock_guard lock(rebind_mutex_);
  if (started_) return {};
  if (auto threads = keys_.ensure_threads([this](std::uint32_t keycode) { return probe_key_down(keycode); });
      !threads) {
    return threads;
  }
  auto fail = [this](std::string text) -> core::Expected<void, std::string> {
    keys_.status_x11_failed();
    return core::unexpected(std::move(text));
  };

  int screen_number = 0;
  xcb_connection_t* raw = xcb_connect(nullptr, &screen_number);
  if (int code = xcb_connection_has_error(raw); code != 0) {
    xcb_disconnect(raw);
    return fail("X server: " + connection_error_text(code));
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(raw));
  for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem <= 0) {
    xcb_disconnect(raw);
    return fail("X server reported no screen");
  }
  auto connection = std::make_shared<X11Connection>(raw, screens.data->root);

  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(raw, &xcb_input_id);
  if (extension == nullptr || !extension->present) return fail("X server: XInputExtension is not available");
  connection->xi_opcode = extension->major_opcode;

  // Without the extension's library no request can be made: its reason, not
  // the X server's silence, is why.
  if (std::string missing = xinput_library_missing(); !missing.empty()) return fail(std::move(missing));
  xcb_generic_error_t* error = nullptr;
  auto* version = xcb_input_xi_query_version_reply(raw, xcb_input_xi_query_version(raw, 2, 2), &error);
  if (version == nullptr) {
    std::string text = error ? request_error_text(error) : connection_error_text(xcb_connection_has_error(raw));
    std::free(error);
    return fail("X server: " + text);
  }
  const bool too_old = version->major_version < 2 || (version->major_version == 2 && version->minor_version < 1);
  std::free(version);
  if (too_old) return fail("X server lacks XInput 2.1");

  RawMask mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, kRawEventMask};
  if (auto* select_error = xcb_request_check(
          raw, xcb_input_xi_select_events_checked(raw, connection->root(), 1, &mask.head))) {
    std::string text = request_error_text(select_error);
    std::free(select_error);
    return fail("X server: " + text);
  }

  {
    std::lock_guard probe_lock(probe_mutex_);
    probe_ = connection;
  }

  ModifierKeys modifiers;
  if (auto* keymap = xcb_query_keymap_reply(raw, xcb_query_keymap(raw), nullptr)) {
    for (std::uint32_t keycode : kModifierKeycodes) {
      modifiers.note(keycode, (keymap->keys[keycode / 8] >> (keycode % 8)) & 1);
    }
    std::free(keymap);
  }

  X11ReaderEntry entry = entry_ ? entry_ : X11ReaderEntry([this](X11ConnectionPtr c, ModifierKeys m) { run(c, m); });
  try {
    std::thread([entry, connection, modifiers]() mutable {
      pthread_setname_np(pthread_self(), "vorn-voice-keys-x11");
      entry(std::move(connection), modifiers);
    }).detach();
  } catch (const std::system_error& spawn_error) {
    std::lock_guard probe_lock(probe_mutex_);
    probe_.reset();
    return fail("could not start the X11 key reader: " + std::string(spawn_error.what()));
  }
  started_ = true;
  keys_.status_x11_ready();
  return {};
}

void X11KeyReader::refresh_event_mask() {
  auto connection = probe_connection();
  if (!connection) return;
  auto& state = keys_.state();
  bool bound = false;
  for (const auto& key : state.ptt_keys) bound = bound || key.load() != 0;
  for (const auto& key : state.toggle_keys) bound = bound || key.load() != 0;
  RawMask mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, bound ? kRawEventMask : 0};
  xcb_input_xi_select_events(connection->get(), connection->root(), 1, &mask.head);
  xcb_flush(connection->get());
}

void X11KeyReader::run(const X11ConnectionPtr& connection, ModifierKeys modifiers) {
  xcb_connection_t* raw = connection->get();
  while (xcb_generic_event_t* event = xcb_wait_for_event(raw)) {
    if ((event->response_type & 0x7f) == XCB_GE_GENERIC) {
      auto* generic = reinterpret_cast<xcb_ge_generic_event_t*>(event);
      if (generic->extension == connection->xi_opcode) {
        switch (generic->event_type) {
          case XCB_INPUT_RAW_KEY_PRESS:
          case XCB_INPUT_RAW_KEY_RELEASE: {
            const bool press = generic->event_type == XCB_INPUT_RAW_KEY_PRESS;
            const std::uint32_t keycode = reinterpret_cast<xcb_input_raw_key_press_event_t*>(event)->detail;
            modifiers.note(keycode, press);
            handle_key(keycode, press, modifiers.bits());
            break;
          }
          case XCB_INPUT_RAW_BUTTON_PRESS:
          case XCB_INPUT_RAW_BUTTON_RELEASE: {
            const std::uint32_t button = reinterpret_cast<xcb_input_raw_button_press_event_t*>(event)->detail;
            if (button == 8 || button == 9) {
              handle_key(button == 8 ? kMouse4Keycode : kMouse5Keycode,
                         generic->event_type == XCB_INPUT_RAW_BUTTON_PRESS, modifiers.bits());
            }
            break;
          }
          default: break;
        }
      }
    }
    std::free(event);
  }
  reader_ended(connection);
}

// A reader that ended must not leave push-to-talk held nor the backend looking
// alive: release what it held and let the next bind connect again.
void X11KeyReader::reader_ended(const X11ConnectionPtr& connection) {
  std::lock_guard lock(rebind_mutex_);
  {
    std::lock_guard probe_lock(probe_mutex_);
    if (probe_ == connection) probe_.reset();
  }
  auto& state = keys_.state();
  state.toggle_down.store(0);
  if (const std::uint32_t held = state.ptt_held.load() & kX11PttBits; held != 0) {
    keys_.set_ptt_key_state(held, false, "x11");
  }
  started_ = false;
  keys_.status_x11_failed();
}

void X11KeyReader::handle_key(std::uint32_t keycode, bool down, std::uint32_t modifiers) {
  if (keycode == 0) return;
  auto& state = keys_.state();
  for (std::size_t i = 0; i < kPttSlots; ++i) {
    if (state.ptt_keys[i].load() == keycode) {
      keys_.set_ptt_key_state(1u << i, down, "x11");
      break;
    }
  }
  const std::uint64_t generation = state.toggle_generation.load();
  if (generation == 0) return;
  for (std::uint32_t d = 0; d < kToggleCount; ++d) {
    if (state.toggle_keys[d].load() != keycode) continue;
    const std::uint32_t bit = 1u << d;
    if (!down) {
      state.toggle_down.fetch_and(~bit);
      return;
    }
    const std::uint32_t required = state.toggle_modifiers[d].load();
    if ((required & ~modifiers) != 0) return;
    if (state.toggle_down.fetch_or(bit) & bit) return;
    if (state.toggle_generation.load() != generation) return;
    keys_.send_event({VoiceKeyEvent::Kind::toggle, d, generation, "x11"});
    return;
  }
}

std::uint8_t X11KeyReader::probe_key_down(std::uint32_t keycode) {
  auto connection = probe_connection();
  if (!connection) return kProbeUnknown;
  xcb_connection_t* raw = connection->get();
  if (keycode == kMouse4Keycode || keycode == kMouse5Keycode) {
    // Mouse holds are read from the master pointer's XI2 button state.
    auto* client = xcb_input_xi_get_client_pointer_reply(raw, xcb_input_xi_get_client_pointer(raw, XCB_NONE),
                                                         nullptr);
    if (client == nullptr) return kProbeUnknown;
    const auto device = client->deviceid;
    std::free(client);
    auto* pointer = xcb_input_xi_query_pointer_reply(raw, xcb_input_xi_query_pointer(raw, connection->root(), device),
                                                     nullptr);
    if (pointer == nullptr) return kProbeUnknown;
    const std::uint32_t button = keycode == kMouse4Keycode ? 8 : 9;
    const int words = xcb_input_xi_query_pointer_buttons_length(pointer);
    const std::uint32_t* buttons = xcb_input_xi_query_pointer_buttons(pointer);
    std::uint8_t answer = kProbeUp;
    if (static_cast<int>(button / 32) < words && ((buttons[button / 32] >> (button % 32)) & 1)) answer = kProbeDown;
    std::free(pointer);
    return answer;
  }
  if (keycode > 255) return kProbeUnknown;
  auto* keymap = xcb_query_keymap_reply(raw, xcb_query_keymap(raw), nullptr);
  if (keymap == nullptr) return kProbeUnknown;
  const bool down = (keymap->keys[keycode / 8] >> (keycode % 8)) & 1;
  std::free(keymap);
  return down ? kProbeDown : kProbeUp;
}

X11KeyReader& x11_key_reader() {
  static X11KeyReader* const reader = new X11KeyReader(voice_keys());
  return *reader;
}

void run_x11_key_reader(const X11ConnectionPtr& connection, ModifierKeys modifiers) {
  x11_key_reader().run(connection, modifiers);
}

} // namespace vorn::global_keys
