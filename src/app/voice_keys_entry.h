#pragma once

// The entry of the X11 voice key reader thread `vorn-voice-keys-x11`, as the
// application's start-up provides it.
//
// Thread-safety: the entry runs on the reader thread; installing it, on the
// main thread during set-up.

#include "desktop/global_keys/x11_reader.h"

namespace vorn {

// Runs the reader on `connection` and, when it returns, drops the reference.
void x11_key_reader_thread_entry(global_keys::X11ConnectionPtr connection, global_keys::ModifierKeys modifiers);

// Makes the process's reader spawn its thread with the entry above.
void install_x11_key_reader_thread_entry();

} // namespace vorn
