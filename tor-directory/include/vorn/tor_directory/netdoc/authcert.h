#pragma once

// Directory authority key certificates: an authority's long-term identity key
// vouches for a medium-term signing key, which signs consensuses. Parsing
// checks the shape and that the stated fingerprint is the identity key's;
// check() verifies both signatures (the signing key's cross-certificate of the
// identity and the identity's certification of the whole text).
//
// Thread-safety: immutable values.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "vorn/tor_directory/netdoc/crypto.h"
#include "vorn/tor_directory/netdoc/reader.h"
#include "vorn/tor_directory/storage.h"

namespace vorn::tor_directory::netdoc {

class AuthCert {
 public:
  [[nodiscard]] const AuthCertKeyIds& key_ids() const { return key_ids_; }
  [[nodiscard]] SystemTime published() const { return published_; }
  [[nodiscard]] SystemTime expires() const { return expires_; }
  [[nodiscard]] const RsaPublicKey& signing_key() const { return *signing_key_; }

 private:
  friend class UncheckedAuthCert;
  AuthCertKeyIds key_ids_;
  SystemTime published_;
  SystemTime expires_;
  std::optional<RsaPublicKey> signing_key_;
};

class UncheckedAuthCert {
 public:
  // Parses one certificate starting at `offset`; the certificate ends after
  // its certification object.
  [[nodiscard]] static ParseResult<UncheckedAuthCert> parse(std::string_view text, std::size_t offset = 0);

  [[nodiscard]] const AuthCertKeyIds& key_ids() const { return cert_.key_ids_; }
  [[nodiscard]] SystemTime published() const { return cert_.published_; }
  [[nodiscard]] SystemTime expires() const { return cert_.expires_; }
  // The span of the text this certificate occupies.
  [[nodiscard]] std::size_t start() const { return start_; }
  [[nodiscard]] std::size_t end() const { return end_; }

  // Both signatures; the error names the one that failed.
  [[nodiscard]] core::Expected<AuthCert, std::string> check() const;

 private:
  AuthCert cert_;
  std::optional<RsaPublicKey> identity_key_;
  Sha1Digest signed_digest_{};
  std::vector<std::uint8_t> crosscert_;
  std::vector<std::uint8_t> certification_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

// Every certificate of a text, one after another. Stops at the first that
// does not parse, keeping what came before it along with the error.
struct AuthCertSequence {
  std::vector<UncheckedAuthCert> certs;
  std::optional<ParseError> error;
};
[[nodiscard]] AuthCertSequence parse_authcert_sequence(std::string_view text);

} // namespace vorn::tor_directory::netdoc
