// vorn-make-test-model: writes a denoise model with random weights (a weight
// file and its sidecar) for tests, the WAV tool and benchmarks.
//
//   vorn-make-test-model [--size tiny|builtin] [--precision f32|nbits8|nbits4]
//                        [--seed N] [--out DIR] [--stem NAME]
//
// "builtin" has the shape and size of the model the application ships (about
// 7 M weights, 8-bit by default); "tiny" is the unit tests' model (float by
// default). Writes DIR/NAME.vexilor and DIR/NAME.json.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "vorn/denoise_tools/test_model.h"

namespace {

constexpr int kExitFault = 1;
constexpr int kExitUsage = 2;

constexpr char kUsage[] =
    "usage: vorn-make-test-model [--size tiny|builtin] [--precision f32|nbits8|nbits4]\n"
    "                            [--seed N] [--out DIR] [--stem NAME]\n";

int usage(const std::string& message) {
  std::fprintf(stderr, "vorn-make-test-model: %s\n%s", message.c_str(), kUsage);
  return kExitUsage;
}

std::optional<vorn::denoise::test::WeightPrecision> parse_precision(std::string_view text) {
  using vorn::denoise::test::WeightPrecision;
  if (text == "f32") return WeightPrecision::f32;
  if (text == "nbits8") return WeightPrecision::nbits8;
  if (text == "nbits4") return WeightPrecision::nbits4;
  return std::nullopt;
}

} // namespace

int main(int argc, char** argv) {
  namespace test = vorn::denoise::test;
  std::string size = "tiny";
  std::optional<test::WeightPrecision> precision;
  std::uint32_t seed = 1;
  std::string out = ".";
  std::string stem;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help") {
      std::printf("%s", kUsage);
      return 0;
    }
    if (i + 1 >= argc) return usage("missing value for " + std::string(arg));
    const std::string value = argv[++i];
    if (arg == "--size") {
      size = value;
    } else if (arg == "--precision") {
      precision = parse_precision(value);
      if (!precision) return usage("unknown precision " + value);
    } else if (arg == "--seed") {
      try {
        seed = static_cast<std::uint32_t>(std::stoul(value));
      } catch (const std::exception&) {
        return usage("--seed takes a number");
      }
    } else if (arg == "--out") {
      out = value;
    } else if (arg == "--stem") {
      stem = value;
    } else {
      return usage("unknown option " + std::string(arg));
    }
  }
  test::TestModelOptions options;
  if (size == "builtin") {
    options = test::builtin_size_options(seed);
  } else if (size == "tiny") {
    options.seed = seed;
  } else {
    return usage("unknown size " + size);
  }
  if (precision) options.precision = *precision;
  if (stem.empty()) stem = size;

  const test::TestModel model = test::make_test_model(options);
  if (!test::write_test_model(model, out, stem)) {
    std::fprintf(stderr, "vorn-make-test-model: cannot write %s/%s.{json,vexilor}\n", out.c_str(),
                 stem.c_str());
    return kExitFault;
  }
  std::printf("%s/%s.vexilor: %llu dense weights, %zu bytes\n", out.c_str(), stem.c_str(),
              static_cast<unsigned long long>(test::dense_weight_count(options)),
              model.weights.size());
  return 0;
}
