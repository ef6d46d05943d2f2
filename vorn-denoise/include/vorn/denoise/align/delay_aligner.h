#pragma once

// The delay aligner: finds how long the far-end reference (the audio this
// machine plays) takes to come back into the microphone, and keeps a delayed
// copy of that reference ready for the echo canceller and the network.
//
// It stores the far end in a ring of its own, reduces the far end and the
// microphone to 32-band level changes per hop and keeps running correlation
// statistics at every candidate lag in steps of half a hop (240 samples).
// A small state machine on those statistics locks onto a delay, follows it
// while it wanders, moves when the echo path changes and drops the lock when
// the far end falls silent, stops correlating or arrives after the
// microphone.
//
// Threading: owned by one engine and used from the engine's thread only.
// Everything is allocated by `create`; `process`, `read_reference` and
// `reset` never allocate.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vorn/core/expected.h"
#include "vorn/denoise/backend.h"
#include "vorn/denoise/dsp/stft.h"

namespace vorn::denoise {

enum class AlignerState : std::uint8_t {
  NoReference = 1,
  ReferenceSilent = 2,
  Searching = 3,
  ReferenceLate = 4,
  OutOfRange = 5,
  Locked = 6,
};

enum class AlignKind : std::uint8_t {
  Held = 0,        // locked, no new lock this hop
  NewLock = 1,     // a lock was taken this hop
  NoEstimate = 2,  // no usable delay
};

struct AlignResult {
  AlignKind kind = AlignKind::NoEstimate;
  bool offset_changed = false;  // only with Held: the applied offset moved
  bool restart = false;         // set with every NewLock; meaningless with NoEstimate
};

// A delay estimate that is not locked yet: whether its residual lies in the
// canceller's reach, and the ring offset it would use.
struct ProvisionalOffset {
  bool in_range = false;
  std::uint64_t offset = 0;
};

class DelayAligner {
 public:
  // Running correlation statistics of one rate, one entry per lag.
  struct LagStatistics {
    std::vector<float> weight;
    std::vector<float> cross;
    std::vector<float> near_energy;
    std::vector<float> far_energy;
  };

  struct Peak {
    bool found = false;
    std::uint64_t lag = 0;
    float rho = 0.0f;
    float z = 0.0f;
  };

  // The longest search range: a minute.
  static constexpr std::uint32_t kMaxSearchRangeMs = 60'000;

  // Error: "aligner search range must be over 0 ms" for a range of 0, and
  // "aligner search range must be at most 60000 ms" past kMaxSearchRangeMs.
  [[nodiscard]] static core::Expected<DelayAligner, std::string> create(
      std::uint32_t search_range_ms);

  // One hop: the far-end hop (absent unless exactly 480 samples) and the 32
  // band powers of the microphone hop.
  [[nodiscard]] AlignResult process(std::span<const float> far_hop,
                                    std::span<const float> near_band_powers);

  // Fills `out` with the stored far end that ends delay + 480 * hops_back
  // samples before the newest stored sample, oldest first.
  void read_reference(std::uint64_t delay, std::uint64_t hops_back, std::span<float> out) const;

  // Starts over as after construction (a few run counters survive until the
  // next hop recomputes them).
  void reset();

  // Ring offset for a delay in samples: the delay rounded, minus 960 for the
  // canceller's own reach, clamped to 0..480 * D + 240.
  [[nodiscard]] std::uint64_t delay_to_offset(float delay_samples) const;
  // The delay in samples of a half-hop lag, refined on the slow statistics.
  [[nodiscard]] float refine_delay(std::uint64_t lag) const;
  // Locks at a half-hop lag (see the class comment for what it resets).
  void lock_at(std::uint64_t lag);
  // Copies the fast statistics over the slow ones.
  void adopt_fast_statistics();
  // Moves the applied offset while locked; false when refused.
  [[nodiscard]] bool set_applied_offset(std::uint64_t offset);
  // The estimate of the leading search run while searching unlocked.
  [[nodiscard]] ProvisionalOffset provisional_offset() const;
  // Hits of the run `provisional_offset` would pick; 0 while locked.
  [[nodiscard]] std::uint32_t candidate_progress() const;

  // The engine's latest 50-hop output power ratio of its primary over its
  // second path, in dB (NaN while it has none).
  void set_echo_return_ratio(float ratio_db) { echo_return_ratio_db_ = ratio_db; }
  [[nodiscard]] float echo_return_ratio_db() const { return echo_return_ratio_db_; }
  // Folds one hop's input-to-output attenuation (dB) into the running echo
  // attenuation estimate: 0.9 * estimate + 0.1 * clamp(ratio, -20, 80). Only
  // a finite ratio counts, and only while a delay is locked, because the
  // ratio speaks of the echo only when the reference lines up with it.
  // Returns whether the estimate moved.
  bool track_echo_attenuation(float ratio_db);
  // Running echo attenuation in dB; 0 at start and after `reset`.
  [[nodiscard]] float echo_attenuation_db() const { return echo_attenuation_db_; }

