// The onion socket packet decoders over arbitrary text. Whatever the text
// decoder accepts must be JSON that the JSON reader reads as the same bytes,
// must pass the argument decoder unchanged, and must come back from the
// encoder as the same bytes; it never holds more than its maximum.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "peerweave/tor/packet_codec.h"

namespace {

// Small, so that the length limit is reached often.
constexpr std::size_t kMaxBytes = 64;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto decoded = vorn::peerweave::decode_packet_array(text, kMaxBytes);
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_discarded()) {
    // The argument decoder must never crash on any JSON value.
    (void)vorn::peerweave::packet_from_argument(parsed, kMaxBytes);
  }
  if (!decoded) return 0;
  if (decoded->size() > kMaxBytes) std::abort();
  if (parsed.is_discarded()) std::abort();
  const auto from_argument = vorn::peerweave::packet_from_argument(parsed, kMaxBytes);
  if (!from_argument || *from_argument != *decoded) std::abort();
  std::string encoded;
  vorn::core::append_byte_array_json(encoded, *decoded);
  const auto again = vorn::peerweave::decode_packet_array(encoded, kMaxBytes);
  if (!again || *again != *decoded) std::abort();
  return 0;
}
