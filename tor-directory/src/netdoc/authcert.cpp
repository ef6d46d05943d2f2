/*
 * Turns the text of Tor directory authority key certificates into AuthCert values in two stages.
 * UncheckedAuthCert::parse reads items up to the certification, checks their form and the stated
 * fingerprint, and keeps the signatures with the digest they need. check() then verifies both
 * signatures before it returns the AuthCert. parse_authcert_sequence runs the first stage over
 * certificates laid end to end, taking the end offset of one as the start of the next.
 */
#include "vorn/tor_directory/netdoc/authcert.h"

#include <algorithm>

namespace vorn::tor_directory::netdoc {

namespace {

ParseError error_at(std::string message, std::size_t line) { return ParseError{std::move(message), line}; }

// A wrong tag, bad base64 and bad DER all give nullopt; the caller adds the line number to the
// error.
std::optional<RsaPublicKey> key_of(const Item& item) {
  if (item.object_tag != "RSA PUBLIC KEY") return std::nullopt;
  auto der = decode_base64(item.object_body);
  if (!der) return std::nullopt;
  return RsaPublicKey::from_der(*der);
}

} // namespace

ParseResult<UncheckedAuthCert> UncheckedAuthCert::parse(std::string_view text, std::size_t offset) {
  Reader reader(text, offset);
  UncheckedAuthCert out;
  out.start_ = offset;
  bool first = true;
  std::optional<Sha1Digest> stated_fingerprint;
  std::optional<SystemTime> published;
  std::optional<SystemTime> expires;
  std::optional<RsaPublicKey> signing_key;
  bool have_crosscert = false;
  for (;;) {
    auto next = reader.next();
    if (!next) return core::unexpected(next.error());
    if (!next.value()) return core::unexpected(error_at("certificate ends before its certification", reader.line()));
    const Item& item = *next.value();
    if (first) {
      if (item.keyword != "dir-key-certificate-version" || item.arg(0) != "3") {
        return core::unexpected(error_at("not a version 3 key certificate", item.line));
      }
      first = false;
      continue;
    }
    if (item.keyword == "fingerprint") {
      Sha1Digest fp{};
      if (!decode_hex_exact(item.arg(0), fp)) return core::unexpected(error_at("bad fingerprint", item.line));
      stated_fingerprint = fp;
    } else if (item.keyword == "dir-key-published") {
      published = parse_time(item.args);
      if (!published) return core::unexpected(error_at("bad dir-key-published", item.line));
    } else if (item.keyword == "dir-key-expires") {
      expires = parse_time(item.args);
      if (!expires) return core::unexpected(error_at("bad dir-key-expires", item.line));
    } else if (item.keyword == "dir-identity-key") {
      out.identity_key_ = key_of(item);
      if (!out.identity_key_) return core::unexpected(error_at("bad dir-identity-key", item.line));
    } else if (item.keyword == "dir-signing-key") {
      signing_key = key_of(item);
      if (!signing_key) return core::unexpected(error_at("bad dir-signing-key", item.line));
    } else if (item.keyword == "dir-key-crosscert") {
      if (item.object_tag != "ID SIGNATURE" && item.object_tag != "SIGNATURE") {
        return core::unexpected(error_at("bad dir-key-crosscert", item.line));
      }
      auto sig = decode_base64(item.object_body);
      if (!sig) return core::unexpected(error_at("bad dir-key-crosscert", item.line));
      out.crosscert_ = std::move(*sig);
      have_crosscert = true;
    } else if (item.keyword == "dir-key-certification") {
      if (item.object_tag != "SIGNATURE") return core::unexpected(error_at("bad dir-key-certification", item.line));
      auto sig = decode_base64(item.object_body);
      if (!sig) return core::unexpected(error_at("bad dir-key-certification", item.line));
      out.certification_ = std::move(*sig);
      // Signed: from the version line through the newline after this keyword.
      std::size_t signed_end = item.start + item.keyword.size() + 1;
      // Item offsets count from the start of text, not from offset, hence the subtraction. With
      // offset 200 and the 21-character keyword at 1000, signed_end is 1022 and the digest covers
      // 822 bytes.
      out.signed_digest_ = sha1(text.substr(offset, signed_end - offset));
      out.end_ = item.end;
      break;
    } else if (item.keyword == "dir-key-certificate-version") {
      // A new version line here means the current certificate was cut off; going on would mix the
      // items of two certificates.
      return core::unexpected(error_at("certificate ends before its certification", item.line));
    }
    // dir-address and unknown items are allowed and ignored.
  }
  if (!stated_fingerprint || !published || !expires || !out.identity_key_ || !signing_key || !have_crosscert) {
    return core::unexpected(error_at("key certificate lacks a required item", 0));
  }
  // The stated fingerprint is only a claim, so it is compared with the one computed from the key
  // itself.
  if (*stated_fingerprint != out.identity_key_->fingerprint()) {
    return core::unexpected(error_at("fingerprint is not the identity key's", 0));
  }
  if (*expires < *published) return core::unexpected(error_at("certificate expires before it is published", 0));
  // Both fingerprints are taken before signing_key is moved from below.
  out.cert_.key_ids_ = AuthCertKeyIds{out.identity_key_->fingerprint(), signing_key->fingerprint()};
  out.cert_.published_ = *published;
  out.cert_.expires_ = *expires;
  out.cert_.signing_key_ = std::move(signing_key);
  return out;
}

// Call this only on the result of a successful parse(): both keys are dereferenced without a test.
core::Expected<AuthCert, std::string> UncheckedAuthCert::check() const {
  const Sha1Digest& identity_digest = identity_key_->fingerprint();
  // The signing key signs the identity key's fingerprint, and the identity key signs the
  // certificate, so each key vouches for the other.
  if (!cert_.signing_key_->verify(identity_digest, crosscert_)) {
    return core::unexpected(std::string("bad cross-certificate signature"));
  }
  if (!identity_key_->verify(signed_digest_, certification_)) {
    return core::unexpected(std::string("bad certification signature"));
  }
  return cert_;
}

// Certificates read before a malformed one are kept, and error tells why reading stopped. No
// signature is verified here.
AuthCertSequence parse_authcert_sequence(std::string_view text) {
  AuthCertSequence out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto cert = UncheckedAuthCert::parse(text, pos);
    if (!cert) {
      out.error = cert.error();
      break;
    }
    // The end offset has to be read before the certificate is moved into the list.
    pos = cert.value().end();
    out.certs.push_back(std::move(cert.value()));
  }
  return out;
}

} // namespace vorn::tor_directory::netdoc
