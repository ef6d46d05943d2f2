#include "peerweave/update_guard/records.h"

namespace vorn::peerweave {

core::Expected<RootAttestation, std::string> read_root_attestation(const nlohmann::json& value) {
  auto record = core::json_bind<RootAttestation>(value);
  if (!record) return core::unexpected(record.error().text());
  if (record.value().beacon_root && record.value().beacon_root->keys.threshold.size() != 3) {
    return core::unexpected(std::string("threshold must hold three keys"));
  }
  return std::move(record).value();
}

core::Expected<Release, std::string> read_release(const nlohmann::json& value) {
  auto record = core::json_bind<Release>(value);
  if (!record) return core::unexpected(record.error().text());
  if (record.value().shipped_beacon_keys.threshold.size() != 3) {
    return core::unexpected(std::string("threshold must hold three keys"));
  }
  return std::move(record).value();
}

} // namespace vorn::peerweave
