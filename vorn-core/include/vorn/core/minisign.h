#pragma once

// Verification of minisign signatures with libsodium: the prehashed algorithm
// ("ED": Ed25519 over the BLAKE2b-512 digest of the data) and the legacy one
// ("Ed": Ed25519 over the data itself), the key identifier that ties a
// signature to its key, and the global signature over the signature and its
// trusted comment.
//
// Files are read in their text form: a public key file is an untrusted
// comment line and a base64 key line; a signature file is an untrusted
// comment line, a base64 signature line, a "trusted comment: " line and a
// base64 global signature line. Line ends may be "\n" or "\r\n".
//
// Errors are values with short English messages; callers that must not show
// details drop them.
//
// Thread-safety: pure functions of their arguments; any thread.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vorn/core/expected.h"

namespace vorn::core {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  // The text after "trusted comment: ", without the line end.
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The key of a public key file's text, or of its key line alone.
[[nodiscard]] Expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text);

[[nodiscard]] Expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text);

// Verifies `data` against the key; success returns the trusted comment, which
// is not interpreted here.
[[nodiscard]] Expected<std::string, std::string> verify_minisign(std::span<const std::uint8_t> data,
                                                                 const MinisignPublicKey& key,
                                                                 const MinisignSignature& signature);

// The texts of both files as base64 (standard alphabet) of their UTF-8 text,
// the form in which update configurations and release documents carry them.
[[nodiscard]] Expected<std::string, std::string> verify_minisign_text(std::string_view data,
                                                                      std::string_view public_key_base64,
                                                                      std::string_view signature_base64);

} // namespace vorn::core
