#pragma once

// The account secret commands of the web interface and the secret tasks of
// the Tor layer, direct links and calls.
//
// Commands (each a body the command bridge wires up: calling window label,
// then the bound arguments in binding order; the answer or one error text):
//   peerweave_account_secret_get     kind, accountId, name              -> text or null
//   peerweave_account_secret_set     kind, accountId, name, value,
//                                    onlyIfAbsent (optional)            -> bool
//   peerweave_account_secret_delete  kind, accountId, name              -> null
//   peerweave_account_secret_clear   kind, accountId                    -> null
//   peerweave_account_secret_backend kind, accountId                    -> "file" | "keychain" | "unknown"
// Only the window "main" may call them, and only the names "store" and
// "dm-vault-wrap" are the web interface's; the others are the host's keys.
// Every check runs before any storage is touched; the storage work is one
// closure on the blocking pool per call.
//
// Clearing an account first stops what runs on its secrets, through the
// hooks of the Tor layer, the direct layer and the call media registry (not
// undone when the clearing then fails).
//
// Thread-safety: coroutines for the async runtime's workers; arguments are
// taken by value so they live as long as the call.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <vorn/core/expected.h>
#include <vorn/core/runtime.h>

#include "peerweave/account/secret_ops.h"

namespace vorn {

inline constexpr std::string_view kNotWebviewKey = "This key is not available to the webview";
inline constexpr std::string_view kServiceTrustNotSecret = "Service trust is not an account secret";
inline constexpr std::string_view kSecretTaskFailed = "peerweave secret task failed";
inline constexpr std::string_view kDirectEndpointSecret = "direct-endpoint";

// What clearing an account's secrets stops first. None reports a failure.
// Each defaults to a no-op that logs that the service is not there.
struct SecretServiceHooks {
  // The Tor layer's running instance, onion holder and sockets, when that
  // instance serves this account id (byte compare).
  std::function<void(const std::string& account_id)> stop_account_tor;
  // The direct layer's configuration and links of this account (all of them
  // without an id).
  std::function<void(const std::optional<std::string>& account_id)> reset_account_links;
  // Every call-media session, whatever its account.
  std::function<void()> close_all_call_media;
};

[[nodiscard]] SecretServiceHooks absent_secret_service_hooks();

struct SecretCommandContext {
  core::Runtime* runtime = nullptr;
  SecretContext secrets;
  SecretServiceHooks hooks = absent_secret_service_hooks();
};

template <typename T>
using SecretAnswer = boost::asio::awaitable<core::Expected<T, std::string>>;

// Exactly "store" or "dm-vault-wrap".
[[nodiscard]] core::Expected<void, std::string> require_webview_secret_name(std::string_view name);

[[nodiscard]] SecretAnswer<std::optional<std::string>> peerweave_account_secret_get_body(
    SecretCommandContext context, std::string window, std::string kind, std::string account_id,
    std::string name);
// An absent or null onlyIfAbsent is false.
[[nodiscard]] SecretAnswer<bool> peerweave_account_secret_set_body(SecretCommandContext context,
                                                                   std::string window, std::string kind,
                                                                   std::string account_id, std::string name,
                                                                   std::string value,
                                                                   std::optional<bool> only_if_absent);
[[nodiscard]] SecretAnswer<void> peerweave_account_secret_delete_body(SecretCommandContext context,
                                                                      std::string window, std::string kind,
                                                                      std::string account_id,
                                                                      std::string name);
[[nodiscard]] SecretAnswer<void> peerweave_account_secret_clear_body(SecretCommandContext context,
                                                                     std::string window, std::string kind,
                                                                     std::string account_id);
[[nodiscard]] SecretAnswer<std::string> peerweave_account_secret_backend_body(SecretCommandContext context,
                                                                              std::string window,
                                                                              std::string kind,
                                                                              std::string account_id);

// The account key ("central", account_id, name): created at first use, kept
// across restarts, replaced by `rotate`. The caller has already accepted the
// account id.
[[nodiscard]] SecretAnswer<AccountKey> run_secret_task(SecretCommandContext context, std::string account_id,
                                                       std::string name, bool rotate);

// This device's direct endpoint signing key: the Ed25519 pair whose seed is
// the account key "direct-endpoint".
struct DirectEndpointKey {
  AccountKey seed;
  std::array<std::uint8_t, 32> public_key{};
};

[[nodiscard]] SecretAnswer<DirectEndpointKey> direct_endpoint_key(SecretCommandContext context,
                                                                  std::string account_id, bool rotate);

} // namespace vorn
