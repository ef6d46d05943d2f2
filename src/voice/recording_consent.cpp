#include "voice/recording_consent.h"

#include <algorithm>

#include <fmt/format.h>

namespace vorn {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_uuid_text(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_place ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

bool is_token(const std::string& token) {
  if (token.size() < 8 || token.size() > 64) return false;
  return std::all_of(token.begin(), token.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

} // namespace

core::Expected<RecordingConsent, std::string> validate_recording_consent(
    std::unordered_map<std::string, std::string> consents, std::vector<std::string> declined) {
  if (consents.size() > kMaxRecordingConsents) {
    return core::unexpected(fmt::format("at most {} recording consents", kMaxRecordingConsents));
  }
  if (declined.size() > kMaxRecordingConsents) {
    return core::unexpected(fmt::format("at most {} recording declines", kMaxRecordingConsents));
  }
  RecordingConsent record;
  for (auto& [key, token] : consents) {
    if (!is_uuid_text(key) || !is_token(token)) return core::unexpected(std::string("malformed recording consent"));
    record.consents[ascii_lower(key)] = std::move(token);
  }
  for (auto& id : declined) {
    if (!is_uuid_text(id)) return core::unexpected(std::string("malformed recording decline"));
    std::string lower = ascii_lower(std::move(id));
    if (std::find(record.declined.begin(), record.declined.end(), lower) == record.declined.end()) {
      record.declined.push_back(std::move(lower));
    }
  }
  return record;
}

} // namespace vorn
