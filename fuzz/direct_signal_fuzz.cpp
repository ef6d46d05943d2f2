// Signed direct signals as a peer sends them: arbitrary text as a Description
// or CandidateBatch record, as an SDP text and as a candidate line, and the
// same text behind a valid signature so that the checks after the signature
// (candidate lines of the description, route admission) are reached too.

#include <array>
#include <cstddef>
#include <cstdint>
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
    return SigningKey::from_seed(seed);
  }();
  return key;
}

LinkIdentity sender(Route route) { return {"acct-a", "dev-a", "acct-b", "dev-b", "session", route}; }
LinkIdentity receiver(Route route) { return {"acct-b", "dev-b", "acct-a", "dev-a", "session", route}; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto public_key = peer_key().public_key();
  for (const auto route : {Route::direct, Route::lan, Route::friend_relay}) {
    (void)candidate_allowed_for_route(text, route);
  }
  (void)sdp_fingerprint(text);

  if (auto description = vorn::core::json_read<Description>(text)) {
    (void)check_description(receiver(Route::direct), public_key, false, *description);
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
      (void)check_description(receiver(route), public_key, true, *description);
    }
  }
  Candidate single{text.substr(0, 600), "0", 0};
  (void)candidate_well_formed(single);
  (void)candidate_signing_bytes(sender(Route::direct), Direction::signing, "private-call-marker", "", single);
  (void)verify_signature_hex(public_key, text, text);
  return 0;
}
