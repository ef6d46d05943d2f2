/*
 * Seals and opens model containers. A clear header of magic, version byte and nonce is followed by
 * a ChaCha20 payload: description length, description, weight length, weights. The key is derived
 * afresh from built-in constants for each operation, and one XOR routine serves both directions. A
 * full open deciphers the caller's buffer in place and returns views into it, so that buffer must
 * outlive them and be wiped by the caller; a payload that fails its checks is wiped here. The
 * description can also be read alone, from a const container, without deciphering the weights.
 */
#include "denoise/vexilor_runtime/seal/sealed_model.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include <nlohmann/json.hpp>

#include "vorn/core/utf8.h"

namespace vorn::vexilor {

namespace {

// Built-in seed material and mask of the model key. They only keep the model
// from being read straight out of the binary; see the header.
constexpr std::array<std::uint8_t, 32> kSeedKey = {
    0x5e, 0x91, 0x2c, 0xd4, 0x07, 0xb8, 0x63, 0xfa, 0x1d, 0x4e, 0xa9, 0x30, 0xc7, 0x82, 0x6b, 0x15,
    0xe0, 0x3f, 0x98, 0x54, 0xab, 0x26, 0x7d, 0xc1, 0x09, 0xf3, 0x4a, 0xbe, 0x72, 0x1c, 0xd5, 0x68};
constexpr std::uint32_t kSeedCounter = 0x564f524e;  // "NROV"
constexpr SealNonce kSeedNonce = {0x76, 0x65, 0x78, 0x69, 0x6c, 0x6f, 0x72, 0x2d, 0x6b, 0x65, 0x79, 0x31};
constexpr std::array<std::uint8_t, 32> kKeyMask = {
    0xa3, 0x17, 0x4c, 0xe9, 0x5a, 0x80, 0x3d, 0x62, 0xf1, 0x0b, 0x96, 0xc4, 0x28, 0x7e, 0xd3, 0x45,
    0x1f, 0xb2, 0x69, 0x0e, 0x84, 0xcd, 0x57, 0x3a, 0xe6, 0x91, 0x2b, 0x78, 0xc0, 0x4d, 0x13, 0xaf};

constexpr std::size_t kBlock = 64;

// Lets each early return in start_stream release the context.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Starts a ChaCha20 stream at `position` of the key stream: OpenSSL's IV is
// the little-endian block counter followed by the nonce, and the bytes before
// `position` in its block are run through and dropped.
CipherCtx start_stream(const CipherKey& key, const SealNonce& nonce, std::uint64_t position) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return nullptr;
  // Position 130 gives counter 2 and leaves 2 bytes to skip; position 4 gives counter 0 and leaves
  // 4.
  const auto counter = static_cast<std::uint32_t>(position / kBlock);
  std::array<std::uint8_t, 16> iv{};
  for (int i = 0; i < 4; ++i) iv[i] = static_cast<std::uint8_t>(counter >> (8 * i));
  std::copy(nonce.begin(), nonce.end(), iv.begin() + 4);
  if (EVP_EncryptInit_ex(ctx.get(), EVP_chacha20(), nullptr, key.bytes().data(), iv.data()) != 1) return nullptr;
  const auto skip = static_cast<int>(position % kBlock);
  if (skip > 0) {
    // Enciphering zeros advances the stream and leaves bare key stream in the scratch block, which
    // is why it is cleansed.
    std::array<std::uint8_t, kBlock> scratch{};
    int written = 0;
    if (EVP_EncryptUpdate(ctx.get(), scratch.data(), &written, scratch.data(), skip) != 1) return nullptr;
    OPENSSL_cleanse(scratch.data(), scratch.size());
  }
  return ctx;
}

// Works in place and continues from where the context stands, so the chunks form one unbroken
// stream. On failure, earlier chunks have already been changed.
bool xor_stream(EVP_CIPHER_CTX* ctx, std::span<std::uint8_t> data) {
  constexpr std::size_t kChunk = 1u << 30;  // EVP lengths are ints
  for (std::size_t done = 0; done < data.size();) {
    const std::size_t n = std::min(kChunk, data.size() - done);
    int written = 0;
    if (EVP_EncryptUpdate(ctx, data.data() + done, &written, data.data() + done, static_cast<int>(n)) != 1) {
      return false;
    }
    done += n;
  }
  return true;
}

// The position is a byte offset into the key stream, not into the data. Applying the same call
// twice restores the data.
bool xor_at(const CipherKey& key, const SealNonce& nonce, std::uint64_t position, std::span<std::uint8_t> data) {
  auto ctx = start_stream(key, nonce, position);
  return ctx && xor_stream(ctx.get(), data);
}

// Assembles the value byte by byte, so neither alignment nor the host's byte order matters: 00 01
// 00 00 reads as 256.
std::uint32_t read_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void write_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Steps 1 to 3 of both openers: magic, version, header length.
core::Expected<SealNonce, std::string> read_header(std::span<const std::uint8_t> container) {
  if (container.size() < kSealMagic.size() || as_text(container.first(kSealMagic.size())) != kSealMagic) {
    return core::unexpected(std::string(kNotSealedText));
  }
  // The version byte sits right after the 8-byte magic. A container that ends with the magic is
  // answered as an unknown version, not as damaged.
  if (container.size() == kSealMagic.size() || container[8] != kSealVersion) {
    return core::unexpected(std::string(kUnknownVersionText));
  }
  if (container.size() < kSealHeaderSize) return core::unexpected(std::string(kDamagedText));
  SealNonce nonce{};
  std::copy_n(container.begin() + 9, nonce.size(), nonce.begin());
  return nonce;
}

// The structural checks of a deciphered buffer; the description length when they pass.
std::optional<std::size_t> check_payload(std::span<const std::uint8_t> buffer) {
  const std::size_t n = buffer.size();
  // At least four payload bytes are needed before the description length can be read.
  if (n <= kSealHeaderSize + 3) return std::nullopt;
  const std::span<const std::uint8_t> payload = buffer.subspan(kSealHeaderSize);
  // Both lengths are held in 64 bits, so the sums below cannot wrap even when deciphering yields
  // garbage.
  const std::uint64_t d = read_u32(payload.data());
  if (d > kMaxDescriptionLength || payload.size() < d + 8) return std::nullopt;
  const std::uint64_t w = read_u32(payload.data() + 4 + d);
  // The sizes must match exactly: missing and trailing bytes are both refused. This also
  // guarantees that w bytes follow offset 8 + d.
  if (static_cast<std::uint64_t>(n) != d + w + kSealFixedSize) return std::nullopt;
  if (d == 0 || payload[4] != '{') return std::nullopt;
  if (!core::is_valid_utf8(as_text(payload.subspan(4, d)))) return std::nullopt;
  if (w < kMinWeightsLength || as_text(payload.subspan(8 + d, kWeightMagic.size())) != kWeightMagic) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(d);
}

} // namespace