  [[nodiscard]] AlignerState state() const { return state_; }
  [[nodiscard]] bool locked() const { return locked_; }
  [[nodiscard]] bool far_active() const { return far_active_; }
  [[nodiscard]] bool echo_seen() const { return echo_seen_; }
  [[nodiscard]] bool near_talk() const { return near_talk_; }
  [[nodiscard]] std::uint64_t locked_lag() const { return lag_; }
  [[nodiscard]] std::uint64_t applied_offset() const { return applied_offset_; }
  [[nodiscard]] float refined_delay() const { return refined_delay_; }
  [[nodiscard]] float delay_ms() const { return delay_ms_; }
  [[nodiscard]] float residual_ms() const { return residual_ms_; }
  [[nodiscard]] float best_correlation() const { return best_correlation_; }
  [[nodiscard]] std::uint32_t lock_count() const { return lock_count_; }
  // Largest lag in hops, D.
  [[nodiscard]] std::uint64_t max_lag_hops() const { return max_hops_; }
  [[nodiscard]] std::uint64_t ring_length() const { return far_ring_.size(); }
  [[nodiscard]] std::uint64_t hop_counter() const { return hops_; }
  // Far-end sample position of the newest stored sample + 1.
  [[nodiscard]] std::uint64_t write_total() const { return written_; }
  // Linear far band powers of the hop `hops_back` hops before the newest
  // (kept for D + 101 hops); zeros beyond that.
  [[nodiscard]] std::span<const float> far_band_history(std::uint64_t hops_back) const;
  [[nodiscard]] std::uint64_t far_band_history_length() const { return history_slots_; }

  [[nodiscard]] const LagStatistics& slow_statistics() const { return slow_; }
  [[nodiscard]] const LagStatistics& fast_statistics() const { return fast_; }

 private:
  struct Run {
    std::uint32_t hits = 0;
    std::uint64_t lag = 0;
  };
  struct ChangeSlot {
    std::array<float, kErbBands> change{};
    float norm = 0.0f;
    bool active = false;
  };

  explicit DelayAligner(std::uint64_t max_hops);

  void store_far(std::span<const float> far_hop);
  void features(std::span<const float> near_band_powers);
  [[nodiscard]] float near_to_echo_ratio(std::uint64_t lag);
  void update_statistics();
  [[nodiscard]] Peak find_peak(const LagStatistics& set, bool lead) const;
  [[nodiscard]] Peak find_fast_peak(std::optional<std::uint64_t> exclude) const;
  [[nodiscard]] AlignResult decide(bool far_present);
  [[nodiscard]] AlignResult decide_unlocked(const Peak& peak);
  [[nodiscard]] AlignResult decide_locked(const Peak& peak);
  [[nodiscard]] AlignResult try_lock(std::uint64_t lag);
  [[nodiscard]] AlignResult publish(bool new_lock, bool offset_changed);
  void unlock();

  std::uint64_t max_hops_;       // D
  std::uint64_t lags_;           // 2D + 1
  std::uint64_t history_slots_;  // D + 101
  Stft hop_analyser_;
  Stft offset_analyser_;
  std::vector<float> far_ring_;
  std::uint64_t write_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t hops_ = 0;
  std::vector<float> far_history_;           // (D + 101) * 32
  std::vector<std::uint8_t> far_history_active_;
  std::vector<ChangeSlot> far_changes_;      // 2D + 2
  std::vector<ChangeSlot> near_changes_;     // D + 1
  LagStatistics slow_;
  LagStatistics lead_;
  LagStatistics fast_;
  LagStatistics frozen_;
  std::array<std::uint64_t, kErbBands + 1> edges_{};
  std::array<float, kErbBands> previous_hop_{};
  std::array<float, kErbBands> previous_offset_{};
  std::array<float, kErbBands> previous_near_{};
  bool primed_ = false;
  std::array<float, kErbBands> far_powers_{};
  std::array<float, kErbBands> offset_powers_{};
  std::array<float, kErbBands> near_levels_{};
  std::vector<float> block_;  // 480
  bool far_active_ = false;
  bool offset_active_ = false;
  bool near_active_ = false;

  std::array<std::uint8_t, kErbBands> tracker_set_{};
  std::array<float, kErbBands> tracker_gain_{};
  bool locked_ = false;
  std::uint64_t lag_ = 0;
  std::uint64_t applied_offset_ = 0;
  float refined_delay_ = 0.0f;
  float delay_ms_ = 0.0f;
  float residual_ms_ = 0.0f;
  float best_correlation_ = 0.0f;
  std::uint32_t lock_count_ = 0;
  AlignerState state_ = AlignerState::Searching;
  bool near_talk_ = false;
  bool near_talk_flag_ = false;
  bool echo_seen_ = false;
  Run s1_, s2_, s3_, t1_, t2_, t3_;
  std::uint32_t wander_ = 0;
  std::uint32_t decorrelation_ = 0;
  std::uint32_t quiet_ = 0;
  float echo_return_ratio_db_ = std::numeric_limits<float>::quiet_NaN();
  float echo_attenuation_db_ = 0.0f;
};

} // namespace vorn::denoise
