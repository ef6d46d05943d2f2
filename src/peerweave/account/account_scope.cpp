#include "peerweave/account/account_scope.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>

#include <openssl/rand.h>

#include <vorn/core/hex.h>

namespace vorn {
namespace {

constexpr std::size_t kScopeKindLength = 7;
constexpr std::size_t kUuidLength = 36;
constexpr std::string_view kCentral = "central";
constexpr std::string_view kService = "service";
constexpr std::string_view kBeaconId = "beacon-v1";

[[nodiscard]] bool is_lower_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

[[nodiscard]] bool is_lowercase_uuid(std::string_view id) {
  if (id.size() != kUuidLength) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool hyphen_slot = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_slot ? id[i] != '-' : !is_lower_hex(id[i])) return false;
  }
  return true;
}

[[nodiscard]] std::optional<std::string> make_uuid_v4() {
  std::array<std::uint8_t, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return std::nullopt;
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return core::uuid_text(bytes);
}

} // namespace

core::Expected<AccountScope, std::string> parse_account_scope(std::string_view kind,
                                                              std::string_view account_id) {
  if (kind.size() != kScopeKindLength) return core::unexpected(std::string(kUnknownAccountScope));
  if (kind == kService) {
    if (account_id == kBeaconId) return AccountScope(kind, account_id);
    return core::unexpected(std::string(kUnknownAccountScope));
  }
  if (kind == kCentral) {
    if (is_lowercase_uuid(account_id)) return AccountScope(kind, account_id);
    return core::unexpected(std::string(kInvalidAccountId));
  }
  return core::unexpected(std::string(kUnknownAccountScope));
}

AccountScope beacon_service_scope() { return *parse_account_scope(kService, kBeaconId); }

core::Expected<void, std::string> require_main_window_secrets(std::string_view window_label) {
  if (window_label == kMainWindowLabel) return {};
  return core::unexpected(std::string(kMainWindowOnly));
}

core::Expected<std::string, std::string> peerweave_native_launch_id_body(
    std::string_view window_label) {
  if (auto allowed = require_main_window_secrets(window_label); !allowed) {
    return core::unexpected(allowed.error());
  }
  // Process-wide by design: one id per run, never stored. A failed random
  // source leaves it unset so a later request may try again.
  static std::mutex mutex;
  static std::optional<std::string> launch_id;
  std::lock_guard lock(mutex);
  if (!launch_id) {
    launch_id = make_uuid_v4();
    if (!launch_id) {
      return core::unexpected(std::string("the system random source is unavailable"));
    }
  }
  return *launch_id;
}

} // namespace vorn
