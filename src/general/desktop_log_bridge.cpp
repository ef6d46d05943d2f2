#include "general/desktop_log_bridge.h"

#include <fmt/format.h>

#include "vorn/core/text.h"
#include "vorn/core/utf8.h"
#include "records/breadcrumbs.h"

namespace vorn {
namespace {

std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

std::string_view first_scalars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) {
    pos += sequence_length(static_cast<unsigned char>(text[pos]));
  }
  return text.substr(0, std::min(pos, text.size()));
}

} // namespace

core::LogLevel desktop_log_level(std::string_view level) {
  std::string lower(level);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "error") return core::LogLevel::error;
  if (lower == "warn") return core::LogLevel::warn;
  if (lower == "debug") return core::LogLevel::debug;
  if (lower == "trace") return core::LogLevel::trace;
  return core::LogLevel::info;
}

std::string desktop_log_context(const std::optional<std::string>& context) {
  if (!context) return "-";
  const std::string valid = core::utf8_lossy(*context);
  const std::string_view trimmed = core::trim_unicode(valid);
  if (trimmed.empty()) return "-";
  return std::string(core::utf8_prefix(trimmed, kDesktopLogMaxContextBytes));
}

void desktop_log(std::string_view level, std::string_view message, const std::optional<std::string>& context,
                 core::Logger& logger, const BreadcrumbAppend& breadcrumb) {
  const std::string context_text = desktop_log_context(context);
  const std::string valid = core::utf8_lossy(message);
  std::string_view prefix;
  // The breadcrumb cut counts lines of these prefixes in the page's share.
  if (context_text == "attachments") prefix = kPageBreadcrumbPrefixes[0];
  if (context_text == "memory-census") prefix = kPageBreadcrumbPrefixes[1];
  if (!prefix.empty() && breadcrumb) {
    breadcrumb(std::string(prefix) + core::escape_control_characters(first_scalars(valid, kDesktopLogBreadcrumbChars)));
  }

  const auto record_level = desktop_log_level(level);
  if (!logger.enabled(record_level, kDesktopLogBridgeTarget)) return;
  std::string text(core::utf8_prefix(valid, kDesktopLogMaxMessageBytes));
  if (text.size() < valid.size()) text += fmt::format(" [cut from {} bytes]", valid.size());
  logger.emit(record_level, kDesktopLogBridgeTarget, text, {{"context", context_text}});
}

void desktop_log(std::string_view level, std::string_view message, const std::optional<std::string>& context) {
  desktop_log(level, message, context, core::process_logger(),
              [](std::string_view line) { append_breadcrumb(line); });
}

} // namespace vorn
