#pragma once

// Shared helpers of the window system layer's sources: the fatal stop for
// programming errors, the GTK main-thread record and the log adapter.

#include <fmt/format.h>

#include <memory>
#include <string_view>
#include <utility>

#include "vorn/core/log.h"
#include "vorn/window_system/result.h"

namespace vorn::window_system::detail {

// Logs `message` as critical, prints it to stderr and aborts the process.
[[noreturn]] void fatal(std::string_view message);

// Records the calling thread as the GTK main thread (the event loop's).
void set_gtk_main_thread() noexcept;
[[nodiscard]] bool gtk_initialised() noexcept;
[[nodiscard]] bool is_gtk_main_thread() noexcept;
// Stops the process unless GTK is initialised and this is its main thread.
void assert_gtk_main_thread();
// An error naming `operation` unless GTK is initialised and this is its main thread.
[[nodiscard]] Result<void> require_main_thread(std::string_view operation);

// Log targets of the layer's modules.
enum class LogTarget { EventLoop, Window, Device, Portal };
[[nodiscard]] std::string_view target_name(LogTarget target) noexcept;

template <class... Args>
void log_at(core::LogLevel level, LogTarget target, fmt::format_string<Args...> format,
            Args&&... args) {
  auto& logger = core::process_logger();
  if (!logger.enabled(level, target_name(target))) return;
  logger.emit(level, target_name(target), fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void log_warn(LogTarget target, fmt::format_string<Args...> format, Args&&... args) {
  log_at(core::LogLevel::warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void log_info(LogTarget target, fmt::format_string<Args...> format, Args&&... args) {
  log_at(core::LogLevel::info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void log_debug(LogTarget target, fmt::format_string<Args...> format, Args&&... args) {
  log_at(core::LogLevel::debug, target, format, std::forward<Args>(args)...);
}

} // namespace vorn::window_system::detail
