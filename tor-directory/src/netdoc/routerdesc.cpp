/*
 * Reads router descriptors in two stages: UncheckedRouterDesc::parse collects the fields, keys,
 * signatures and the exact bytes they cover, and check() then verifies the signatures and releases
 * the RouterDesc. Ed25519Cert is split the same way for the certificate embedded in a descriptor.
 * parse_routerdesc_sequence runs the first stage over concatenated descriptors and leaves check()
 * to its caller.
 */
#include "vorn/tor_directory/netdoc/routerdesc.h"

#include <charconv>

#include <openssl/evp.h>

namespace vorn::tor_directory::netdoc {

namespace {

ParseError error_at(std::string message, std::size_t line) { return ParseError{std::move(message), line}; }

constexpr std::string_view kEdSignaturePrefix = "Tor router descriptor signature v1";
constexpr std::uint8_t kExtSignedWithKey = 4;

// Lines starting with '@' stand before a descriptor and are not part of it. They must be passed
// before the start offset is fixed, or they would be hashed with the signed text.
std::size_t skip_annotations(std::string_view text, std::size_t pos) {
  while (pos < text.size() && text[pos] == '@') {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) return text.size();
    pos = nl + 1;
  }
  return pos;
}

} // namespace

bool ed25519_verify(const Ed25519Key& key, std::string_view message, std::span<const std::uint8_t> signature) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  if (pkey == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 takes no separate digest, hence the null digest type, and needs the whole message in a
  // single call. Both free functions accept null, so one exit path serves success and failure.
  bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, signature.data(), signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

std::optional<Ed25519Cert> Ed25519Cert::parse(std::span<const std::uint8_t> bytes) {
  // version, type, expiration (hours, 4 bytes), key type, key (32), extension count
  if (bytes.size() < 1 + 1 + 4 + 1 + 32 + 1 + 64 || bytes[0] != 1) return std::nullopt;
  // At least 104 bytes are present here, 40 of fixed header and 64 of signature, so the fixed
  // offsets below are in range.
  Ed25519Cert cert;
  cert.cert_type = bytes[1];
  // The expiry is a big-endian count of hours since 1970.
  std::uint32_t hours = static_cast<std::uint32_t>(bytes[2]) << 24 | static_cast<std::uint32_t>(bytes[3]) << 16 |
                        static_cast<std::uint32_t>(bytes[4]) << 8 | bytes[5];
  // Hours past what a SystemTime holds (year 2262) read as "never expires"
  // rather than wrapping.
  constexpr std::uint32_t kMaxHours =
      static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::hours>(SystemTime::duration::max()).count());
  cert.expires = hours >= kMaxHours ? SystemTime::max() : SystemTime{} + std::chrono::hours(hours);
  std::copy(bytes.begin() + 7, bytes.begin() + 39, cert.certified.begin());
  std::size_t n_ext = bytes[39];
  std::size_t pos = 40;
  // The signature takes the last 64 bytes, and extensions may not reach into it.
  const std::size_t body_end = bytes.size() - 64;
  for (std::size_t i = 0; i < n_ext; ++i) {
    // An extension starts with two bytes of length, one of type and one of flags. Header and body
    // are each bounds-checked before they are read.
    if (pos + 4 > body_end) return std::nullopt;
    std::size_t length = static_cast<std::size_t>(bytes[pos]) << 8 | bytes[pos + 1];
    std::uint8_t type = bytes[pos + 2];
    std::uint8_t flags = bytes[pos + 3];
    pos += 4;
    if (pos + length > body_end) return std::nullopt;
    if (type == kExtSignedWithKey) {
      if (length != 32) return std::nullopt;
      Ed25519Key k{};
      std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(pos), bytes.begin() + static_cast<std::ptrdiff_t>(pos + 32), k.begin());
      cert.signer = k;
    } else if ((flags & 1) != 0) {
      return std::nullopt; // an extension we must understand but do not
    }
    pos += length;
  }
  // Extensions must end exactly where the signature begins. With a single 32-byte extension, pos
  // ends at 40 + 4 + 32 = 76, so the certificate must be 140 bytes long.
  if (pos != body_end) return std::nullopt;
  cert.signed_bytes.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(body_end));
  std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(body_end), bytes.end(), cert.signature.begin());
  return cert;
}

// Tests the signature alone and does not consult expires. For descriptors, the expiry is passed on
// in identity_cert_expires.
bool Ed25519Cert::check(const Ed25519Key& signing_key) const {
  std::string_view message(reinterpret_cast<const char*>(signed_bytes.data()), signed_bytes.size());
  return ed25519_verify(signing_key, message, signature);
}

