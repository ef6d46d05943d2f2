#pragma once

// Test authorities that sign consensuses of their own: the committed fixture
// keys (certificate and signing key of authorities 1 to 9), used to re-sign a
// real consensus after a test changed it or to sign one with other
// authorities than the private network's.

#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "vorn/core/base64.h"
#include "vorn/tor_directory/hex.h"
#include "vorn/tor_directory/netdoc/authcert.h"
#include "vorn/tor_directory/netdoc/crypto.h"

namespace vorn::tor_directory::test {

inline std::string fixture_dir() { return VORN_TOR_DIRECTORY_FIXTURES; }

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline std::string fixture(const std::string& name) { return read_file(fixture_dir() + "/" + name); }

struct TestAuthority {
  std::string cert_text;
  AuthCertKeyIds key_ids;
  std::shared_ptr<EVP_PKEY> signing_key;

  // Authority n (1..9) of the fixtures.
  static TestAuthority load(int n) {
    TestAuthority out;
    out.cert_text = fixture("keys/auth" + std::to_string(n) + ".cert");
    auto cert = netdoc::UncheckedAuthCert::parse(out.cert_text);
    if (!cert) throw std::runtime_error("bad fixture certificate");
    out.key_ids = cert.value().key_ids();
    std::string pem = fixture("keys/auth" + std::to_string(n) + ".signing");
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (key == nullptr) throw std::runtime_error("bad fixture signing key");
    out.signing_key.reset(key, EVP_PKEY_free);
    return out;
  }

  // PKCS#1 v1.5 over the bare digest, as directory signatures are made.
  [[nodiscard]] std::vector<std::uint8_t> sign(std::span<const std::uint8_t> digest) const {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(signing_key.get(), nullptr);
    std::vector<std::uint8_t> sig(static_cast<std::size_t>(EVP_PKEY_get_size(signing_key.get())));
    std::size_t length = sig.size();
    if (EVP_PKEY_sign_init(ctx) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_sign(ctx, sig.data(), &length, digest.data(), digest.size()) != 1) {
      EVP_PKEY_CTX_free(ctx);
      throw std::runtime_error("signing failed");
    }
    EVP_PKEY_CTX_free(ctx);
    sig.resize(length);
    return sig;
  }
};

inline std::string upper_hex(std::span<const std::uint8_t> bytes) {
  std::string h = hex_encode(bytes);
  for (auto& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return h;
}

// `consensus` with its signatures replaced by SHA-256 signatures of `signers`.
inline std::string resign(std::string_view consensus, const std::vector<const TestAuthority*>& signers) {
  std::size_t pos = consensus.find("\ndirectory-signature ");
  std::string body(consensus.substr(0, pos + 1));
  auto digest = netdoc::sha256(body + "directory-signature ");
  std::string out = body;
  for (const TestAuthority* a : signers) {
    out += "directory-signature sha256 " + upper_hex(a->key_ids.id_fingerprint) + " " +
           upper_hex(a->key_ids.sk_fingerprint) + "\n-----BEGIN SIGNATURE-----\n";
    std::string b64 = core::base64_encode(a->sign(digest));
    for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
    out += "-----END SIGNATURE-----\n";
  }
  return out;
}

} // namespace vorn::tor_directory::test
