#pragma once

// Writing the desktop clipboard for the web interface: plain text, or a text
// with its HTML form offered under "text/html" and three plain-text targets.
// Only a focused chat window may write. The write itself runs on the GTK main
// thread; the command waits at most 3 s for it, and a write that reaches the
// main thread after the command gave up does nothing.
//
// Thread-safety: the commands run on the async runtime.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <vorn/core/clock.h>
#include <vorn/core/expected.h>

#include "desktop/clipboard_host.h"

namespace vorn {

inline constexpr std::size_t kClipboardTextLimit = 2'097'152;
inline constexpr std::string_view kUnsupportedClipboardText = "Unsupported clipboard text";
inline constexpr std::string_view kWriteNeedsFocus = "Clipboard write requires a focused chat window";

// Refuses a text longer than 2 MiB or holding a NUL byte.
[[nodiscard]] core::Expected<void, std::string> check_clipboard_text(std::string_view text);

// The common body of both write commands.
[[nodiscard]] boost::asio::awaitable<core::Expected<void, std::string>> write_clipboard_on_main(
    ClipboardHostPtr host, core::ClockPtr clock, std::string label, std::string text,
    std::optional<std::string> html);

// `write_clipboard_rich_text`: the HTML is checked before anything else.
[[nodiscard]] boost::asio::awaitable<core::Expected<void, std::string>> write_clipboard_rich_text(
    ClipboardHostPtr host, core::ClockPtr clock, std::string label, std::string text, std::string html);

} // namespace vorn
