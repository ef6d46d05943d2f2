#pragma once

// The interface's way into the host's log: `desktop_log` turns a message of
// the page into one leveled record with the target `vorn_desktop` and a
// `context` field, and messages about attachments and the page's memory
// census also into a breadcrumb line, so they survive a crash.
//
// The page controls every byte here, so the record's message is bounded
// (16 KiB, cut at a character boundary and marked) as is the context (256
// bytes), and the breadcrumb's control characters are escaped so that a
// message can neither fill the disk in one call nor forge lines; the log
// line format escapes the record's own control characters.
//
// Any thread; keeps no state.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <vorn/core/log.h>

namespace vorn {

inline constexpr std::string_view kDesktopLogBridgeTarget = "vorn_desktop";
inline constexpr std::size_t kDesktopLogMaxMessageBytes = 16384;
inline constexpr std::size_t kDesktopLogMaxContextBytes = 256;
inline constexpr std::size_t kDesktopLogBreadcrumbChars = 512;

using BreadcrumbAppend = std::function<void(std::string_view)>;

// "error", "warn", "debug", "trace" in any ASCII letter case; info otherwise
// (nothing is trimmed: "warning" and " warn" are info).
[[nodiscard]] core::LogLevel desktop_log_level(std::string_view level);

// The trimmed context, "-" when absent or blank.
[[nodiscard]] std::string desktop_log_context(const std::optional<std::string>& context);

// The command body, writing to `logger` and `breadcrumb`.
void desktop_log(std::string_view level, std::string_view message, const std::optional<std::string>& context,
                 core::Logger& logger, const BreadcrumbAppend& breadcrumb);

// The command body on the process log and breadcrumb file. Answers nothing.
void desktop_log(std::string_view level, std::string_view message, const std::optional<std::string>& context);

} // namespace vorn