// OPENSSL_cleanse is used because a plain memset on a dying object may be optimised away.
CipherKey::~CipherKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

// A move wipes its source, so the key bytes remain only in the new object.
CipherKey::CipherKey(CipherKey&& other) noexcept : bytes_(other.bytes_) {
  OPENSSL_cleanse(other.bytes_.data(), other.bytes_.size());
}

bool chacha20_xor(const CipherKey& key, std::uint32_t counter, const SealNonce& nonce,
                  std::span<std::uint8_t> data) {
  // The counter is in 64-byte blocks and is widened before the multiplication: counter 2 starts at
  // byte 128.
  return xor_at(key, nonce, static_cast<std::uint64_t>(counter) * kBlock, data);
}

CipherKey derive_model_key() {
  // One key-stream block of the seed material, folded onto itself and masked.
  const CipherKey seed(kSeedKey);
  std::array<std::uint8_t, kBlock> block{};
  // The block starts as zeros, so the XOR leaves the key stream itself in it.
  const bool ok = chacha20_xor(seed, kSeedCounter, kSeedNonce, block);
  std::array<std::uint8_t, 32> key{};
  // Index 0 combines bytes 0 and 63, index 31 combines bytes 31 and 32, so each of the 64 bytes is
  // used once.
  for (std::size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<std::uint8_t>(block[i] ^ block[kBlock - 1 - i] ^ kKeyMask[i]);
  }
  OPENSSL_cleanse(block.data(), block.size());
  // Without a cipher the key would be the mask alone: every container then
  // opens as damaged, which is the truth of such a build.
  if (!ok) key = kKeyMask;
  CipherKey result(key);
  OPENSSL_cleanse(key.data(), key.size());
  return result;
}

