#pragma once

// The deep-link facility: URLs of the application's own schemes (e.g. vorn://...) that
// the desktop hands to the program as its only argument.
//
// It keeps the list of links last received (a start of this process with a link, or a
// second start handed over by the single-instance facility) and announces each new list
// as the event "deep-link://new-url" with a JSON list of URL strings, to host listeners
// and pages alike. Pages read the current list with "plugin:deep-link|get_current".
// register_schemes() makes the running program the desktop's handler of the schemes.
//
// Threads: DeepLinks is managed state; its methods may be called from any thread.
// on_open_url registers a host listener and runs on the main thread.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/shell/app.h"
#include "vorn/shell/desktop_entry.h"
#include "vorn/shell/result.h"

namespace vorn::shell {

inline constexpr std::string_view kDeepLinkPluginName = "deep-link";
inline constexpr std::string_view kDeepLinkNewUrlEvent = "deep-link://new-url";

struct DeepLinkConfig {
  // Lower-case scheme names, without ":".
  std::vector<std::string> schemes;
  // The desktop entry's file name, e.g. "chat.vorn.desktop.desktop".
  std::string desktop_file_id;
  // The entry to register; its program and MIME types are filled in at registration.
  DesktopEntry entry;
};

class DeepLinks {
 public:
  explicit DeepLinks(DeepLinkConfig config);

  [[nodiscard]] const DeepLinkConfig& config() const { return config_; }
  // The links last received; empty before the first.
  [[nodiscard]] std::vector<std::string> current() const;

  // The text when it parses as an absolute URL of one of the configured schemes.
  [[nodiscard]] std::optional<std::string> as_deep_link(std::string_view text) const;

  // A start's argument list (program path first) is a deep link when it has exactly two
  // entries and the second is such a URL: that URL becomes the current list and, when
  // `announce`, "deep-link://new-url" is emitted (an emit failure is dropped). True when
  // the arguments were a link.
  bool take_arguments(const App& app, const std::vector<std::string>& argv, bool announce = true);
  // The hand-over of a second start: take_arguments with the announcement.
  bool handle_second_start(const App& app, const std::vector<std::string>& argv) {
    return take_arguments(app, argv, true);
  }

  // Makes the program as it runs now ($APPIMAGE when set, else this executable) the
  // desktop's handler of every configured scheme. Blocking: not on the main thread.
  [[nodiscard]] Result<void> register_schemes() const;

 private:
  DeepLinkConfig config_;
  mutable std::mutex mutex_;
  std::vector<std::string> current_;  // guarded by mutex_
};

// The "deep-link" plugin: manages DeepLinks, takes this process's own arguments as the
// first current list and answers get_current.
[[nodiscard]] Plugin deep_link_plugin(DeepLinkConfig config);

// Listens for "deep-link://new-url" (the open-URL handler). Main thread.
ListenerId on_open_url(const App& app, EventHandler handler);

// The program the desktop should start for a link: $APPIMAGE when set and absolute, else
// this executable's path.
[[nodiscard]] Result<std::string> running_program_path();

} // namespace vorn::shell
