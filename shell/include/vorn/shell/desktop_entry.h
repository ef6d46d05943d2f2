#pragma once

// Desktop entries (the freedesktop.org ".desktop" files) and the registration of URL
// scheme handlers with the desktop: the entry goes to $XDG_DATA_HOME/applications (else
// ~/.local/share/applications), then `xdg-mime default` makes it the handler of each
// scheme and `update-desktop-database` refreshes the MIME cache, each when installed.
//
// Threads: rendering is pure; installation blocks on disk and child programs, so it runs
// on a thread of its own, never on the main thread.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/shell/result.h"

namespace vorn::shell {

struct DesktopEntry {
  std::string name;
  std::string comment;
  // The program to start, a path or a name looked up in PATH. "%u" (the URL) follows it.
  std::string program;
  std::string icon;
  std::vector<std::string> categories;
  std::vector<std::string> mime_types;
};

// The MIME type under which the desktop looks up the handler of `scheme`.
[[nodiscard]] std::string scheme_mime_type(std::string_view scheme);

// The program as one argument of an Exec key: quoted when it holds anything but plain
// path characters, with the key's own escapes applied ("%" doubled, "\" escaped).
[[nodiscard]] std::string exec_program_argument(std::string_view program);

// The entry as file text (type Application, not run in a terminal).
[[nodiscard]] std::string render_desktop_entry(const DesktopEntry& entry);

// $XDG_DATA_HOME/applications, else $HOME/.local/share/applications.
[[nodiscard]] Result<std::filesystem::path> user_applications_dir();

// Writes `entry` as <file_id> (e.g. "chat.vorn.desktop.desktop") into the user's
// applications folder and makes it the default handler of each of its MIME types.
// Missing helper programs are skipped; a helper that fails is an error.
[[nodiscard]] Result<std::filesystem::path> install_desktop_entry(const DesktopEntry& entry,
                                                                  std::string_view file_id);

} // namespace vorn::shell
