// vorn-denoise-wav: runs the noise suppression engine over a 48 kHz mono WAV
// file with a given model (weight file and sidecar) and writes the cleaned
// signal as a WAV file of the input's sample format.
//
//   vorn-denoise-wav --weights MODEL.vexilor --sidecar MODEL.json
//                    [--strength 0..1] [--max-attenuation-db 0..90]
//                    INPUT.wav OUTPUT.wav
//
// The output is time-aligned with the input and as long: the engine's delay
// of (look-ahead + 1) hops is flushed with silence and cut off the front.
// Exit status: 0 done, 1 a file or model fault, 2 a usage fault.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/denoise/backend_native/network.h"
#include "vorn/denoise/engine.h"
#include "vorn/denoise_tools/wav.h"

namespace {

constexpr std::uint32_t kSampleRate = 48000;
constexpr int kExitFault = 1;
constexpr int kExitUsage = 2;

constexpr char kUsage[] =
    "usage: vorn-denoise-wav --weights MODEL.vexilor --sidecar MODEL.json\n"
    "                        [--strength 0..1] [--max-attenuation-db 0..90]\n"
    "                        INPUT.wav OUTPUT.wav\n";

struct Options {
  std::string weights;
  std::string sidecar;
  vorn::denoise::DenoiseParams params;
  std::string input;
  std::string output;
};

int fail(const std::string& message) {
  std::fprintf(stderr, "vorn-denoise-wav: %s\n", message.c_str());
  return kExitFault;
}

int usage(const std::string& message) {
  std::fprintf(stderr, "vorn-denoise-wav: %s\n%s", message.c_str(), kUsage);
  return kExitUsage;
}

std::optional<float> parse_float(std::string_view text) {
  try {
    std::size_t used = 0;
    const float v = std::stof(std::string(text), &used);
    if (used != text.size()) return std::nullopt;
    return v;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Empty optional with the message written when the command line is wrong.
std::optional<Options> parse_arguments(int argc, char** argv, std::string& error) {
  Options o;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool valued = arg == "--weights" || arg == "--sidecar" || arg == "--strength" ||
                        arg == "--max-attenuation-db";
    if (valued) {
      if (i + 1 >= argc) {
        error = std::string(arg) + " needs a value";
        return std::nullopt;
      }
      const std::string_view value = argv[++i];
      if (arg == "--weights") {
        o.weights = value;
      } else if (arg == "--sidecar") {
        o.sidecar = value;
      } else {
        const auto number = parse_float(value);
        if (!number) {
          error = std::string(arg) + " takes a number, not \"" + std::string(value) + "\"";
          return std::nullopt;
        }
        (arg == "--strength" ? o.params.strength : o.params.max_attenuation_db) = *number;
      }
    } else if (arg.starts_with("--")) {
      error = "unknown option " + std::string(arg);
      return std::nullopt;
    } else {
      positional.emplace_back(arg);
    }
  }
  if (o.weights.empty() || o.sidecar.empty()) {
    error = "--weights and --sidecar are required";
    return std::nullopt;
  }
  if (positional.size() != 2) {
    error = "expected an input and an output file";
    return std::nullopt;
  }
  o.input = positional[0];
  o.output = positional[1];
  return o;
}

std::optional<std::vector<std::uint8_t>> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<std::uint8_t>{std::istreambuf_iterator<char>(in),
                                   std::istreambuf_iterator<char>()};
}

} // namespace

int main(int argc, char** argv) {
  std::string error;
  const std::optional<Options> options = parse_arguments(argc, argv, error);
  if (!options) return usage(error);

  auto input = vorn::denoise::tools::read_wav_file(options->input);
  if (!input) return fail(input.error());
  const vorn::denoise::tools::WavAudio& audio = input.value();
  if (audio.sample_rate != kSampleRate) {
    return fail(options->input + ": the engine needs 48000 Hz audio; this file is " +
                std::to_string(audio.sample_rate) + " Hz");
  }
  if (audio.channels != 1) {
    return fail(options->input + ": the engine needs mono audio; this file has " +
                std::to_string(audio.channels) + " channels");
  }

  const auto weights = read_bytes(options->weights);
  if (!weights) return fail(options->weights + ": cannot read");
  const auto sidecar = read_bytes(options->sidecar);
  if (!sidecar) return fail(options->sidecar + ": cannot read");
  auto network = vorn::denoise::load_denoise_model(
      *weights, std::string_view(reinterpret_cast<const char*>(sidecar->data()), sidecar->size()));
  if (!network) return fail("model: " + network.error());
  auto engine = vorn::denoise::DenoiseEngine::create(
      options->params,
      std::make_unique<vorn::denoise::DenoiseNetwork>(std::move(network).value()));
  if (!engine) return fail("engine: " + engine.error());

  const std::size_t hop = vorn::denoise::kHopLength;
  const std::size_t delay = (engine.value().lookahead() + 1) * hop;
  const std::size_t total = audio.samples.size();
  const std::size_t hops = (total + delay + hop - 1) / hop;
  std::vector<float> signal(hops * hop, 0.0f);
  std::copy(audio.samples.begin(), audio.samples.end(), signal.begin());
  for (std::size_t h = 0; h < hops; ++h) {
    const std::span<float> samples(signal.data() + h * hop, hop);
    if (!engine.value().process_hop(samples, {})) return fail("engine refused a hop");
  }

  vorn::denoise::tools::WavAudio cleaned{audio.sample_rate, 1, audio.format, {}};
  cleaned.samples.assign(signal.begin() + static_cast<std::ptrdiff_t>(delay),
                         signal.begin() + static_cast<std::ptrdiff_t>(delay + total));
  auto written = vorn::denoise::tools::write_wav_file(options->output, cleaned);
  if (!written) return fail(written.error());
  std::fprintf(stderr, "vorn-denoise-wav: %zu samples, %zu hops, %llu fallback hops\n", total, hops,
               static_cast<unsigned long long>(engine.value().fallback_hops()));
  return 0;
}
