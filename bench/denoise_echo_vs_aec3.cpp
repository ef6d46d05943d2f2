// Echo return loss enhancement (ERLE) and time per 10 ms frame of our echo
// canceller beside the WebRTC kit's AEC3, on the synthetic echo scenes of the
// denoise tests. Ours runs inside the denoise engine's aligner mode on an
// identity network, so its delay search, analysis and synthesis are part of
// the numbers, as the kit's delay estimator is part of its. A plain program
// that prints a table; when the kit is not installed only our rows print.
//
// ERLE = 10 log10(sum echo^2 / sum (out - near)^2) over a window after
// convergence, with each canceller's output lined up with its input by the
// latency measured on a probe.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "echo_scene.h"
#include "fake_backend.h"
#include "vorn/denoise/aec/echo_canceller.h"
#include "vorn/denoise/engine.h"

#if defined(VORN_BENCH_HAVE_WEBRTC)
#include "api/scoped_refptr.h"
#include "modules/audio_processing/include/audio_processing.h"
#include "rtc_base/logging.h"
#endif

namespace {

namespace den = vorn::denoise;

constexpr std::size_t kHop = den::kHopLength;  // 10 ms at 48 kHz
constexpr int kSampleRate = 48000;
constexpr std::uint32_t kAlignerRangeMs = 200;
constexpr std::size_t kLagSearch = 2048;  // samples of latency searched on the probe
constexpr int kTimingRuns = 3;            // the fastest of these runs is reported

// One canceller run over a whole signal: frame by frame, the microphone hop
// and the far hop of the same 10 ms in, the cleaned hop out. Every canceller
// lives on the bench's one thread.
class Canceller {
 public:
  virtual ~Canceller() = default;
  [[nodiscard]] virtual bool process(std::span<float> mic, std::span<const float> far) = 0;
};

using CancellerFactory = std::function<std::unique_ptr<Canceller>()>;

struct Contender {
  std::string name;
  CancellerFactory make;
};

class VornEngine final : public Canceller {
 public:
  explicit VornEngine(den::DenoiseEngine engine) : engine_(std::move(engine)) {}
  bool process(std::span<float> mic, std::span<const float> far) override {
    return engine_.process_hop(mic, {.far_end = far});
  }

 private:
  den::DenoiseEngine engine_;
};

std::unique_ptr<Canceller> make_vorn_engine() {
  auto engine = den::DenoiseEngine::create(
      {}, std::make_unique<den::test::FakeBackend>(den::test::FakeShape{}), kAlignerRangeMs);
  if (!engine) {
    std::fprintf(stderr, "engine: %s\n", engine.error().c_str());
    return nullptr;
  }
  if (const auto enabled = engine->enable_echo_canceller(); !enabled) {
    std::fprintf(stderr, "engine: %s\n", enabled.error().c_str());
    return nullptr;
  }
  return std::make_unique<VornEngine>(std::move(engine).value());
}

// The canceller alone, fed the far end already delayed by the scene's true
// bulk delay: what the filter achieves when the alignment is perfect.
class VornOracleAligned final : public Canceller {
 public:
  explicit VornOracleAligned(std::size_t delay) : history_(delay + kHop, 0.0f) {}
  bool process(std::span<float> mic, std::span<const float> far) override {
    // history_ holds the last delay + 480 far samples; the aligned hop is its
    // oldest 480.
    std::copy(history_.begin() + static_cast<std::ptrdiff_t>(kHop), history_.end(),
              history_.begin());
    std::copy(far.begin(), far.end(), history_.end() - static_cast<std::ptrdiff_t>(kHop));
    std::copy_n(mic.begin(), kHop, mic_.begin());
    canceller_.update(mic_, std::span<const float>(history_.data(), kHop), mic, echo_);
    return true;
  }

