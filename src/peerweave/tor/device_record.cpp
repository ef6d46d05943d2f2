#include "peerweave/tor/device_record.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <unordered_set>

#include <nlohmann/json.hpp>
#include <vorn/core/log.h>

#include "peerweave/tor/onion_address.h"

namespace vorn::peerweave {
namespace {

constexpr std::string_view kLogTarget = "vorn_desktop_lib::peerweave::tor";
constexpr std::string_view kDesktopKind = "desktop";
constexpr std::string_view kVoicePrivateCap = "VoicePrivate";
constexpr std::size_t kSignatureHexChars = 128;
constexpr std::size_t kGenerationChars = 32;
constexpr std::size_t kMinOnionAddrs = 2;

using Refusal = core::Unexpected<DeviceRecordRefusal>;

[[nodiscard]] bool is_identifier(std::string_view text) {
  if (text.empty() || text.size() > kMaxIdentifierBytes) return false;
  for (const char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A string member of `object`, or none when absent or of another type.
[[nodiscard]] const std::string* string_member(const nlohmann::json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return nullptr;
  return found->get_ptr<const std::string*>();
}

[[nodiscard]] const nlohmann::json* object_member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_object()) return nullptr;
  return &*found;
}

// The member rules of one record, in their fixed order; none when it passes.
[[nodiscard]] std::optional<DeviceRecordRule> check_record_members(const nlohmann::json& document,
                                                                   const PrivateCallDevice& entry) {
  const nlohmann::json* value = object_member(document, "value");
  const nlohmann::json* record = value ? object_member(*value, "record") : nullptr;
  const nlohmann::json* caps = nullptr;
  if (record) {
    const auto found = record->find("caps");
    if (found != record->end() && found->is_array()) caps = &*found;
  }
  if (!caps) return DeviceRecordRule::record_caps;
  const auto equals = [](const std::string* member, std::string_view expected) {
    return member && *member == expected;
  };
  if (!equals(string_member(document, "domain"), kDeviceRecordDomain)) {
    return DeviceRecordRule::record_domain;
  }
  if (!equals(string_member(*value, "account"), entry.accountId)) return DeviceRecordRule::record_account;
  if (!equals(string_member(*record, "kind"), kDesktopKind)) return DeviceRecordRule::record_kind;
  // Present with any value, false and null included, the record is revoked.
  if (record->contains("revoked")) return DeviceRecordRule::record_revoked;
  if (!equals(string_member(*record, "device_id"), entry.deviceId)) {
    return DeviceRecordRule::record_device_id;
  }
  if (!equals(string_member(*record, "device_key"), entry.deviceKey)) {
    return DeviceRecordRule::record_device_key;
  }
  if (!equals(string_member(*record, "onion"), entry.onion)) return DeviceRecordRule::record_onion;
  bool voice_private = false;
  for (const auto& cap : *caps) {
    if (cap.is_string() && cap.get_ref<const std::string&>() == kVoicePrivateCap) {
      voice_private = true;
      break;
    }
  }
  if (!voice_private) return DeviceRecordRule::record_voice_private;
  return std::nullopt;
}

// The device's onion list: `onion_addrs` when present (2 to 8 valid, distinct
// addresses, the first equal to `onion`), else `onion` alone.
[[nodiscard]] std::optional<std::vector<std::string>> onion_list(const nlohmann::json& record,
                                                                 const std::string& onion) {
  const auto found = record.find("onion_addrs");
  if (found == record.end()) return std::vector<std::string>{onion};
  const auto& addrs = *found;
  if (!addrs.is_array() || addrs.size() < kMinOnionAddrs || addrs.size() > kMaxOnionAddrs) {
    return std::nullopt;
  }
  if (!addrs.front().is_string() || addrs.front().get_ref<const std::string&>() != onion) {
    return std::nullopt;
  }
  std::vector<std::string> list;
  list.reserve(addrs.size());
  for (const auto& element : addrs) {
    if (!element.is_string()) return std::nullopt;
    const auto& text = element.get_ref<const std::string&>();
    if (!parse_onion_address(text)) return std::nullopt;
    for (const auto& earlier : list) {
      if (earlier == text) return std::nullopt;
    }
    list.push_back(text);
  }
  return list;
}

[[nodiscard]] Refusal refuse(DeviceRecordRule rule, std::optional<std::size_t> entry) {
  VORN_WARN(kLogTarget, "Peerweave private-call device list refused", {"rule", rule_name(rule)},
            {"entry", entry ? std::to_string(*entry) : std::string("none")});
  return core::unexpected(DeviceRecordRefusal{rule, entry});
}

} // namespace

AllowedDeviceKeys::AllowedDeviceKeys(const std::vector<FriendDeviceKeys>& friends) {
  for (const auto& entry : friends) {
    all_.insert(entry.deviceKeys.begin(), entry.deviceKeys.end());
    if (entry.accountId) {
      by_account_[*entry.accountId].insert(entry.deviceKeys.begin(), entry.deviceKeys.end());
    }
  }
}

bool AllowedDeviceKeys::allows(std::string_view account_id, const DeviceKey& key) const {
  if (!all_.contains(key)) return false;
  const auto named = by_account_.find(std::string(account_id));
  return named == by_account_.end() || named->second.contains(key);
}

boost::asio::awaitable<void> ChangeWatcher::ended() {
  while (value() == 0 && !closed()) {
    auto waiting = wake_.changed();
    if (!co_await std::move(waiting)) co_return;
  }
}

ChangeSignal& ChangeSignal::operator=(ChangeSignal&& other) noexcept {
  if (this != &other) {
    if (state_) state_->closed.store(true);
    state_ = std::move(other.state_);
    wake_ = std::move(other.wake_);
  }
  return *this;
}

ChangeSignal::~ChangeSignal() {
  if (state_) state_->closed.store(true);
}

std::size_t PeerIdHash::operator()(const PeerId& id) const noexcept {
  // Identifiers never hold a NUL, so the joined text is unambiguous.
  std::string joined;
  joined.reserve(id.accountId.size() + 1 + id.deviceId.size());
  joined.append(id.accountId).push_back('\0');
  joined.append(id.deviceId);
  return static_cast<std::size_t>(keyed_hash(
      {reinterpret_cast<const std::uint8_t*>(joined.data()), joined.size()}));
}

std::string_view rule_name(DeviceRecordRule rule) {
  switch (rule) {
    case DeviceRecordRule::generation: return "generation";
    case DeviceRecordRule::local_device_id: return "localDeviceId";
    case DeviceRecordRule::device_count: return "device count";
    case DeviceRecordRule::account_id: return "accountId";
    case DeviceRecordRule::device_id: return "deviceId";
    case DeviceRecordRule::own_account: return "own account";
    case DeviceRecordRule::own_device: return "own device";
    case DeviceRecordRule::device_key_format: return "deviceKey format";
    case DeviceRecordRule::device_key_not_allowed: return "deviceKey not a friend's";
    case DeviceRecordRule::device_key_repeated: return "deviceKey repeated";
    case DeviceRecordRule::proof_size: return "proof size";
    case DeviceRecordRule::signature_length: return "signature length";
    case DeviceRecordRule::proof_json: return "proof JSON";
    case DeviceRecordRule::record_caps: return "record caps";
    case DeviceRecordRule::record_domain: return "record domain";
    case DeviceRecordRule::record_account: return "record account";
    case DeviceRecordRule::record_kind: return "record kind";
    case DeviceRecordRule::record_revoked: return "record revoked";
    case DeviceRecordRule::record_device_id: return "record device_id";
    case DeviceRecordRule::record_device_key: return "record device_key";
    case DeviceRecordRule::record_onion: return "record onion";
    case DeviceRecordRule::record_voice_private: return "record VoicePrivate";
    case DeviceRecordRule::signature_hex: return "signature hex";
    case DeviceRecordRule::signature: return "signature";
    case DeviceRecordRule::onion_address: return "onion";
    case DeviceRecordRule::onion_addrs: return "onion_addrs";
    case DeviceRecordRule::device_repeated: return "device repeated";
  }
  return "unknown";
}

core::Expected<PrivateCallDeviceTable, DeviceRecordRefusal> verify_device_record(
    PrivateCallConfig config, std::string_view own_account_id, const AllowedDeviceKeys& allowed) {
  if (!is_lower_hex32(config.generation)) return refuse(DeviceRecordRule::generation, std::nullopt);
  if (!is_identifier(config.localDeviceId)) {
    return refuse(DeviceRecordRule::local_device_id, std::nullopt);
  }
  if (config.devices.size() > kMaxPrivateCallDevices) {
    return refuse(DeviceRecordRule::device_count, std::nullopt);
  }
  if (sodium_init() < 0) std::abort();

  PrivateCallDeviceTable table;
  table.devices.reserve(config.devices.size());
  DeviceKeySet seen_keys;
  seen_keys.reserve(config.devices.size());

  for (std::size_t index = 0; index < config.devices.size(); ++index) {
    auto& entry = config.devices[index];
    const auto fail = [index](DeviceRecordRule rule) { return refuse(rule, index); };
    if (!is_identifier(entry.accountId)) return fail(DeviceRecordRule::account_id);
    if (!is_identifier(entry.deviceId)) return fail(DeviceRecordRule::device_id);
    if (entry.accountId == own_account_id) return fail(DeviceRecordRule::own_account);
    if (entry.deviceId == config.localDeviceId) return fail(DeviceRecordRule::own_device);
    const auto key = decode_lower_hex32(entry.deviceKey);
    if (!key) return fail(DeviceRecordRule::device_key_format);
    if (!allowed.allows(entry.accountId, *key)) return fail(DeviceRecordRule::device_key_not_allowed);
    if (!seen_keys.insert(*key).second) return fail(DeviceRecordRule::device_key_repeated);
    if (entry.proof.size() > kMaxProofBytes) return fail(DeviceRecordRule::proof_size);
    if (entry.signature.size() != kSignatureHexChars) return fail(DeviceRecordRule::signature_length);

    const auto document = nlohmann::json::parse(entry.proof, nullptr, /*allow_exceptions=*/false);
    if (document.is_discarded()) return fail(DeviceRecordRule::proof_json);
    if (const auto broken = check_record_members(document, entry)) return fail(*broken);

    std::array<std::uint8_t, crypto_sign_BYTES> signature{};
    if (!decode_hex_any_case(entry.signature, signature)) return fail(DeviceRecordRule::signature_hex);
    // libsodium's verification is the strict one: it refuses a non-canonical
    // scalar, small-order keys and points, and keys that do not decode.
    if (crypto_sign_verify_detached(signature.data(),
                                    reinterpret_cast<const unsigned char*>(entry.proof.data()),
                                    entry.proof.size(), key->data()) != 0) {
      return fail(DeviceRecordRule::signature);
    }

    if (!parse_onion_address(entry.onion)) return fail(DeviceRecordRule::onion_address);
    const auto& record = document["value"]["record"];
    auto onions = onion_list(record, entry.onion);
    if (!onions) return fail(DeviceRecordRule::onion_addrs);

    PrivateCallPeer peer{std::move(*onions), ChangeSignal(), *key};
    const auto [slot, inserted] = table.devices.try_emplace(
        PeerId{std::move(entry.accountId), std::move(entry.deviceId)}, std::move(peer));
    (void)slot;
    if (!inserted) return fail(DeviceRecordRule::device_repeated);
  }
  table.localDeviceId = std::move(config.localDeviceId);
  table.generation = std::move(config.generation);
  return table;
}

bool is_lower_hex32(std::string_view text) {
  if (text.size() != kGenerationChars) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

SecretSeed onion_overflow_key(const SecretSeed& seed, std::uint32_t index) {
  if (index == 0) return seed;
  std::array<std::uint8_t, kOnionOverflowLabel.size() + 1> info{};
  std::copy(kOnionOverflowLabel.begin(), kOnionOverflowLabel.end(), info.begin());
  info.back() = static_cast<std::uint8_t>(index & 0xff);

  SecretSeed derived{};
  hkdf_sha256(seed, {}, info, derived);
  return derived;
}

} // namespace vorn::peerweave
