// Directory caches' answers: the HTTP/1.0 answer with its compressed body
// (identity, deflate, gzip, zstd, lzma), and a bridge's own descriptor
// checked against its bridge line.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vorn/tor_directory/bridgedesc.h"
#include "vorn/tor_directory/dirclient.h"

using namespace vorn::tor_directory;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    auto parsed = parse_http_response(text, 1 << 20);
    if (parsed && parsed.value().body.size() > (1u << 20) && !parsed.value().error) __builtin_trap();
  } else {
    BridgeConfig bridge;
    auto checked = validate_bridge_descriptor(BridgeDescConfig{}, bridge, text, SystemTime{});
    if (checked && !(checked.value().first->rsa_identity == bridge.rsa_identity)) __builtin_trap();
  }
  return 0;
}
