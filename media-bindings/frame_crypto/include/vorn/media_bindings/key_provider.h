#pragma once

// Keys of frame encryption: one ring of keys shared by everyone in a room or
// call (shared-key mode), or one ring per participant.
//
// Keys are interoperable with LiveKit's clients: a key's frame key is
// PBKDF2-HMAC-SHA-256(material, ratchet salt, 100,000 rounds, 128 bits), and a
// ratchet step turns material into PBKDF2-HMAC-SHA-256(material, ratchet salt,
// 100,000 rounds, 256 bits). Every derivation takes tens of milliseconds, so
// none runs while frames are encrypted or decrypted, and none runs before it
// is needed: setting a key derives its frame key alone (one derivation, on
// the caller's thread, or none when the provider's key derivation cache
// already holds it). The `ratchet window` keys that follow it, which a
// receiver tries when a frame fails, are derived the first time a frame fails
// under every key derived so far, in the background (on the provider's own
// thread, or an injected runner); until they are there, frames that need them
// are dropped without counting against the failure tolerance.
//
// Thread-safety: every method may be called from any thread. `set_*` blocks
// its caller for one derivation, `ratchet_*` for at most two; the frame path
// only takes snapshots.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vorn/core/expected.h"

namespace vorn::media_bindings {

struct KeyProviderOptions {
  // One ring for every participant; participants still keep their own
  // failure count and their own ratchet progress.
  bool shared_key = true;
  // Ratchet steps a receiver tries after a frame fails under a key; 0 = none.
  int ratchet_window_size = 0;
  std::vector<std::uint8_t> ratchet_salt;
  // Failed frames (after the window) tolerated under a key before it is given
  // up until a new key is set; −1 never gives up.
  int failure_tolerance = -1;
  // Key indices 0..size−1 are known; a frame naming another index is dropped.
  int key_ring_size = 16;
  // A receiver without a key drops frames (true) or passes them on as they came.
  bool discard_frame_when_cryptor_not_ready = false;
};

// The salt LiveKit's clients ratchet with when a room sets none.
inline constexpr std::string_view kRoomRatchetSalt = "LKFrameEncryptionKey";

// A room's provider: window 16, tolerance −1, ring 16, LiveKit's salt.
[[nodiscard]] KeyProviderOptions room_key_provider_options();
// A direct call's lane: window 0, tolerance −1 (its one key is never set
// again, so it is never given up), ring 1, the lane label as salt, frames
// discarded while there is no key.
[[nodiscard]] KeyProviderOptions call_key_provider_options(std::string_view lane_label);

// One key and its derived frame key.
struct DerivedKey {
  std::vector<std::uint8_t> material;
  std::vector<std::uint8_t> frame_key;  // 16 bytes, AES-128-GCM
};

// A key followed by the ratchet steps derived so far: `steps[0]` is the key in
// use, `steps[n]` the key n ratchet steps later. Immutable once built; a
// longer chain replaces it when more steps are derived.
struct KeyChain {
  std::vector<DerivedKey> steps;
  // Key material does not outlive its last user in memory.
  ~KeyChain();
};

// What a cryptor sees of one participant's key index, for one frame.
struct KeySnapshot {
  std::shared_ptr<const KeyChain> chain;  // null: no key at this index
  bool valid = false;                     // false: given up after too many failures
};

// Runs a key derivation away from the frame path; the task may run on any thread.
using DerivationRunner = std::function<void(std::function<void()> task)>;

class KeyDerivationCache;

class KeyProvider : public std::enable_shared_from_this<KeyProvider> {
 public:
  // Fails on a ring size outside 1..256, a negative window, a tolerance below −1.
  // Without a runner, background derivations run on a thread the provider
  // starts when first needed and joins when it is destroyed. With
  // `derivations`, a key set takes its frame key from there (derived once
  // per key for all the providers that share it).
  [[nodiscard]] static core::Expected<std::shared_ptr<KeyProvider>, std::string> create(
      KeyProviderOptions options, DerivationRunner runner = {},
      std::shared_ptr<KeyDerivationCache> derivations = nullptr);
  ~KeyProvider();
  KeyProvider(const KeyProvider&) = delete;
  KeyProvider& operator=(const KeyProvider&) = delete;

