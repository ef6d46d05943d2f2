#include "voice/voice_records.h"

namespace vorn {

namespace {

// The reader's type errors quote the offending value; for the secrets of the
// room a wrong type is reported without it.
std::optional<std::string> secret_type_error(const nlohmann::json& value, const char* key, bool nullable) {
  const auto found = value.find(key);
  if (found == value.end() || found->is_string() || (nullable && found->is_null())) return std::nullopt;
  return std::string("invalid type for `") + key + "`, expected a string";
}

} // namespace

core::Expected<NativeVoiceJoinOptions, std::string> read_join_options(const nlohmann::json& value) {
  if (value.is_object()) {
    auto bound = core::json_bind<NativeVoiceJoinOptions>(value);
    if (bound) return std::move(bound).value();
    if (auto redacted = secret_type_error(value, "token", false)) return core::unexpected(*redacted);
    if (auto redacted = secret_type_error(value, "e2ee_key", true)) return core::unexpected(*redacted);
    return core::unexpected(bound.error().text());
  }
  // The array form carries the fields by position; its errors may quote any
  // element, so only the reader's message without values is passed on.
  auto bound = core::json_bind<NativeVoiceJoinOptions>(value);
  if (bound) return std::move(bound).value();
  const std::string& text = bound.error().message;
  if (text.rfind("invalid type", 0) == 0 || text.rfind("invalid value", 0) == 0) {
    return core::unexpected(std::string("invalid join options"));
  }
  return core::unexpected(bound.error().text());
}

} // namespace vorn