 private:
  den::EchoCanceller canceller_;
  std::vector<float> history_;
  std::vector<float> mic_ = std::vector<float>(kHop);
  std::vector<float> echo_ = std::vector<float>(kHop);
};

#if defined(VORN_BENCH_HAVE_WEBRTC)
class KitAec3 final : public Canceller {
 public:
  KitAec3() {
    webrtc::AudioProcessing::Config config;
    config.echo_canceller.enabled = true;
    config.echo_canceller.mobile_mode = false;
    // Only the echo canceller: the high-pass filter it enforces by default
    // would also reshape the near end and count as residual.
    config.echo_canceller.enforce_high_pass_filtering = false;
    config.high_pass_filter.enabled = false;
    config.noise_suppression.enabled = false;
    config.transient_suppression.enabled = false;
    config.gain_controller1.enabled = false;
    config.gain_controller2.enabled = false;
    config.pre_amplifier.enabled = false;
    config.capture_level_adjustment.enabled = false;
    apm_ = webrtc::AudioProcessingBuilder().SetConfig(config).Create();
  }
  bool process(std::span<float> mic, std::span<const float> far) override {
    if (!apm_) return false;
    std::copy(far.begin(), far.end(), far_.begin());
    float* far_channel = far_.data();
    float* mic_channel = mic.data();
    const webrtc::StreamConfig stream(kSampleRate, 1);
    if (apm_->ProcessReverseStream(&far_channel, stream, stream, &far_channel) !=
        webrtc::AudioProcessing::kNoError) {
      return false;
    }
    // No delay hint: like ours, AEC3 finds the bulk delay itself.
    (void)apm_->set_stream_delay_ms(0);
    return apm_->ProcessStream(&mic_channel, stream, stream, &mic_channel) ==
           webrtc::AudioProcessing::kNoError;
  }

 private:
  rtc::scoped_refptr<webrtc::AudioProcessing> apm_;
  std::vector<float> far_ = std::vector<float>(kHop);
};
#endif

struct Run {
  std::vector<float> out;
  double micros_per_frame = 0.0;
  bool ok = true;
};

Run run_once(Canceller& canceller, const std::vector<float>& mic, const std::vector<float>& far) {
  Run run;
  run.out = mic;
  const std::size_t hops = mic.size() / kHop;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t h = 0; h < hops; ++h) {
    const std::span<float> hop(run.out.data() + h * kHop, kHop);
    const std::span<const float> far_hop(far.data() + h * kHop, kHop);
    run.ok = canceller.process(hop, far_hop) && run.ok;
  }
  const std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
  run.micros_per_frame = spent.count() / static_cast<double>(hops);
  return run;
}

// Latency of a canceller's output: a noise burst on the microphone with a
// silent far end, lined up by the peak of the cross-correlation.
std::optional<std::size_t> measure_latency(const CancellerFactory& make) {
  constexpr std::size_t kProbeHops = 200;
  std::mt19937 rng(11);
  std::normal_distribution<float> normal(0.0f, 0.05f);
  std::vector<float> mic(kHop * kProbeHops, 0.0f);
  for (std::size_t n = kHop * 100; n < kHop * 140; ++n) mic[n] = normal(rng);
  const std::vector<float> far(mic.size(), 0.0f);
  const auto canceller = make();
  if (!canceller) return std::nullopt;
  const Run run = run_once(*canceller, mic, far);
  std::size_t best = 0;
  double best_corr = -1.0;
  for (std::size_t lag = 0; lag < kLagSearch; ++lag) {
    double corr = 0.0;
    for (std::size_t n = lag; n < mic.size(); ++n) corr += static_cast<double>(run.out[n]) * mic[n - lag];
    if (corr > best_corr) {
      best_corr = corr;
      best = lag;
    }
  }
  return best;
}

struct SceneCase {
  std::string name;
  den::test::SceneShape shape;
  std::size_t window_from;  // hops
};

double erle_db(const den::test::EchoScene& scene, const std::vector<float>& out, std::size_t lag,
               std::size_t window_from, std::size_t window_to = SIZE_MAX) {
  double echo = 0.0;
  double residual = 0.0;
  const std::size_t end = std::min(out.size(), window_to == SIZE_MAX ? SIZE_MAX : window_to * kHop);
  for (std::size_t n = window_from * kHop; n < end; ++n) {
    if (n < lag) continue;
    const double e = scene.echo[n - lag];
    const double r = static_cast<double>(out[n]) - scene.near[n - lag];
    echo += e * e;
    residual += r * r;
  }
  return 10.0 * std::log10((echo + 1e-20) / (residual + 1e-20));
}

