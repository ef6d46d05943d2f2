#pragma once

// How a new account's secrets find their backend.
//
// When an account has no key file yet, the keychain is probed: if any of the
// account's secret entries can be read (an empty value included) the
// keychain works; if reading fails because no Secret Service can be reached,
// the session bus is asked whether one exists at all. Only a session with no
// Secret Service gets the file backend, and never for an account that already
// has a saved copy of its record store (a new key could not open it). A
// broken keychain (present but failing) is an error, so the next operation
// probes again; nothing is written then.
//
// Thread-safety: blocking; runs on the blocking pool under the process-wide
// secret lock (and, for the choice, the key directory lock).

#include <string>
#include <string_view>

#include <vorn/core/expected.h>

#include "peerweave/account/key_file.h"
#include "peerweave/account/keychain.h"

namespace vorn {

inline constexpr std::string_view kSavedCopyNeedsKeychain =
    "Peerweave needs its existing keychain to open this saved copy";

// True: this session has no keychain; false: it works; or an error text.
[[nodiscard]] core::Expected<bool, std::string> probe_keychain_missing(Keychain& keychain,
                                                                       std::string_view kind,
                                                                       std::string_view account_id);

// Chooses the backend of an account whose key file does not exist and writes
// the new, empty key file; answers it.
[[nodiscard]] core::Expected<PeerweaveKeyFile, std::string> choose_backend_for_new_key_file(
    Keychain& keychain, const KeyStorageHandle& handle, std::string_view kind, std::string_view account_id);

} // namespace vorn
