#pragma once

// The system keychain as the Peerweave secrets use it: entries named by a
// user name under one service, read, written and deleted one at a time, plus
// the session bus question of whether a Secret Service exists at all.
//
// SystemKeychain keeps each entry as one Secret Service item (libsecret)
// whose secret is the text (content type "text/plain") and whose attributes
// are `service`, `username` and `target` = "default"; items are matched by
// these attributes alone, whatever schema stored them. The application's own
// credential entries use the same mapping, so a Peerweave user name can be
// checked against theirs.
//
// Failures keep the client's own text. A platform failure means the client
// could not reach a Secret Service at all (no bus, nobody owns the name);
// every other failure (a locked collection, a refused access) is "other".
//
// Thread-safety: every call blocks on D-Bus; run them on the blocking pool.
// SystemKeychain may be used from any thread (libsecret's sync calls run
// their own main context).

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <vorn/core/expected.h>

namespace vorn {

enum class KeychainFailure { platform, other };

struct KeychainError {
  KeychainFailure kind = KeychainFailure::other;
  std::string text;
};

class Keychain {
 public:
  virtual ~Keychain() = default;

  // The entry's value as stored (possibly empty), or nullopt when no entry
  // exists.
  [[nodiscard]] virtual core::Expected<std::optional<std::string>, KeychainError> read(
      std::string_view user_name) = 0;
  // Creates or replaces the entry.
  [[nodiscard]] virtual core::Expected<void, KeychainError> write(std::string_view user_name,
                                                                  std::string_view value) = 0;
  // Deletes the entry; a missing entry is success.
  [[nodiscard]] virtual core::Expected<void, KeychainError> remove(std::string_view user_name) = 0;

  // Asks the session bus, over a connection of its own that is closed before
  // it answers: true when this session has no Secret Service (no session bus
  // can be reached, or "org.freedesktop.secrets" is neither owned nor
  // activatable), false when one exists, or the bus error's text.
  [[nodiscard]] virtual core::Expected<bool, std::string> secret_service_missing() = 0;
};

using KeychainPtr = std::shared_ptr<Keychain>;

// The Secret Service through libsecret and GDBus, for entries under `service`.
[[nodiscard]] KeychainPtr make_system_keychain(std::string service);

} // namespace vorn
