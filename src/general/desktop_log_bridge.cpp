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

// The longest prefix of at most `max_bytes` that ends on a character boundary.
std::string_view cut_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string_view first_scalars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) {
    pos += sequence_length(static_cast<unsigned char>(text[pos]));
  }
  return text.substr(0, std::min(pos, text.size()));
}

// Control characters (C0, DEL and C1) as visible escapes: one breadcrumb stays
// one line.
std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    const std::size_t length = std::min(sequence_length(lead), text.size() - pos);
    char32_t scalar = lead;
    if (length == 2) {
      scalar = (static_cast<char32_t>(lead & 0x1F) << 6) | (static_cast<unsigned char>(text[pos + 1]) & 0x3F);
    }
    if (length == 1 && lead == '\n') {
      out += "\\n";
    } else if (length == 1 && lead == '\r') {
      out += "\\r";
    } else if (length == 1 && lead == '\t') {
      out += "\\t";
    } else if ((length == 1 && (lead <= 0x1F || lead == 0x7F)) || (length == 2 && scalar >= 0x80 && scalar <= 0x9F)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(scalar));
    } else {
      out.append(text.substr(pos, length));
    }
    pos += length;
  }
  return out;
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
  return std::string(cut_bytes(trimmed, kDesktopLogMaxContextBytes));
}

void desktop_log(std::string_view level, std::string_view message, const std::optional<std::string>& context,
                 core::Logger& logger, const BreadcrumbAppend& breadcrumb) {
  const std::string context_text = desktop_log_context(context);
  const std::string valid = core::utf8_lossy(message);
  std::string_view prefix;
  if (context_text == "attachments") prefix = "attachment: ";
  if (context_text == "memory-census") prefix = "page census: ";
  if (!prefix.empty() && breadcrumb) {
    breadcrumb(std::string(prefix) + escape_controls(first_scalars(valid, kDesktopLogBreadcrumbChars)));
  }

  const auto record_level = desktop_log_level(level);
  if (!logger.enabled(record_level, kDesktopLogBridgeTarget)) return;
  std::string text(cut_bytes(valid, kDesktopLogMaxMessageBytes));
  if (text.size() < valid.size()) text += fmt::format(" [cut from {} bytes]", valid.size());
  logger.emit(record_level, kDesktopLogBridgeTarget, text, {{"context", context_text}});
}

void desktop_log(std::string_view level, std::string_view message, const std::optional<std::string>& context) {
  desktop_log(level, message, context, core::process_logger(),
              [](std::string_view line) { append_breadcrumb(line); });
}

} // namespace vorn
