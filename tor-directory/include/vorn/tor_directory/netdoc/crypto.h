#pragma once

// The signatures directory documents carry: RSA-1024 keys in PKCS#1 DER, and
// signatures that are the PKCS#1 v1.5 padding of a bare SHA-1 or SHA-256
// digest (no algorithm identifier inside), checked with OpenSSL.
//
// Thread-safety: a key is immutable once built and may be shared.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace vorn::tor_directory::netdoc {

using Sha1Digest = std::array<std::uint8_t, 20>;
using Sha256Digest = std::array<std::uint8_t, 32>;

[[nodiscard]] Sha1Digest sha1(std::string_view bytes);
[[nodiscard]] Sha1Digest sha1(std::span<const std::uint8_t> bytes);
[[nodiscard]] Sha256Digest sha256(std::string_view bytes);

class RsaPublicKey {
 public:
  // From the body of a "RSA PUBLIC KEY" object (PKCS#1 DER); nullopt when it is
  // not an RSA key.
  [[nodiscard]] static std::optional<RsaPublicKey> from_der(std::span<const std::uint8_t> der);

  // SHA-1 of the DER form: the key's fingerprint.
  [[nodiscard]] const Sha1Digest& fingerprint() const { return fingerprint_; }
  [[nodiscard]] unsigned bits() const;
  // True when `signature` recovers to exactly `digest`.
  [[nodiscard]] bool verify(std::span<const std::uint8_t> digest, std::span<const std::uint8_t> signature) const;

 private:
  struct Key;
  std::shared_ptr<const Key> key_;
  Sha1Digest fingerprint_{};
};

} // namespace vorn::tor_directory::netdoc
