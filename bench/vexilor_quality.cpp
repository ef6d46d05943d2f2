// The gate of the shipped Vexilor model: on held-out mixtures at 0, 5 and
// 10 dB SNR, the median SI-SDR improvement and the share of files improved
// for the model (the engine as the pump runs it), for the WebRTC kit's noise
// suppressor as the pump configures it, and for no processing; and, on clean
// held-out speech, the SI-SDR of the model's output against its input.
//
//   bench_vexilor_quality --heldout DIR [--recorded DIR] [--weights MODEL.vexilor --sidecar MODEL.json]
//                         [--baseline BASE.vexilor] [--per-file 1]
//
// Both folders are written by tools/vexilor-train/make_heldout.py: DIR with
// generated noise, the --recorded one with recorded speakers and recorded
// noise (its noises.txt names each file's family: machines, ambience,
// impacts, babble). Each set's table also goes per family. The model
// defaults to the committed one (vorn-denoise/model/vexilor.vexilor).
//
// Generated gate: the model beats the suppressor by at least 3 dB median
// improvement at 0 and 5 dB and does not lose at 10 dB, and clean speech
// comes out at 20 dB or more. Recorded gate: median gain of at least +6, +4
// and +2 dB at 0, 5 and 10 dB, at least 90 % of the files improved at each,
// babble at least +1 dB at 0 dB, clean recorded speech at 20 dB or more
// (median and lowest file), and, on the generated set, medians within 1 dB of
// the baseline model's (--baseline, by default the committed model when
// --weights names another). Prints the tables and "gate: pass" or "gate:
// fail" per set; exit status 0 either way when the run itself worked (1 on
// a file or model fault).

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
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
constexpr int kSnrs[] = {0, 5, 10};
constexpr double kRecordedGainDb[] = {6.0, 4.0, 2.0};
constexpr double kRecordedImprovedPercent = 90.0;
constexpr double kRecordedBabbleDb = 1.0;
constexpr double kBaselineSlackDb = 1.0;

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

struct Scores {
  std::vector<double> input, model, kit;
  void add(const Scores& other) {
    input.insert(input.end(), other.input.begin(), other.input.end());
    model.insert(model.end(), other.model.begin(), other.model.end());
    kit.insert(kit.end(), other.kit.begin(), other.kit.end());
  }
};

struct SetResult {
  std::map<int, Scores> by_snr;
  std::map<int, std::map<std::string, Scores>> by_family;  // SNR, then family
  std::vector<double> kept;                                // clean speech through the model
};

// "snr0_01 fan" lines: each file's noise family (absent for an older set).
std::map<std::string, std::string> read_families(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::ifstream in(dir / "noises.txt");
  std::string stem, family;
  while (in >> stem >> family) out[stem] = family;
  return out;
}

std::optional<SetResult> evaluate(vorn::denoise::DenoiseEngine& engine, const fs::path& dir, bool per_file,
                                  bool with_kit) {
  SetResult result;
  const auto families = read_families(dir);
  for (const int snr : kSnrs) {
    for (int i = 0;; ++i) {
      char stem[32];
      std::snprintf(stem, sizeof stem, "snr%d_%02d", snr, i);
      const fs::path noisy_path = dir / (std::string(stem) + "_noisy.wav");
      if (!fs::exists(noisy_path)) break;
      const auto noisy = read_mono(noisy_path);
      const auto clean = read_mono(dir / (std::string(stem) + "_clean.wav"));
      if (!noisy || !clean) return std::nullopt;
      engine.reset();
      const auto cleaned = vorn::vexilor::quality::run_engine(engine, *noisy);
      Scores one;
      const double base = aligned_si_sdr(*noisy, *clean, 0);
      one.input.push_back(base);
      one.model.push_back(aligned_si_sdr(cleaned, *clean) - base);
      if (with_kit) {
        const auto suppressed = vorn::vexilor::quality::run_kit_suppressor(*noisy);
        if (!suppressed) {
          std::fprintf(stderr, "kit: %s\n", suppressed.error().c_str());
          return std::nullopt;
        }
        one.kit.push_back(aligned_si_sdr(suppressed.value(), *clean) - base);
      }
      const auto family = families.find(stem);
      if (per_file)
        std::printf("  %s %s: in %.2f dB, model %+.2f dB, kit %+.2f dB\n", stem,
                    family == families.end() ? "" : family->second.c_str(), base, one.model.back(),
                    one.kit.empty() ? 0.0 : one.kit.back());
      result.by_snr[snr].add(one);
      if (family != families.end()) result.by_family[snr][family->second].add(one);
    }
  }
  for (int i = 0;; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "clean_%02d.wav", i);
    if (!fs::exists(dir / name)) break;
    const auto clean = read_mono(dir / name);
    if (!clean) return std::nullopt;
    engine.reset();
    result.kept.push_back(aligned_si_sdr(vorn::vexilor::quality::run_engine(engine, *clean), *clean));
  }
  return result;
}

void print_row(const char* label, const Scores& s) {
  const double m = median(s.model), k = median(s.kit);
  std::printf("%-10s %5zu  %8.2f dB            | %6.2f dB, %5.1f %%           | %6.2f dB, %5.1f %%            | %+6.2f dB\n",
              label, s.input.size(), median(s.input), m, share_above_zero(s.model), k, share_above_zero(s.kit),
              m - k);
}

