// The private-call device list as the web interface hands it in: a JSON text
// read into the configuration record, then verified against the friends'
// device keys. Placeholders let the fuzzer reach past the signature check:
// "@KEY1@"/"@KEY2@" stand for two friends' device keys, "@ONION1@"/"@ONION2@"
// for two valid onion addresses (in any member or inside a proof), and a
// signature "@SIG1@"/"@SIG2@" is replaced by that key's real signature of the
// entry's proof. An admitted list must hold exactly its entries, each with
// 1 to 8 onion addresses starting with the entry's own.

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <vorn/core/hex.h>
#include <vorn/core/json_record.h>

#include "peerweave/tor/device_record.h"
#include "peerweave/tor/onion_address.h"

namespace {

using namespace vorn::peerweave;

struct Identity {
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret{};
  std::string key_hex;
  std::string onion;
  DeviceKey key{};
};

Identity make_identity(std::uint8_t fill) {
  Identity identity;
  SecretSeed seed{};
  seed.fill(fill);
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
  crypto_sign_seed_keypair(public_key.data(), identity.secret.data(), seed.data());
  std::copy(public_key.begin(), public_key.end(), identity.key.begin());
  identity.key_hex = vorn::core::to_lower_hex(identity.key);
  SecretSeed onion_seed{};
  onion_seed.fill(static_cast<std::uint8_t>(fill + 100));
  identity.onion = onion_address_from_key(onion_seed);
  return identity;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string sign(const Identity& identity, const std::string& proof) {
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(proof.data()),
                       proof.size(), identity.secret.data());
  return vorn::core::to_lower_hex(std::span<const std::uint8_t>(signature.data(), signature.size()));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (sodium_init() < 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Identity first = make_identity(1);
  static const Identity second = make_identity(2);
  // The first friend names no account; the second speaks for "acct-b" only.
  static const AllowedDeviceKeys allowed(
      {FriendDeviceKeys{std::nullopt, {first.key}}, FriendDeviceKeys{std::string("acct-b"), {second.key}}});

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = vorn::core::json_read<PrivateCallConfig>(text);
  if (!config) return 0;
  for (auto& device : config->devices) {
    for (std::string* member : {&device.accountId, &device.deviceId, &device.deviceKey, &device.onion, &device.proof}) {
      replace_all(*member, "@KEY1@", first.key_hex);
      replace_all(*member, "@KEY2@", second.key_hex);
      replace_all(*member, "@ONION1@", first.onion);
      replace_all(*member, "@ONION2@", second.onion);
    }
    if (device.signature == "@SIG1@") device.signature = sign(first, device.proof);
    if (device.signature == "@SIG2@") device.signature = sign(second, device.proof);
  }
  const PrivateCallConfig given = *config;
  auto table = verify_device_record(std::move(config).value(), "own-account", allowed);
  if (!table) {
    if (table.error().entry && *table.error().entry >= given.devices.size()) std::abort();
    return 0;
  }
  if (table->generation != given.generation || table->localDeviceId != given.localDeviceId) std::abort();
  if (table->devices.size() != given.devices.size()) std::abort();
  for (const auto& device : given.devices) {
    const auto found = table->devices.find(PeerId{device.accountId, device.deviceId});
    if (found == table->devices.end()) std::abort();
    const auto& onions = found->second.onions;
    if (onions.empty() || onions.size() > kMaxOnionAddrs || onions.front() != device.onion) std::abort();
    if (found->second.deviceKey != first.key && found->second.deviceKey != second.key) std::abort();
  }
  return 0;
}
