#pragma once

// The account secret operations: get, set, delete and clear one account's
// secrets, report its backend, and load or create a 32-byte account key.
//
// Each operation holds the process-wide `peerweave_secret_lock` from start to
// end, so all of them (keychain and bus calls included) run strictly one
// after another within the process; the key directory's flock then keeps a
// second instance out. An operation that ends by an exception poisons the
// lock: every later one fails with "peerweave secret lock poisoned".
//
// Two rules live here. A "store" key that is missing must not be created
// while the account's record store has a saved copy (its records could never
// be read again). For the beacon service that situation is not an error: its
// old store is moved aside to "beacon-v1.lost-<unix seconds>", its epoch
// raised, and a new key starts a new store; at most the newest older copy is
// kept besides.
//
// Values are never logged.
//
// Thread-safety: blocking functions; call them on the blocking pool only.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <vorn/core/expected.h>

#include "peerweave/account/keychain.h"
#include "peerweave/account/store_paths.h"

namespace vorn {

inline constexpr std::string_view kSecretLockPoisoned = "peerweave secret lock poisoned";
inline constexpr std::string_view kInvalidOnionKey = "Invalid Peerweave onion key";
inline constexpr std::string_view kRandomUnavailable = "Peerweave random source unavailable";
inline constexpr std::string_view kSetAsideFailed = "Beacon service data could not be set aside";
inline constexpr std::string_view kSecretsLogTarget = "vorn_desktop";
inline constexpr std::string_view kBeaconLostPrefix = "beacon-v1.lost-";
inline constexpr std::size_t kAccountKeyBytes = 32;

// What the operations need from the application. Copies share the keychain.
struct SecretContext {
  // The application data directory (the shell's path service), or its error.
  StoreRootSource data_dir;
  KeychainPtr keychain;
  // Whole seconds since 1970 (0 before it); names a set-aside copy.
  std::function<std::uint64_t()> unix_seconds;
};

// The system clock's seconds since 1970, 0 when the clock is earlier.
[[nodiscard]] std::uint64_t system_unix_seconds();

// 32 secret bytes, wiped when destroyed.
class AccountKey {
 public:
  AccountKey() = default;
  explicit AccountKey(const std::array<std::uint8_t, kAccountKeyBytes>& bytes) : bytes_(bytes) {}
  AccountKey(const AccountKey&) = default;
  AccountKey& operator=(const AccountKey&) = default;
  ~AccountKey();

  [[nodiscard]] const std::array<std::uint8_t, kAccountKeyBytes>& bytes() const { return bytes_; }
  friend bool operator==(const AccountKey&, const AccountKey&) = default;

 private:
  std::array<std::uint8_t, kAccountKeyBytes> bytes_{};
};

// The value, or nullopt when none is stored.
[[nodiscard]] core::Expected<std::optional<std::string>, std::string> get_account_secret(
    const SecretContext& context, std::string_view kind, std::string_view account_id, std::string_view name);
// True when the beacon service's old store was set aside before the new key
// was stored; false otherwise (always for a user account). With
// only_if_absent an existing value stays and nothing is written.
[[nodiscard]] core::Expected<bool, std::string> set_account_secret(const SecretContext& context,
                                                                   std::string_view kind,
                                                                   std::string_view account_id,
                                                                   std::string_view name,
                                                                   std::string_view value,
                                                                   bool only_if_absent);
// Success also when the secret was absent. Creates no key file; no probe.
[[nodiscard]] core::Expected<void, std::string> delete_account_secret(const SecretContext& context,
                                                                      std::string_view kind,
                                                                      std::string_view account_id,
                                                                      std::string_view name);
// Removes every secret of the account; keeps the key file and its backend.
[[nodiscard]] core::Expected<void, std::string> clear_account_secrets(const SecretContext& context,
                                                                      std::string_view kind,
                                                                      std::string_view account_id);
// "file", "keychain" or "unknown" (no key file yet). Creates nothing.
[[nodiscard]] core::Expected<std::string, std::string> account_secret_backend_name(
    const SecretContext& context, std::string_view kind, std::string_view account_id);
// The account key ("central", account_id, name): the stored one (64 hex
// digits, either case), or a new random one that has been stored first. With
// `rotate` always a new one that replaces the stored value.
[[nodiscard]] core::Expected<AccountKey, std::string> load_or_create_key32(const SecretContext& context,
                                                                           std::string_view account_id,
                                                                           std::string_view name,
                                                                           bool rotate);

} // namespace vorn
