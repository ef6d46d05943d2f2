/*
 * Estimates how far the microphone signal trails the far-end reference and picks the offset at
 * which the reference is read back. On each hop, process() stores the far audio, turns far and
 * near band powers into level changes, correlates those changes at a range of lags, and then
 * decides whether to search, lock, follow or drop a lock. Lags count half hops, because the far
 * end is analysed on two grids half a hop apart. Slow, fast and frozen averages of the same
 * products serve locking, jump detection and loss detection. The order inside process() matters,
 * since later steps read slots and flags that earlier ones set.
 */
#include "vorn/denoise/align/delay_aligner.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "vorn/denoise/engine.h"

namespace vorn::denoise {
namespace {

constexpr std::uint64_t kHop = kHopLength;
constexpr std::uint64_t kHalfHop = kHopLength / 2;
// The sample ring and the band history reach past the search range, so a caller can apply the
// largest delay and still look further back by whole hops.
constexpr std::uint64_t kExtraRingHops = 103;
constexpr std::uint64_t kExtraHistoryHops = 101;
// The canceller's filter covers this much of the delay itself.
constexpr std::int64_t kCancellerReach = 960;
constexpr float kMaxResidual = 1920.0f;
constexpr float kActiveMeanSquare = 1e-6f;
constexpr float kNearActivePower = 1e-8f;
constexpr float kLevelFloor = 1e-10f;
constexpr float kMaxChangeDb = 15.0f;
constexpr float kSlowRate = 0.01f;
constexpr float kFastRate = 0.05f;
constexpr float kUsableWeight = 0.6f;
// Lower bound on the deviation that divides a peak's z score; without it a nearly flat correlation
// curve would give tiny peaks enormous scores.
constexpr float kMinSpread = 0.02f;
constexpr std::uint64_t kLeadMinLag = 5;
constexpr float kDecorrelated = 0.12f;
constexpr std::uint32_t kQuietHops = 200;
constexpr std::uint32_t kDecorrelatedHops = 100;
constexpr std::uint32_t kWanderHops = 30;
constexpr std::uint64_t kWanderReach = 5;
constexpr std::uint64_t kOffsetStep = 241;
constexpr float kNearTalkDb = 10.0f;
constexpr float kEchoSeenDb = 3.0f;
// Up and down steps balance when the measured gain lies above the tracked one in three hops out of
// four (3 x 0.125 = 1 x 0.375). The tracker therefore settles near the lower quartile, and near
// speech, which raises the measured gain, pulls it up only slowly.
constexpr float kTrackerUp = 0.125f;
constexpr float kTrackerDown = 0.375f;
constexpr float kTrackerRangeDb = 30.0f;
// Echo attenuation estimate: smoothing and the range one hop may report.
constexpr float kAttenuationKeep = 0.9f;
constexpr float kMinAttenuationDb = -20.0f;
constexpr float kMaxAttenuationDb = 80.0f;

constexpr std::uint32_t kS1Hits = 30;
constexpr std::uint32_t kS2Hits = 25;
constexpr std::uint32_t kS3Hits = 200;
constexpr std::uint32_t kT1Hits = 20;
constexpr std::uint32_t kT2Hits = 5;
constexpr std::uint32_t kT3Hits = 20;
constexpr std::uint64_t kSearchTolerance = 2;
constexpr std::uint64_t kTrackTolerance = 4;

std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

float level_db(float power) { return 10.0f * std::log10(std::max(power, 0.0f) + kLevelFloor); }

bool strong(const DelayAligner::Peak& p) { return p.found && p.rho >= 0.35f && p.z >= 4.0f; }

template <typename Run>
void hit(Run& run, std::uint64_t lag, std::uint64_t tolerance) {
  // Tolerance is measured from the previous hit, not the first, so a run survives slow drift: lags
  // 10, 12, 14 with tolerance 2 count as three hits. A larger jump starts a new run at 1. A run
  // with zero hits ignores its stored lag, which is why callers can end one by clearing hits
  // alone.
  if (run.hits > 0 && distance(run.lag, lag) <= tolerance) {
    if (run.hits < std::numeric_limits<std::uint32_t>::max()) ++run.hits;
  } else {
    run.hits = 1;
  }
  run.lag = lag;
}

void size_statistics(DelayAligner::LagStatistics& s, std::size_t n) {
  s.weight.assign(n, 0.0f);
  s.cross.assign(n, 0.0f);
  s.near_energy.assign(n, 0.0f);
  s.far_energy.assign(n, 0.0f);
}

void zero_statistics(DelayAligner::LagStatistics& s) {
  std::fill(s.weight.begin(), s.weight.end(), 0.0f);
  std::fill(s.cross.begin(), s.cross.end(), 0.0f);
  std::fill(s.near_energy.begin(), s.near_energy.end(), 0.0f);
  std::fill(s.far_energy.begin(), s.far_energy.end(), 0.0f);
}

// Copies into the existing storage, so both sets must have the same number of lags; slow_, fast_
// and frozen_ do, while lead_ is shorter.
void copy_statistics(const DelayAligner::LagStatistics& from, DelayAligner::LagStatistics& to) {
  std::copy(from.weight.begin(), from.weight.end(), to.weight.begin());
  std::copy(from.cross.begin(), from.cross.end(), to.cross.begin());
  std::copy(from.near_energy.begin(), from.near_energy.end(), to.near_energy.begin());
  std::copy(from.far_energy.begin(), from.far_energy.end(), to.far_energy.begin());
}

void blend(DelayAligner::LagStatistics& s, std::size_t j, float alpha, float v, float c, float x,
           float y) {
  // The weight is averaged like the products, starting from zero, so it tells what share of recent
  // hops carried signal on both sides. With steady activity it passes 0.6 after 92 hops at the
  // slow rate and after 18 at the fast one.
  const float keep = 1.0f - alpha;
  s.weight[j] = keep * s.weight[j] + alpha * v;
  s.cross[j] = keep * s.cross[j] + alpha * c;
  s.near_energy[j] = keep * s.near_energy[j] + alpha * x;
  s.far_energy[j] = keep * s.far_energy[j] + alpha * y;
}

bool usable(const DelayAligner::LagStatistics& s, std::size_t j) {
  return j < s.weight.size() && s.weight[j] >= kUsableWeight;
}

float correlation(const DelayAligner::LagStatistics& s, std::size_t j) {
  // All three averages share the same start-up bias and the same decay, so both cancel in the
  // ratio. The small constant keeps the division defined when an energy is zero.
  return s.cross[j] / std::sqrt(s.near_energy[j] * s.far_energy[j] + 1e-12f);
}

// Correlation at a lag, 0 when the lag is not usable.
float rho_or_zero(const DelayAligner::LagStatistics& s, std::size_t j) {
  return usable(s, j) ? correlation(s, j) : 0.0f;
}

// Best usable lag of [lo, hi] (skipping lags closer than `skip_reach` to
// `skip`), scored against the spread of usable lags farther than `apart`.
DelayAligner::Peak peak_of(const DelayAligner::LagStatistics& s, std::uint64_t lo, std::uint64_t hi,
                           std::uint64_t apart, std::optional<std::uint64_t> skip,
                           std::uint64_t skip_reach) {
  DelayAligner::Peak best;
  for (std::uint64_t j = lo; j <= hi; ++j) {
    if (skip && distance(j, *skip) < skip_reach) continue;
    if (!usable(s, j)) continue;
    const float rho = correlation(s, j);
    if (!best.found || rho > best.rho) {
      best.found = true;
      best.lag = j;
      best.rho = rho;
    }
  }
  // A found peak may still have a negative rho, as the first usable lag is taken whatever its
  // value; callers have to test rho themselves.
  if (!best.found) return best;
  std::uint32_t m = 0;
  float sum = 0.0f;
  float sum_sq = 0.0f;
  for (std::uint64_t j = lo; j <= hi; ++j) {
    // Neighbours of the winner are left out because they belong to the same peak and would inflate
    // the spread. Lags near `skip` do count here, although they could not win.
    if (distance(j, best.lag) <= apart || !usable(s, j)) continue;
    const float rho = correlation(s, j);
    ++m;
    sum += rho;
    sum_sq += rho * rho;
  }
  // With fewer than three other usable lags the spread means little, so z keeps its default.
  // Example: rho 0.5, mean 0.1 and deviation 0.01 give 0.4 / 0.02 = 20, since the deviation is
  // raised to kMinSpread.
  if (m >= 3) {
    const float mean = sum / static_cast<float>(m);
    const float deviation = std::sqrt(std::max(sum_sq / static_cast<float>(m) - mean * mean, 0.0f));
    best.z = (best.rho - mean) / std::max(deviation, kMinSpread);
  }
  return best;
}

} // namespace

core::Expected<DelayAligner, std::string> DelayAligner::create(std::uint32_t search_range_ms) {
  if (search_range_ms == 0) return core::unexpected(std::string("aligner search range must be over 0 ms"));
  // Every buffer and each hop's work grow with the range: the largest u32
  // would ask for hundreds of gigabytes at once. No echo path is near a minute.
  if (search_range_ms > kMaxSearchRangeMs) {
    return core::unexpected("aligner search range must be at most " + std::to_string(kMaxSearchRangeMs) + " ms");
  }
  // Rounds up to whole 10 ms hops, so the range is never shorter than requested: 25 ms becomes 34
  // / 10 = 3 hops. Widening to 64 bits comes first so that the addition cannot wrap.
  return DelayAligner((static_cast<std::uint64_t>(search_range_ms) + 9) / 10);
}

// Lags run from 0 to 2 * max_hops in half hops, hence the odd count. far_changes_ takes two slots
// per hop and near_changes_ one, enough to reach the largest lag on either side. Members are
// initialised in declaration order, so history_slots_ has to be declared ahead of the two buffers
// sized from it.
DelayAligner::DelayAligner(std::uint64_t max_hops)
    : max_hops_(max_hops),
      lags_(2 * max_hops + 1),
      history_slots_(max_hops + kExtraHistoryHops),
      far_ring_(kHop * (max_hops + kExtraRingHops), 0.0f),
      far_history_(history_slots_ * kErbBands, 0.0f),
      far_history_active_(history_slots_, 0),
      far_changes_(2 * max_hops + 2),
      near_changes_(max_hops + 1),
      block_(kHop, 0.0f) {
  size_statistics(slow_, lags_);
  size_statistics(lead_, max_hops + 1);
  size_statistics(fast_, lags_);
  size_statistics(frozen_, lags_);
  edges_ = band_edges();
}

void DelayAligner::reset() {
  std::fill(far_ring_.begin(), far_ring_.end(), 0.0f);
  write_ = 0;
  written_ = 0;
  hops_ = 0;
  hop_analyser_.reset();
  offset_analyser_.reset();
  std::fill(far_history_.begin(), far_history_.end(), 0.0f);
  std::fill(far_history_active_.begin(), far_history_active_.end(), 0);
  std::fill(far_changes_.begin(), far_changes_.end(), ChangeSlot{});
  std::fill(near_changes_.begin(), near_changes_.end(), ChangeSlot{});
  previous_hop_.fill(0.0f);
  previous_offset_.fill(0.0f);
  previous_near_.fill(0.0f);
  primed_ = false;
  near_levels_.fill(0.0f);
  // Zero weights make all lags unusable, so no peak can be found until enough new active hops have
  // been averaged.
  for (LagStatistics* s : {&slow_, &lead_, &fast_, &frozen_}) zero_statistics(*s);

  locked_ = false;
  lag_ = 0;
  applied_offset_ = 0;
  refined_delay_ = 0.0f;
  delay_ms_ = 0.0f;
  residual_ms_ = 0.0f;
  best_correlation_ = 0.0f;
  lock_count_ = 0;
  near_talk_ = false;
  near_talk_flag_ = false;
  tracker_set_.fill(0);
  tracker_gain_.fill(0.0f);
  s1_ = {};
  t1_ = {};
  wander_ = 0;
  decorrelation_ = 0;
  quiet_ = 0;
  echo_return_ratio_db_ = std::numeric_limits<float>::quiet_NaN();
  echo_attenuation_db_ = 0.0f;
  state_ = AlignerState::Searching;
}

bool DelayAligner::track_echo_attenuation(float ratio_db) {
  // A non-finite ratio would stick in the running average for good, so it is refused, as is any
  // ratio that arrives without a lock. The estimate then stays as it was.
  if (!std::isfinite(ratio_db) || !locked_) return false;
  const float bounded = std::clamp(ratio_db, kMinAttenuationDb, kMaxAttenuationDb);
  // Each accepted ratio contributes a tenth: from 0, two hops at 30 dB give 3 and then 5.7 dB.
  echo_attenuation_db_ = kAttenuationKeep * echo_attenuation_db_ + (1.0f - kAttenuationKeep) * bounded;
  return true;
}

AlignResult DelayAligner::process(std::span<const float> far_hop,
                                  std::span<const float> near_band_powers) {
  const bool far_present = far_hop.size() == kHop;
  // A hop of the wrong size is stored as silence rather than skipped, which keeps the ring and the
  // hop count in step with the microphone.
  store_far(far_present ? far_hop : std::span<const float>{});
  features(near_band_powers);

  // The near-talk flag must be known before the statistics: it holds the
  // frozen set still while the near end talks over the echo.
  const float ratio = (far_present && far_active_ && locked_)
                          ? near_to_echo_ratio(lag_)
                          : -std::numeric_limits<float>::infinity();
  near_talk_flag_ = ratio > kNearTalkDb;
  echo_seen_ = ratio > kEchoSeenDb;

  update_statistics();
  return decide(far_present);
}

void DelayAligner::store_far(std::span<const float> far_hop) {
  const std::uint64_t ring = far_ring_.size();
  if (far_hop.size() == kHop) {
    float energy = 0.0f;
    for (const float x : far_hop) {
      energy += x * x;
      // Non-finite samples become zero here because the ring feeds both the analysers and
      // read_reference().
      far_ring_[write_] = std::isfinite(x) ? x : 0.0f;
      write_ = (write_ + 1) % ring;
    }
    far_active_ = energy / static_cast<float>(kHop) >= kActiveMeanSquare;
  } else {
    for (std::uint64_t i = 0; i < kHop; ++i) {
      far_ring_[write_] = 0.0f;
      write_ = (write_ + 1) % ring;
    }
    far_active_ = false;
  }
  written_ += kHop;
}

void DelayAligner::features(std::span<const float> near_band_powers) {
  const std::uint64_t ring = far_ring_.size();

  // Offset block: the hop before the newest, shifted forward by half a hop.
  const std::uint64_t start = (write_ + ring - (kHop + kHalfHop)) % ring;
  float energy = 0.0f;
  for (std::uint64_t i = 0; i < kHop; ++i) {
    block_[i] = far_ring_[(start + i) % ring];
    energy += block_[i] * block_[i];
  }
  offset_active_ = energy / static_cast<float>(kHop) >= kActiveMeanSquare;
  if (offset_analyser_.analyze(block_)) {
    band_powers(edges_, offset_analyser_.spectrum(), offset_powers_);
  } else {
    offset_powers_.fill(0.0f);
  }

  const std::uint64_t newest = (write_ + ring - kHop) % ring;
  for (std::uint64_t i = 0; i < kHop; ++i) block_[i] = far_ring_[(newest + i) % ring];
  if (hop_analyser_.analyze(block_)) {
    band_powers(edges_, hop_analyser_.spectrum(), far_powers_);
  } else {
    far_powers_.fill(0.0f);
  }

  float near_sum = 0.0f;
  for (std::size_t b = 0; b < kErbBands; ++b) {
    near_sum += b < near_band_powers.size() ? near_band_powers[b] : 0.0f;
  }
  near_active_ = near_sum / static_cast<float>(kErbBands) >= kNearActivePower;

  // Hops are numbered from 1, and all slot arithmetic relies on this increment coming before the
  // writes below and before update_statistics().
  hops_ += 1;
  const std::uint64_t slot = hops_ % history_slots_;
  std::copy(far_powers_.begin(), far_powers_.end(), far_history_.begin() + slot * kErbBands);
  far_history_active_[slot] = far_active_ ? 1 : 0;

  std::array<float, kErbBands> offset_levels{};
  std::array<float, kErbBands> hop_levels{};
  for (std::size_t b = 0; b < kErbBands; ++b) {
    offset_levels[b] = level_db(offset_powers_[b]);
    hop_levels[b] = level_db(far_powers_[b]);
    near_levels_[b] = level_db(b < near_band_powers.size() ? near_band_powers[b] : 0.0f);
  }
  // The first hop has no predecessor, so it is compared with itself and yields zero change instead
  // of a false jump from the initial levels.
  if (!primed_) {
    previous_offset_ = offset_levels;
    previous_hop_ = hop_levels;
    previous_near_ = near_levels_;
    primed_ = true;
  }
  const auto change = [](const std::array<float, kErbBands>& level,
                         std::array<float, kErbBands>& previous, ChangeSlot& slot, bool active) {
    float norm = 0.0f;
    for (std::size_t b = 0; b < kErbBands; ++b) {
      // The limit keeps one onset from dominating the averages: a band rising from the -100 dB
      // floor to -40 dB counts as 15 dB, not 60.
      const float c = std::clamp(level[b] - previous[b], -kMaxChangeDb, kMaxChangeDb);
      slot.change[b] = c;
      norm += c * c;
      previous[b] = level[b];
    }
    slot.norm = norm;
    slot.active = active;
  };
  const std::uint64_t far_slots = far_changes_.size();
  // Odd slots hold the half-hop grid and even slots the hop grid, in order of time. Hop 7 writes
  // 13 and 14, so one step back from the newest slot is half a hop. The even slot count keeps that
  // pattern across the wrap.
  change(offset_levels, previous_offset_, far_changes_[(2 * hops_ - 1) % far_slots], offset_active_);
  change(hop_levels, previous_hop_, far_changes_[(2 * hops_) % far_slots], far_active_);
  change(near_levels_, previous_near_, near_changes_[hops_ % near_changes_.size()], near_active_);
}

float DelayAligner::near_to_echo_ratio(std::uint64_t lag) {
  constexpr float kNone = -std::numeric_limits<float>::infinity();
  // The band history has whole hops only, so a half-hop lag rounds up: lag 7 looks 4 hops back.
  // Hops not yet stored or already out of the history give no ratio.
  const std::uint64_t h = lag - lag / 2;
  if (h + 1 >= history_slots_ || h >= hops_) return kNone;
  const std::uint64_t slot = (hops_ - h) % history_slots_;
  std::array<float, kErbBands> far{};
  float loudest = -std::numeric_limits<float>::infinity();
  for (std::size_t b = 0; b < kErbBands; ++b) {
    far[b] = level_db(far_history_[slot * kErbBands + b]);
    if (!std::isnan(far[b])) loudest = std::max(loudest, far[b]);
  }
  const float floor = loudest - kTrackerRangeDb;
  double echo = 0.0;
  double near = 0.0;
  for (std::size_t b = 0; b < kErbBands; ++b) {
    // Only bands within 30 dB of the loudest far band teach the tracker, since quieter ones say
    // little about the echo. The first such hop sets the gain directly.
    const bool above = far[b] >= floor;
    if (above) {
      const float d = near_levels_[b] - far[b];
      if (!tracker_set_[b]) {
        tracker_gain_[b] = d;
        tracker_set_[b] = 1;
      } else if (d > tracker_gain_[b]) {
        tracker_gain_[b] += kTrackerUp;
      } else {
        tracker_gain_[b] -= kTrackerDown;
      }
    }
    // A quiet band still counts with the gain it learned earlier; one that never learned a gain
    // has no echo prediction and is left out of both sums.
    if (!above && !tracker_set_[b]) continue;
    echo += std::pow(10.0, (far[b] + tracker_gain_[b]) / 10.0);
    near += std::pow(10.0, near_levels_[b] / 10.0);
  }
  if (echo > 0.0 && near >= 1e-8) return static_cast<float>(10.0 * std::log10(near / echo));
  return kNone;
}

void DelayAligner::update_statistics() {
  const ChangeSlot& near = near_changes_[hops_ % near_changes_.size()];
  const std::uint64_t far_slots = far_changes_.size();
  // After n hops just 2n far slots are filled, so higher lags would pair the microphone with empty
  // slots.
  const std::uint64_t lag_limit = std::min<std::uint64_t>(lags_, 2 * hops_);
  for (std::uint64_t j = 0; j < lag_limit; ++j) {
    const ChangeSlot& far = far_changes_[(2 * hops_ + far_slots - j % far_slots) % far_slots];
    // Inactive pairs are blended in as zeros. That shrinks cross and energies alike and leaves the
    // correlation nearly unchanged, while the weight falls: from 1 at the slow rate, a lag stops
    // being usable after 51 such hops.
    float v = 0.0f, c = 0.0f, x = 0.0f, y = 0.0f;
    if (near.active && far.active) {
      v = 1.0f;
      for (std::size_t b = 0; b < kErbBands; ++b) c += near.change[b] * far.change[b];
      x = near.norm;
      y = far.norm;
    }
    blend(slow_, j, kSlowRate, v, c, x, y);
    blend(fast_, j, kFastRate, v, c, x, y);
    // Held during near talk, so the evidence for an existing lock is not diluted by speech that
    // has nothing to do with the far end.
    if (!near_talk_flag_) blend(frozen_, j, kSlowRate, v, c, x, y);
  }

  // The microphone leading the far end: the newest far change against older
  // microphone changes.
  const ChangeSlot& far = far_changes_[(2 * hops_) % far_slots];
  // Lead lags count whole hops, unlike the others. Index 0 is never filled, and hops_ is at least
  // 1 here, so the subtraction cannot wrap.
  const std::uint64_t lead_limit = std::min<std::uint64_t>(hops_ - 1, max_hops_);
  for (std::uint64_t k = 1; k <= lead_limit; ++k) {
    const ChangeSlot& older = near_changes_[(hops_ - k) % near_changes_.size()];
    float v = 0.0f, c = 0.0f, x = 0.0f, y = 0.0f;
    if (far.active && older.active) {
      v = 1.0f;
      for (std::size_t b = 0; b < kErbBands; ++b) c += older.change[b] * far.change[b];
      x = older.norm;
      y = far.norm;
    }
    blend(lead_, k, kSlowRate, v, c, x, y);
  }
}

DelayAligner::Peak DelayAligner::find_peak(const LagStatistics& set, bool lead) const {
  if (lead) {
    if (max_hops_ < kLeadMinLag) return {};
    return peak_of(set, kLeadMinLag, max_hops_, 1, std::nullopt, 0);
  }
  return peak_of(set, 0, lags_ - 1, 2, std::nullopt, 0);
}

DelayAligner::Peak DelayAligner::find_fast_peak(std::optional<std::uint64_t> exclude) const {
  // The excluded zone, up to 4 lags either side, is the one decide_locked() follows as ordinary
  // wander, so what remains is a real jump.
  return peak_of(fast_, 0, lags_ - 1, 2, exclude, kWanderReach);
}

float DelayAligner::refine_delay(std::uint64_t lag) const {
  float delta = 0.0f;
  if (lag > 0 && lag + 1 < lags_ && usable(slow_, lag - 1) && usable(slow_, lag) &&
      usable(slow_, lag + 1)) {
    const float before = correlation(slow_, lag - 1);
    const float at = correlation(slow_, lag);
    const float after = correlation(slow_, lag + 1);
    // Fits a parabola through the peak and its neighbours, and uses it only when it bends
    // downwards. Values 0.4, 0.5, 0.45 give a bend of -0.15 and a shift of +0.17, so lag 10
    // becomes 10.17 half hops. The data come from slow_, whichever set found the lag.
    const float bend = before - 2.0f * at + after;
    if (bend < -1e-6f) delta = std::clamp(0.5f * (before - after) / bend, -0.5f, 0.5f);
  }
  return std::max((static_cast<float>(lag) + delta) * static_cast<float>(kHalfHop), 0.0f);
}

std::uint64_t DelayAligner::delay_to_offset(float delay_samples) const {
  const double rounded = std::isnan(delay_samples) ? 0.0 : std::round(static_cast<double>(delay_samples));
  const double limit = static_cast<double>(kHop * max_hops_ + kHalfHop);
  // Leaves 960 samples of delay for the canceller, placing the echo inside its filter with room on
  // both sides. A delay of 3000 gives offset 2040; a delay of 500 gives 0 and leaves all 500 to
  // the filter.
  const double offset = std::clamp(rounded - static_cast<double>(kCancellerReach), 0.0, limit);
  return static_cast<std::uint64_t>(offset);
}

void DelayAligner::lock_at(std::uint64_t lag) {
  locked_ = true;
  lag_ = lag;
  refined_delay_ = refine_delay(lag);
  applied_offset_ = delay_to_offset(refined_delay_);
  s1_ = s2_ = s3_ = t1_ = t2_ = t3_ = {};
  decorrelation_ = 0;
  tracker_set_.fill(0);
  // The frozen set restarts from the evidence behind this lock. Both this copy and refine_delay()
  // read slow_, so a caller that locks on a fast peak must call adopt_fast_statistics() first.
  copy_statistics(slow_, frozen_);
  if (lock_count_ < std::numeric_limits<std::uint32_t>::max()) ++lock_count_;
}

// Statistics are kept, so a new search can lock again on evidence already gathered. state_ is left
// to the caller, which knows the reason.
void DelayAligner::unlock() {
  locked_ = false;
  s1_ = s2_ = s3_ = t1_ = t2_ = t3_ = {};
  wander_ = 0;
  decorrelation_ = 0;
  quiet_ = 0;
  tracker_set_.fill(0);
  residual_ms_ = 0.0f;
}

void DelayAligner::adopt_fast_statistics() { copy_statistics(fast_, slow_); }

bool DelayAligner::set_applied_offset(std::uint64_t offset) {
  if (!locked_) return false;
  const std::uint64_t target = delay_to_offset(refined_delay_);
  const float residual = refined_delay_ - static_cast<float>(offset);
  // The caller may choose its own offset while it stays within half a hop of the computed one and
  // the remaining delay fits the filter; otherwise nothing changes.
  if (distance(offset, target) > kHalfHop || residual < 0.0f || residual > kMaxResidual) return false;
  applied_offset_ = offset;
  residual_ms_ = residual / 48.0f;
  return true;
}

ProvisionalOffset DelayAligner::provisional_offset() const {
  if (locked_ || state_ != AlignerState::Searching) return {};
  std::uint64_t lag = 0;
  if (s1_.hits > 0) {
    lag = s1_.lag;
  } else if (s2_.hits > 0 && s2_.hits + 30 > kS2Hits) {
    lag = s2_.lag;
  } else if (s3_.hits > 0 && s3_.hits + 30 > kS3Hits) {
    lag = s3_.lag;
  } else {
    return {};
  }
  const float refined = refine_delay(lag);
  const std::uint64_t offset = delay_to_offset(refined);
  const float residual = refined - static_cast<float>(offset);
  return {residual >= 0.0f && residual <= kMaxResidual, offset};
}

std::uint32_t DelayAligner::candidate_progress() const {
  if (locked_) return 0;
  if (s1_.hits > 0) return s1_.hits;
  if (s2_.hits > 0 && s2_.hits + 30 > kS2Hits) return s2_.hits;
  if (s3_.hits > 0 && s3_.hits + 30 > kS3Hits) return s3_.hits;
  return 0;
}

std::span<const float> DelayAligner::far_band_history(std::uint64_t hops_back) const {
  if (hops_back >= history_slots_ || hops_back >= hops_) {
    // The zeroed slot of a hop that was never stored: the newest slot's
    // neighbour is overwritten next, so hand out a fixed silent view instead.
    static constexpr std::array<float, kErbBands> kSilent{};
    return kSilent;
  }
  // The returned view points into the history itself, so its contents change once that slot is
  // written again.
  const std::uint64_t slot = (hops_ - hops_back) % history_slots_;
  return std::span<const float>(far_history_).subspan(slot * kErbBands, kErbBands);
}

void DelayAligner::read_reference(std::uint64_t delay, std::uint64_t hops_back,
                                  std::span<float> out) const {
  const std::uint64_t ring = far_ring_.size();
  // The output ends `back` samples before the newest one; zero delay and zero hops back with a
  // one-hop span return the newest hop. Delay, look-back and output length together must fit the
  // ring, or the index wraps onto other audio.
  const std::uint64_t back = (delay + kHop * hops_back) % ring;
  const std::uint64_t count = out.size() % ring;
  const std::uint64_t first = (write_ + 2 * ring - back - count) % ring;
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = far_ring_[(first + i) % ring];
}

AlignResult DelayAligner::decide(bool far_present) {
  const Peak peak = find_peak(slow_, false);
  const Peak lead = find_peak(lead_, true);
  best_correlation_ = (peak.found && peak.rho > 0.0f) ? peak.rho : 0.0f;
  near_talk_ = false;

  if (!far_present) {
    state_ = AlignerState::NoReference;
    // The lock outlives short gaps: the count grows on hops without reference, and the lock is
    // dropped at 200. Until then the hop reports no alignment although locked_ stays true.
    if (locked_ && ++quiet_ >= kQuietHops) unlock();
    return {};
  }
  // A microphone ahead of the reference cannot be fixed by delaying the reference, so a convincing
  // lead that no ordinary lag beats ends any lock.
  if (strong(lead) && (!peak.found || peak.rho <= lead.rho)) {
    unlock();
    state_ = AlignerState::ReferenceLate;
    return {};
  }
  return locked_ ? decide_locked(peak) : decide_unlocked(peak);
}

AlignResult DelayAligner::decide_unlocked(const Peak& peak) {
  if (!far_active_) {
    s1_ = s2_ = s3_ = {};
    state_ = AlignerState::ReferenceSilent;
    return {};
  }
  if (strong(peak)) {
    hit(s1_, peak.lag, kSearchTolerance);
    if (s1_.hits >= kS1Hits) return try_lock(peak.lag);
  } else {
    s1_.hits = 0;
  }
  if (!peak.found) {
    s2_.hits = 0;
    s3_.hits = 0;
    state_ = AlignerState::Searching;
    return {};
  }
  if (peak.rho >= 0.3f && peak.z >= 4.0f) {
    hit(s2_, peak.lag, kSearchTolerance);
    if (s2_.hits >= kS2Hits) return try_lock(peak.lag);
  } else {
    s2_.hits = 0;
  }
  // Weak correlation is accepted only when it stands out more and lasts far longer: rho 0.2 needs
  // z 6 and 200 hits in a row, against 25 hits at rho 0.3.
  if (peak.rho >= 0.2f && peak.z >= 6.0f) {
    hit(s3_, peak.lag, kSearchTolerance);
    if (s3_.hits >= kS3Hits) return try_lock(peak.lag);
  } else {
    s3_.hits = 0;
  }
  state_ = AlignerState::Searching;
  return {};
}

AlignResult DelayAligner::try_lock(std::uint64_t lag) {
  const float refined = refine_delay(lag);
  const float residual = refined - static_cast<float>(delay_to_offset(refined));
  if (residual < 0.0f || residual > kMaxResidual) {
    state_ = AlignerState::OutOfRange;
    return {};
  }
  lock_at(lag);
  return publish(true, false);
}

AlignResult DelayAligner::decide_locked(const Peak& peak) {
  if (far_active_) {
    quiet_ = 0;
  } else if (++quiet_ >= kQuietHops) {
    unlock();
    state_ = AlignerState::ReferenceSilent;
    return {};
  }
  near_talk_ = near_talk_flag_;

  if (far_active_ && !near_talk_flag_ && usable(frozen_, lag_)) {
    // Needs 100 low readings without a good one between them. Hops with a silent far end or near
    // talk neither add to the count nor clear it.
    decorrelation_ = correlation(frozen_, lag_) < kDecorrelated ? decorrelation_ + 1 : 0;
    if (decorrelation_ >= kDecorrelatedHops) {
      unlock();
      state_ = AlignerState::Searching;
      return {};
    }
  }

  if (far_active_) {
    const Peak q = find_fast_peak(lag_);
    const float fast_at_lag = rho_or_zero(fast_, lag_);
    // A sudden delay change shows in the fast set first. This test wants a strong rival well above
    // the current lag for 20 hits, and an unusable current lag counts as 0.
    if (fast_at_lag < kDecorrelated && strong(q) && q.rho >= fast_at_lag + 0.15f) {
      hit(t1_, q.lag, kTrackTolerance);
      if (t1_.hits >= kT1Hits) {
        adopt_fast_statistics();
        lock_at(q.lag);
        return publish(true, false);
      }
    } else {
      t1_.hits = 0;
    }
    // Accepts a much weaker rival after 5 hits, but only with a very distinct peak and a measured,
    // not merely missing, low value at the current lag.
    if (usable(fast_, lag_) && fast_at_lag < kDecorrelated && q.found && q.rho >= 0.1f &&
        q.rho >= fast_at_lag + 0.05f && q.z >= 8.0f) {
      hit(t2_, q.lag, kTrackTolerance);
      if (t2_.hits >= kT2Hits) {
        adopt_fast_statistics();
        lock_at(q.lag);
        return publish(true, false);
      }
    } else {
      t2_.hits = 0;
    }
    const float slow_at_lag = rho_or_zero(slow_, lag_);
    // Catches a move the fast tests did not act on. The peak is already from slow_, so no
    // statistics need copying before lock_at().
    if (usable(slow_, lag_) && slow_at_lag < kDecorrelated && peak.found &&
        distance(peak.lag, lag_) > kTrackTolerance && peak.rho >= 0.1f &&
        peak.rho >= slow_at_lag + 0.05f && peak.z >= 6.0f) {
      hit(t3_, peak.lag, kTrackTolerance);
      if (t3_.hits >= kT3Hits) {
        lock_at(peak.lag);
        return publish(true, false);
      }
    } else {
      t3_.hits = 0;
    }
  }

  bool offset_changed = false;
  bool new_lock = false;
  if (strong(peak) && distance(peak.lag, lag_) < kWanderReach) {
    wander_ = 0;
    lag_ = peak.lag;
    refined_delay_ = refine_delay(lag_);
    const std::uint64_t offset = delay_to_offset(refined_delay_);
    // The refined delay follows every small move, but the applied offset waits for 241 samples,
    // sparing the canceller constant shifts. From offset 2040, a delay of 3200 wants 2240 and is
    // held; 3300 wants 2340 and is applied.
    if (distance(offset, applied_offset_) >= kOffsetStep) {
      applied_offset_ = offset;
      offset_changed = true;
    }
  } else if (strong(peak)) {
    // Strong peaks farther away must persist for 30 hops before the lock moves; any hop with a
    // nearby or weak peak restarts the count.
    if (++wander_ >= kWanderHops) {
      wander_ = 0;
      lock_at(peak.lag);
      new_lock = true;
    }
  } else {
    wander_ = 0;
  }
  return publish(new_lock, offset_changed);
}

AlignResult DelayAligner::publish(bool new_lock, bool offset_changed) {
  // The applied offset may trail the refined delay, so the remainder is checked on each publish.
  // If the filter cannot cover it, even a lock made moments ago is withdrawn.
  const float residual = refined_delay_ - static_cast<float>(applied_offset_);
  if (residual < 0.0f || residual > kMaxResidual) {
    unlock();
    state_ = AlignerState::OutOfRange;
    return {};
  }
  state_ = AlignerState::Locked;
  delay_ms_ = refined_delay_ / 48.0f;
  residual_ms_ = residual / 48.0f;
  if (new_lock) return {AlignKind::NewLock, false, true};
  return {AlignKind::Held, offset_changed, false};
}

} // namespace vorn::denoise
