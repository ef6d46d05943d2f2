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
// noise in equal shares of families (its noises.txt names each file's:
// machines, ambience, impacts, babble, music), files of the noise alone
// (noise_NN.wav) and, in its narrowband/ folder, the same kinds of files
// through a telephone's band. Each set's table also goes per family. The
// model defaults to the committed one (vorn-denoise/model/vexilor.vexilor).
//
// Generated gate: the model beats the suppressor by at least 3 dB median
// improvement at 0 and 5 dB and does not lose at 10 dB, and clean speech
// comes out at 20 dB or more. Recorded gate, where users are: median gain of
// at least +6, +4 and +2 dB at 0, 5 and 10 dB, at least 90 % of the files
// improved at each; at 0 dB babble at least +3, music +4, impacts +6 and no
// family under +2 dB; the noise alone lowered by at least 15 dB (median;
// babble 10 dB); clean recorded speech at 20 dB or more (median and lowest
// file, over the whole file and over its first second), its level within
// 0.5 dB of the input's (median), the lowest clean file of the narrowband
// pass at 20 dB or more too; and, on the generated set, medians within 1 dB
// of the baseline model's (--baseline, by default the committed model when
// --weights names another). Prints the tables and "gate: pass" or "gate:
// fail" per set, with the reasons it fails; exit status 0 either way when
// the run itself worked (1 on a file or model fault).

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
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
// At 0 dB: the families' own bars, and the floor of every family.
constexpr std::pair<const char*, double> kFamilyAt0Db[] = {{"babble", 3.0}, {"music", 4.0}, {"impacts", 6.0}};
constexpr double kFamilyFloorAt0Db = 2.0;
constexpr double kNoiseRemovedDb = 15.0;
constexpr double kBabbleRemovedDb = 10.0;
constexpr double kLevelSlackDb = 0.5;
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
  std::vector<double> kept_onset;                          // the same over each file's first second
  std::vector<double> level;                               // clean speech: output level against input, dB
  std::map<std::string, Scores> removed;                   // noise alone: input level over output level, dB
};

double energy(std::span<const float> x) {
  double e = 0.0;
  for (const float v : x) e += static_cast<double>(v) * v;
  return e;
}

// How far a processor lowers a signal, in dB (the input's energy over the output's).
double lowered_db(std::span<const float> in, std::span<const float> out) {
  return 10.0 * std::log10((energy(in) + 1e-20) / (energy(out) + 1e-20));
}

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
    const auto out = vorn::vexilor::quality::run_engine(engine, *clean);
    result.kept.push_back(aligned_si_sdr(out, *clean));
    const std::size_t second = std::min<std::size_t>(48000, clean->size());
    result.kept_onset.push_back(
        aligned_si_sdr(std::span<const float>(out).first(second), std::span<const float>(*clean).first(second)));
    result.level.push_back(-lowered_db(*clean, out));
  }
  for (int i = 0;; ++i) {
    char stem[32];
    std::snprintf(stem, sizeof stem, "noise_%02d", i);
    const fs::path path = dir / (std::string(stem) + ".wav");
    if (!fs::exists(path)) break;
    const auto noise = read_mono(path);
    if (!noise) return std::nullopt;
    engine.reset();
    Scores one;
    one.input.push_back(0.0);
    one.model.push_back(lowered_db(*noise, vorn::vexilor::quality::run_engine(engine, *noise)));
    if (with_kit) {
      const auto suppressed = vorn::vexilor::quality::run_kit_suppressor(*noise);
      if (!suppressed) {
        std::fprintf(stderr, "kit: %s\n", suppressed.error().c_str());
        return std::nullopt;
      }
      one.kit.push_back(lowered_db(*noise, suppressed.value()));
    }
    const auto family = families.find(stem);
    result.removed["all"].add(one);
    if (family != families.end()) result.removed[family->second].add(one);
  }
  return result;
}

double lowest(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); }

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
  std::printf("clean speech (%zu files): model output against input, median %.2f dB, lowest %.2f dB\n", r.kept.size(),
              median(r.kept), lowest(r.kept));
  if (!r.kept_onset.empty())
    std::printf("clean speech, first second: median %.2f dB, lowest %.2f dB\n", median(r.kept_onset),
                lowest(r.kept_onset));
  if (!r.level.empty())
    std::printf("clean speech level, output against input: median %+.2f dB, %+.2f .. %+.2f dB\n", median(r.level),
                lowest(r.level), *std::max_element(r.level.begin(), r.level.end()));
  if (!r.removed.empty()) {
    std::printf("noise alone, lowered by (median): family files | model | kit NS\n");
    for (const auto& [family, scores] : r.removed)
      std::printf("  %-10s %5zu | %6.2f dB | %6.2f dB\n", family.c_str(), scores.model.size(), median(scores.model),
                  median(scores.kit));
  }
}

