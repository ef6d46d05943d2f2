// Access tokens as the loopback room service receives them: arbitrary text,
// and arbitrary claims behind a valid signature (so the claims reader is
// reached, not only the signature check).

#include <openssl/hmac.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <vorn/core/base64.h>

#include "vorn/livekit_room/access_token.h"

namespace {

constexpr std::string_view kKey = "fuzz-key";
constexpr std::string_view kSecret = "fuzz-secret-of-thirty-two-bytes!";
constexpr std::int64_t kNow = 1'800'000'000;

std::string signed_token(std::string_view header, std::string_view payload) {
  const std::string input = vorn::core::base64url_encode(header) + "." + vorn::core::base64url_encode(payload);
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), kSecret.data(), static_cast<int>(kSecret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data(), &length);
  return input + "." +
         vorn::core::base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), length));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string key(kKey), secret(kSecret);
  (void)vorn::livekit_room::verify_access_token(text, key, secret, kNow);
  (void)vorn::livekit_room::verify_access_token(signed_token(R"({"alg":"HS256","typ":"JWT"})", text), key, secret,
                                                kNow);
  // The first line as the header, the rest as the claims.
  const auto cut = text.find('\n');
  if (cut != std::string::npos) {
    (void)vorn::livekit_room::verify_access_token(
        signed_token(std::string_view(text).substr(0, cut), std::string_view(text).substr(cut + 1)), key, secret,
        kNow);
  }
  return 0;
}
