#include "peerweave/tor/packet_codec.h"

#include <nlohmann/json.hpp>

namespace vorn::peerweave {

namespace {

[[nodiscard]] bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

} // namespace

std::optional<std::vector<std::uint8_t>> decode_packet_array(std::string_view text, std::size_t max_bytes) {
  std::size_t i = 0;
  auto skip_blanks = [&] {
    while (i < text.size() && is_blank(text[i])) ++i;
  };
  skip_blanks();
  if (i >= text.size() || text[i] != '[') return std::nullopt;
  ++i;
  std::vector<std::uint8_t> bytes;
  skip_blanks();
  if (i < text.size() && text[i] == ']') {
    ++i;
  } else {
    for (;;) {
      skip_blanks();
      if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
      unsigned value = 0;
      const std::size_t start = i;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        // Four digits would exceed 255 anyway; stop before the value overflows.
        if (i - start >= 3) return std::nullopt;
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
        ++i;
      }
      if (value > 255 || (text[start] == '0' && i - start > 1)) return std::nullopt;
      if (i < text.size() && (text[i] == '.' || text[i] == 'e' || text[i] == 'E')) return std::nullopt;
      if (bytes.size() >= max_bytes) return std::nullopt;
      bytes.push_back(static_cast<std::uint8_t>(value));
      skip_blanks();
      if (i >= text.size()) return std::nullopt;
      if (text[i] == ',') {
        ++i;
        continue;
      }
      if (text[i] != ']') return std::nullopt;
      ++i;
      break;
    }
  }
  skip_blanks();
  if (i != text.size()) return std::nullopt;
  return bytes;
}

std::optional<std::vector<std::uint8_t>> packet_from_argument(const nlohmann::json& value, std::size_t max_bytes) {
  if (!value.is_array() || value.size() > max_bytes) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(value.size());
  for (const auto& element : value) {
    if (element.is_number_unsigned()) {
      const auto number = element.get_ref<const nlohmann::json::number_unsigned_t&>();
      if (number > 255) return std::nullopt;
      bytes.push_back(static_cast<std::uint8_t>(number));
    } else if (element.is_number_integer()) {
      const auto number = element.get_ref<const nlohmann::json::number_integer_t&>();
      if (number < 0 || number > 255) return std::nullopt;
      bytes.push_back(static_cast<std::uint8_t>(number));
    } else {
      return std::nullopt;
    }
  }
  return bytes;
}

} // namespace vorn::peerweave
