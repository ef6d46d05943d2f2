// A clipboard owner for the tests: offers the given targets with the given
// bytes until it is killed. Arguments: [--primary] TARGET=HEXBYTES ...
// Prints "ready" once it owns the selection.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtk/gtk.h>

namespace {

struct Offer {
  std::string target;
  std::string bytes;
};
std::vector<Offer> offers;

std::string from_hex(const char* hex) {
  std::string out;
  for (std::size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
    out.push_back(static_cast<char>(g_ascii_xdigit_value(hex[i]) * 16 + g_ascii_xdigit_value(hex[i + 1])));
  }
  return out;
}

void deliver(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer) {
  const auto& offer = offers[info];
  gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                         reinterpret_cast<const guchar*>(offer.bytes.data()), static_cast<gint>(offer.bytes.size()));
}

void lost(GtkClipboard*, gpointer) {}

} // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  bool primary = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--primary") == 0) {
      primary = true;
      continue;
    }
    const char* eq = std::strchr(argv[i], '=');
    if (eq == nullptr) return 2;
    offers.push_back({std::string(argv[i], static_cast<std::size_t>(eq - argv[i])), from_hex(eq + 1)});
  }
  std::vector<GtkTargetEntry> entries;
  for (std::size_t i = 0; i < offers.size(); ++i) {
    entries.push_back({const_cast<gchar*>(offers[i].target.c_str()), 0, static_cast<guint>(i)});
  }
  GtkClipboard* clipboard = gtk_clipboard_get(primary ? GDK_SELECTION_PRIMARY : GDK_SELECTION_CLIPBOARD);
  if (!gtk_clipboard_set_with_data(clipboard, entries.data(), static_cast<guint>(entries.size()), deliver, lost,
                                   nullptr)) {
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  gtk_main();
  return 0;
}
