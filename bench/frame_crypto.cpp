// Frame encryption on the media path: one Opus frame (goal under 5 µs) and one
// 30 KB video frame (goal 1 GB/s; `openssl speed -evp aes-128-gcm` at 16 KB
// blocks is the anchor). Keys are derived once before timing starts. Beside
// them the key derivation LiveKit's keys take (PBKDF2-HMAC-SHA-256, 100,000
// rounds, one 16-byte frame key): OpenSSL's PKCS5_PBKDF2_HMAC and ours, which
// must give the same bytes in less time.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include <openssl/evp.h>

#include "key_derivation.h"
#include "vorn/media_bindings/frame_cryptor.h"
#include "vorn/media_bindings/key_provider.h"

namespace {

using namespace vorn::media_bindings;

constexpr std::size_t kOpusFrameBytes = 120;  // 20 ms of speech at about 48 kbit/s
constexpr std::size_t kVideoFrameBytes = 30 * 1024;

std::unique_ptr<FrameCryptor> keyed_cryptor(CryptorDirection direction) {
  static const std::shared_ptr<KeyProvider> provider = [] {
    auto options = room_key_provider_options();
    options.ratchet_window_size = 0;
    auto made = KeyProvider::create(options);
    if (!made) std::abort();
    const std::vector<std::uint8_t> key(32, 0x5a);
    if (!made.value()->set_shared_key(0, key)) std::abort();
    return made.value();
  }();
  FrameCryptorConfig config;
  config.direction = direction;
  config.participant_identity = "bench";
  auto cryptor = FrameCryptor::create(provider, config);
  if (!cryptor) std::abort();
  return std::move(cryptor).value();
}

std::vector<std::uint8_t> frame_of(FrameCodec codec, std::size_t size) {
  std::vector<std::uint8_t> frame(size);
  for (std::size_t i = 0; i < size; ++i) frame[i] = static_cast<std::uint8_t>(1 + i * 7 % 251);
  if (codec == FrameCodec::vp8) frame[0] = 0x31;  // delta frame
  if (codec == FrameCodec::h264) {
    const std::uint8_t slice[] = {0, 0, 0, 1, 0x41, 0x9a};
    std::copy(std::begin(slice), std::end(slice), frame.begin());
  }
  return frame;
}

void encrypt_frames(benchmark::State& state, FrameCodec codec, std::size_t size) {
  auto cryptor = keyed_cryptor(CryptorDirection::sender);
  const auto frame = frame_of(codec, size);
  std::vector<std::uint8_t> out;
  out.reserve(FrameCryptor::max_encrypted_size(size));
  std::uint32_t timestamp = 0;
  for (auto _ : state) {
    timestamp += 960;
    auto verdict = cryptor->encrypt({codec, 0x1234, timestamp}, frame, out);
    benchmark::DoNotOptimize(verdict);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void decrypt_frames(benchmark::State& state, FrameCodec codec, std::size_t size) {
  auto sender = keyed_cryptor(CryptorDirection::sender);
  auto receiver = keyed_cryptor(CryptorDirection::receiver);
  std::vector<std::uint8_t> sealed;
  if (sender->encrypt({codec, 0x1234, 0}, frame_of(codec, size), sealed) != FrameVerdict::forward) {
    std::abort();
  }
  std::vector<std::uint8_t> out;
  out.reserve(sealed.size());
  for (auto _ : state) {
    auto verdict = receiver->decrypt(codec, sealed, out);
    benchmark::DoNotOptimize(verdict);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_EncryptOpusFrame(benchmark::State& state) {
  encrypt_frames(state, FrameCodec::opus, kOpusFrameBytes);
}
void BM_DecryptOpusFrame(benchmark::State& state) {
  decrypt_frames(state, FrameCodec::opus, kOpusFrameBytes);
}
void BM_EncryptVp8Frame30K(benchmark::State& state) {
  encrypt_frames(state, FrameCodec::vp8, kVideoFrameBytes);
}
void BM_EncryptH264Frame30K(benchmark::State& state) {
  encrypt_frames(state, FrameCodec::h264, kVideoFrameBytes);
}
void BM_DecryptVp8Frame30K(benchmark::State& state) {
  decrypt_frames(state, FrameCodec::vp8, kVideoFrameBytes);
}

const std::vector<std::uint8_t> kDerivedKey(32, 0x5a);
const std::vector<std::uint8_t> kDerivationSalt = room_key_provider_options().ratchet_salt;

void BM_Pbkdf2OpenSsl(benchmark::State& state) {
  std::vector<std::uint8_t> out(detail::kFrameKeyLength);
  for (auto _ : state) {
    if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(kDerivedKey.data()), static_cast<int>(kDerivedKey.size()),
                          kDerivationSalt.data(), static_cast<int>(kDerivationSalt.size()), detail::kPbkdf2Rounds,
                          EVP_sha256(), static_cast<int>(out.size()), out.data()) != 1) {
      std::abort();
    }
    benchmark::DoNotOptimize(out.data());
  }
}
void BM_Pbkdf2Ours(benchmark::State& state) {
  for (auto _ : state) {
    auto out = detail::pbkdf2_sha256(kDerivedKey, kDerivationSalt, detail::kFrameKeyLength);
    if (out.empty()) std::abort();
    benchmark::DoNotOptimize(out.data());
  }
}

BENCHMARK(BM_EncryptOpusFrame);
BENCHMARK(BM_DecryptOpusFrame);
BENCHMARK(BM_EncryptVp8Frame30K);
BENCHMARK(BM_EncryptH264Frame30K);
BENCHMARK(BM_DecryptVp8Frame30K);
BENCHMARK(BM_Pbkdf2OpenSsl)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pbkdf2Ours)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
