#include "local_services/obs_settings.h"

#include <span>

#include <vorn/core/hex.h>
#include <vorn/core/random_id.h>
#include <vorn/core/text.h>

namespace vorn {

namespace {

constexpr std::size_t kMinTokenLength = 32;

std::string random_uuid_hex() {
  const auto bytes = core::random_uuid_v4_bytes();
  return core::to_lower_hex(std::span<const std::uint8_t>(bytes));
}

bool token_acceptable(std::string_view token) {
  if (token.size() < kMinTokenLength) return false;
  for (const char c : token) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

} // namespace

std::optional<ObsSettings> parse_obs_settings(std::string_view text) {
  // An array of field values would pass the record reader; the file is an object.
  const auto first = core::trim_ascii_start(text);
  if (!first.starts_with('{')) return std::nullopt;
  auto read = core::json_read<ObsSettings>(text);
  if (!read || !token_acceptable(read->token)) return std::nullopt;
  return std::move(read).value();
}

std::string obs_settings_text(const ObsSettings& settings) {
  auto text = core::json_dump(settings);
  // Only a token that is not UTF-8 fails, and such a token is never made or read.
  return text ? *text : std::string();
}

std::string new_obs_token() { return random_uuid_hex() + random_uuid_hex(); }

std::string new_obs_stream_id() { return random_uuid_hex(); }

} // namespace vorn
