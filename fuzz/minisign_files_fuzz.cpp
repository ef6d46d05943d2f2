// Minisign public key and signature files as release documents carry them
// (base64 of the file text): decoding, parsing and verification.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <vorn/core/minisign.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)vorn::core::parse_minisign_public_key(text);
  (void)vorn::core::parse_minisign_signature(text);
  // "<key file>\x1e<signature file>\x1e<data>" reaches the verifier with both files.
  const auto a = text.find('\x1e');
  const auto b = a == std::string_view::npos ? a : text.find('\x1e', a + 1);
  if (b == std::string_view::npos) return 0;
  const auto key = vorn::core::parse_minisign_public_key(text.substr(0, a));
  const auto sig = vorn::core::parse_minisign_signature(text.substr(a + 1, b - a - 1));
  if (key && sig) {
    const auto rest = text.substr(b + 1);
    (void)vorn::core::verify_minisign(
        std::span(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size()), key.value(), sig.value());
  }
  (void)vorn::core::verify_minisign_text(text.substr(b + 1), text.substr(0, a), text.substr(a + 1, b - a - 1));
  return 0;
}