bool generated_gate(const SetResult& r) {
  bool pass = !r.kept.empty() && median(r.kept) >= kCleanDb;
  for (const int snr : kSnrs) {
    if (!r.by_snr.count(snr) || r.by_snr.at(snr).input.empty()) {
      std::printf("  short: no mixtures at %d dB\n", snr);
      return false;
    }
    const double m = median(r.by_snr.at(snr).model), k = median(r.by_snr.at(snr).kit);
    if (snr < 10 ? m - k < kMarginDb : m < k) pass = false;
  }
  return pass;
}

// Each failed bar is printed: a gate that says only "fail" hides where a run stands.
bool check(bool ok, const char* what, double value, double bar) {
  if (!ok) std::printf("  short: %s %.2f dB (bar %.2f dB)\n", what, value, bar);
  return ok;
}

bool recorded_gate(const SetResult& r, const SetResult* narrowband) {
  bool pass = check(!r.kept.empty() && median(r.kept) >= kCleanDb, "clean speech, median", median(r.kept), kCleanDb);
  pass &= check(lowest(r.kept) >= kCleanDb, "clean speech, lowest file", lowest(r.kept), kCleanDb);
  pass &= check(!r.kept_onset.empty() && lowest(r.kept_onset) >= kCleanDb, "clean speech's first second, lowest file",
                lowest(r.kept_onset), kCleanDb);
  pass &= check(!r.level.empty() && std::abs(median(r.level)) <= kLevelSlackDb, "clean speech's level change, median",
                median(r.level), kLevelSlackDb);
  for (std::size_t i = 0; i < std::size(kSnrs); ++i) {
    const int snr = kSnrs[i];
    if (!r.by_snr.count(snr) || r.by_snr.at(snr).input.empty()) {
      std::printf("  short: no mixtures at %d dB\n", snr);
      return false;
    }
    const Scores& s = r.by_snr.at(snr);
    char what[64];
    std::snprintf(what, sizeof what, "median gain at %d dB", snr);
    pass &= check(median(s.model) >= kRecordedGainDb[i], what, median(s.model), kRecordedGainDb[i]);
    if (share_above_zero(s.model) < kRecordedImprovedPercent) {
      std::printf("  short: %.1f %% of the files improved at %d dB (bar %.0f %%)\n", share_above_zero(s.model), snr,
                  kRecordedImprovedPercent);
      pass = false;
    }
  }
  const auto at0 = r.by_family.find(0);
  if (at0 == r.by_family.end()) {
    std::printf("  short: no families at 0 dB\n");
    return false;
  }
  for (const auto& [family, bar] : kFamilyAt0Db) {
    const auto it = at0->second.find(family);
    const double m = it == at0->second.end() ? -99.0 : median(it->second.model);
    const std::string what = std::string(family) + " at 0 dB";
    pass &= check(m >= bar, what.c_str(), m, bar);
  }
  for (const auto& [family, scores] : at0->second) {
    const bool own_bar = std::any_of(std::begin(kFamilyAt0Db), std::end(kFamilyAt0Db),
                                     [&](const auto& bar) { return family == bar.first; });
    if (own_bar) continue;  // its own bar, above the floor, was checked
    const std::string what = family + " at 0 dB";
    pass &= check(median(scores.model) >= kFamilyFloorAt0Db, what.c_str(), median(scores.model), kFamilyFloorAt0Db);
  }
  const auto removed = [&](const char* family) {
    const auto it = r.removed.find(family);
    return it == r.removed.end() ? 0.0 : median(it->second.model);
  };
  pass &= check(removed("all") >= kNoiseRemovedDb, "noise alone lowered, median", removed("all"), kNoiseRemovedDb);
  pass &= check(removed("babble") >= kBabbleRemovedDb, "babble alone lowered, median", removed("babble"),
                kBabbleRemovedDb);
  if (!narrowband) {
    std::printf("  short: no narrowband set\n");
    return false;
  }
  pass &= check(!narrowband->kept.empty() && lowest(narrowband->kept) >= kCleanDb,
                "narrowband clean speech, lowest file", lowest(narrowband->kept), kCleanDb);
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
  std::optional<SetResult> narrow;
  if (fs::exists(recorded / "narrowband")) {
    narrow = evaluate(*engine, recorded / "narrowband", per_file, true);
    if (!narrow) return 1;
    std::printf("\n");
    print_set("recorded speech and noise through a telephone's band (300..3400 Hz)", *narrow);
  }
  bool pass = recorded_gate(*real, narrow ? &*narrow : nullptr);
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
