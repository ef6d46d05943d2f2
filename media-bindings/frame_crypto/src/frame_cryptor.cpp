#include "vorn/media_bindings/frame_cryptor.h"

#include <openssl/rand.h>

#include <algorithm>

#include "aes_gcm.h"
#include "frame_layout.h"

namespace vorn::media_bindings {

namespace {

constexpr std::uint8_t kIvLengthByte = static_cast<std::uint8_t>(kFrameIvLength);
// LiveKit's IVs mix a per-SSRC frame count into the timestamp modulo this.
constexpr std::uint32_t kSendCountModulus = 0xffff;
constexpr std::size_t kEncryptionOverhead = kFrameTagLength + kFrameIvLength + kFrameTrailerLength;

using detail::put_u32_be;

} // namespace

struct FrameCryptor::Cipher : detail::AesGcm {};

core::Expected<std::unique_ptr<FrameCryptor>, std::string> FrameCryptor::create(
    std::shared_ptr<KeyProvider> provider, FrameCryptorConfig config) {
  if (!provider) return core::unexpected(std::string("a frame cryptor needs a key provider"));
  auto cipher = std::make_unique<Cipher>();
  if (!cipher->init()) return core::unexpected(std::string("AES-128-GCM is not available"));
  return std::unique_ptr<FrameCryptor>(
      new FrameCryptor(std::move(provider), std::move(config), std::move(cipher)));
}

FrameCryptor::FrameCryptor(std::shared_ptr<KeyProvider> provider, FrameCryptorConfig config,
                           std::unique_ptr<Cipher> cipher)
    : provider_(std::move(provider)), config_(std::move(config)), cipher_(std::move(cipher)) {}

FrameCryptor::~FrameCryptor() = default;

void FrameCryptor::set_enabled(bool enabled) {
  const std::lock_guard lock(mutex_);
  config_.enabled = enabled;
}

bool FrameCryptor::enabled() const {
  const std::lock_guard lock(mutex_);
  return config_.enabled;
}

void FrameCryptor::set_key_index(std::uint8_t index) {
  const std::lock_guard lock(mutex_);
  config_.key_index = index;
}

std::uint8_t FrameCryptor::key_index() const {
  const std::lock_guard lock(mutex_);
  return config_.key_index;
}

FrameCryptorStats FrameCryptor::stats() const {
  const std::lock_guard lock(mutex_);
  return stats_;
}

FrameCryptionState FrameCryptor::state() const {
  const std::lock_guard lock(mutex_);
  return state_;
}

std::size_t FrameCryptor::max_encrypted_size(std::size_t frame_size) {
  // Escaping adds at most one byte per two zero bytes.
  const std::size_t sealed = frame_size + kEncryptionOverhead;
  return sealed + sealed / 2 + 1;
}

std::uint32_t FrameCryptor::next_send_count(std::uint32_t ssrc) {
  auto it = send_counts_.find(ssrc);
  if (it == send_counts_.end()) {
    // A random start, as RTP sequence numbers have one.
    std::uint32_t start = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&start), sizeof start) != 1) start = 0;
    it = send_counts_.emplace(ssrc, start % kSendCountModulus).first;
  }
  return it->second++;
}

FrameVerdict FrameCryptor::encrypt(const OutgoingFrame& info, std::span<const std::uint8_t> frame,
                                   std::vector<std::uint8_t>& out) {
  const std::lock_guard lock(mutex_);
  out.clear();
  if (!config_.enabled || frame.empty()) {
    out.assign(frame.begin(), frame.end());
    ++stats_.passed_through;
    state_ = FrameCryptionState::ok;
    return FrameVerdict::forward;
  }
  const KeySnapshot key = provider_->key(config_.participant_identity, config_.key_index);
  if (!key.chain) {
    // Never send a frame in clear that should have been encrypted.
    ++stats_.dropped_missing_key;
    state_ = FrameCryptionState::missing_key;
    return FrameVerdict::drop;
  }
  const auto header = detail::clear_header_length(info.codec, frame);
  if (!header) {
    ++stats_.encryption_failures;
    state_ = FrameCryptionState::encryption_failed;
    return FrameVerdict::drop;
  }

  std::uint8_t iv[kFrameIvLength];
  const std::uint32_t count = next_send_count(info.ssrc);
  put_u32_be(iv, info.ssrc);
  put_u32_be(iv + 4, info.rtp_timestamp);
  put_u32_be(iv + 8, info.rtp_timestamp - count % kSendCountModulus);

  const auto clear = frame.first(*header);
  const auto plain = frame.subspan(*header);
  const bool escape = info.codec == FrameCodec::h264;
  std::vector<std::uint8_t>& body = escape ? scratch_ : out;
  if (escape) {
    body.clear();
  } else {
    out.reserve(frame.size() + kEncryptionOverhead);
    out.assign(clear.begin(), clear.end());
  }
  if (!cipher_->seal(key.chain->steps.front().frame_key, iv, clear, plain, body)) {
    out.clear();
    ++stats_.encryption_failures;
    state_ = FrameCryptionState::internal_error;
    return FrameVerdict::drop;
  }
  body.insert(body.end(), iv, iv + kFrameIvLength);
  body.push_back(kIvLengthByte);
  body.push_back(config_.key_index);
  if (escape) {
    out.assign(clear.begin(), clear.end());
    detail::escape_start_codes(body, out);
  }
  ++stats_.encrypted;
  state_ = FrameCryptionState::ok;
  return FrameVerdict::forward;
}

