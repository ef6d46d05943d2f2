#include "app/voice_keys_entry.h"

#include <utility>

namespace vorn {

void x11_key_reader_thread_entry(global_keys::X11ConnectionPtr connection, global_keys::ModifierKeys modifiers) {
  global_keys::run_x11_key_reader(connection, modifiers);
  connection.reset();
}

void install_x11_key_reader_thread_entry() {
  global_keys::x11_key_reader().set_thread_entry(&x11_key_reader_thread_entry);
}

} // namespace vorn
