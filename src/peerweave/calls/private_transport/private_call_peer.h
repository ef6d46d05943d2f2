#pragma once

// The private-call configuration of the account's Tor runtime, as the calls
// read it: which peer devices may be called, their keys, their onion
// addresses and the change signal of each entry (its admission), and this
// device's own identifier and signing key.
//
// Thread-safety: any thread; each lookup holds the runtime's private-call
// lock only while it copies.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "peerweave/calls/private_transport/transport.h"

namespace vorn::peerweave {

struct PrivateCallPeerRecord {
  std::string local_device;
  SecretSeed device_seed{};  // this device's Ed25519 seed
  DeviceKey peer_device_key{};
  std::vector<std::string> onions;
  std::optional<ChangeWatcher> admission;  // the entry's change signal, from now on
  TorRuntimePtr runtime;

  PrivateCallPeerRecord() = default;
  PrivateCallPeerRecord(const PrivateCallPeerRecord&) = default;
  PrivateCallPeerRecord(PrivateCallPeerRecord&&) = default;
  PrivateCallPeerRecord& operator=(const PrivateCallPeerRecord&) = default;
  PrivateCallPeerRecord& operator=(PrivateCallPeerRecord&&) = default;
  ~PrivateCallPeerRecord() { wipe(device_seed); }
};

// Runs `look` on the table of a live runtime whose onion services are all
// up; "Peerweave Tor unavailable" otherwise or without a table.
[[nodiscard]] TorExpected<void> lock_private_call_config(
    const TorRuntime& runtime, const std::function<void(const PrivateCallDeviceTable&)>& look);

[[nodiscard]] TorExpected<PrivateCallPeerRecord> prepare_private_call_peer(TorLayer& layer, std::string_view scope,
                                                                           std::string_view peer_account,
                                                                           std::string_view peer_device);

// prepare_private_call_peer, but only with the expected key and only when
// the runtime was not replaced during the lookup.
[[nodiscard]] TorExpected<PrivateCallPeerRecord> resolve_private_call_peer(TorLayer& layer, std::string_view scope,
                                                                           std::string_view peer_account,
                                                                           std::string_view peer_device,
                                                                           const DeviceKey& expected_key);

// Whether the peer device is still configured with this key for this local
// device. Never fails: every problem reads as false.
[[nodiscard]] bool private_call_peer_allowed(TorLayer& layer, std::string_view scope, std::string_view peer_account,
                                             std::string_view peer_device, std::string_view local_device,
                                             const DeviceKey& peer_key);

} // namespace vorn::peerweave
