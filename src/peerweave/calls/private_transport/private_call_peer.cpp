#include "peerweave/calls/private_transport/private_call_peer.h"

#include <utility>

namespace vorn::peerweave {

core::Unexpected<std::string> private_call_unavailable() { return core::unexpected(std::string(kTorUnavailable)); }

TorExpected<void> lock_private_call_config(const TorRuntime& runtime,
                                           const std::function<void(const PrivateCallDeviceTable&)>& look) {
  if (runtime.closed() || !runtime.onion_services_complete()) return private_call_unavailable();
  if (!runtime.with_private_call_table(look)) return private_call_unavailable();
  return {};
}

TorExpected<PrivateCallPeerRecord> prepare_private_call_peer(TorLayer& layer, std::string_view scope,
                                                             std::string_view peer_account,
                                                             std::string_view peer_device) {
  auto runtime = layer.with_tor_state(scope);
  if (!runtime) return core::unexpected(std::move(runtime).error());
  PrivateCallPeerRecord record;
  bool found = false;
  const PeerId id{std::string(peer_account), std::string(peer_device)};
  auto locked = lock_private_call_config(**runtime, [&](const PrivateCallDeviceTable& table) {
    const auto entry = table.devices.find(id);
    if (entry == table.devices.end()) return;
    found = true;
    record.local_device = table.localDeviceId;
    record.peer_device_key = entry->second.deviceKey;
    record.onions = entry->second.onions;
    record.admission = entry->second.change.watch();
  });
  if (!locked) return core::unexpected(std::move(locked).error());
  if (!found) return private_call_unavailable();
  record.device_seed = (*runtime)->settings().device_signing_key;
  record.runtime = std::move(runtime).value();
  return record;
}

TorExpected<PrivateCallPeerRecord> resolve_private_call_peer(TorLayer& layer, std::string_view scope,
                                                             std::string_view peer_account,
                                                             std::string_view peer_device,
                                                             const DeviceKey& expected_key) {
  auto before = layer.with_tor_state(scope);
  if (!before) return core::unexpected(std::move(before).error());
  auto record = prepare_private_call_peer(layer, scope, peer_account, peer_device);
  if (!record) return record;
  if (record->peer_device_key != expected_key) return private_call_unavailable();
  // A record read from a runtime replaced meanwhile is never used.
  auto after = layer.with_tor_state(scope);
  if (!after || *after != *before || record->runtime != *before) return private_call_unavailable();
  return record;
}

bool private_call_peer_allowed(TorLayer& layer, std::string_view scope, std::string_view peer_account,
                               std::string_view peer_device, std::string_view local_device,
                               const DeviceKey& peer_key) {
  auto runtime = layer.with_tor_state(scope);
  if (!runtime) return false;
  bool allowed = false;
  const PeerId id{std::string(peer_account), std::string(peer_device)};
  auto locked = lock_private_call_config(**runtime, [&](const PrivateCallDeviceTable& table) {
    if (table.localDeviceId != local_device) return;
    const auto entry = table.devices.find(id);
    allowed = entry != table.devices.end() && entry->second.deviceKey == peer_key;
  });
  return locked && allowed;
}

} // namespace vorn::peerweave
