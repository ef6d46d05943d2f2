#include "peerweave/account/secret_commands.h"

#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <vorn/core/log.h>

#include "peerweave/account/account_scope.h"
#include "peerweave/account/secret_names.h"

namespace vorn {
namespace {

constexpr std::string_view kServiceKind = "service";
constexpr std::string_view kDmVaultWrap = "dm-vault-wrap";

template <typename T>
[[nodiscard]] core::Expected<T, std::string> refused(std::string text) {
  return core::unexpected(std::move(text));
}

// Runs one secret operation on the blocking pool. An operation that throws,
// or that the pool drops, answers "peerweave secret task failed".
template <typename F>
[[nodiscard]] auto run_secret_operation(core::Runtime& runtime, F operation)
    -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  return core::run_blocking_or_fail(runtime, std::move(operation), std::string(kSecretTaskFailed));
}

void log_absent(std::string_view service) {
  VORN_INFO(kSecretsLogTarget, "Clearing account secrets: service not present, nothing to stop",
            {"service", service});
}

struct EvpKeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

} // namespace

SecretServiceHooks absent_secret_service_hooks() {
  SecretServiceHooks hooks;
  hooks.stop_account_tor = [](const std::string&) { log_absent("peerweave tor"); };
  hooks.reset_account_links = [](const std::optional<std::string>&) { log_absent("peerweave direct"); };
  hooks.close_all_call_media = [] { log_absent("peerweave call media"); };
  return hooks;
}

core::Expected<void, std::string> require_webview_secret_name(std::string_view name) {
  if (name == kStoreSecretName || name == kDmVaultWrap) return {};
  return core::unexpected(std::string(kNotWebviewKey));
}

SecretAnswer<std::optional<std::string>> peerweave_account_secret_get_body(SecretCommandContext context,
                                                                           std::string window,
                                                                           std::string kind,
                                                                           std::string account_id,
                                                                           std::string name) {
  using T = std::optional<std::string>;
  if (auto allowed = require_main_window_secrets(window); !allowed) co_return refused<T>(allowed.error());
  if (auto named = require_webview_secret_name(name); !named) co_return refused<T>(named.error());
  auto task = run_secret_operation(*context.runtime, [secrets = context.secrets, kind = std::move(kind),
                                                      account_id = std::move(account_id),
                                                      name = std::move(name)] {
    return get_account_secret(secrets, kind, account_id, name);
  });
  co_return co_await std::move(task);
}

SecretAnswer<bool> peerweave_account_secret_set_body(SecretCommandContext context, std::string window,
                                                     std::string kind, std::string account_id,
                                                     std::string name, std::string value,
                                                     std::optional<bool> only_if_absent) {
  if (auto allowed = require_main_window_secrets(window); !allowed) co_return refused<bool>(allowed.error());
  if (auto named = require_webview_secret_name(name); !named) co_return refused<bool>(named.error());
  if (auto checked = check_secret_value(value); !checked) co_return refused<bool>(checked.error());
  auto task = run_secret_operation(
      *context.runtime, [secrets = context.secrets, kind = std::move(kind), account_id = std::move(account_id),
                         name = std::move(name), value = std::move(value),
                         keep = only_if_absent.value_or(false)]() mutable {
        auto stored = set_account_secret(secrets, kind, account_id, name, value, keep);
        OPENSSL_cleanse(value.data(), value.size());
        return stored;
      });
  co_return co_await std::move(task);
}

SecretAnswer<void> peerweave_account_secret_delete_body(SecretCommandContext context, std::string window,
                                                        std::string kind, std::string account_id,
                                                        std::string name) {
  if (auto allowed = require_main_window_secrets(window); !allowed) co_return refused<void>(allowed.error());
  if (auto named = require_webview_secret_name(name); !named) co_return refused<void>(named.error());
  if (kind == kServiceKind) co_return refused<void>(std::string(kServiceTrustNotSecret));
  auto task = run_secret_operation(*context.runtime, [secrets = context.secrets, kind = std::move(kind),
                                                      account_id = std::move(account_id),
                                                      name = std::move(name)] {
    return delete_account_secret(secrets, kind, account_id, name);
  });
  co_return co_await std::move(task);
}

SecretAnswer<void> peerweave_account_secret_clear_body(SecretCommandContext context, std::string window,
                                                       std::string kind, std::string account_id) {
  if (auto allowed = require_main_window_secrets(window); !allowed) co_return refused<void>(allowed.error());
  if (kind == kServiceKind) co_return refused<void>(std::string(kServiceTrustNotSecret));
  if (auto scope = parse_account_scope(kind, account_id); !scope) co_return refused<void>(scope.error());
  // Nothing may keep running on keys that are about to disappear.
  if (context.hooks.stop_account_tor) context.hooks.stop_account_tor(account_id);
  if (context.hooks.reset_account_links) context.hooks.reset_account_links(account_id);
  if (context.hooks.close_all_call_media) context.hooks.close_all_call_media();
  auto task = run_secret_operation(*context.runtime, [secrets = context.secrets, kind = std::move(kind),
                                                      account_id = std::move(account_id)] {
    return clear_account_secrets(secrets, kind, account_id);
  });
  co_return co_await std::move(task);
}

SecretAnswer<std::string> peerweave_account_secret_backend_body(SecretCommandContext context,
                                                                std::string window, std::string kind,
                                                                std::string account_id) {
  if (auto allowed = require_main_window_secrets(window); !allowed) {
    co_return refused<std::string>(allowed.error());
  }
  if (auto scope = parse_account_scope(kind, account_id); !scope) co_return refused<std::string>(scope.error());
  auto task = run_secret_operation(*context.runtime, [secrets = context.secrets, kind = std::move(kind),
                                                      account_id = std::move(account_id)] {
    return account_secret_backend_name(secrets, kind, account_id);
  });
  co_return co_await std::move(task);
}

SecretAnswer<AccountKey> run_secret_task(SecretCommandContext context, std::string account_id,
                                         std::string name, bool rotate) {
  auto task = run_secret_operation(*context.runtime, [secrets = context.secrets,
                                                      account_id = std::move(account_id),
                                                      name = std::move(name), rotate] {
    return load_or_create_key32(secrets, account_id, name, rotate);
  });
  co_return co_await std::move(task);
}

SecretAnswer<DirectEndpointKey> direct_endpoint_key(SecretCommandContext context, std::string account_id,
                                                    bool rotate) {
  auto loading = run_secret_task(context, std::move(account_id), std::string(kDirectEndpointSecret), rotate);
  auto seed = co_await std::move(loading);
  if (!seed) co_return refused<DirectEndpointKey>(seed.error());
  // OpenSSL hashes, clamps and multiplies (RFC 8032) and wipes its own copies.
  std::unique_ptr<EVP_PKEY, EvpKeyFree> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed->bytes().data(), seed->bytes().size()));
  DirectEndpointKey pair;
  std::size_t length = pair.public_key.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pair.public_key.data(), &length) != 1 ||
      length != pair.public_key.size()) {
    co_return refused<DirectEndpointKey>(std::string(kSecretTaskFailed));
  }
  pair.seed = *seed;
  co_return pair;
}

} // namespace vorn