// Starts at offset and runs through the router-signature item; keywords without a branch here are
// passed over. Success means that the text is well formed and complete, not that a signature
// holds, which is for check() to establish.
ParseResult<UncheckedRouterDesc> UncheckedRouterDesc::parse(std::string_view text, std::size_t offset) {
  offset = skip_annotations(text, offset);
  Reader reader(text, offset);
  UncheckedRouterDesc out;
  out.start_ = offset;
  bool first = true;
  std::optional<Ed25519Key> master_key;
  bool have_cert = false, have_published = false, have_ed_sig = false;
  for (;;) {
    auto next = reader.next();
    if (!next) return core::unexpected(next.error());
    if (!next.value()) return core::unexpected(error_at("descriptor ends before its signature", reader.line()));
    const Item& item = *next.value();
    // The first item must be the router line with five arguments. Of these, the nickname and the
    // port in args[2] are kept.
    if (first) {
      auto args = split_args(item.args);
      unsigned port = 0;
      if (item.keyword != "router" || args.size() != 5 || args[0].empty() || args[0].size() > 19) {
        return core::unexpected(error_at("not a router descriptor", item.line));
      }
      out.desc_.nickname = std::string(args[0]);
      auto [p, ec] = std::from_chars(args[2].data(), args[2].data() + args[2].size(), port);
      // from_chars stops quietly at the first non-digit, so the end pointer is compared as well:
      // "9001x" is refused.
      if (ec != std::errc{} || p != args[2].data() + args[2].size() || port > 65535) {
        return core::unexpected(error_at("bad router port", item.line));
      }
      out.desc_.or_port = static_cast<std::uint16_t>(port);
      first = false;
      continue;
    }
    if (item.keyword == "identity-ed25519") {
      auto bytes = item.object_tag == "ED25519 CERT" ? decode_base64(item.object_body) : std::nullopt;
      auto cert = bytes ? Ed25519Cert::parse(*bytes) : std::nullopt;
      // A signer is required because the comparison after the loop dereferences it.
      if (!cert || cert->cert_type != 4 || !cert->signer) {
        return core::unexpected(error_at("bad identity-ed25519", item.line));
      }
      out.identity_cert_ = std::move(*cert);
      have_cert = true;
    } else if (item.keyword == "master-key-ed25519") {
      Ed25519Key k{};
      if (!decode_base64_exact(item.arg(0), k)) return core::unexpected(error_at("bad master-key-ed25519", item.line));
      master_key = k;
    } else if (item.keyword == "published") {
      auto t = parse_time(item.args);
      if (!t) return core::unexpected(error_at("bad published", item.line));
      out.desc_.published = *t;
      have_published = true;
    } else if (item.keyword == "signing-key") {
      auto der = item.object_tag == "RSA PUBLIC KEY" ? decode_base64(item.object_body) : std::nullopt;
      if (der) out.identity_key_ = RsaPublicKey::from_der(*der);
      if (!out.identity_key_) return core::unexpected(error_at("bad signing-key", item.line));
    } else if (item.keyword == "router-sig-ed25519") {
      if (!decode_base64_exact(item.arg(0), out.ed_signature_)) {
        return core::unexpected(error_at("bad router-sig-ed25519", item.line));
      }
      // The signed text runs through the keyword and the space after it, but not the signature
      // itself: 18 + 1 bytes of this line.
      std::size_t covered_end = item.start + item.keyword.size() + 1;
      out.ed_signed_prefix_ = std::string(kEdSignaturePrefix);
      out.ed_signed_prefix_.append(text.substr(offset, covered_end - offset));
      have_ed_sig = true;
    } else if (item.keyword == "router-signature") {
      if (item.object_tag != "SIGNATURE") return core::unexpected(error_at("bad router-signature", item.line));
      auto sig = decode_base64(item.object_body);
      if (!sig) return core::unexpected(error_at("bad router-signature", item.line));
      out.rsa_signature_ = std::move(*sig);
      // The extra byte here is the one after the keyword, so the digest stops short of the
      // signature object.
      std::size_t signed_end = item.start + item.keyword.size() + 1;
      out.desc_.digest = sha1(text.substr(offset, signed_end - offset));
      // Marks the end of the whole item, object included, where a following descriptor can begin.
      out.end_ = item.end;
      break;
    } else if (item.keyword == "router") {
      // A second router line means that the descriptor before it was cut off.
      return core::unexpected(error_at("descriptor ends before its signature", item.line));
    }
  }
  if (!have_cert || !master_key || !have_published || !out.identity_key_ || !have_ed_sig) {
    return core::unexpected(error_at("router descriptor lacks a required item", 0));
  }
  // check() verifies the certificate with the master key, so that key has to be the signer the
  // certificate names.
  if (*master_key != *out.identity_cert_.signer) {
    return core::unexpected(error_at("master-key-ed25519 is not the certificate's signer", 0));
  }
  out.desc_.ed25519_identity = *master_key;
  out.desc_.rsa_identity = out.identity_key_->fingerprint();
  out.desc_.identity_cert_expires = out.identity_cert_.expires;
  return out;
}

// Follows a chain: the RSA identity key signs the descriptor digest, the master key signs the
// certificate, and the key certified there signs the SHA-256 of prefix and text. Expects an object
// that parse() returned, since identity_key_ is dereferenced without a test.
core::Expected<RouterDesc, std::string> UncheckedRouterDesc::check() const {
  if (!identity_key_->verify(desc_.digest, rsa_signature_)) return core::unexpected(std::string("bad router-signature"));
  if (!identity_cert_.check(desc_.ed25519_identity)) return core::unexpected(std::string("bad identity-ed25519 certificate"));
  auto digest = sha256(ed_signed_prefix_);
  std::string_view message(reinterpret_cast<const char*>(digest.data()), digest.size());
  if (!ed25519_verify(identity_cert_.certified, message, ed_signature_)) {
    return core::unexpected(std::string("bad router-sig-ed25519"));
  }
  return desc_;
}

// On a bad descriptor, error is set and reading stops, while the ones parsed before it stay in
// descs. Empty text gives neither descriptors nor an error.
RouterDescSequence parse_routerdesc_sequence(std::string_view text) {
  RouterDescSequence out;
  std::size_t pos = skip_annotations(text, 0);
  while (pos < text.size()) {
    auto desc = UncheckedRouterDesc::parse(text, pos);
    if (!desc) {
      out.error = desc.error();
      break;
    }
    // end() has to be read before the descriptor is moved into the list.
    pos = skip_annotations(text, desc.value().end());
    out.descs.push_back(std::move(desc.value()));
  }
  return out;
}

} // namespace vorn::tor_directory::netdoc