core::Expected<std::vector<std::uint8_t>, std::string> seal_model(std::string_view description,
                                                                  std::span<const std::uint8_t> weights,
                                                                  const SealNonce& nonce) {
  // These checks mirror check_payload, so that what is sealed here also passes the structural
  // checks on opening.
  if (description.empty() || description.size() > kMaxDescriptionLength) {
    return core::unexpected(std::string("the description must be 1 to 65536 bytes long"));
  }
  if (description.front() != '{' || !core::is_valid_utf8(description)) {
    return core::unexpected(std::string("the description must be UTF-8 JSON text starting with \"{\""));
  }
  if (weights.size() < kMinWeightsLength || as_text(weights.first(kWeightMagic.size())) != kWeightMagic) {
    return core::unexpected(std::string("the weight file must start with \"VEXILOR1\""));
  }
  // The weight length is stored in 32 bits.
  if (weights.size() > UINT32_MAX) return core::unexpected(std::string("the weight file is over 4 GiB"));
  std::vector<std::uint8_t> out;
  out.reserve(kSealFixedSize + description.size() + weights.size());
  out.insert(out.end(), kSealMagic.begin(), kSealMagic.end());
  out.push_back(kSealVersion);
  out.insert(out.end(), nonce.begin(), nonce.end());
  write_u32(out, static_cast<std::uint32_t>(description.size()));
  out.insert(out.end(), description.begin(), description.end());
  write_u32(out, static_cast<std::uint32_t>(weights.size()));
  out.insert(out.end(), weights.begin(), weights.end());
  // The header stays in the clear because the opener needs the nonce before it can decipher
  // anything. Key-stream position 0 is the first payload byte.
  if (!xor_at(derive_model_key(), nonce, 0, std::span(out).subspan(kSealHeaderSize))) {
    return core::unexpected(std::string("ChaCha20 is not available from OpenSSL"));
  }
  return out;
}

std::string_view OpenedModel::description() const {
  return as_text(buffer.subspan(kSealHeaderSize + 4, description_length));
}

// The fixed size already counts the header and both length fields, so adding the description
// length lands on the first weight byte.
std::span<const std::uint8_t> OpenedModel::weights() const {
  return buffer.subspan(kSealFixedSize + description_length);
}

core::Expected<OpenedModel, std::string> open_sealed_model(std::span<std::uint8_t> buffer) {
  auto nonce = read_header(buffer);
  if (!nonce) return core::unexpected(std::move(nonce).error());
  const bool deciphered = xor_at(derive_model_key(), *nonce, 0, buffer.subspan(kSealHeaderSize));
  const auto d = deciphered ? check_payload(buffer) : std::nullopt;
  // Reached when the cipher fails as well as when the payload does not check out. Either way the
  // buffer may hold partly deciphered bytes.
  if (!d) {
    wipe_deciphered(buffer);
    return core::unexpected(std::string(kDamagedText));
  }
  return OpenedModel{buffer, *d};
}

void wipe_deciphered(std::span<std::uint8_t> buffer) {
  // The header was never enciphered and is left as it is; a buffer no longer than the header has
  // nothing to wipe.
  if (buffer.size() > kSealHeaderSize) {
    OPENSSL_cleanse(buffer.data() + kSealHeaderSize, buffer.size() - kSealHeaderSize);
  }
}

// Deciphers copies of the length and the text, leaving the container untouched. The weights and
// the total size are not checked, and a length of zero gives an empty string.
core::Expected<std::string, std::string> open_sealed_description(std::span<const std::uint8_t> container) {
  auto nonce = read_header(container);
  if (!nonce) return core::unexpected(std::move(nonce).error());
  if (container.size() < kSealHeaderSize + 4) return core::unexpected(std::string(kDamagedText));
  const CipherKey key = derive_model_key();
  std::array<std::uint8_t, 4> length{};
  std::copy_n(container.begin() + kSealHeaderSize, length.size(), length.begin());
  if (!xor_at(key, *nonce, 0, length)) return core::unexpected(std::string(kDamagedText));
  const std::uint64_t d = read_u32(length.data());
  // Bounds the deciphered length before it is used to slice the container. The earlier size check
  // keeps the subtraction from wrapping.
  if (d > kMaxDescriptionLength || container.size() - kSealHeaderSize < d + 4) {
    return core::unexpected(std::string(kDamagedText));
  }
  std::string text(as_text(container.subspan(kSealHeaderSize + 4, d)));
  const std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(text.data()), text.size());
  // The text starts after the four length bytes, so its key stream starts at position 4.
  if (!xor_at(key, *nonce, 4, bytes) || !core::is_valid_utf8(text)) {
    OPENSSL_cleanse(text.data(), text.size());
    return core::unexpected(std::string(kDamagedText));
  }
  return text;
}

std::optional<std::string> sealed_model_name(std::span<const std::uint8_t> container) {
  auto description = open_sealed_description(container);
  if (!description) return std::nullopt;
  // With exceptions turned off, text that does not parse comes back as a discarded value, which
  // includes the empty description.
  const auto json = nlohmann::json::parse(*description, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  const auto it = json.find("name");
  if (it == json.end() || !it->is_string()) return std::nullopt;
  auto name = it->get<std::string>();
  // Explicit ASCII ranges keep the result independent of the locale. One other character, such as
  // a space, rejects the whole name.
  const bool usable = !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  if (!usable) return std::nullopt;
  return name;
}

} // namespace vorn::vexilor
