#pragma once

// Opening one link in the desktop's browser, with what the desktop needs to
// let that browser take the focus. The main thread is asked (at most 500 ms)
// for the default handler of the link's scheme and a startup-notification id
// of GDK's launch context, stamped with the user's last input time; then the
// system openers are tried with that id as DESKTOP_STARTUP_ID, or with an
// xdg-activation token as XDG_ACTIVATION_TOKEN: the launch context's own when
// GDK runs on Wayland, else one asked of the compositor directly when there is
// a Wayland display (XWayland). A startup id that no program took is handed
// back to the launch context as failed, so the desktop's busy cursor ends.
//
// Thread-safety: `open_in_browser` and `open_with_activation` on any thread
// but the main thread (they wait and start programs); `query_default_browser`
// and `gdk_display_is_wayland` on the GTK main thread; the rest anywhere.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <vorn/shell/app.h>

#include "vorn/core/child_env.h"
#include "vorn/core/expected.h"
#include "vorn/core/sync.h"

namespace vorn {

inline constexpr std::chrono::milliseconds kDefaultBrowserWait{500};

// The main thread's answer about the default handler of a scheme.
struct DefaultBrowserInfo {
  std::optional<std::string> startup_token;  // the launch context's startup id
  bool gdk_on_wayland = false;
  std::optional<std::string> browser_name;  // the handler's desktop id without ".desktop"
};

// How a link left the application: the program's name or the error text, and
// which kind of activation went with it.
struct OpenerOutcome {
  core::Expected<std::string, std::string> outcome = core::unexpected(std::string());
  std::string_view activation = "none";  // "none", "gtk-wayland", "x11-startup", "wayland-token"
  bool startup_id_passed = false;
};

// "firefox.desktop" gives "firefox"; none for an empty id or one holding "/".
[[nodiscard]] std::optional<std::string> browser_name_from_desktop_id(std::string_view desktop_id);

// GDK_BACKEND when set ("wayland" exactly, any case), else the default
// display's name. Main thread.
[[nodiscard]] bool gdk_display_is_wayland();

// Answers through `reply`; does nothing when the waiting side has gone, and
// reports a made startup id as failed when the answer can no longer be
// delivered. Main thread.
void query_default_browser(const std::string& scheme, core::ReplySender<DefaultBrowserInfo>& reply);

// Posts the failed launch of `token` to the main thread's launch context.
void cancel_launch_notification(const shell::App& app, std::string token);

// The blocking step: the activation kind chosen from `info`, then the openers.
using ActivationTokenRequest = std::function<std::optional<std::string>(const std::optional<std::string>& app_id)>;
using SystemOpen = std::function<core::Expected<std::string, std::string>(
    const std::string& url, const std::optional<std::string>& startup_id,
    const std::optional<std::string>& activation_token)>;
[[nodiscard]] OpenerOutcome open_with_activation(const std::string& url, const DefaultBrowserInfo& info,
                                                 const ActivationTokenRequest& request_token,
                                                 const SystemOpen& open);

// The whole opening of one link, logged. Without an application (or when the
// main thread does not answer in time) it goes on without startup id and
// browser name.
[[nodiscard]] core::Expected<std::string, std::string> open_in_browser(const shell::App* app, const std::string& url,
                                                                       const core::ChildEnvInputs& inputs);

} // namespace vorn
