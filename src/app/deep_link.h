#pragma once

// Deep links of the `vorn` scheme: the application's listener of the deep-link
// facility's "deep-link://new-url" event, which brings the main window forward
// and forwards each link to the interface as the event "deep-link" (window
// `main` only); the registration of the scheme with the desktop; and the
// application's desktop entry, the same text that packaging/ ships.
//
// Links are scrubbed of secrets before they reach the log.
//
// Thread-safety: on_deep_link runs on the GTK main thread;
// register_deep_link_schemes blocks and runs on a thread of its own.

#include <string>
#include <string_view>

#include "vorn/shell/app.h"
#include "vorn/shell/deep_link.h"
#include "vorn/shell/desktop_entry.h"

namespace vorn {

inline constexpr std::string_view kDeepLinkEvent = "deep-link";
inline constexpr std::string_view kDesktopFileId = "chat.vorn.desktop.desktop";
// The installed program name of the packages.
inline constexpr std::string_view kPackagedProgram = "vorn-desktop";

// The application's desktop entry for `program`, handling every deep-link
// scheme of the configuration.
[[nodiscard]] shell::DesktopEntry vorn_desktop_entry(std::string program = std::string(kPackagedProgram));

// The "deep-link" plugin with the configuration's schemes and this entry.
[[nodiscard]] shell::Plugin make_deep_link_plugin();

// One "deep-link://new-url" event: logs the links, shows the main window and
// emits "deep-link" to `main` once per link, in order. An unreadable payload
// is dropped without a record.
void on_deep_link(const shell::App& app, const shell::Event& event);

// A link the program was started with (the first start, which no running
// instance handed over) is held by the deep-link facility until the interface
// asks for it. This hands it on as later links are: the first time the main
// page reports ready, the link goes through on_deep_link (log record, window,
// "deep-link" to `main`), once. Nothing happens for a start without a link.
// Main thread, from the setup hook.
void forward_first_start_link(const shell::App& app);

// Asks the deep-link facility to make this program (the AppImage, when it
// runs as one) the desktop's handler of its schemes. Blocking: the body of
// the scheme-registration thread calls it.
[[nodiscard]] shell::Result<void> register_deep_link_schemes(const shell::App& app);

} // namespace vorn