// Seconds from `from_hop` until the end of the first half second whose ERLE
// reaches 10 dB; none when no half second does.
std::optional<double> seconds_to_10_db(const den::test::EchoScene& scene,
                                       const std::vector<float>& out, std::size_t lag,
                                       std::size_t from_hop) {
  constexpr std::size_t kBlockHops = 50;
  constexpr double kTargetDb = 10.0;
  const std::size_t hops = out.size() / kHop;
  for (std::size_t h = from_hop; h + kBlockHops <= hops; h += kBlockHops) {
    if (erle_db(scene, out, lag, h, h + kBlockHops) >= kTargetDb) {
      return static_cast<double>(h + kBlockHops - from_hop) / 100.0;
    }
  }
  return std::nullopt;
}

std::vector<SceneCase> scene_cases() {
  return {
      {"echo only, 100 ms delay", {.samples = kHop * 2000, .delay = 4800}, 1500},
      {"double talk from 10 s, 100 ms delay",
       {.samples = kHop * 1600, .delay = 4800, .speech_gain = 0.2f, .speech_at = 48000 * 10},
       1100},
      {"delay 50 -> 125 ms at 6 s",
       {.samples = kHop * 1200, .delay = 2400, .changed_delay = 6000, .change_at = kHop * 600},
       900},
  };
}

} // namespace

int main() {
#if defined(VORN_BENCH_SOURCE_DIR)
  // The near-speech fixture is found through the source directory.
  setenv("VORN_SOURCE_DIR", VORN_BENCH_SOURCE_DIR, 0);
#endif
#if defined(VORN_BENCH_HAVE_WEBRTC)
  rtc::LogMessage::LogToDebug(rtc::LS_WARNING);
#endif

  std::printf("%-46s %-35s %8s %5s %10s %11s\n", "scene (ERLE window)", "canceller", "ERLE dB",
              "lag", "10 dB after", "us / 10 ms");
  int failures = 0;
  for (const SceneCase& c : scene_cases()) {
    den::test::EchoScene scene;
    try {
      scene = den::test::make_echo_scene(c.shape);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "%s: %s\n", c.name.c_str(), error.what());
      ++failures;
      continue;
    }
    std::vector<Contender> contenders{{"vorn engine (aligner + canceller)", make_vorn_engine}};
    if (c.shape.change_at == 0) {
      const std::size_t delay = c.shape.delay;
      contenders.push_back({"vorn canceller, true delay given",
                            [delay] { return std::make_unique<VornOracleAligned>(delay); }});
    }
#if defined(VORN_BENCH_HAVE_WEBRTC)
    contenders.push_back({"webrtc kit AEC3 (APM, 48 kHz mono)",
                          [] { return std::make_unique<KitAec3>(); }});
#endif
    const std::string label =
        c.name + " (" + std::to_string(c.window_from / 100) + "-" +
        std::to_string(c.shape.samples / kHop / 100) + " s)";
    for (const Contender& contender : contenders) {
      const auto lag = measure_latency(contender.make);
      if (!lag) {
        ++failures;
        continue;
      }
      double erle = 0.0;
      std::optional<double> settle;
      double best_micros = 0.0;
      bool ok = true;
      for (int r = 0; r < kTimingRuns; ++r) {
        const auto canceller = contender.make();
        if (!canceller) {
          ok = false;
          break;
        }
        const Run run = run_once(*canceller, scene.mic, scene.far);
        ok = ok && run.ok;
        if (r == 0) {
          erle = erle_db(scene, run.out, *lag, c.window_from);
          settle = seconds_to_10_db(scene, run.out, *lag, c.shape.change_at / kHop);
          best_micros = run.micros_per_frame;
        }
        best_micros = std::min(best_micros, run.micros_per_frame);
      }
      if (!ok) ++failures;
      const std::string settled = settle ? std::to_string(*settle).substr(0, 4) + " s" : "never";
      std::printf("%-46s %-35s %8.2f %5zu %10s %11.1f%s\n", label.c_str(), contender.name.c_str(),
                  erle, *lag, settled.c_str(), best_micros, ok ? "" : "  (frames refused)");
    }
  }
#if !defined(VORN_BENCH_HAVE_WEBRTC)
  std::printf("(built without the WebRTC kit: install libtgowt-dev for the AEC3 rows)\n");
#endif
  return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
