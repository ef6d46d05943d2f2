#pragma once

// Identity rules of the Tor layer.
//
// - verify_device_record: admits the peer devices that may place private calls
//   to this device. Each comes with a device record: a JSON text (`proof`)
//   signed, byte for byte as delivered, with that device's own Ed25519 key
//   and carrying the domain "vorn-peerweave-device-v1". Only keys listed among
//   the friends' device keys qualify. Identity checks fail closed: one broken
//   entry refuses the whole list. The host never makes records; it verifies
//   those the web interface hands in.
// - onion_overflow_key: identity 0 of an account's onion services is its onion
//   seed; identity i > 0 is HKDF-SHA-256 of the seed under the label
//   "vorn-peerweave-onion-overflow-v1" and the index byte, so an account whose
//   friends need several services gets an address per service.
//
// Thread-safety: pure computations, callable from any thread. A refused list
// logs one warning (rule and entry index, never key material).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <vorn/core/expected.h>
#include <vorn/core/json_record.h>
#include <vorn/core/watch.h>
#include <boost/asio/awaitable.hpp>

#include "peerweave/tor/key_bytes.h"

namespace vorn::peerweave {

inline constexpr std::string_view kDeviceRecordDomain = "vorn-peerweave-device-v1";
inline constexpr std::string_view kOnionOverflowLabel = "vorn-peerweave-onion-overflow-v1";
inline constexpr std::size_t kMaxPrivateCallDevices = 10'240;
inline constexpr std::size_t kMaxProofBytes = 4'096;
inline constexpr std::size_t kMaxIdentifierBytes = 128;
inline constexpr std::size_t kMaxOnionAddrs = 8;

// One peer device as the web interface hands it in (all members required).
struct PrivateCallDevice {
  std::string accountId;
  std::string deviceId;
  std::string deviceKey;  // 64 lowercase hexadecimal digits
  std::string onion;      // the device's first onion address
  std::string proof;      // the device record, JSON text
  std::string signature;  // 128 hexadecimal digits, either case
};

// The `privateCall` option of the Tor configuration (all members required).
struct PrivateCallConfig {
  std::string localDeviceId;
  std::string generation;  // 32 lowercase hexadecimal digits
  std::vector<PrivateCallDevice> devices;
};

// Undeclared keys are refused.
[[nodiscard]] constexpr auto json_describe(const PrivateCallDevice*) {
  using core::json_field;
  return core::json_record<PrivateCallDevice>(
      "PrivateCallDevice", core::UnknownFields::deny,
      json_field("accountId", &PrivateCallDevice::accountId),
      json_field("deviceId", &PrivateCallDevice::deviceId),
      json_field("deviceKey", &PrivateCallDevice::deviceKey),
      json_field("onion", &PrivateCallDevice::onion),
      json_field("proof", &PrivateCallDevice::proof),
      json_field("signature", &PrivateCallDevice::signature));
}
[[nodiscard]] constexpr auto json_describe(const PrivateCallConfig*) {
  using core::json_field;
  return core::json_record<PrivateCallConfig>(
      "PrivateCallConfig", core::UnknownFields::deny,
      json_field("localDeviceId", &PrivateCallConfig::localDeviceId),
      json_field("generation", &PrivateCallConfig::generation),
      json_field("devices", &PrivateCallConfig::devices));
}

// The device keys of one friend, and the account the friend entry names when
// it names one.
struct FriendDeviceKeys {
  std::optional<std::string> accountId;
  std::vector<DeviceKey> deviceKeys;
};

// Which device keys may appear in a device list. A key must belong to some
// friend; a device claiming an account that a friend entry names must use one
// of that friend's keys, so one friend's device cannot speak for another
// friend's account.
class AllowedDeviceKeys {
 public:
  explicit AllowedDeviceKeys(const std::vector<FriendDeviceKeys>& friends);

  [[nodiscard]] bool allows(std::string_view account_id, const DeviceKey& key) const;
  [[nodiscard]] const DeviceKeySet& all() const { return all_; }