FrameVerdict FrameCryptor::decrypt(FrameCodec codec, std::span<const std::uint8_t> frame,
                                   std::vector<std::uint8_t>& out) {
  bool first_failure = false;
  FrameVerdict verdict = FrameVerdict::drop;
  {
    const std::lock_guard lock(mutex_);
    const bool failed_before = stats_.decryption_failures > 0;
    verdict = decrypt_locked(codec, frame, out);
    first_failure = !failed_before && stats_.decryption_failures > 0;
  }
  if (first_failure && config_.on_first_decryption_failure) config_.on_first_decryption_failure();
  return verdict;
}

FrameVerdict FrameCryptor::decrypt_locked(FrameCodec codec, std::span<const std::uint8_t> frame,
                                          std::vector<std::uint8_t>& out) {
  out.clear();
  if (!config_.enabled || frame.empty()) {
    out.assign(frame.begin(), frame.end());
    ++stats_.passed_through;
    state_ = FrameCryptionState::ok;
    return FrameVerdict::forward;
  }
  const auto malformed = [this] {
    ++stats_.dropped_malformed;
    state_ = FrameCryptionState::decryption_failed;
    return FrameVerdict::drop;
  };

  const auto header = detail::clear_header_length(codec, frame);
  if (!header) return malformed();
  const auto clear = frame.first(*header);
  std::span<const std::uint8_t> body = frame.subspan(*header);
  if (codec == FrameCodec::h264) {
    scratch_.clear();
    detail::unescape_start_codes(body, scratch_);
    body = scratch_;
  }
  if (body.size() < kFrameTrailerLength) return malformed();
  const std::uint8_t iv_length = body[body.size() - 2];
  const std::uint8_t key_index = body[body.size() - 1];
  if (iv_length != kFrameIvLength) return malformed();
  if (body.size() < kEncryptionOverhead) return malformed();
  if (key_index >= provider_->options().key_ring_size) return malformed();

  const KeySnapshot key = provider_->key(config_.participant_identity, key_index);
  if (!key.chain || !key.valid) {
    state_ = FrameCryptionState::missing_key;
    if (key.chain || provider_->options().discard_frame_when_cryptor_not_ready) {
      ++stats_.dropped_missing_key;
      return FrameVerdict::drop;
    }
    out.assign(frame.begin(), frame.end());
    ++stats_.passed_through;
    return FrameVerdict::forward;
  }

  const std::size_t sealed_length = body.size() - kEncryptionOverhead;
  const auto sealed = body.first(sealed_length);
  const auto tag = body.subspan(sealed_length, kFrameTagLength);
  const auto iv = body.subspan(sealed_length + kFrameTagLength, kFrameIvLength);
  const std::size_t tries = std::min(key.chain->steps.size(),
                                     static_cast<std::size_t>(provider_->options().ratchet_window_size) + 1);
  out.reserve(frame.size());
  for (std::size_t step = 0; step < tries; ++step) {
    out.assign(clear.begin(), clear.end());
    if (!cipher_->open(key.chain->steps[step].frame_key, iv, clear, sealed, tag, out)) continue;
    provider_->report_decrypted(config_.participant_identity, key_index, key.chain,
                                static_cast<int>(step));
    ++stats_.decrypted;
    if (step > 0) {
      ++stats_.ratchet_recoveries;
      state_ = FrameCryptionState::key_ratcheted;
    } else {
      state_ = FrameCryptionState::ok;
    }
    return FrameVerdict::forward;
  }
  out.clear();
  provider_->report_failed(config_.participant_identity, key_index, key.chain);
  ++stats_.decryption_failures;
  state_ = FrameCryptionState::decryption_failed;
  return FrameVerdict::drop;
}

} // namespace vorn::media_bindings
