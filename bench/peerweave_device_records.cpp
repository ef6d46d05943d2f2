// verify_device_record over the largest device list a configuration may carry
// (10,240 devices, each with its own key and a signed record). The goal is at
// most 0.7 s on one core; libsodium's own Ed25519 verification rate, measured
// beside it, is the anchor.

#include <sodium.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "peerweave/tor/device_record.h"
#include "peerweave/tor/onion_address.h"

namespace {

using namespace vorn::peerweave;

struct Fixture {
  PrivateCallConfig config;
  std::vector<FriendDeviceKeys> friends;
};

const Fixture& fixture() {
  static const Fixture built = [] {
    if (sodium_init() < 0) std::abort();
    Fixture f;
    f.config.localDeviceId = "local-device";
    f.config.generation = "0123456789abcdef0123456789abcdef";
    for (std::size_t i = 0; i < kMaxPrivateCallDevices; ++i) {
      DeviceKey public_key{};
      std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret{};
      crypto_sign_keypair(public_key.data(), secret.data());
      const std::string account = "account-" + std::to_string(i / 8);
      const std::string device = "device-" + std::to_string(i);
      const std::string key_hex = to_lower_hex(public_key);
      const std::string onion = onion_address_from_public_key(public_key);
      const nlohmann::ordered_json record = {
          {"domain", kDeviceRecordDomain},
          {"value",
           {{"account", account},
            {"record",
             {{"kind", "desktop"},
              {"caps", {"Voice", "VoicePrivate"}},
              {"device_id", device},
              {"device_key", key_hex},
              {"onion", onion}}}}}};
      const std::string proof = record.dump();
      std::array<std::uint8_t, crypto_sign_BYTES> signature{};
      crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(proof.data()),
                           proof.size(), secret.data());
      f.config.devices.push_back({account, device, key_hex, onion, proof, to_lower_hex(signature)});
      if (i % 8 == 0) f.friends.push_back({account, {}});
      f.friends.back().deviceKeys.push_back(public_key);
    }
    return f;
  }();
  return built;
}

void BM_VerifyDeviceRecord10240(benchmark::State& state) {
  const auto& f = fixture();
  const AllowedDeviceKeys allowed(f.friends);
  for (auto _ : state) {
    auto config = f.config;
    auto table = verify_device_record(std::move(config), "own-account", allowed);
    if (!table) state.SkipWithError("the list was refused");
    benchmark::DoNotOptimize(table);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(f.config.devices.size()));
}
BENCHMARK(BM_VerifyDeviceRecord10240)->Unit(benchmark::kMillisecond)->UseRealTime();

// The anchor: libsodium's verification alone over the same 10,240 records.
void BM_SodiumVerify10240(benchmark::State& state) {
  const auto& f = fixture();
  std::vector<std::array<std::uint8_t, 32>> keys;
  std::vector<std::array<std::uint8_t, 64>> signatures;
  for (const auto& device : f.config.devices) {
    keys.push_back(*decode_lower_hex32(device.deviceKey));
    signatures.emplace_back();
    (void)decode_hex_any_case(device.signature, signatures.back());
  }
  for (auto _ : state) {
    int failures = 0;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const auto& proof = f.config.devices[i].proof;
      failures += crypto_sign_verify_detached(signatures[i].data(),
                                              reinterpret_cast<const unsigned char*>(proof.data()),
                                              proof.size(), keys[i].data()) != 0;
    }
    benchmark::DoNotOptimize(failures);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(keys.size()));
}
BENCHMARK(BM_SodiumVerify10240)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
