#include "peerweave/account/secret_names.h"

#include <algorithm>

#include "peerweave/account/account_scope.h"

namespace vorn {
namespace {

constexpr std::string_view kServiceKind = "service";
constexpr std::string_view kUserNamePrefix = "vorn.peerweave.";

// The application's own credential entries under the same keychain service.
constexpr std::array<std::string_view, 7> kReservedNames = {
    "vorn_refresh_token",
    "vorn_token_mirror_key",
    "vorn.dmE2ee.wrapKey.v1",
    "vorn_mnemonic_device_key",
    "vorn_trusted_login_inflight_v1",
    "vorn.mnemonicCache.deviceSecret.v1",
    "vorn.mnemonicCache.deviceAuthKey.v1"};
constexpr std::array<std::string_view, 2> kReservedPrefixes = {"vorn.dmSearch.key.",
                                                               "vorn_apple_music_user_token"};

[[nodiscard]] bool collides(std::string_view user_name) {
  const bool reserved = std::find(kReservedNames.begin(), kReservedNames.end(), user_name) !=
                        kReservedNames.end();
  const bool prefixed = std::any_of(kReservedPrefixes.begin(), kReservedPrefixes.end(),
                                    [&](std::string_view prefix) { return user_name.starts_with(prefix); });
  return reserved || prefixed;
}

// UTF-16 code units of UTF-8 text: a four-byte sequence is a surrogate pair.
// Continuation bytes add nothing, so malformed input still counts sensibly.
[[nodiscard]] std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xc0) == 0x80) continue;
    units += byte >= 0xf0 ? 2 : 1;
  }
  return units;
}

} // namespace

bool is_account_secret_name(std::string_view name) {
  return std::find(kAccountSecretNames.begin(), kAccountSecretNames.end(), name) !=
         kAccountSecretNames.end();
}

core::Expected<std::string, std::string> account_secret_entry(std::string_view kind,
                                                              std::string_view account_id,
                                                              std::string_view name) {
  if (auto scope = parse_account_scope(kind, account_id); !scope) return core::unexpected(scope.error());
  if (kind == kServiceKind) {
    if (name != kStoreSecretName) return core::unexpected(std::string(kUnknownServiceSecret));
  } else if (!is_account_secret_name(name)) {
    return core::unexpected(std::string(kUnknownAccountSecret));
  }
  std::string user_name(kUserNamePrefix);
  user_name.append(kind).append(".").append(account_id).append(".").append(name);
  if (collides(user_name)) return core::unexpected(std::string(kSecretKeyCollides));
  return user_name;
}

core::Expected<void, std::string> check_secret_value(std::string_view value) {
  if (value.empty()) return core::unexpected(std::string(kSecretValueEmpty));
  if (utf16_units(value) > kMaxSecretValueUnits) return core::unexpected(std::string(kSecretValueTooLong));
  return {};
}

} // namespace vorn
