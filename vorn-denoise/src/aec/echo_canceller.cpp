/*
 * Removes the far-end echo from each microphone hop with a frequency-domain adaptive filter cut
 * into segments one hop apart. A call to update() stores the new far-end spectrum in a ring, then
 * forms one echo estimate from a background filter that keeps learning and one from a foreground
 * filter that changes by being overwritten. Comparing their errors decides whether the background
 * is promoted or rolled back, and the foreground's estimate, or a fade to the background's, is
 * subtracted. Learning comes last. The time and spectrum work buffers are shared by nearly every
 * step, so their contents do not survive a call to another method.
 */
#include "vorn/denoise/aec/echo_canceller.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vorn::denoise {
namespace {

constexpr std::size_t kSegments = kEchoSegments;
// Forward and inverse transforms are unnormalised, so a 960-sample round trip grows by 960; this
// factor undoes it.
constexpr float kInverseScale = 1.0f / 960.0f;
// Below this far-end energy over the history there is nothing to learn from.
constexpr float kMinReferenceEnergy = 4.8e-5f;
// Compared with a strict greater-than, so the filters are reset on the 50th divergent hop in a
// row, half a second of 10 ms hops.
constexpr std::uint32_t kDivergentHops = 49;
constexpr float kPowerSmoothing = 0.0109375f;
constexpr float kRegulariserBins = 15392.0f;

float sum_squares(std::span<const float> x) {
  float s = 0.0f;
  for (const float v : x) s += v * v;
  return s;
}

bool finite_all(std::initializer_list<float> values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

void saturating_increment(std::uint32_t& v) {
  if (v < std::numeric_limits<std::uint32_t>::max()) ++v;
}

} // namespace

// A plan may be null, so each use tests it: without one, estimate() gives silence and adapt()
// leaves the filters alone.
EchoCanceller::EchoCanceller(const EchoCancellerTuning& tuning)
    : forward_(RealFft<float>::plan(kLength)),
      inverse_(RealFft<float>::plan(kLength)),
      forward_scratch_(kLength),
      inverse_scratch_(kLength),
      time_(kLength, 0.0f),
      spectrum_(kBins),
      previous_far_(kBlock, 0.0f),
      history_(kSegments * kBins),
      background_(kSegments * kBins),
      foreground_(kSegments * kBins),
      y_a_(kBlock, 0.0f),
      y_b_(kBlock, 0.0f),
      e_a_(kBlock, 0.0f),
      error_spectrum_(kBins),
      estimate_spectrum_(kBins),
      reference_power_(kBins, 0.0f),
      rf_(kBins, 0.0f),
      yf_(kBins, 0.0f),
      tuning_(tuning) {
  weights_.fill(1.0f / static_cast<float>(kSegments));
}

// Transforms the previous and the new hop together, the overlap that estimate() needs to get one
// hop free of wrap-around. A hop of the wrong length changes nothing, and a failed transform
// stores a zero slot rather than leaving a stale one.
void EchoCanceller::push_reference(std::span<const float> far) {
  if (far.size() != kBlock) return;
  std::copy(previous_far_.begin(), previous_far_.end(), time_.begin());
  std::copy(far.begin(), far.end(), time_.begin() + kBlock);
  std::copy(far.begin(), far.end(), previous_far_.begin());
  const std::size_t previous = newest_;
  newest_ = (newest_ + 1) % kSegments;
  Complex* s = slot(newest_);
  const bool ok = forward_ && forward_->forward(time_, spectrum_, forward_scratch_);
  for (std::size_t b = 0; b < kBins; ++b) {
    // The outgoing slot's power must be subtracted before the slot is overwritten, so that the
    // running sum keeps matching the ring. The clamp below stops rounding from making it negative.
    reference_power_[b] -= std::norm(s[b]);
    s[b] = ok ? spectrum_[b] : Complex{};
    reference_power_[b] = std::max(reference_power_[b] + std::norm(s[b]), 0.0f);
  }
  hop_energy_[newest_] = sum_squares(far);
  if (previous == kSegments - 1) {
    // Once per turn of the ring, drop the rounding the running sum gathered.
    std::fill(reference_power_.begin(), reference_power_.end(), 0.0f);
    for (std::size_t p = 0; p < kSegments; ++p) {
      const Complex* h = slot(p);
      for (std::size_t b = 0; b < kBins; ++b) reference_power_[b] += std::norm(h[b]);
    }
  }
}

// Sums over the segments, pairing segment p with the far-end spectrum of p hops ago. Multiplying
// spectra convolves circularly, so the first half of the inverse holds wrapped samples and just
// the second half is used.
void EchoCanceller::estimate(const std::vector<Complex>& filter, std::span<float> out) {
  for (std::size_t b = 0; b < kBins; ++b) spectrum_[b] = Complex{};
  for (std::size_t p = 0; p < kSegments; ++p) {
    const Complex* x = slot((newest_ + kSegments - p) % kSegments);
    const Complex* w = filter.data() + p * kBins;
    for (std::size_t b = 0; b < kBins; ++b) spectrum_[b] += x[b] * w[b];
  }
  spectrum_[0].imag(0.0f);
  spectrum_[kBins - 1].imag(0.0f);
  if (!inverse_ || !inverse_->inverse(spectrum_, time_, inverse_scratch_)) {
    std::fill(out.begin(), out.end(), 0.0f);
    return;
  }
  for (std::size_t i = 0; i < kBlock && i < out.size(); ++i) out[i] = time_[kBlock + i] * kInverseScale;
}

void EchoCanceller::filter_output(EchoFilter which, std::span<float> out) {
  estimate(which == EchoFilter::Background ? background_ : foreground_, out);
}

void EchoCanceller::update(std::span<const float> mic, std::span<const float> far,
                           std::span<float> out, std::span<float> echo) {
  // With a wrong length the microphone passes through, the echo is reported as zero and no state
  // moves on.
  if (mic.size() != kBlock || far.size() != kBlock || out.size() != kBlock ||
      echo.size() != kBlock) {
    std::copy_n(mic.begin(), std::min(mic.size(), out.size()), out.begin());
    std::fill(echo.begin(), echo.end(), 0.0f);
    return;
  }
  push_reference(far);
  estimate(background_, y_a_);
  estimate(foreground_, y_b_);

  float see = 0.0f, sff = 0.0f, sdd = 0.0f, dbf = 0.0f, syy = 0.0f;
  for (std::size_t i = 0; i < kBlock; ++i) {
    e_a_[i] = mic[i] - y_a_[i];
    const float ef = mic[i] - y_b_[i];
    const float d = y_a_[i] - y_b_[i];
    see += e_a_[i] * e_a_[i];
    sff += ef * ef;
    sdd += mic[i] * mic[i];
    dbf += d * d;
    syy += y_a_[i] * y_a_[i];
  }
  const float sxx = sum_squares(far);

  const auto finish_reduction = [&] {
    echo_reduction_db_ =
        10.0f * std::log10((sdd + 1e-12f) / (sum_squares(out) + 1e-12f));
  };

  // One non-finite sample makes its sum of squares non-finite, so testing the sums covers every
  // sample. The history goes along with the filters, because a bad spectrum in the ring would
  // spoil the estimates of later hops.
  if (!finite_all({see, sff, syy, sxx})) {
    reset_filters();
    clear_reference();
    std::fill(y_a_.begin(), y_a_.end(), 0.0f);
    std::fill(y_b_.begin(), y_b_.end(), 0.0f);
    std::copy(mic.begin(), mic.end(), out.begin());
    std::fill(echo.begin(), echo.end(), 0.0f);
    gain_ = 0.0f;
    finish_reduction();
    return;
  }

  // Positive when the background filter leaves less error than the foreground. The variances use
  // the squares of the averages' factors: 0.36 and 0.16 are 0.6 and 0.4 squared, 0.7225 and 0.0225
  // are 0.85 and 0.15 squared.
  const float diff = sff - see;
  davg1_ = 0.6f * davg1_ + 0.4f * diff;
  davg2_ = 0.85f * davg2_ + 0.15f * diff;
  dvar1_ = 0.36f * dvar1_ + 0.16f * sff * dbf;
  dvar2_ = 0.7225f * dvar2_ + 0.0225f * sff * dbf;

  bool promote = false;
  // Multiplying by the absolute value squares the difference but keeps its sign. With sff 10, see
  // 4 and dbf 2, 36 exceeds 20 and the background is promoted, provided see is not above the
  // microphone energy. With sff 4 and see 10, -36 fails here, but 36 exceeds 4 * 8 = 32 below and
  // the background is rolled back. The two averages catch smaller differences that persist.
  if (see <= sdd && (diff * std::fabs(diff) > sff * dbf || davg1_ * std::fabs(davg1_) > 0.5f * dvar1_ ||
                     davg2_ * std::fabs(davg2_) > 0.25f * dvar2_)) {
    promote = true;
    sff = see;
  } else if (-diff * std::fabs(diff) > 4.0f * sff * dbf ||
             -davg1_ * std::fabs(davg1_) > 4.0f * dvar1_ ||
             -davg2_ * std::fabs(davg2_) > 4.0f * dvar2_) {
    std::copy(foreground_.begin(), foreground_.end(), background_.begin());
    std::copy(y_b_.begin(), y_b_.end(), y_a_.begin());
    syy = 0.0f;
    // The error, its energy and the estimate's energy must describe the restored filter, since
    // adapt() learns from them later in this hop.
    for (std::size_t i = 0; i < kBlock; ++i) {
      e_a_[i] = mic[i] - y_a_[i];
      syy += y_a_[i] * y_a_[i];
    }
    zero_two_path();
    saturating_increment(reverts_);
    see = sff;
  }

  error_power_ = 0.8f * error_power_ + 0.2f * sff;
  mic_power_ = 0.8f * mic_power_ + 0.2f * sdd;
  // Subtraction is all or nothing per hop: the estimate is dropped when the smoothed error exceeds
  // the microphone power or this hop's error is too large a share of it.
  const float gain =
      (error_power_ <= mic_power_ && sff <= tuning_.max_error_ratio * sdd) ? 1.0f : 0.0f;
  // Counts consecutive hops with an error power over four times the microphone's; a single better
  // hop starts the count again.
  divergence_ = 4.0f * mic_power_ < error_power_ ? divergence_ + 1 : 0;

  // The gain ramps from the last hop's value, and a promotion fades from the old estimate to the
  // new one, so neither causes a step inside the hop. In every case out plus echo equals the
  // microphone signal, up to rounding.
  for (std::size_t i = 0; i < kBlock; ++i) {
    const float r = (static_cast<float>(i) + 0.5f) / static_cast<float>(kBlock);
    const float g = previous_gain_ + (gain - previous_gain_) * r;
    const float e = promote ? (y_a_[i] * r + y_b_[i] * (1.0f - r)) * g : y_b_[i] * g;
    echo[i] = e;
    out[i] = mic[i] - e;
  }
  previous_gain_ = gain;
  gain_ = gain;
  finish_reduction();

  if (promote) {
    std::copy(background_.begin(), background_.end(), foreground_.begin());
    zero_two_path();
    saturating_increment(promotions_);
  }
  // Returning here keeps adapt() from updating the cleared filters with an error measured before
  // the reset.
  if (divergence_ > kDivergentHops) {
    reset_filters();
    return;
  }
  float energy = 0.0f;
  for (const float e : hop_energy_) energy += e;
  if (energy > kMinReferenceEnergy) adapt(see, syy);
}

// Updates the background filter alone, from this hop's error. The error sits behind a half frame
// of zeros to match the half that estimate() keeps; the second copy relies on those zeros still
// being there, as the transform only reads its input.
void EchoCanceller::adapt(float see, float syy) {
  if (!forward_) return;
  std::fill(time_.begin(), time_.begin() + kBlock, 0.0f);
  std::copy(e_a_.begin(), e_a_.end(), time_.begin() + kBlock);
  if (!forward_->forward(time_, error_spectrum_, forward_scratch_)) return;
  std::copy(y_a_.begin(), y_a_.end(), time_.begin() + kBlock);
  if (!forward_->forward(time_, estimate_spectrum_, forward_scratch_)) return;

  float pey_hop = 0.0f;
  float pyy_hop = 0.0f;
  // Measures how far error power follows estimate power around their running means, which are
  // updated after use so that a hop is compared with its past. Deviations of 2 and 4 in one bin
  // give 8 / 4 = 2 against q = 4, a leak of 0.5.
  for (std::size_t b = 0; b < kBins; ++b) {
    const float e2 = std::norm(error_spectrum_[b]);
    const float y2 = std::norm(estimate_spectrum_[b]);
    pey_hop += (e2 - rf_[b]) * (y2 - yf_[b]);
    pyy_hop += (y2 - yf_[b]) * (y2 - yf_[b]);
    rf_[b] = (1.0f - kPowerSmoothing) * rf_[b] + kPowerSmoothing * e2;
    yf_[b] = (1.0f - kPowerSmoothing) * yf_[b] + kPowerSmoothing * y2;
  }
  const float q = std::sqrt(std::max(pyy_hop, 0.0f));
  pey_hop = q > 1e-20f ? pey_hop / q : 0.0f;

  // A quiet estimate gives a rate near zero, so the leak figures hold still while there is no echo
  // to judge them by.
  const float rate = 0.02f * syy / (see + 1e-12f);
  // std::min keeps its first argument when the comparison fails on NaN.
  const float alpha = std::min(rate, tuning_.max_leak_rate);
  pey_ = (1.0f - alpha) * pey_ + alpha * pey_hop;
  pyy_ = (1.0f - alpha) * pyy_ + alpha * q;
  leak_ = pyy_ > 1e-24f ? std::clamp(pey_ / pyy_, 0.001f, 1.0f) : 0.25f;

  float largest = 0.0f;
  // Segments with larger coefficients get larger steps. The added tenth of the largest keeps empty
  // segments learning: magnitudes 1 and 0 become 1.1 and 0.1, then 0.9075 and 0.0825 after scaling
  // to a sum of 0.99.
  for (std::size_t p = 0; p < kSegments; ++p) {
    const Complex* w = background_.data() + p * kBins;
    float n = 0.0f;
    for (std::size_t b = 0; b < kBins; ++b) n += std::norm(w[b]);
    weights_[p] = std::sqrt(n);
    largest = std::max(largest, weights_[p]);
  }
  float total = 0.0f;
  for (float& w : weights_) {
    w = w + 0.1f * largest + 1e-12f;
    total += w;
  }
  for (float& w : weights_) w *= 0.99f / total;

  // Takes the four hops before the newest one, which is left out.
  float recent = 0.0f;
  for (std::size_t back = 1; back <= 4; ++back) recent += hop_energy_[(newest_ + kSegments - back) % kSegments];
  float all = 0.0f;
  for (const float e : hop_energy_) all += e;
  const float ratio = std::min(recent / (see + 1e-12f), 1.0f);
  const float unadapted = adapted_ ? 0.0f : tuning_.unadapted_step * ratio;
  const float step_floor = tuning_.min_step_factor * ratio;
  const float rer = 0.3f * std::clamp((3.0f * leak_ * syy + 1e-4f * all / 32.0f) / (see + 1e-12f),
                                      0.0f, 0.5f);
  float reference_total = 0.0f;
  for (const float p : reference_power_) reference_total += p;
  // Keeps the division below bounded in bins where the far end has little or no power.
  const float regulariser = reference_total / kRegulariserBins * 1e-4f + 1e-10f;

  for (std::size_t b = 0; b < kBins; ++b) {
    float mu = unadapted;
    if (adapted_) {
      const float p = std::norm(error_spectrum_[b]) + 1e-12f;
      // Equals rer plus 0.7 * leak * estimate power / error power, capped at max_step. With 0.15,
      // a leak of 0.1 and a power ratio of 4 that is 0.43 before the cap. The floor is applied
      // afterwards, so it wins over the cap.
      mu = std::min(rer * p + 0.7f * leak_ * std::norm(estimate_spectrum_[b]), tuning_.max_step * p) / p;
      mu = std::max(mu, step_floor);
    }
    mu = mu / (reference_power_[b] * 1.01f / 32.0f + regulariser);
    // The work spectrum now carries the scaled error until the segment loop below has used it;
    // constrain() overwrites it and so must run after.
    spectrum_[b] = mu * error_spectrum_[b];
  }

  if (adapted_) {
    progress_ += 1.0f;
  } else {
    progress_ += unadapted;
    // Learning counts as done after 32 units of accumulated step if the leak exceeds 0.03,
    // otherwise after 64. This hop's steps are already computed, so the change takes effect from
    // the next one.
    if (progress_ > 32.0f && (leak_ > 0.03f || progress_ > 64.0f)) adapted_ = true;
  }

  for (std::size_t p = 0; p < kSegments; ++p) {
    const Complex* x = slot((newest_ + kSegments - p) % kSegments);
    Complex* w = background_.data() + p * kBins;
    const float wp = weights_[p];
    for (std::size_t b = 0; b < kBins; ++b) w[b] += wp * std::conj(x[b]) * spectrum_[b];
  }
  constrain();
}

// Cleans up three segments a hop, six transforms, instead of all of them: the two with the largest
// weights and one picked by a cursor that walks the ring. The starting choice of second needs at
// least two segments.
void EchoCanceller::constrain() {
  std::size_t first = 0;
  for (std::size_t p = 1; p < kSegments; ++p) {
    if (weights_[p] > weights_[first]) first = p;
  }
  std::size_t second = first == 0 ? 1 : 0;
  for (std::size_t p = 0; p < kSegments; ++p) {
    if (p != first && weights_[p] > weights_[second]) second = p;
  }
  std::size_t third = cursor_;
  if (cursor_ == first || cursor_ == second) {
    third = (cursor_ + 1) % kSegments;
    cursor_ = (cursor_ + 2) % kSegments;
  } else {
    cursor_ = (cursor_ + 1) % kSegments;
  }
  constrain_segment(first);
  constrain_segment(second);
  constrain_segment(third);
}

// An update in the frequency domain can spread a segment's response over the full frame. Zeroing
// the second half in the time domain keeps it one hop long, which the discarded half in estimate()
// depends on. If the first transform fails the segment stays as it was.
void EchoCanceller::constrain_segment(std::size_t p) {
  if (!inverse_ || !forward_) return;
  Complex* w = background_.data() + p * kBins;
  if (!inverse_->inverse(std::span<const Complex>(w, kBins), time_, inverse_scratch_)) return;
  for (std::size_t i = 0; i < kBlock; ++i) time_[i] *= kInverseScale;
  std::fill(time_.begin() + kBlock, time_.end(), 0.0f);
  if (!forward_->forward(time_, spectrum_, forward_scratch_)) return;
  std::copy(spectrum_.begin(), spectrum_.end(), w);
}

void EchoCanceller::zero_two_path() { davg1_ = davg2_ = dvar1_ = dvar2_ = 0.0f; }

// Forgets what was learned but keeps the far-end history and the previous gain, so the next output
// still ramps from the gain last applied.
void EchoCanceller::reset_filters() {
  std::fill(background_.begin(), background_.end(), Complex{});
  std::fill(foreground_.begin(), foreground_.end(), Complex{});
  error_power_ = 0.0f;
  mic_power_ = 0.0f;
  std::fill(rf_.begin(), rf_.end(), 0.0f);
  std::fill(yf_.begin(), yf_.end(), 0.0f);
  cursor_ = 0;
  pey_ = 0.0f;
  pyy_ = 0.0f;
  zero_two_path();
  progress_ = 0.0f;
  divergence_ = 0;
  adapted_ = false;
  weights_.fill(1.0f / static_cast<float>(kSegments));
  saturating_increment(filter_resets_);
}

// The ring, its energies and the running power sum have to be cleared together, as
// push_reference() subtracts old slots from that sum. A zero previous gain makes the next
// subtraction fade in.
void EchoCanceller::clear_reference() {
  std::fill(history_.begin(), history_.end(), Complex{});
  hop_energy_.fill(0.0f);
  std::fill(previous_far_.begin(), previous_far_.end(), 0.0f);
  std::fill(reference_power_.begin(), reference_power_.end(), 0.0f);
  newest_ = 0;
  previous_gain_ = 0.0f;
}

void EchoCanceller::reset() {
  reset_filters();
  clear_reference();
  leak_ = 0.0f;
  gain_ = 0.0f;
  echo_reduction_db_ = 0.0f;
  promotions_ = 0;
  reverts_ = 0;
  // Cleared last because reset_filters() above has just counted itself.
  filter_resets_ = 0;
}

// Realigns both filters when the far-end delay changes by whole hops. With h = 2 segment 2 becomes
// segment 0 and the last two are zeroed; a negative h moves the other way. A shift of kSegments or
// more clears everything. The overlapping ranges require a forward move in one direction and a
// backward move in the other.
void EchoCanceller::shift_segments(std::int64_t h) {
  if (h == 0) return;
  const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(h > 0 ? h : -h, kSegments));
  for (std::vector<Complex>* filter : {&background_, &foreground_}) {
    auto begin = filter->begin();
    const auto span = static_cast<std::ptrdiff_t>(n * kBins);
    if (h > 0) {
      std::move(begin + span, filter->end(), begin);
      std::fill(filter->end() - span, filter->end(), Complex{});
    } else {
      std::move_backward(begin, filter->end() - span, filter->end());
      std::fill(begin, begin + span, Complex{});
    }
  }
}

// Takes over the learned filters and statistics but not the far-end history, which may be aligned
// differently. Far-end hops must be pushed again before the filters give a full estimate.
void EchoCanceller::copy_state_from(const EchoCanceller& other) {
  std::copy(other.background_.begin(), other.background_.end(), background_.begin());
  std::copy(other.foreground_.begin(), other.foreground_.end(), foreground_.begin());
  std::copy(other.rf_.begin(), other.rf_.end(), rf_.begin());
  std::copy(other.yf_.begin(), other.yf_.end(), yf_.begin());
  weights_ = other.weights_;
  pey_ = other.pey_;
  pyy_ = other.pyy_;
  progress_ = other.progress_;
  tuning_ = other.tuning_;
  adapted_ = other.adapted_;
  cursor_ = other.cursor_;
  zero_two_path();
  divergence_ = 0;
  clear_reference();
}

} // namespace vorn::denoise
