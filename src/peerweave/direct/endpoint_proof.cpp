#include "peerweave/direct/endpoint_proof.h"

#include <array>
#include <utility>

namespace vorn::peerweave {
namespace {

constexpr std::size_t kProofKeys = 10;

const std::string* string_member(const nlohmann::json& proof, const char* key) {
  const auto it = proof.find(key);
  if (it == proof.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

bool member_equals(const nlohmann::json& proof, const char* key, std::string_view expected) {
  const auto* value = string_member(proof, key);
  return value != nullptr && *value == expected;
}

// The unsigned integer 1: neither a string, a negative nor a fraction.
bool version_one(const nlohmann::json& proof) {
  const auto it = proof.find("version");
  if (it == proof.end()) return false;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() == 1;
  if (it->is_number_integer()) return it->get<std::int64_t>() == 1;
  return false;
}

bool hex64_member(const nlohmann::json& proof, const char* key) {
  const auto* value = string_member(proof, key);
  return value != nullptr && is_lower_hex(*value, 64);
}

} // namespace

SignalResult<std::string> endpoint_proof_message(const LinkIdentity& identity, std::string_view local_fingerprint,
                                                 const nlohmann::json& proof) {
  if (!proof.is_object() || proof.size() != kProofKeys) return invalid_signal();
  const bool matches = member_equals(proof, "account", identity.local_account) &&
                       member_equals(proof, "device_id", identity.local_device) &&
                       member_equals(proof, "fingerprint", local_fingerprint) &&
                       member_equals(proof, "protocol", kPeerweaveProtocol) &&
                       member_equals(proof, "recipient", identity.peer_account) &&
                       member_equals(proof, "recipient_device", identity.peer_device) &&
                       member_equals(proof, "route", route_name(identity.route)) && version_one(proof) &&
                       hex64_member(proof, "challenge") && hex64_member(proof, "session_id");
  if (!matches) return invalid_signal();
  // Ten checked members of ten: the keys below are all there is.
  static constexpr std::array<const char*, 9> kSortedStrings = {
      "account", "challenge", "device_id", "fingerprint", "protocol",
      "recipient", "recipient_device", "route", "session_id"};
  std::string out = "{\"domain\":";
  append_signal_string(out, kEndpointProofDomain);
  out += ",\"proof\":{";
  for (const char* key : kSortedStrings) {
    append_signal_string(out, key);
    out += ':';
    append_signal_string(out, *string_member(proof, key));
    out += ',';
  }
  out += "\"version\":1}}";
  return out;
}

SignalResult<std::string> sign_endpoint_proof(const LinkIdentity& identity, const SigningKey& key,
                                              std::string_view local_fingerprint, const nlohmann::json& proof) {
  auto message = endpoint_proof_message(identity, local_fingerprint, proof);
  if (!message) return core::unexpected(std::move(message).error());
  return sign_hex(key, *message);
}

} // namespace vorn::peerweave