  [[nodiscard]] const KeyProviderOptions& options() const { return options_; }

  // Shared-key mode: sets the key at `index` for every participant and makes
  // it valid again. Fails on an index outside the ring or empty material.
  [[nodiscard]] core::Expected<void, std::string> set_shared_key(
      int index, std::span<const std::uint8_t> material);
  // Advances the shared key one ratchet step for every participant and
  // returns the new material. Fails when no key is set at `index`.
  [[nodiscard]] core::Expected<std::vector<std::uint8_t>, std::string> ratchet_shared_key(
      int index);
  // The shared key's current material.
  [[nodiscard]] core::Expected<std::vector<std::uint8_t>, std::string> export_shared_key(
      int index) const;

  // Per-participant keys (shared-key mode off; in shared-key mode these fail).
  [[nodiscard]] core::Expected<void, std::string> set_key(
      std::string_view participant, int index, std::span<const std::uint8_t> material);
  [[nodiscard]] core::Expected<std::vector<std::uint8_t>, std::string> ratchet_key(
      std::string_view participant, int index);
  [[nodiscard]] core::Expected<std::vector<std::uint8_t>, std::string> export_key(
      std::string_view participant, int index) const;

  // --- For frame cryptors: cheap, never derive. ---

  // The participant's key at `index`; empty when none is set.
  [[nodiscard]] KeySnapshot key(std::string_view participant, int index);
  // A frame decrypted under `chain` after `ratchet_steps` steps: resets the
  // failure count and, when steps > 0 and the key was not replaced meanwhile,
  // makes the ratcheted key the participant's key at `index` (keeping the
  // steps already derived beyond it).
  void report_decrypted(std::string_view participant, int index,
                        const std::shared_ptr<const KeyChain>& chain, int ratchet_steps);
  // A frame no key of `chain` opened. While `chain` holds fewer steps than
  // the window, the rest are derived in the background and the frame does
  // not count; otherwise it counts a failure, and past the tolerance the key
  // is given up until it is set again.
  void report_failed(std::string_view participant, int index,
                     const std::shared_ptr<const KeyChain>& chain);

 private:
  struct Handler {
    std::vector<std::shared_ptr<const KeyChain>> ring;
    int failures = 0;
    bool valid = true;
  };

  // Extends a chain to the full window wherever it is in use.
  struct Refill {
    std::string participant;
    int index = 0;
    std::shared_ptr<const KeyChain> chain;
  };

  KeyProvider(KeyProviderOptions options, DerivationRunner runner,
              std::shared_ptr<KeyDerivationCache> derivations);
  [[nodiscard]] std::shared_ptr<const KeyChain> derive(std::span<const std::uint8_t> material) const;
  void schedule(Refill refill);
  void refill(const Refill& job);
  void run_refills(std::stop_token stop);
  [[nodiscard]] core::Expected<void, std::string> check_index(int index) const;
  // In shared-key mode a participant's handler starts as a copy of the shared one.
  Handler& handler_for(std::string_view participant);

  const KeyProviderOptions options_;
  mutable std::mutex mutex_;
  Handler shared_;
  std::map<std::string, Handler, std::less<>> participants_;
  // Chains whose window is being derived, so that each is derived once.
  std::vector<std::shared_ptr<const KeyChain>> extending_;

  const DerivationRunner runner_;
  const std::shared_ptr<KeyDerivationCache> derivations_;
  std::mutex refill_mutex_;
  std::condition_variable_any refill_wake_;
  std::deque<Refill> refills_;
  // Last member: joined before the queue it reads is destroyed.
  std::jthread refill_thread_;
};

} // namespace vorn::media_bindings
