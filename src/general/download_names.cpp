#include "general/download_names.h"

#include <algorithm>

#include "vorn/core/text.h"
#include "vorn/core/utf8.h"

namespace vorn {
namespace {

constexpr std::string_view kReservedCharacters = "\"*/:<>?\\|";

std::string_view trim_dots(std::string_view text) {
  while (!text.empty() && text.front() == '.') text.remove_prefix(1);
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return text;
}

std::string_view trim_space_then_dots(std::string_view text) {
  return trim_dots(core::trim_unicode(text));
}

// Length of the UTF-8 sequence led by `lead` (text is valid UTF-8).
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// Decodes the two-byte scalar at `pos` (only C1 controls matter here).
char32_t two_byte_scalar(std::string_view text, std::size_t pos) {
  return (static_cast<char32_t>(static_cast<unsigned char>(text[pos]) & 0x1F) << 6) |
         (static_cast<char32_t>(static_cast<unsigned char>(text[pos + 1]) & 0x3F));
}

std::string replace_forbidden(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    const std::size_t length = std::min(sequence_length(lead), text.size() - pos);
    bool forbidden = false;
    if (length == 1) {
      forbidden = lead <= 0x1F || lead == 0x7F || kReservedCharacters.find(static_cast<char>(lead)) != std::string_view::npos;
    } else if (length == 2) {
      const char32_t scalar = two_byte_scalar(text, pos);
      forbidden = scalar >= 0x80 && scalar <= 0x9F;
    }
    if (forbidden) {
      out.push_back('_');
    } else {
      out.append(text.substr(pos, length));
    }
    pos += length;
  }
  return out;
}

std::string cut_to_scalars(std::string text, std::size_t max_scalars) {
  std::size_t pos = 0;
  for (std::size_t count = 0; pos < text.size() && count < max_scalars; ++count) {
    pos += sequence_length(static_cast<unsigned char>(text[pos]));
  }
  if (pos < text.size()) text.resize(pos);
  return text;
}

// A cut may end on a space or a dot, which the trim took from the whole name,
// so each cut part is trimmed again.
std::string fit_name_bytes(std::string name) {
  if (name.size() <= kMaxDownloadNameBytes) return name;
  const auto parts = split_download_name(name);
  if (parts.extension && parts.extension->size() < kKeptExtensionBytes) {
    const std::size_t stem_budget = kMaxDownloadNameBytes - 1 - parts.extension->size();
    return std::string(trim_space_then_dots(core::utf8_prefix(parts.stem, stem_budget))) + "." + *parts.extension;
  }
  return std::string(trim_space_then_dots(core::utf8_prefix(name, kMaxDownloadNameBytes)));
}

} // namespace

std::string sanitize_download_name(std::string_view suggested) {
  const std::string valid = core::utf8_lossy(suggested);
  std::string_view name = valid;
  if (const auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  const std::string replaced = replace_forbidden(trim_space_then_dots(name));
  std::string result(trim_space_then_dots(replaced));
  if (result.empty()) return std::string(kFallbackDownloadName);
  const std::string cut = cut_to_scalars(std::move(result), kMaxDownloadNameChars);
  return fit_name_bytes(std::string(trim_space_then_dots(cut)));
}

NameParts split_download_name(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), std::nullopt};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

std::string numbered_download_name(std::string_view name, int number) {
  const auto parts = split_download_name(name);
  std::string out = parts.stem + " (" + std::to_string(number) + ")";
  if (parts.extension) out += "." + *parts.extension;
  return out;
}

std::string in_progress_name(std::string_view name) {
  const auto parts = split_download_name(name);
  return parts.stem + "." + std::string(kInProgressExtension);
}

std::string download_result_text(const std::filesystem::path& path) {
  std::string text = core::utf8_lossy(path.native());
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

} // namespace vorn
