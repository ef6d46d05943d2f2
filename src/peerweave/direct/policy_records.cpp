#include "peerweave/direct/policy_records.h"

namespace vorn::peerweave {

core::Expected<std::optional<MirrorScope>, std::string> read_optional_mirror(const nlohmann::json* value) {
  if (value == nullptr || value->is_null()) return std::optional<MirrorScope>();
  auto scope = read_record<MirrorScope>(*value);
  if (!scope) return core::unexpected(std::move(scope).error());
  return std::optional<MirrorScope>(std::move(scope).value());
}

core::Expected<Mode, std::string> read_mode(const nlohmann::json& value) {
  // A unit variant may also come as a one-key map with a null value.
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    return read_record<Mode>(nlohmann::json(value.begin().key()));
  }
  return read_record<Mode>(value);
}

} // namespace vorn::peerweave
