/*
 * Reads minisign public keys and signatures and checks data against them with libsodium. The
 * parsers turn text into fixed-size fields and reject wrong lengths or algorithm tags, so
 * verification works on well-formed input. verify_minisign then checks the key ID, the signature
 * over the data and the global signature over the trusted comment, and returns that comment only
 * when all three pass. verify_minisign_text does the whole chain for a key and signature whose
 * complete texts are themselves base64-encoded. Failures come back as error strings.
 */
#include "vorn/core/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "vorn/core/base64.h"
#include "vorn/core/library_reasons.h"
#include "vorn/core/on_demand.h"
#include "vorn/core/utf8.h"

namespace vorn::core {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

bool sodium_ready() {
  // The static makes the call run once, even with several threads arriving together, and its
  // result holds for the rest of the process. sodium_init returns 1 when the library was already
  // initialised, hence >= 0 and not == 0.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The lines of a text, each without its "\n" or "\r\n".
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into text, which must outlive them. A final newline adds no extra entry: "a\n"
  // gives one line, "a\n\n" gives "a" and an empty one.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::optional<std::vector<std::uint8_t>> decode_line(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return base64_decode(line);
}

} // namespace

// The comment line is optional, so a bare base64 key is accepted too. Lines after the key line are
// not looked at.
Expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text) {
  auto lines = split_lines(text);
  std::size_t index = 0;
  if (!lines.empty() && lines[0].starts_with(kUntrustedPrefix)) index = 1;
  if (index >= lines.size()) return unexpected(std::string("missing public key line"));
  const auto bytes = decode_line(lines[index]);
  if (!bytes) return unexpected(std::string("public key is not valid base64"));
  // 42 bytes are 2 of algorithm tag, 8 of key ID and 32 of Ed25519 key. The fixed-count copies
  // below, and the tag test, depend on this check.
  if (bytes->size() != 42) return unexpected(std::string("public key has the wrong length"));
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return unexpected(std::string("unsupported public key algorithm"));
  MinisignPublicKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

Expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text) {
  const auto lines = split_lines(text);
  // Unlike for a key, the comment line is required here, and the four-line minimum makes lines[1]
  // to lines[3] valid to index.
  if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix)) {
    return unexpected(std::string("incomplete signature file"));
  }
  const auto sig = decode_line(lines[1]);
  // 74 bytes are the 2-byte tag, the 8-byte key ID and the 64-byte signature.
  if (!sig || sig->size() != 74) return unexpected(std::string("invalid signature line"));
  MinisignSignature result;
  // The case of the second letter selects the scheme: "ED" signs a hash of the data, "Ed" the data
  // itself. Mixing them up makes a good signature fail.
  if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
    result.prehashed = true;
  } else if ((*sig)[0] == 'E' && (*sig)[1] == 'd') {
    result.prehashed = false;
  } else {
    return unexpected(std::string("unsupported signature algorithm"));
  }
  std::copy_n(sig->begin() + 2, 8, result.key_id.begin());
  std::copy_n(sig->begin() + 10, 64, result.signature.begin());
  if (!lines[2].starts_with(kTrustedPrefix)) return unexpected(std::string("missing trusted comment"));
  // Copied as an owned string without its prefix or line ending. Trailing spaces stay, since the
  // global signature covers the exact bytes.
  result.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  const auto global = decode_line(lines[3]);
  if (!global || global->size() != 64) return unexpected(std::string("invalid global signature line"));
  std::copy_n(global->begin(), 64, result.global_signature.begin());
  // Blank lines may follow the fourth line, but anything else fails, even a single space.
  for (std::size_t i = 4; i < lines.size(); ++i) {
    if (!lines[i].empty()) return unexpected(std::string("unexpected text after the global signature"));
  }
  return result;
}

Expected<std::string, std::string> verify_minisign(std::span<const std::uint8_t> data, const MinisignPublicKey& key,
                                                   const MinisignSignature& signature) {
  if (!sodium_ready()) return unexpected(on_demand::with_reason("the signature library is unavailable", sodium_unavailable_reason()));
  // Comparing IDs first gives a wrong key its own message. A matching ID is not proof; the
  // signature checks below decide.
  if (key.key_id != signature.key_id) {
    return unexpected(std::string("the signature was made with another key"));
  }
  // libsodium returns 0 for a valid signature, so starting at -1 means failure unless a check
  // succeeds.
  int verified = -1;
  if (signature.prehashed) {
    // The prehashed form signs the unkeyed 64-byte BLAKE2b digest, so the digest size must stay at
    // the maximum; a shorter one would be a different hash.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data());
  } else {
    verified = crypto_sign_verify_detached(signature.signature.data(), data.data(), data.size(), key.key.data());
  }
  if (verified != 0) return unexpected(std::string("signature verification failed"));
  // The global signature covers the 64 signature bytes followed directly by the trusted comment,
  // which ties the comment to this signature. An 11-byte comment gives 75 bytes of input. The
  // order and the missing separator are part of the format.
  std::vector<std::uint8_t> global_input(signature.signature.begin(), signature.signature.end());
  global_input.insert(global_input.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global_input.data(), global_input.size(),
                                  key.key.data()) != 0) {
    return unexpected(std::string("global signature verification failed"));
  }
  return signature.trusted_comment;
}

// Only the key and signature are base64; data is verified byte for byte as passed. The key is
// decoded and parsed before the signature, so if both are bad the key's error is reported. The
// inner key and signature lines are decoded a second time by the parsers.
Expected<std::string, std::string> verify_minisign_text(std::string_view data, std::string_view public_key_base64,
                                                        std::string_view signature_base64) {
  const auto key_bytes = base64_decode(public_key_base64);
  if (!key_bytes) return unexpected(std::string("public key text is not valid base64"));
  const std::string key_text(key_bytes->begin(), key_bytes->end());
  if (!is_valid_utf8(key_text)) return unexpected(std::string("public key text is not UTF-8"));
  auto key = parse_minisign_public_key(key_text);
  if (!key) return unexpected(std::move(key).error());
  const auto sig_bytes = base64_decode(signature_base64);
  if (!sig_bytes) return unexpected(std::string("signature text is not valid base64"));
  const std::string sig_text(sig_bytes->begin(), sig_bytes->end());
  if (!is_valid_utf8(sig_text)) return unexpected(std::string("signature text is not UTF-8"));
  auto signature = parse_minisign_signature(sig_text);
  if (!signature) return unexpected(std::move(signature).error());
  return verify_minisign(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), key.value(),
                         signature.value());
}

} // namespace vorn::core
