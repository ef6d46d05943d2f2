// The gate of the shipped Vexilor model: on held-out mixtures at 0, 5 and
// 10 dB SNR, the median SI-SDR improvement and the share of files improved
// for the model (the engine as the pump runs it), for the WebRTC kit's noise
// suppressor as the pump configures it, and for no processing; and, on clean
// held-out speech, the SI-SDR of the model's output against its input.
//
//   bench_vexilor_quality --heldout DIR [--weights MODEL.vexilor --sidecar MODEL.json] [--per-file 1]
//
// DIR is written by tools/vexilor-train/make_heldout.py. The model defaults to
// the committed one (vorn-denoise/model/vexilor.vexilor). The gate: the model
// beats the suppressor by at least 3 dB median improvement at 0 and 5 dB and
// does not lose at 10 dB, and clean speech comes out at 20 dB or more.
// Prints a table and "gate: pass" or "gate: fail"; exit status 0 either way
// when the run itself worked (1 on a file or model fault).

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexilor_quality/quality.h"
#include "vorn/denoise/backend_native/network.h"
#include "vorn/denoise/engine.h"
#include "vorn/denoise_tools/wav.h"

namespace {

namespace fs = std::filesystem;
using vorn::vexilor::quality::aligned_si_sdr;

constexpr double kMarginDb = 3.0;
constexpr double kCleanDb = 20.0;

std::optional<std::vector<std::uint8_t>> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::optional<std::vector<float>> read_mono(const fs::path& path) {
  auto wav = vorn::denoise::tools::read_wav_file(path);
  if (!wav || wav->channels != 1 || wav->sample_rate != 48000) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), wav ? "not 48 kHz mono" : wav.error().c_str());
    return std::nullopt;
  }
  return std::move(wav->samples);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

double share_above_zero(const std::vector<double>& v) {
  if (v.empty()) return 0.0;
  return 100.0 * static_cast<double>(std::count_if(v.begin(), v.end(), [](double x) { return x > 0.0; })) /
         static_cast<double>(v.size());
}

}  // namespace

int main(int argc, char** argv) {
  fs::path heldout;
  fs::path weights = fs::path(VORN_BENCH_SOURCE_DIR) / "vorn-denoise/model/vexilor.vexilor";
  fs::path sidecar;
  bool per_file = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view arg = argv[i];
    if (arg == "--heldout") heldout = argv[i + 1];
    else if (arg == "--weights") weights = argv[i + 1];
    else if (arg == "--sidecar") sidecar = argv[i + 1];
    else if (arg == "--per-file") per_file = std::string_view(argv[i + 1]) == "1";
  }
  if (heldout.empty()) {
    std::fprintf(stderr, "usage: bench_vexilor_quality --heldout DIR [--weights MODEL.vexilor --sidecar MODEL.json]\n");
    return 2;
  }
  if (sidecar.empty()) sidecar = fs::path(weights).replace_extension(".json");
  const auto weight_bytes = read_bytes(weights);
  const auto sidecar_bytes = read_bytes(sidecar);
  if (!weight_bytes || !sidecar_bytes) {
    std::fprintf(stderr, "cannot read %s or %s\n", weights.c_str(), sidecar.c_str());
    return 1;
  }
  const std::string sidecar_text(sidecar_bytes->begin(), sidecar_bytes->end());
  auto make_engine = [&]() -> std::optional<vorn::denoise::DenoiseEngine> {
    auto network = vorn::denoise::load_denoise_model(*weight_bytes, sidecar_text);
    if (!network) {
      std::fprintf(stderr, "model: %s\n", network.error().c_str());
      return std::nullopt;
    }
    // The pump's parameters: full strength, 60 dB, both assists on.
    auto engine = vorn::denoise::DenoiseEngine::create(
        {}, std::make_unique<vorn::denoise::DenoiseNetwork>(std::move(network).value()));
    if (!engine) {
      std::fprintf(stderr, "engine: %s\n", engine.error().c_str());
      return std::nullopt;
    }
    return std::move(engine).value();
  };
  auto engine = make_engine();
  if (!engine) return 1;

  std::printf("model %s\n", weights.c_str());
  std::printf("SNR  files  none: median SI-SDR in | model: median gain, improved | kit NS: median gain, improved | model - kit\n");
  bool pass = true;
  for (const int snr : {0, 5, 10}) {
    std::vector<double> input, model, kit;
    for (int i = 0;; ++i) {
      char stem[32];
      std::snprintf(stem, sizeof stem, "snr%d_%02d", snr, i);
      const fs::path noisy_path = heldout / (std::string(stem) + "_noisy.wav");
      if (!fs::exists(noisy_path)) break;
      const auto noisy = read_mono(noisy_path);
      const auto clean = read_mono(heldout / (std::string(stem) + "_clean.wav"));
      if (!noisy || !clean) return 1;
      engine->reset();
      const auto cleaned = vorn::vexilor::quality::run_engine(*engine, *noisy);
      const auto suppressed = vorn::vexilor::quality::run_kit_suppressor(*noisy);
      if (!suppressed) {
        std::fprintf(stderr, "kit: %s\n", suppressed.error().c_str());
        return 1;
      }
      const double base = aligned_si_sdr(*noisy, *clean, 0);
      input.push_back(base);
      model.push_back(aligned_si_sdr(cleaned, *clean) - base);
      kit.push_back(aligned_si_sdr(suppressed.value(), *clean) - base);
      if (per_file) std::printf("  %s: in %.2f dB, model %+.2f dB, kit %+.2f dB\n", stem, base, model.back(), kit.back());
    }
    const double m = median(model), k = median(kit);
    std::printf("%3d  %5zu  %8.2f dB            | %6.2f dB, %5.1f %%           | %6.2f dB, %5.1f %%            | %+6.2f dB\n",
                snr, input.size(), median(input), m, share_above_zero(model), k, share_above_zero(kit), m - k);
    if (input.empty()) pass = false;
    if (snr < 10 ? m - k < kMarginDb : m < k) pass = false;
  }
  std::vector<double> kept;
  for (int i = 0;; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "clean_%02d.wav", i);
    if (!fs::exists(heldout / name)) break;
    const auto clean = read_mono(heldout / name);
    if (!clean) return 1;
    engine->reset();
    kept.push_back(aligned_si_sdr(vorn::vexilor::quality::run_engine(*engine, *clean), *clean));
  }
  const double kept_median = median(kept);
  const double kept_lowest = kept.empty() ? 0.0 : *std::min_element(kept.begin(), kept.end());
  std::printf("clean speech (%zu files): model output against input, median %.2f dB, lowest %.2f dB\n", kept.size(),
              kept_median, kept_lowest);
  if (kept.empty() || kept_median < kCleanDb) pass = false;
  std::printf("gate: %s\n", pass ? "pass" : "fail");
  return 0;
}
