#pragma once

// Router descriptors: what a relay (or a bridge) says about itself, signed
// twice: with its RSA identity key ("router-signature", over the text from
// "router" through "router-signature\n", whose SHA-1 is the descriptor's
// digest) and with its Ed25519 signing key ("router-sig-ed25519"), which its
// Ed25519 identity certifies in "identity-ed25519". Annotation lines ("@...")
// that caches put before each descriptor are not part of it.
//
// Thread-safety: immutable values.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/tor_directory/netdoc/crypto.h"
#include "vorn/tor_directory/netdoc/reader.h"
#include "vorn/tor_directory/storage.h"

namespace vorn::tor_directory::netdoc {

using Ed25519Key = std::array<std::uint8_t, 32>;

// Verifies an Ed25519 signature with OpenSSL.
[[nodiscard]] bool ed25519_verify(const Ed25519Key& key, std::string_view message,
                                  std::span<const std::uint8_t> signature);

// A Tor Ed25519 certificate: `signer` vouches for `certified` until `expires`.
struct Ed25519Cert {
  std::uint8_t cert_type = 0;
  SystemTime expires;
  Ed25519Key certified{};
  std::optional<Ed25519Key> signer; // from the signed-with-key extension
  std::vector<std::uint8_t> signed_bytes;
  std::array<std::uint8_t, 64> signature{};

  [[nodiscard]] static std::optional<Ed25519Cert> parse(std::span<const std::uint8_t> bytes);
  [[nodiscard]] bool check(const Ed25519Key& signing_key) const;
};

struct RouterDesc {
  std::string nickname;
  Fingerprint rsa_identity{};
  Ed25519Key ed25519_identity{};
  RdDigest digest{};
  SystemTime published;
  SystemTime identity_cert_expires;
  std::uint16_t or_port = 0;
};

class UncheckedRouterDesc {
 public:
  // One descriptor starting at `offset` (after any annotations).
  [[nodiscard]] static ParseResult<UncheckedRouterDesc> parse(std::string_view text, std::size_t offset = 0);

  [[nodiscard]] const RouterDesc& unchecked() const { return desc_; }
  [[nodiscard]] std::size_t start() const { return start_; }
  [[nodiscard]] std::size_t end() const { return end_; }
  // Both signatures and the identity certificate.
  [[nodiscard]] core::Expected<RouterDesc, std::string> check() const;

 private:
  RouterDesc desc_;
  std::optional<RsaPublicKey> identity_key_;
  std::vector<std::uint8_t> rsa_signature_;
  Ed25519Cert identity_cert_;
  std::string ed_signed_prefix_; // the text the Ed25519 signature covers, with its prefix
  std::array<std::uint8_t, 64> ed_signature_{};
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

struct RouterDescSequence {
  std::vector<UncheckedRouterDesc> descs;
  std::optional<ParseError> error;
};
[[nodiscard]] RouterDescSequence parse_routerdesc_sequence(std::string_view text);

} // namespace vorn::tor_directory::netdoc
