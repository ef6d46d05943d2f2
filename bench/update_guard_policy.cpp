// Worst-case lock hold of the update policy: a beacon state of 64 chain links
// (three signatures on every document) and a dark document that no key set
// of the walk signs, so it is tried against all 65 key sets before the root
// link backs it. The goal is tens of milliseconds; compare with
// `openssl speed ed25519` (about 130 verifications a link, 200 in all).
//
// Beside it, canonical JSON of a 1 MiB document; compare with
//   python3 -m timeit -s "import json; d={'k%d'%i: ['x'*100, i, 1.5] for i in range(8000)}"
//     "json.dumps(d, sort_keys=True, separators=(',',':'), ensure_ascii=False)"

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <string>

#include <nlohmann/json.hpp>
#include <vorn/core/clock.h>
#include <vorn/core/hex.h>

#include "peerweave/update_guard/guard.h"

namespace {

using nlohmann::json;
using namespace vorn::peerweave;

struct KeyPair {
  std::array<unsigned char, 32> pk{};
  std::array<unsigned char, 64> sk{};
  std::string hex;
};

KeyPair key(int generation, const std::string& role) {
  KeyPair k;
  const std::string label = "bench/" + std::to_string(generation) + "/" + role;
  std::array<unsigned char, 32> seed{};
  crypto_hash_sha256(seed.data(), reinterpret_cast<const unsigned char*>(label.data()), label.size());
  crypto_sign_seed_keypair(k.pk.data(), k.sk.data(), seed.data());
  k.hex = vorn::core::to_lower_hex(std::span<const std::uint8_t>(k.pk));
  return k;
}

Keys keys_of(int generation) {
  return Keys{key(generation, "m").hex, {key(generation, "t0").hex, key(generation, "t1").hex, key(generation, "t2").hex},
              std::nullopt};
}

json sign3(json document, int generation, std::string_view label) {
  const std::string input = signing_input(document, label);
  document["sigs"] = json::array();
  for (const char* role : {"t0", "t1", "t2"}) {
    const auto k = key(generation, role);
    std::array<unsigned char, 64> sig{};
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(input.data()), input.size(),
                         k.sk.data());
    document["sigs"].push_back({{"key", k.hex}, {"signature", vorn::core::to_lower_hex(std::span<const std::uint8_t>(sig))}});
  }
  return document;
}

json link(int from, int to) {
  json keys_doc = {{"version", 1u}, {"role", "keys"}, {"issued_at", 1u}, {"generation", static_cast<std::uint64_t>(to)},
                   {"keys", keys_json(keys_of(to))}};
  keys_doc = sign3(keys_doc, from, kBeaconDomain);
  json activate = {{"version", 1u}, {"role", "activate"}, {"issued_at", 1u},
                   {"generation", static_cast<std::uint64_t>(to)}, {"authorizes", beacon_digest(keys_doc).value()}};
  return {{"keys", keys_doc}, {"activate", sign3(activate, to, kBeaconDomain)}};
}

void BM_PolicyWorstCase(benchmark::State& state) {
  if (sodium_init() < 0) return;
  json chain = json::array({link(0, 0)});
  for (int g = 1; g <= 63; ++g) chain.push_back(link(g - 1, g));
  json beacons = {{"chain", chain}, {"generation", 63u}, {"keys", keys_json(keys_of(63))}, {"signedDark", true},
                  {"thresholdSequence", 0u}, {"trustedTimeMs", 1u}};
  beacons["latest"] = {{"dark", sign3({{"version", 1u}, {"role", "dark"}, {"issued_at", 1u}, {"seq", 0u}}, 99,
                                      kBeaconDomain)}};
  const std::string root = json{{"generation", 0u}, {"keys", keys_json(keys_of(0))}}.dump();
  vorn::core::SteadyClock clock;
  for (auto _ : state) {
    UpdateGuard guard(clock, root);
    auto result = guard.update_policy_from_beacons("signed-dark", beacons);
    if (!result) state.SkipWithError("the worst-case beacon state was refused");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_PolicyWorstCase)->Unit(benchmark::kMillisecond);

void BM_CanonicalJsonOneMiB(benchmark::State& state) {
  json document = json::object();
  for (int i = 0; i < 8000; ++i) document["k" + std::to_string(i)] = {std::string(100, 'x'), i, 1.5};
  std::size_t size = 0;
  for (auto _ : state) {
    const auto text = canonical_json(document);
    size = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_CanonicalJsonOneMiB)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
