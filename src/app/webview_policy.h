#pragma once

// What the main webview may load and which of its pop-ups become windows.
//
// The main webview shows the application's own interface and is never led
// away from it by a link: it keeps pages of the application's own origin and
// about:blank. A `steam:` link is refused (and logged); any other http or
// https address is refused in the view and handed to the system browser;
// every other address is refused.
//
// Pop-ups of the main webview: the application's own theater and
// picture-in-picture pages become the viewer windows, Apple's sign-in and
// Music pages (https only) open as plain pop-ups, and everything else is
// denied after being offered to the system browser.
//
// Thread-safety: both hooks run on the GTK main thread and answer at once.

#include <string_view>

#include "vorn/shell/app.h"

namespace vorn {

inline constexpr std::string_view kStreamPipPath = "/stream-pip.html";
inline constexpr std::string_view kTheaterPopoutPath = "/theater-popout.html";

// True lets the main webview navigate to `url`. `app` receives the http and
// https addresses handed to the system browser. The engine does not tell the
// main frame from embedded frames, so only a link or form the user followed
// (`followed_link`) is held to the interface's own pages; frames loading their
// content (the embeds the content policy allows) and the interface's own
// scripts only have `steam:` refused.
[[nodiscard]] bool on_navigation(const shell::App& app, std::string_view url, bool followed_link = true);

// The answer to a pop-up request of the main webview.
[[nodiscard]] shell::NewWindowResponse on_new_window(const shell::App& app,
                                                     const shell::NewWindowRequest& request);

// https, with a host of Apple's main domain or one of its subdomains, or a
// subdomain of Apple's content-delivery, CloudKit or iCloud domains (case-blind).
[[nodiscard]] bool is_apple_auth_url(std::string_view url);

} // namespace vorn
