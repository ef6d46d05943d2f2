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
// The file streams through in blocks of one second, so memory does not grow
// with its length; the output replaces OUTPUT.wav only once complete (it may
// be the input's own path).
// Exit status: 0 done, 1 a file or model fault, 2 a usage fault.

#include <cstdio>
#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/denoise/backend_native/network.h"
#include "vorn/denoise/engine.h"
#include "vorn/denoise_tools/wav.h"

namespace {

constexpr std::uint32_t kSampleRate = 48000;
constexpr std::size_t kBlockHops = 100;  // one second of audio per read and write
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
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  const std::streamoff size = in.tellg();
  if (size < 0) return std::nullopt;
  // Sized once: growing by doubling would briefly hold a weight file twice.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), size);
  if (in.gcount() != size) return std::nullopt;
  return bytes;
}

} // namespace

int main(int argc, char** argv) {
  std::string error;
  const std::optional<Options> options = parse_arguments(argc, argv, error);
  if (!options) return usage(error);

  auto input = vorn::denoise::tools::WavReader::open(options->input);
  if (!input) return fail(input.error());
  vorn::denoise::tools::WavReader& reader = input.value();
  const vorn::denoise::tools::WavFormat format = reader.format();
  if (format.sample_rate != kSampleRate) {
    return fail(options->input + ": the engine needs 48000 Hz audio; this file is " +
                std::to_string(format.sample_rate) + " Hz");
  }
  if (format.channels != 1) {
    return fail(options->input + ": the engine needs mono audio; this file has " +
                std::to_string(format.channels) + " channels");
  }

  std::optional<vorn::denoise::DenoiseEngine> engine;
  {
    // The weight file's bytes are dropped once the network holds its layers.
    const auto weights = read_bytes(options->weights);
    if (!weights) return fail(options->weights + ": cannot read");
    const auto sidecar = read_bytes(options->sidecar);
    if (!sidecar) return fail(options->sidecar + ": cannot read");
    auto network = vorn::denoise::load_denoise_model(
        *weights,
        std::string_view(reinterpret_cast<const char*>(sidecar->data()), sidecar->size()));
    if (!network) return fail("model: " + network.error());
    auto created = vorn::denoise::DenoiseEngine::create(
        options->params,
        std::make_unique<vorn::denoise::DenoiseNetwork>(std::move(network).value()));
    if (!created) return fail("engine: " + created.error());
    engine.emplace(std::move(created).value());
  }

  const std::size_t hop = vorn::denoise::kHopLength;
  const std::uint64_t delay = (engine->lookahead() + 1) * hop;
  const std::uint64_t total = reader.samples();
  const std::uint64_t hops = (total + delay + hop - 1) / hop;
  auto output = vorn::denoise::tools::WavWriter::create(options->output, format, total);
  if (!output) return fail(output.error());

  // Hop h's cleaned samples stand for input samples h * hop - delay onwards:
  // the first `delay` are dropped, then `total` are written; past the end of
  // the input the hops are fed silence.
  std::vector<float> block(kBlockHops * hop);
  std::uint64_t processed = 0;  // samples through the engine
  std::uint64_t written = 0;
  while (processed < hops * hop) {
    const std::size_t count =
        static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), hops * hop - processed));
    auto got = reader.read(std::span<float>(block).first(count));
    if (!got) return fail(got.error());
    std::fill(block.begin() + static_cast<std::ptrdiff_t>(got.value()), block.end(), 0.0f);
    for (std::size_t at = 0; at < count; at += hop) {
      if (!engine->process_hop(std::span<float>(block.data() + at, hop), {})) {
        return fail("engine refused a hop");
      }
    }
    // Of this block, the samples at positions delay .. delay + total overall.
    const std::uint64_t first = std::max(processed, delay);
    const std::uint64_t last = std::min(processed + count, delay + total);
    if (first < last) {
      const auto from = block.begin() + static_cast<std::ptrdiff_t>(first - processed);
      auto wrote = output->write(std::span<const float>(from, from + static_cast<std::ptrdiff_t>(last - first)));
      if (!wrote) return fail(wrote.error());
      written += last - first;
    }
    processed += count;
  }
  if (auto committed = output->commit(); !committed) return fail(committed.error());
  std::fprintf(stderr, "vorn-denoise-wav: %llu samples, %llu hops, %llu fallback hops\n",
               static_cast<unsigned long long>(written), static_cast<unsigned long long>(hops),
               static_cast<unsigned long long>(engine->fallback_hops()));
  return 0;
}