void print_set(const char* title, const SetResult& r) {
  std::printf("%s\n", title);
  std::printf("SNR        files  none: median SI-SDR in | model: median gain, improved | kit NS: median gain, improved | model - kit\n");
  for (const int snr : kSnrs) {
    char label[32];
    std::snprintf(label, sizeof label, "%d dB", snr);
    print_row(label, r.by_snr.count(snr) ? r.by_snr.at(snr) : Scores{});
  }
  if (!r.by_family.empty()) {
    std::printf("per family:\n");
    for (const auto& [snr, families] : r.by_family)
      for (const auto& [family, scores] : families) {
        char label[48];
        std::snprintf(label, sizeof label, "%d %s", snr, family.c_str());
        print_row(label, scores);
      }
  }
  const double lowest = r.kept.empty() ? 0.0 : *std::min_element(r.kept.begin(), r.kept.end());
  std::printf("clean speech (%zu files): model output against input, median %.2f dB, lowest %.2f dB\n", r.kept.size(),
              median(r.kept), lowest);
}

bool generated_gate(const SetResult& r) {
  bool pass = !r.kept.empty() && median(r.kept) >= kCleanDb;
  for (const int snr : kSnrs) {
    if (!r.by_snr.count(snr) || r.by_snr.at(snr).input.empty()) return false;
    const double m = median(r.by_snr.at(snr).model), k = median(r.by_snr.at(snr).kit);
    if (snr < 10 ? m - k < kMarginDb : m < k) pass = false;
  }
  return pass;
}

bool recorded_gate(const SetResult& r) {
  bool pass = !r.kept.empty() && median(r.kept) >= kCleanDb &&
              *std::min_element(r.kept.begin(), r.kept.end()) >= kCleanDb;
  for (std::size_t i = 0; i < std::size(kSnrs); ++i) {
    const int snr = kSnrs[i];
    if (!r.by_snr.count(snr) || r.by_snr.at(snr).input.empty()) return false;
    const Scores& s = r.by_snr.at(snr);
    if (median(s.model) < kRecordedGainDb[i] || share_above_zero(s.model) < kRecordedImprovedPercent) pass = false;
  }
  const auto at0 = r.by_family.find(0);
  if (at0 == r.by_family.end() || !at0->second.count("babble") ||
      median(at0->second.at("babble").model) < kRecordedBabbleDb)
    pass = false;
  return pass;
}

std::optional<vorn::denoise::DenoiseEngine> make_engine(const fs::path& weights, fs::path sidecar) {
  if (sidecar.empty()) sidecar = fs::path(weights).replace_extension(".json");
  const auto weight_bytes = read_bytes(weights);
  const auto sidecar_bytes = read_bytes(sidecar);
  if (!weight_bytes || !sidecar_bytes) {
    std::fprintf(stderr, "cannot read %s or %s\n", weights.c_str(), sidecar.c_str());
    return std::nullopt;
  }
  const std::string sidecar_text(sidecar_bytes->begin(), sidecar_bytes->end());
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
}

}  // namespace

int main(int argc, char** argv) {
  fs::path heldout, recorded;
  const fs::path committed = fs::path(VORN_BENCH_SOURCE_DIR) / "vorn-denoise/model/vexilor.vexilor";
  fs::path weights = committed;
  fs::path sidecar, baseline;
  bool per_file = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view arg = argv[i];
    if (arg == "--heldout") heldout = argv[i + 1];
    else if (arg == "--recorded") recorded = argv[i + 1];
    else if (arg == "--weights") weights = argv[i + 1];
    else if (arg == "--sidecar") sidecar = argv[i + 1];
    else if (arg == "--baseline") baseline = argv[i + 1];
    else if (arg == "--per-file") per_file = std::string_view(argv[i + 1]) == "1";
  }
  if (heldout.empty()) {
    std::fprintf(stderr,
                 "usage: bench_vexilor_quality --heldout DIR [--recorded DIR] [--weights MODEL.vexilor --sidecar "
                 "MODEL.json] [--baseline BASE.vexilor]\n");
    return 2;
  }
  if (baseline.empty() && fs::weakly_canonical(weights) != fs::weakly_canonical(committed)) baseline = committed;
  auto engine = make_engine(weights, sidecar);
  if (!engine) return 1;

  std::printf("model %s\n", weights.c_str());
  const auto generated = evaluate(*engine, heldout, per_file, true);
  if (!generated) return 1;
  print_set("generated noise (held-out set)", *generated);
  const bool generated_pass = generated_gate(*generated);
  std::printf("gate: %s\n", generated_pass ? "pass" : "fail");
  if (recorded.empty()) return 0;

  const auto real = evaluate(*engine, recorded, per_file, true);
  if (!real) return 1;
  std::printf("\n");
  print_set("recorded speech and noise (held-out set)", *real);
  bool pass = recorded_gate(*real);
  if (!baseline.empty()) {
    auto base_engine = make_engine(baseline, fs::path(baseline).replace_extension(".json"));
    if (!base_engine) return 1;
    const auto base = evaluate(*base_engine, heldout, false, false);
    if (!base) return 1;
    std::printf("generated set, baseline %s: median gain", baseline.c_str());
    for (const int snr : kSnrs) {
      const double ours = median(generated->by_snr.at(snr).model), theirs = median(base->by_snr.at(snr).model);
      std::printf(" %d dB %.2f (model %+.2f)", snr, theirs, ours - theirs);
      if (ours < theirs - kBaselineSlackDb) pass = false;
    }
    std::printf("\n");
  }
  std::printf("gate: %s\n", pass ? "pass" : "fail");
  return 0;
}
