#include "peerweave/direct/commands.h"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "bridge/command_binder.h"
#include "bridge/command_binding.h"
#include "bridge/command_tasks.h"
#include "peerweave/direct/direct_layer.h"
#include "peerweave/direct/policy_records.h"

namespace vorn {
namespace {

using Deps = PeerweaveDirectCommandDeps;
using Inv = CommandInvocation;
using Answer = core::Expected<std::nullptr_t, std::string>;

constexpr std::string_view kConfigure = "peerweave_direct_configure";
constexpr std::string_view kMirrorsConfigure = "peerweave_direct_mirrors_configure";

peerweave::DirectLayerState& layer_of(const Deps& d) { return d.layer ? *d.layer : peerweave::direct_layer(); }

// Reads one argument with `read`; a refusal is the bridge's argument error.
template <typename T, typename Read>
core::Expected<T, std::string> read_argument(std::string_view command, std::string_view key, Read read) {
  auto value = read();
  if (!value) return core::unexpected(invalid_args_text(key, command, value.error()));
  return std::move(value).value();
}

Answer answer_of(peerweave::SignalResult<void> result) {
  if (!result) return core::unexpected(std::move(result).error());
  return nullptr;
}

Answer configure_cmd(const Deps& d, const Inv& inv, std::string account_id, std::string local_device_id,
                     nlohmann::json mode, nlohmann::json peers, std::optional<nlohmann::json> lan_peers) {
  peerweave::DirectConfigureRequest request;
  for (const std::string_view key : {"peers", "lanPeers"}) {
    if (auto repeated = repeated_member_text(inv.request, kConfigure, key)) return core::unexpected(*repeated);
  }
  auto read_mode =
      read_argument<peerweave::Mode>(kConfigure, "mode", [&] { return peerweave::read_mode(mode); });
  if (!read_mode) return core::unexpected(std::move(read_mode).error());
  auto read_peers = read_argument<std::vector<peerweave::AdmittedDevice>>(
      kConfigure, "peers", [&] { return peerweave::read_record_list<peerweave::AdmittedDevice>(peers); });
  if (!read_peers) return core::unexpected(std::move(read_peers).error());
  if (lan_peers && !lan_peers->is_null()) {
    auto read_lan = read_argument<std::vector<peerweave::LanDevice>>(
        kConfigure, "lanPeers", [&] { return peerweave::read_record_list<peerweave::LanDevice>(*lan_peers); });
    if (!read_lan) return core::unexpected(std::move(read_lan).error());
    request.lan_peers = std::move(read_lan).value();
  }
  request.window = calling_window_label(inv);
  request.account_id = std::move(account_id);
  request.local_device_id = std::move(local_device_id);
  request.mode = *read_mode;
  request.peers = std::move(read_peers).value();
  return answer_of(layer_of(d).configure(request));
}

Answer mirrors_configure_cmd(const Deps& d, const Inv& inv, std::string account_id, std::string local_device_id,
                             nlohmann::json peers) {
  if (auto repeated = repeated_member_text(inv.request, kMirrorsConfigure, "peers")) {
    return core::unexpected(*repeated);
  }
  auto read_peers = read_argument<std::vector<peerweave::AdmittedMirror>>(
      kMirrorsConfigure, "peers", [&] { return peerweave::read_record_list<peerweave::AdmittedMirror>(peers); });
  if (!read_peers) return core::unexpected(std::move(read_peers).error());
  peerweave::MirrorsConfigureRequest request{calling_window_label(inv), std::move(account_id),
                                             std::move(local_device_id), std::move(read_peers).value()};
  return answer_of(layer_of(d).mirrors_configure(request));
}

} // namespace

core::Expected<void, std::string> register_peerweave_direct_commands(CommandBodies& bodies,
                                                                     const PeerweaveDirectCommandDeps& deps) {
  CommandBinder<Deps> bind(bodies, deps);
  bind.row<&configure_cmd>(kConfigure, {"accountId", "localDeviceId", "mode", "peers", "lanPeers"})
      .row<&mirrors_configure_cmd>(kMirrorsConfigure, {"accountId", "localDeviceId", "peers"});
  return bind.result();
}

} // namespace vorn
