#pragma once

// Frame encryption of one RTP sender or receiver, in the frame format of
// LiveKit's clients so rooms interoperate:
//
//   clear header | AES-128-GCM ciphertext | 16-byte tag | 12-byte IV | 12 | key index
//
// The clear header stays readable for packetizers and routers and is the
// authenticated data: 1 byte for Opus; for VP8 10 bytes of a key frame and 3
// of a delta frame, as the VP8 frame tag says; for H.264 (Annex B) everything
// up to the first slice's NAL header and one byte more, and everything after
// the header is escaped against start codes as NAL payloads are.
//
// Bad frames (shorter than their trailer, an IV length other than 12, a key
// index outside the ring, no slice in an H.264 frame) are dropped and
// counted; nothing is read outside the frame.
//
// Thread-safety: every method may be called from any thread; frames of one
// cryptor are processed one at a time. No method derives keys.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "vorn/media_bindings/key_provider.h"

namespace vorn::media_bindings {

enum class FrameCodec { opus, vp8, h264 };

enum class CryptorDirection { sender, receiver };

// The first of the kit's frame-crypto algorithms; the only one we speak.
enum class FrameCryptoAlgorithm { aes_gcm };

// The last thing that happened to a frame.
enum class FrameCryptionState {
  fresh,              // no frame yet
  ok,
  encryption_failed,  // the sender had no key or the frame had no clear header
  decryption_failed,  // no key of the window opened it, or it was malformed
  missing_key,        // no key, or the key was given up
  key_ratcheted,      // opened by a ratcheted key, which is now the key
  internal_error,
};

struct FrameCryptorStats {
  std::uint64_t encrypted = 0;
  std::uint64_t decrypted = 0;
  std::uint64_t passed_through = 0;       // disabled, empty, or no key and not discarding
  std::uint64_t dropped_malformed = 0;    // short, bad IV length, unknown key index, no header
  std::uint64_t dropped_missing_key = 0;  // no key set, or the key given up
  std::uint64_t decryption_failures = 0;  // authenticated by no key of the window
  std::uint64_t encryption_failures = 0;
  std::uint64_t ratchet_recoveries = 0;   // frames opened by a ratcheted key
};

// What the RTP layer knows of a frame to send. The IV is made from it as
// LiveKit's clients make theirs: SSRC, timestamp, and the timestamp less the
// SSRC's frame count (from a random start) modulo 0xffff, each 32 bits big-endian.
// A frame with no slice (H.264) or cut short of its clear header is not sent.
struct OutgoingFrame {
  FrameCodec codec = FrameCodec::opus;
  std::uint32_t ssrc = 0;
  std::uint32_t rtp_timestamp = 0;
};

enum class FrameVerdict {
  forward,  // `out` holds the frame to pass on
  drop,
};

struct FrameCryptorConfig {
  CryptorDirection direction = CryptorDirection::sender;
  std::string participant_identity;
  FrameCryptoAlgorithm algorithm = FrameCryptoAlgorithm::aes_gcm;
  std::uint8_t key_index = 0;
  bool enabled = true;
  // Receiver: called once, for the first frame no key of the window opens, on
  // the thread that decrypts it and outside the cryptor's lock, so that a
  // wrong key is told once rather than per frame.
  std::function<void()> on_first_decryption_failure;
};

inline constexpr std::size_t kFrameIvLength = 12;
inline constexpr std::size_t kFrameTagLength = 16;
inline constexpr std::size_t kFrameTrailerLength = 2;

class FrameCryptor {
 public:
  // Fails when no AES-128-GCM cipher can be had from OpenSSL.
  [[nodiscard]] static core::Expected<std::unique_ptr<FrameCryptor>, std::string> create(
      std::shared_ptr<KeyProvider> provider, FrameCryptorConfig config);
  ~FrameCryptor();
  FrameCryptor(const FrameCryptor&) = delete;
  FrameCryptor& operator=(const FrameCryptor&) = delete;

  void set_enabled(bool enabled);
  [[nodiscard]] bool enabled() const;
  // A sender encrypts under this index from the next frame on.
  void set_key_index(std::uint8_t index);
  [[nodiscard]] std::uint8_t key_index() const;
  [[nodiscard]] const std::string& participant_identity() const { return config_.participant_identity; }
  [[nodiscard]] CryptorDirection direction() const { return config_.direction; }

  // Sender: writes the encrypted frame to `out` (replacing its content).
  // Disabled: copies the frame. No key: drops it, never sends it in clear.
  [[nodiscard]] FrameVerdict encrypt(const OutgoingFrame& info, std::span<const std::uint8_t> frame,
                                     std::vector<std::uint8_t>& out);
  // Receiver: writes the decrypted frame to `out` (replacing its content).
  [[nodiscard]] FrameVerdict decrypt(FrameCodec codec, std::span<const std::uint8_t> frame,
                                     std::vector<std::uint8_t>& out);

  // Room an encrypted frame of `frame_size` bytes can take (H.264 escaping included).
  [[nodiscard]] static std::size_t max_encrypted_size(std::size_t frame_size);

  [[nodiscard]] FrameCryptorStats stats() const;
  [[nodiscard]] FrameCryptionState state() const;

 private:
  struct Cipher;
  FrameCryptor(std::shared_ptr<KeyProvider> provider, FrameCryptorConfig config,
               std::unique_ptr<Cipher> cipher);
  // Per SSRC, frames sent so far from a random start, as LiveKit's IVs count.
  std::uint32_t next_send_count(std::uint32_t ssrc);
  FrameVerdict decrypt_locked(FrameCodec codec, std::span<const std::uint8_t> frame, std::vector<std::uint8_t>& out);

  const std::shared_ptr<KeyProvider> provider_;
  FrameCryptorConfig config_;
  mutable std::mutex mutex_;
  std::unique_ptr<Cipher> cipher_;
  std::map<std::uint32_t, std::uint32_t> send_counts_;
  std::vector<std::uint8_t> scratch_;
  FrameCryptorStats stats_;
  FrameCryptionState state_ = FrameCryptionState::fresh;
};

} // namespace vorn::media_bindings
