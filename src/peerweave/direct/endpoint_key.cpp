/*
 * Wires up where account secrets are kept and derives the endpoint signing key from the stored
 * seed, keeping no state between calls.
 */
#include "peerweave/direct/endpoint_key.h"

#include <utility>

namespace vorn::peerweave {

SecretContext account_secrets(std::function<core::DirResult()> data_dir, KeychainPtr keychain) {
  SecretContext secrets;
  // The folder is asked for on each call, not now; calling an empty std::function would throw, so
  // that case becomes an error result.
  secrets.data_dir = [source = std::move(data_dir)]() -> core::DirResult {
    if (!source) return core::unexpected(std::string("No app data folder"));
    return source();
  };
  secrets.keychain = std::move(keychain);
  secrets.unix_seconds = system_unix_seconds;
  return secrets;
}

boost::asio::awaitable<SignalResult<SigningKey>> endpoint_signing_key(SecretCommandContext context,
                                                                     std::string account, bool rotate) {
  auto pending_key = direct_endpoint_key(std::move(context), std::move(account), rotate);
  // An awaitable is move-only, hence the move.
  auto key = co_await std::move(pending_key);
  if (!key) co_return core::unexpected(std::move(key).error());
  co_return SigningKey::from_seed(key->seed.bytes());
}

} // namespace vorn::peerweave
