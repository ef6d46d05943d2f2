// Signed direct signals as a peer sends them: arbitrary text as a Description
// or CandidateBatch record, as an SDP text and as a candidate line, and the
// same text behind a valid signature so that the checks after the signature
// (candidate lines of the description, route admission) are reached too.
// The SDP checks read the text in blocks and build the signed bytes in the
// same pass; their verdicts are compared with the rules written out plainly.

#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vorn/core/json_record.h>

#include "peerweave/direct/signals.h"

namespace {

using namespace vorn::peerweave;

const SigningKey& peer_key() {
  static const SigningKey key = [] {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(7);
    return SigningKey::from_seed(seed).value();
  }();
  return key;
}

LinkIdentity sender(Route route) { return {"acct-a", "dev-a", "acct-b", "dev-b", "session", route}; }
LinkIdentity receiver(Route route) { return {"acct-b", "dev-b", "acct-a", "dev-a", "session", route}; }

// sdp_fingerprint's rules, a byte and a line at a time.
std::optional<std::string> plain_fingerprint(std::string_view sdp) {
  if (sdp.size() > kMaxSdpBytes) return std::nullopt;
  for (const char c : sdp) {
    const auto byte = static_cast<unsigned char>(c);
    if (!((byte >= 0x20 && byte <= 0x7e) || c == '\n' || c == '\r')) return std::nullopt;
  }
  const auto lines = sdp_lines(sdp);
  if (!lines) return std::nullopt;
  std::optional<std::string> value;
  for (const auto line : *lines) {
    if (!line.starts_with("a=fingerprint:")) continue;
    if (!line.substr(14).starts_with("sha-256 ")) return std::nullopt;
    const std::string_view rest = line.substr(22);
    if (rest.size() != 95) return std::nullopt;
    std::string digits;
    for (std::size_t at = 0; at < rest.size(); ++at) {
      const char c = rest[at];
      if (at % 3 == 2) {
        if (c != ':') return std::nullopt;
        continue;
      }
      if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
      digits += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (value && *value != digits) return std::nullopt;
    value = digits;
  }
  return value;
}

// check_description's steps over the plain escaping and line split.
bool plain_check(const LinkIdentity& identity, const PublicKey& key, bool answer, const Description& description) {
  const auto fingerprint = plain_fingerprint(description.sdp);
  if (!fingerprint || *fingerprint != description.fingerprint) return false;
  const auto message = description_signing_bytes(identity, Direction::verifying, answer ? "answer" : "offer",
                                                 description.fingerprint, description.sdp);
  if (!verify_signature_hex(key, message, description.signature)) return false;
  const auto lines = sdp_lines(description.sdp);
  for (const auto line : *lines) {
    if (line.starts_with("a=candidate:") && !candidate_allowed_for_route(line.substr(2), identity.route)) {
      return false;
    }
  }
  return true;
}

void check_as_plainly(const LinkIdentity& identity, const PublicKey& key, bool answer,
                      const Description& description) {
  if (check_description(identity, key, answer, description).has_value() !=
      plain_check(identity, key, answer, description)) {
    __builtin_trap();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto public_key = peer_key().public_key();
  for (const auto route : {Route::direct, Route::lan, Route::friend_relay}) {
    (void)candidate_allowed_for_route(text, route);
  }
  const auto fingerprint = sdp_fingerprint(text);
  const auto plain = plain_fingerprint(text);
  if (fingerprint.has_value() != plain.has_value() || (fingerprint && fingerprint.value() != *plain)) __builtin_trap();

  if (auto description = vorn::core::json_read<Description>(text)) {
    check_as_plainly(receiver(Route::direct), public_key, false, *description);
  }
  if (auto batch = vorn::core::json_read<CandidateBatch>(text)) {
    (void)check_candidate_batch(receiver(Route::lan), public_key, *batch);
    (void)embed_candidates(text, batch->candidates);
    if (auto signed_batch = sign_candidate_batch(sender(Route::lan), peer_key(), batch->candidates)) {
      (void)check_candidate_batch(receiver(Route::lan), public_key, *signed_batch);
    }
  }

  // The text as this device's own SDP: merged with a candidate, signed, and
  // checked as the peer would.
  const std::vector<Candidate> candidates = {{"candidate:1 1 udp 1 10.0.0.5 5000 typ host", "0", 0}};
  const std::string merged = embed_candidates(text, candidates);
  for (const auto route : {Route::direct, Route::lan}) {
    if (auto description = sign_description(sender(route), peer_key(), true, merged)) {
      check_as_plainly(receiver(route), public_key, true, *description);
    }
  }
  if (auto description = sign_description(sender(Route::lan), peer_key(), false, text)) {
    check_as_plainly(receiver(Route::lan), public_key, false, *description);
  }
  Candidate single{text.substr(0, 600), "0", 0};
  (void)candidate_well_formed(single);
  (void)candidate_signing_bytes(sender(Route::direct), Direction::signing, "private-call-marker", "", single);
  (void)verify_signature_hex(public_key, text, text);
  return 0;
}
