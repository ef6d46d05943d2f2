#pragma once

// The guard's document records: the root attestation a release document
// carries in `peerweave_roots`, and the release document the page hands in.
// Reading is strict (unknown or repeated members fail, every field but
// `beacon_root` is required); what each member must satisfy is checked by
// the verifications in release.h. Reading errors are never shown.
//
// Thread-safety: plain values; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <vorn/core/json_record.h>

#include "peerweave/update_guard/documents.h"

namespace vorn::peerweave {

struct RootAttestation {
  std::uint8_t version = 0;
  std::string domain;
  std::string release_version;
  std::vector<std::string> targets;
  std::string package_sha256;
  std::string package_signature;
  std::optional<Root> beacon_root;
  std::vector<nlohmann::json> root_chain;
};

struct Release {
  std::uint8_t version = 0;
  std::string release_version;
  std::string platform;
  std::string manifest_url;
  std::string package_url;
  std::string minisign_signature;
  std::uint64_t beacon_generation = 0;
  std::uint64_t shipped_beacon_generation = 0;
  Keys shipped_beacon_keys;
  std::vector<nlohmann::json> root_chain;
  nlohmann::json sigs;
};

constexpr auto json_describe(const RootAttestation*) {
  using core::json_field;
  using R = RootAttestation;
  return core::json_record<R>("RootAttestation", core::UnknownFields::deny, json_field("version", &R::version),
                              json_field("domain", &R::domain), json_field("release_version", &R::release_version),
                              json_field("targets", &R::targets), json_field("package_sha256", &R::package_sha256),
                              json_field("package_signature", &R::package_signature),
                              json_field("beacon_root", &R::beacon_root), json_field("root_chain", &R::root_chain));
}

constexpr auto json_describe(const Release*) {
  using core::json_field;
  using R = Release;
  return core::json_record<R>(
      "Release", core::UnknownFields::deny, json_field("version", &R::version),
      json_field("release_version", &R::release_version), json_field("platform", &R::platform),
      json_field("manifest_url", &R::manifest_url), json_field("package_url", &R::package_url),
      json_field("minisign_signature", &R::minisign_signature), json_field("beacon_generation", &R::beacon_generation),
      json_field("shipped_beacon_generation", &R::shipped_beacon_generation),
      json_field("shipped_beacon_keys", &R::shipped_beacon_keys), json_field("root_chain", &R::root_chain),
      json_field("sigs", &R::sigs));
}

[[nodiscard]] core::Expected<RootAttestation, std::string> read_root_attestation(const nlohmann::json& value);
[[nodiscard]] core::Expected<Release, std::string> read_release(const nlohmann::json& value);

} // namespace vorn::peerweave
