#pragma once

// The X11 key reader: in an X11 session the global voice keys come straight
// from the X server. The reader opens its own connection to the display, asks
// the XInputExtension for raw key and raw button events of all master devices
// on the root window, and watches them without grabbing any key, so the keys
// still reach the focused application. Its thread `vorn-voice-keys-x11` tracks
// the modifier keys and hands each transition to the engine; the same
// connection answers the watchdog's question whether a key is still down.
//
// While nothing is bound the reader selects no events at all, and it never
// logs keycodes. When its connection breaks it releases what it held, sets the
// backend "none" and lets the next bind connect again.
//
// Thread-safety: any thread. The rebind lock serialises bring-ups and comes
// before the engine's status mutex.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <vorn/core/expected.h>

#include "desktop/global_keys/engine.h"
#include "desktop/global_keys/hotkey_names.h"

namespace vorn::global_keys {

// The reader's connection to the X server; xcb serialises requests internally,
// so the watchdog may ask while the reader waits for events.
class X11Connection;
using X11ConnectionPtr = std::shared_ptr<X11Connection>;

// Modifier keys down, by X keycode: 37/105 Ctrl, 64/108 Alt, 50/62 Shift, 133/134 Super.
struct ModifierKeys {
  bool down[8] = {};
  // Records a modifier key's transition; false for other keycodes.
  bool note(std::uint32_t keycode, bool pressed);
  [[nodiscard]] std::uint32_t bits() const;
};

// The body of the reader thread as the application's start-up provides it
// (it runs `run_x11_key_reader` and then drops its connection reference).
using X11ReaderEntry = std::function<void(X11ConnectionPtr, ModifierKeys)>;

class X11KeyReader {
 public:
  explicit X11KeyReader(VoiceKeys& keys) : keys_(keys) {}
  X11KeyReader(const X11KeyReader&) = delete;
  X11KeyReader& operator=(const X11KeyReader&) = delete;

  // Installs the thread entry; without one the thread runs the reader directly.
  void set_thread_entry(X11ReaderEntry entry);

  // Brings the reader up once: success at once while it runs; otherwise
  // connects, checks XInput 2.1, selects raw events and spawns the thread.
  // Errors: "X server: …", "X server reported no screen", "X server lacks
  // XInput 2.1", "could not start the X11 key reader: …" and the engine's
  // thread start texts.
  [[nodiscard]] core::Expected<void, std::string> rebind();

  // Selects the raw events while any key is bound, and nothing otherwise.
  void refresh_event_mask();

  // The reader thread's body; returns when the connection fails.
  void run(const X11ConnectionPtr& connection, ModifierKeys modifiers);

  // One key or pseudo-key transition.
  void handle_key(std::uint32_t keycode, bool down, std::uint32_t modifiers);

  // The watchdog's probe: 0 up, 1 down, 2 cannot tell.
  [[nodiscard]] std::uint8_t probe_key_down(std::uint32_t keycode);

 private:
  void reader_ended(const X11ConnectionPtr& connection);
  [[nodiscard]] X11ConnectionPtr probe_connection();

  VoiceKeys& keys_;
  std::mutex rebind_mutex_;
  bool started_ = false;  // guarded by rebind_mutex_
  X11ReaderEntry entry_;  // guarded by rebind_mutex_

  std::mutex probe_mutex_;
  X11ConnectionPtr probe_;  // guarded by probe_mutex_
};

// The process's reader, feeding `voice_keys()`.
[[nodiscard]] X11KeyReader& x11_key_reader();

// Runs the process's reader on `connection`.
void run_x11_key_reader(const X11ConnectionPtr& connection, ModifierKeys modifiers);

} // namespace vorn::global_keys
