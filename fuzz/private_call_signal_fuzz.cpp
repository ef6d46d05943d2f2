// Private-call signals as a peer sends them: arbitrary text as an SDP for the
// private test, as a Description and as a marker CandidateBatch, and the same
// marker and description behind a valid signature so that the checks after
// the signature are reached too.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include <vorn/core/json_record.h>

#include "peerweave/calls/private_signals/private_signals.h"

namespace {

using namespace vorn::peerweave;

const SigningKey& peer_key() {
  static const SigningKey key = [] {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(9);
    return SigningKey::from_seed(seed).value();
  }();
  return key;
}

const LinkIdentity kSender{"acct-a", "dev-a", "acct-b", "dev-b", "lane", Route::direct};
const LinkIdentity kReceiver{"acct-b", "dev-b", "acct-a", "dev-a", "lane", Route::direct};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto public_key = peer_key().public_key();
  (void)check_private_sdp(text);
  for (const auto kind : {PrivateDescriptionKind::offer, PrivateDescriptionKind::answer}) {
    if (auto signed_description = sign_private_description(kSender, peer_key(), kind, text)) {
      (void)check_private_description(kReceiver, public_key, kind, *signed_description);
    }
  }
  if (auto description = vorn::core::json_read<Description>(text)) {
    (void)check_private_description(kReceiver, public_key, PrivateDescriptionKind::offer, *description);
  }
  if (auto batch = vorn::core::json_read<CandidateBatch>(text)) {
    (void)verify_private_call_marker(kReceiver, public_key, *batch);
    if (batch->candidates.size() == 1) {
      if (auto marker = sign_private_call_marker(kSender, peer_key(), batch->candidates.front())) {
        (void)verify_private_call_marker(kReceiver, public_key, std::move(*marker));
      }
    }
  }
  return 0;
}
