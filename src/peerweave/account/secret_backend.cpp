#include "peerweave/account/secret_backend.h"

#include "peerweave/account/secret_names.h"

namespace vorn {

core::Expected<bool, std::string> probe_keychain_missing(Keychain& keychain, std::string_view kind,
                                                         std::string_view account_id) {
  for (const std::string_view name : kAccountSecretNames) {
    auto entry = account_secret_entry(kind, account_id, name);
    if (!entry) {
      // Names this scope does not have are skipped; a refused scope ends the probe.
      if (entry.error() == kUnknownAccountSecret || entry.error() == kUnknownServiceSecret) continue;
      return core::unexpected(entry.error());
    }
    auto value = keychain.read(*entry);
    if (value) {
      if (*value) return false;
      continue;
    }
    if (value.error().kind != KeychainFailure::platform) return core::unexpected(value.error().text);
    auto missing = keychain.secret_service_missing();
    if (!missing) return core::unexpected(missing.error());
    if (*missing) return true;
    // A Secret Service exists but could not be reached: a broken keychain.
    return core::unexpected(value.error().text);
  }
  return false;
}

core::Expected<PeerweaveKeyFile, std::string> choose_backend_for_new_key_file(
    Keychain& keychain, const KeyStorageHandle& handle, std::string_view kind, std::string_view account_id) {
  auto missing = probe_keychain_missing(keychain, kind, account_id);
  if (!missing) return core::unexpected(missing.error());
  PeerweaveKeyFile file;
  file.version = kKeyFileVersion;
  file.backend = KeyStorageBackend::keychain;
  if (*missing) {
    auto saved = saved_copy_exists(handle.data_dir.get(), kind, account_id);
    if (!saved) return core::unexpected(saved.error());
    if (*saved) return core::unexpected(std::string(kSavedCopyNeedsKeychain));
    file.backend = KeyStorageBackend::file;
  }
  if (auto written = write_key_file(handle, file); !written) return core::unexpected(written.error());
  return file;
}

} // namespace vorn
