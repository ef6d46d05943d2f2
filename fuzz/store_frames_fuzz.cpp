// The record store's write frames as the web interface sends them: raw bytes,
// a JSON array of bytes already parsed, and the same still as JSON text.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "peerweave/account/store_batch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vorn::StoreBytes bytes(data, data + size);
  (void)vorn::decode_write_body(vorn::WriteRequestBody(std::move(bytes)));

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)vorn::decode_write_body_json_text(text);
  // Byte arrays are flat; anything nested is refused before it is built.
  if (text.find("[[") == std::string_view::npos && text.find('{') == std::string_view::npos) {
    auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_discarded()) (void)vorn::decode_write_body(vorn::WriteRequestBody(std::move(parsed)));
  }
  return 0;
}
