#pragma once

// Which Peerweave secrets exist, what a value may be, and how a secret is
// named in the system keychain.
//
// A user account ("central") has seven secrets, listed below in the order the
// keychain probe tries them; the beacon service ("service", "beacon-v1") has
// "store" alone. A value is opaque text of 1 to 1280 UTF-16 code units; it is
// never trimmed, interpreted or logged. In the keychain a secret is the entry
// (service "chat.vorn.desktop", user name
// "vorn.peerweave.<kind>.<account_id>.<name>"), which must never meet a name
// of the application's own credential entries under the same service.
//
// Thread-safety: pure functions, callable from any thread.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include <vorn/core/expected.h>

namespace vorn {

inline constexpr std::string_view kKeychainService = "chat.vorn.desktop";

inline constexpr std::array<std::string_view, 7> kAccountSecretNames = {
    "store", "dm-vault-wrap", "endpoint", "onion", "tor-client", "onion-holder", "direct-endpoint"};
inline constexpr std::string_view kStoreSecretName = "store";
inline constexpr std::size_t kMaxSecretValueUnits = 1280;

inline constexpr std::string_view kUnknownAccountSecret = "Unknown account secret";
inline constexpr std::string_view kUnknownServiceSecret = "Unknown service secret";
inline constexpr std::string_view kSecretKeyCollides = "Account secret key collides with an existing secret";
inline constexpr std::string_view kSecretValueEmpty = "Account secret value is empty";
inline constexpr std::string_view kSecretValueTooLong = "Account secret value is too long";

// True for one of the seven account secret names (byte-exact).
[[nodiscard]] bool is_account_secret_name(std::string_view name);

// The keychain user name of (kind, account_id, name), after the scope, the
// name and the collision guard have been checked; else the refusal text.
[[nodiscard]] core::Expected<std::string, std::string> account_secret_entry(std::string_view kind,
                                                                            std::string_view account_id,
                                                                            std::string_view name);

// Empty, or over 1280 UTF-16 code units (a character outside the Basic
// Multilingual Plane counts two), is refused.
[[nodiscard]] core::Expected<void, std::string> check_secret_value(std::string_view value);

} // namespace vorn