 private:
  DeviceKeySet all_;
  std::unordered_map<std::string, DeviceKeySet> by_account_;
};

// The value of a peer entry's change signal, readable from any thread. The
// entry holds the sending side; watchers see `closed` once it is gone. A
// nonzero value means the entry ended: ended() waits for that (or the close),
// and same_channel() tells whether two watchers observe one signal, which is
// how a caller notices that an entry was replaced between two lookups.
class ChangeWatcher {
 public:
  [[nodiscard]] std::uint64_t value() const { return state_->value.load(); }
  [[nodiscard]] bool closed() const { return state_->closed.load(); }
  [[nodiscard]] bool same_channel(const ChangeWatcher& other) const { return state_ == other.state_; }

  // Completes once the value is nonzero or the sending side is gone.
  [[nodiscard]] boost::asio::awaitable<void> ended();

 private:
  friend class ChangeSignal;
  struct State {
    std::atomic<std::uint64_t> value{0};
    std::atomic<bool> closed{false};
  };
  ChangeWatcher(std::shared_ptr<const State> state, core::WatchReceiver<bool> wake)
      : state_(std::move(state)), wake_(std::move(wake)) {}
  std::shared_ptr<const State> state_;
  core::WatchReceiver<bool> wake_;
};

// The sending side; starts at 0. Move-only; dropping it closes its watchers.
class ChangeSignal {
 public:
  ChangeSignal() : state_(std::make_shared<ChangeWatcher::State>()) {}
  ChangeSignal(ChangeSignal&&) noexcept = default;
  ChangeSignal& operator=(ChangeSignal&& other) noexcept;
  ~ChangeSignal();

  void send(std::uint64_t value) {
    state_->value.store(value);
    wake_.send(value != 0);
  }
  [[nodiscard]] std::uint64_t value() const { return state_->value.load(); }
  [[nodiscard]] ChangeWatcher watch() const { return ChangeWatcher(state_, wake_.subscribe()); }

 private:
  std::shared_ptr<ChangeWatcher::State> state_;
  core::WatchSender<bool> wake_{false};
};

struct PrivateCallPeer {
  std::vector<std::string> onions;  // 1 to 8, the first being the entry's `onion`
  ChangeSignal change;
  DeviceKey deviceKey{};
};

struct PeerId {
  std::string accountId;
  std::string deviceId;
  friend bool operator==(const PeerId&, const PeerId&) = default;
};
struct PeerIdHash {
  [[nodiscard]] std::size_t operator()(const PeerId& id) const noexcept;
};

// The verified private-call devices of the configured account.
struct PrivateCallDeviceTable {
  std::string localDeviceId;
  std::string generation;
  std::unordered_map<PeerId, PrivateCallPeer, PeerIdHash> devices;
};

// The rule a refused list broke, in the order they are checked.
enum class DeviceRecordRule {
  generation,
  local_device_id,
  device_count,
  account_id,
  device_id,
  own_account,
  own_device,
  device_key_format,
  device_key_not_allowed,
  device_key_repeated,
  proof_size,
  signature_length,
  proof_json,
  record_caps,
  record_domain,
  record_account,
  record_kind,
  record_revoked,
  record_device_id,
  record_device_key,
  record_onion,
  record_voice_private,
  signature_hex,
  signature,
  onion_address,
  onion_addrs,
  device_repeated,
};

[[nodiscard]] std::string_view rule_name(DeviceRecordRule rule);

struct DeviceRecordRefusal {
  DeviceRecordRule rule;
  std::optional<std::size_t> entry;  // index in `devices`, when an entry broke it

  // What callers pass on: always "Peerweave Tor unavailable".
  [[nodiscard]] static std::string_view text() { return kTorUnavailable; }
};

// Verifies every entry in array order; the first broken rule refuses the whole
// list (and logs one warning). `own_account_id` is the configuring call's
// account. Strict Ed25519: canonical scalar, no small-order key or point.
[[nodiscard]] core::Expected<PrivateCallDeviceTable, DeviceRecordRefusal> verify_device_record(
    PrivateCallConfig config, std::string_view own_account_id, const AllowedDeviceKeys& allowed);

// Exactly 32 characters 0-9 and a-f.
[[nodiscard]] bool is_lower_hex32(std::string_view text);

// Index 0: the seed itself. Otherwise HKDF-SHA-256 (no salt) of the seed with
// info = label || (index & 0xff), 32 bytes. The caller wipes the result.
[[nodiscard]] SecretSeed onion_overflow_key(const SecretSeed& seed, std::uint32_t index);

} // namespace vorn::peerweave
