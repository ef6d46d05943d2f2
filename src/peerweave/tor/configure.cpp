#include "peerweave/tor/configure.h"

#include <algorithm>
#include <utility>

#include "peerweave/account/account_scope.h"
#include "peerweave/tor/onion_address.h"
#include "peerweave/tor/tls.h"
#include "vorn/core/on_demand.h"
#include "vorn/core/json_record.h"

namespace vorn::peerweave {

namespace asio = boost::asio;

namespace {

// One friend entry as the web interface sends it. `accountId` is optional:
// when given, a private-call device of that account must use one of this
// friend's keys.
struct TorFriend {
  std::string torAuthKey;
  std::vector<std::string> deviceKeys;
  std::optional<std::string> accountId;
};

[[nodiscard]] constexpr auto json_describe(const TorFriend*) {
  using core::json_field;
  return core::json_record<TorFriend>("TorFriend", core::UnknownFields::deny,
                                      json_field("torAuthKey", &TorFriend::torAuthKey),
                                      json_field("deviceKeys", &TorFriend::deviceKeys),
                                      json_field("accountId", &TorFriend::accountId));
}

// A decoded secret that wipes itself on every path out of the call.
struct WipedSeed {
  SecretSeed bytes{};
  WipedSeed() = default;
  WipedSeed(const WipedSeed&) = delete;
  WipedSeed& operator=(const WipedSeed&) = delete;
  ~WipedSeed() { wipe(bytes); }
};

// Decodes the argument text, then wipes it whatever the outcome.
[[nodiscard]] bool decode_secret_arg(std::string& text, WipedSeed& out) {
  auto decoded = decode_lower_hex32(text);
  wipe(text);
  if (!decoded) return false;
  out.bytes = *decoded;
  wipe(*decoded);
  return true;
}

struct Friends {
  std::set<DeviceKey> auth_keys;
  DeviceKeySet device_keys;
  std::vector<FriendDeviceKeys> by_friend;
};

[[nodiscard]] std::optional<Friends> read_friends(const nlohmann::json& list) {
  if (!list.is_array() || list.size() > kMaxTorFriends) return std::nullopt;
  Friends out;
  out.by_friend.reserve(list.size());
  for (const auto& entry : list) {
    auto read = core::json_bind<TorFriend>(entry);
    if (!read || read->deviceKeys.size() > kMaxFriendDeviceKeys) return std::nullopt;
    auto auth = decode_lower_hex32(read->torAuthKey);
    if (!auth) return std::nullopt;
    out.auth_keys.insert(*auth);
    FriendDeviceKeys keys{std::move(read->accountId), {}};
    for (const auto& text : read->deviceKeys) {
      auto key = decode_lower_hex32(text);
      if (!key) return std::nullopt;
      out.device_keys.insert(*key);
      keys.deviceKeys.push_back(*key);
    }
    out.by_friend.push_back(std::move(keys));
  }
  return out;
}

[[nodiscard]] bool includes(const std::set<DeviceKey>& all, const std::set<DeviceKey>& some) {
  return std::includes(all.begin(), all.end(), some.begin(), some.end());
}

[[nodiscard]] bool includes(const DeviceKeySet& all, const DeviceKeySet& some) {
  return std::all_of(some.begin(), some.end(), [&](const DeviceKey& key) { return all.contains(key); });
}

void start_services(const TorConfigureDeps& deps, const TorRuntimePtr& runtime) {
  const auto& settings = runtime->settings();
  if (!settings.listen || settings.friend_auth_keys.empty() || settings.allowed_device_keys.empty()) return;
  if (!deps.start_onion_service) return;
  std::vector<DeviceKey> keys(settings.friend_auth_keys.begin(), settings.friend_auth_keys.end());
  for (std::size_t group = 0; group * kFriendsPerOnionService < keys.size(); ++group) {
    const auto begin = keys.begin() + static_cast<std::ptrdiff_t>(group * kFriendsPerOnionService);
    const auto end = keys.begin() + static_cast<std::ptrdiff_t>(
                                        std::min(keys.size(), (group + 1) * kFriendsPerOnionService));
    deps.start_onion_service(runtime, group, std::vector<DeviceKey>(begin, end));
  }
}

} // namespace

asio::awaitable<TorExpected<std::string>> peerweave_tor_configure(TorConfigureDeps deps, TorConfigureArgs args) {
  // Wiped on every path, whether or not they were decoded.
  WipedSeed signing_key;
  WipedSeed auth_private_key;
  auto wipe_args = [&] {
    wipe(args.device_signing_key);
    wipe(args.tor_auth_private_key);
  };
  if (args.window != "main") {
    wipe_args();
    co_return tor_unavailable();
  }
  if (auto scope = parse_account_scope("central", args.account_id); !scope) {
    wipe_args();
    co_return core::unexpected(std::move(scope).error());
  }
  // No onion link without its libraries: the user is told which is missing.
  if (const std::string missing = onion_libraries_missing(); !missing.empty()) {
    wipe_args();
    co_return core::unexpected(core::on_demand::with_reason(std::string(kTorUnavailable), missing));
  }
  TorLayer& layer = *deps.layer;
  const auto generation = layer.configure_generation();

  std::optional<core::Clock::time_point> deadline;
  if (args.setup_timeout_ms) {
    const auto ms = *args.setup_timeout_ms;
    if (!args.listen || ms == 0 || ms > kMaxSetupTimeoutMs) {
      wipe_args();
      co_return tor_unavailable();
    }
    deadline = layer.clock().now() + std::chrono::milliseconds(ms);
  }
  const bool keys_ok = decode_secret_arg(args.device_signing_key, signing_key) &&
                       decode_secret_arg(args.tor_auth_private_key, auth_private_key);
  wipe_args();
  if (!keys_ok) co_return tor_unavailable();

  auto friends = read_friends(args.friends);
  if (!friends) co_return tor_unavailable();

  std::optional<PrivateCallDeviceTable> private_call;
  if (args.private_call && !args.private_call->is_null()) {
    auto config = core::json_bind<PrivateCallConfig>(*args.private_call);
    if (!config) co_return tor_unavailable();
    if (args.listen && !deadline) {
      // A list that fails verification is dropped (verify logs the rule and
      // the entry); configure goes on without private calls.
      auto verified = verify_device_record(std::move(config).value(), args.account_id,
                                           AllowedDeviceKeys(friends->by_friend));
      if (verified) private_call = std::move(verified).value();
    }
  }
  if (!args.on_event) co_return tor_unavailable();

  auto configure_guard = co_await layer.configure_lock().lock();
  if (layer.configure_generation() != generation) co_return tor_unavailable();

  const auto current = layer.current();
  const TorRuntimePtr previous = current && current->account_id() == args.account_id ? current : nullptr;

  auto effective_deadline = deadline;
  if (previous && deadline && previous->settings().setup_deadline) {
    effective_deadline = std::min(*deadline, *previous->settings().setup_deadline);
  }

  const bool rotate =
      args.rotate.value_or(false) || (previous && !includes(friends->auth_keys, previous->settings().friend_auth_keys));

  // After `previous` is read: a page still current then has not been reset,
  // so `previous` cannot be a runtime its successor installed.
  if (!args.on_event->page_current()) co_return tor_unavailable();

  if (previous && !rotate && !previous->closed()) {
    const auto& old = previous->settings();
    const bool same_deadline =
        (!old.setup_deadline && !effective_deadline) ||
        (old.setup_deadline && effective_deadline && *old.setup_deadline == *effective_deadline &&
         layer.clock().now() < *effective_deadline);
    if (old.friend_auth_keys == friends->auth_keys && old.allowed_device_keys == friends->device_keys &&
        old.listen == args.listen && old.require_tor_relays == args.require_tor_relays &&
        previous->event_channel_id() == args.on_event->id() && same_deadline &&
        old.device_signing_key == signing_key.bytes && old.client_auth_key == auth_private_key.bytes) {
      const bool has_table = private_call.has_value();
      previous->apply_private_call_config(std::move(private_call), layer.clock().now());
      if (has_table) previous->announce_private_call_ready_if_complete();
      co_return onion_address_from_key(old.onion_key);
    }
  }

  if (previous && (rotate || !includes(friends->device_keys, previous->settings().allowed_device_keys))) {
    previous->close();
  }

  auto loading = deps.load_onion_seed(args.account_id, std::string(kOnionSecretName), rotate);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return core::unexpected(std::move(loaded).error());
  WipedSeed onion_key;
  onion_key.bytes = loaded.value();
  wipe(loaded.value());
  auto address = onion_address_from_key(onion_key.bytes);

  const bool share_slot = previous && previous->settings().client_auth_key == auth_private_key.bytes &&
                          (args.listen || args.require_tor_relays);
  auto slot = share_slot ? previous->slot() : std::make_shared<TorClientSlot>();

  TorRuntimeSettings settings;
  settings.account_id = args.account_id;
  settings.setup_deadline = effective_deadline;
  settings.listen = args.listen;
  settings.require_tor_relays = args.require_tor_relays;
  settings.allowed_device_keys = std::move(friends->device_keys);
  settings.friend_auth_keys = std::move(friends->auth_keys);
  settings.device_signing_key = signing_key.bytes;
  settings.client_auth_key = auth_private_key.bytes;
  settings.onion_key = onion_key.bytes;
  settings.events = args.on_event;
  auto runtime = std::make_shared<TorRuntime>(std::move(settings), std::move(slot), std::move(private_call));

  const bool relays_changed =
      current ? (current->account_id() != args.account_id ||
                 current->settings().require_tor_relays != args.require_tor_relays)
              : args.require_tor_relays;
  if (auto installed = layer.install(runtime, generation, relays_changed); !installed) {
    co_return core::unexpected(std::move(installed).error());
  }
  if (relays_changed) layer.close_relay_sockets();
  layer.stop_onion_holder();
  if (effective_deadline) layer.spawn_setup_expiry(runtime, *effective_deadline);
  start_services(deps, runtime);
  co_return address;
}

} // namespace vorn::peerweave
