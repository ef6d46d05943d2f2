// vorn-seal: seals a Vexilor model (its JSON description and its weight file)
// into the "VORNSEAL" v1 container the program carries.
//
//   vorn-seal --description MODEL.json --weights MODEL.vexilor --out MODEL.seal [--nonce HEX]
//
// The nonce (24 hex digits) is random unless given. The key is the program's
// own (see denoise/vexilor_runtime/seal/sealed_model.h): the container hides
// the model, it does not protect it.

#include <openssl/rand.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "denoise/vexilor_runtime/seal/sealed_model.h"
#include "vorn/core/hex.h"

namespace {

constexpr int kExitFault = 1;
constexpr int kExitUsage = 2;

constexpr char kUsage[] =
    "usage: vorn-seal --description FILE --weights FILE --out FILE [--nonce HEX24]\n";

int usage(const std::string& message) {
  std::fprintf(stderr, "vorn-seal: %s\n%s", message.c_str(), kUsage);
  return kExitUsage;
}

std::optional<std::vector<std::uint8_t>> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

} // namespace

int main(int argc, char** argv) {
  std::string description_path, weights_path, out_path, nonce_hex;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help") {
      std::printf("%s", kUsage);
      return 0;
    }
    if (i + 1 >= argc) return usage("missing value for " + std::string(arg));
    const std::string value = argv[++i];
    if (arg == "--description") {
      description_path = value;
    } else if (arg == "--weights") {
      weights_path = value;
    } else if (arg == "--out") {
      out_path = value;
    } else if (arg == "--nonce") {
      nonce_hex = value;
    } else {
      return usage("unknown option " + std::string(arg));
    }
  }
  if (description_path.empty() || weights_path.empty() || out_path.empty()) {
    return usage("--description, --weights and --out are required");
  }

  vorn::vexilor::SealNonce nonce{};
  if (nonce_hex.empty()) {
    if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
      std::fprintf(stderr, "vorn-seal: no random nonce available\n");
      return kExitFault;
    }
  } else {
    if (nonce_hex.size() != nonce.size() * 2) return usage("--nonce takes 24 hex digits");
    for (std::size_t i = 0; i < nonce.size(); ++i) {
      const auto byte = vorn::core::parse_hex_u64(std::string_view(nonce_hex).substr(2 * i, 2));
      if (!byte) return usage("--nonce takes 24 hex digits");
      nonce[i] = static_cast<std::uint8_t>(*byte);
    }
  }

  const auto description = read_file(description_path);
  if (!description) {
    std::fprintf(stderr, "vorn-seal: cannot read %s\n", description_path.c_str());
    return kExitFault;
  }
  const auto weights = read_file(weights_path);
  if (!weights) {
    std::fprintf(stderr, "vorn-seal: cannot read %s\n", weights_path.c_str());
    return kExitFault;
  }
  const std::string_view text(reinterpret_cast<const char*>(description->data()), description->size());
  auto sealed = vorn::vexilor::seal_model(text, *weights, nonce);
  if (!sealed) {
    std::fprintf(stderr, "vorn-seal: %s\n", sealed.error().c_str());
    return kExitFault;
  }
  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(sealed->data()), static_cast<std::streamsize>(sealed->size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "vorn-seal: cannot write %s\n", out_path.c_str());
    return kExitFault;
  }
  std::printf("%s: %zu bytes\n", out_path.c_str(), sealed->size());
  return 0;
}
