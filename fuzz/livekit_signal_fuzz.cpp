// The LiveKit signal decoders over arbitrary bytes (a server's responses, a
// client's requests, data packets), and the trickle candidate text inside
// them. Whatever decodes must encode and decode again to the same message.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "vorn/livekit_room/signal_codec.h"
#include "vorn/livekit_room/trickle_candidate.h"

namespace {

template <typename Decode>
void round_trip(std::span<const std::uint8_t> bytes, Decode decode) {
  auto first = decode(bytes);
  if (!first) return;
  const std::string wire = vorn::livekit_room::encode(*first);
  auto second = decode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size()));
  if (!second) std::abort();
  if (vorn::livekit_room::encode(*second) != wire) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  round_trip(bytes, vorn::livekit_room::decode_signal_response);
  round_trip(bytes, vorn::livekit_room::decode_signal_request);
  round_trip(bytes, vorn::livekit_room::decode_data_packet);

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto candidate = vorn::livekit_room::parse_trickle_candidate(text)) {
    const std::string init = vorn::livekit_room::trickle_candidate_init(*candidate);
    auto again = vorn::livekit_room::parse_trickle_candidate(init);
    if (!again || vorn::livekit_room::trickle_candidate_init(*again) != init) std::abort();
  }
  return 0;
}
