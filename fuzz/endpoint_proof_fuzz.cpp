// Endpoint proofs as the web interface composes them: arbitrary JSON text as
// the proof object, and arbitrary text in each member of an otherwise
// matching proof.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "peerweave/direct/endpoint_proof.h"

namespace {

using namespace vorn::peerweave;

const LinkIdentity kLink{"acct-a", "dev-a", "acct-b", "dev-b", "session", Route::direct};
const std::string kFingerprint(64, 'a');

nlohmann::json matching_proof() {
  return {{"account", "acct-a"},   {"device_id", "dev-a"},   {"recipient", "acct-b"},
          {"recipient_device", "dev-b"}, {"route", "direct"}, {"fingerprint", kFingerprint},
          {"protocol", "vorn/peerweave/1"}, {"version", 1}, {"challenge", std::string(64, 'c')},
          {"session_id", std::string(64, '5')}};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const SigningKey key = [] {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(3);
    return SigningKey::from_seed(seed).value();
  }();
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_discarded()) (void)sign_endpoint_proof(kLink, key, kFingerprint, parsed);
  const auto proof = matching_proof();
  for (const auto& member : proof.items()) {
    auto edited = proof;
    edited[member.key()] = text;
    (void)endpoint_proof_message(kLink, kFingerprint, edited);
    if (!parsed.is_discarded()) {
      edited[member.key()] = parsed;
      (void)endpoint_proof_message(kLink, kFingerprint, edited);
    }
  }
  return 0;
}
