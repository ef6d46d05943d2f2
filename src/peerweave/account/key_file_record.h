#pragma once

// The record inside a Peerweave key file, and its strict reader and writer.
//
// The file holds one JSON object with exactly three members: "version" (an
// unsigned integer up to 255), "backend" ("keychain" or "file") and "secrets"
// (an object of text values). The reader refuses anything it does not fully
// understand: unknown or repeated members (also a secret name given twice), a missing member, a wrong type, a
// value out of range, and any byte but JSON whitespace after the record. The
// array form [version, backend, secrets] and the backend written as a
// one-member object ({"file":null}) are accepted as well. The value rules
// (version 1, which names exist) are the key file's own, not the reader's.
//
// Thread-safety: pure functions, callable from any thread.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <vorn/core/expected.h>

namespace vorn {

// Where an account's Peerweave secrets live.
enum class KeyStorageBackend { keychain, file };

// The key file in memory. `secrets` is ordered by the bytes of the names.
struct PeerweaveKeyFile {
  std::uint8_t version = 0;
  KeyStorageBackend backend = KeyStorageBackend::keychain;
  std::map<std::string, std::string> secrets;

  friend bool operator==(const PeerweaveKeyFile&, const PeerweaveKeyFile&) = default;
};

// "keychain" or "file".
[[nodiscard]] std::string_view backend_name(KeyStorageBackend backend);

// The record, or the reader's diagnostic text (with line and column). The key
// file reader replaces that text by its own; it is for logs and tests only.
[[nodiscard]] core::Expected<PeerweaveKeyFile, std::string> parse_key_file_record(
    std::string_view bytes);

// Compact form: no whitespace, members in the order version, backend,
// secrets, secret names ascending, standard JSON escaping. Fails for text
// that is not valid UTF-8.
[[nodiscard]] core::Expected<std::string, std::string> serialize_key_file_record(
    const PeerweaveKeyFile& file);

} // namespace vorn
