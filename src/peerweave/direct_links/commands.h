#pragma once

// The direct link commands of the web interface, all for the window "main"
// only and all asynchronous:
//   peerweave_direct_begin       accountId peerAccount peerDevice sessionId kind
//                                iceServers offer? mirror? events -> {id, description}
//   peerweave_direct_apply       id answer                        -> null
//   peerweave_direct_candidates  id batch                         -> null
//   peerweave_direct_endpoint    accountId rotate?                -> 64 hex digits
//   peerweave_direct_send        id bytes                         -> null
//   peerweave_direct_sign        id proof                         -> 128 hex digits
//   peerweave_direct_close       id                               -> null
// The records are read here (a malformed one is the bridge's argument error
// for its key); the link operations run on the blocking pool, since they wait
// on the WebRTC kit, the send window and the link's signalling lock.
//
// Thread-safety: registered on the main thread; the bodies run on the
// runtime's workers and blocking pool.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <vorn/core/expected.h>
#include <vorn/core/runtime.h>

#include "bridge/command_bodies.h"
#include "bridge/command_tasks.h"
#include "peerweave/account/keychain.h"
#include "peerweave/direct/policy_records.h"
#include "peerweave/direct/signals.h"
#include "peerweave/direct_links/link_arguments.h"
#include "peerweave/direct_links/link_task.h"
#include "records/app_data_dir.h"
#include "vorn/core/files.h"

namespace vorn {

namespace peerweave {
class DirectLayerState;
class LinkPeerFactory;
} // namespace peerweave

struct PeerweaveDirectLinkCommandDeps {
  core::Runtime* runtime = nullptr;
  // Where the account secret "direct-endpoint" is kept.
  std::function<core::DirResult()> app_data_dir;
  KeychainPtr keychain;
  // The running application: its `DirectLinkKit` managed state makes the links' peers.
  std::shared_ptr<AppHandleSlot> app;

  // Stand-ins for tests; each null uses the process's own.
  peerweave::DirectLayerState* layer = nullptr;
  std::shared_ptr<peerweave::LinkPeerFactory> peers;
  // The account's endpoint signing key (rotated when asked), or the secret store's error text.
  std::function<boost::asio::awaitable<peerweave::SignalResult<peerweave::SigningKey>>(std::string account,
                                                                                       bool rotate)>
      endpoint_key;
  std::function<void()> close_all_call_media;
  // The "lan" route's check and rewrites; none: the LAN service of the process.
  std::function<bool(std::string_view account, const peerweave::LinkIdentity& identity)> lan_route;
  std::function<peerweave::SignalResult<media_bindings::SessionDescription>(
      std::string_view account, const peerweave::LinkIdentity& identity,
      const media_bindings::SessionDescription& description, bool answer)>
      lan_description;
  std::function<peerweave::SignalResult<std::function<std::optional<std::string>(std::string_view)>>(
      std::string_view account, const peerweave::LinkIdentity& identity)>
      lan_candidates;
  // The router mapping of "direct" links' mapped candidates; none: the process's port mapper.
  std::optional<peerweave::LinkPortMapping> port_mapping;
};

[[nodiscard]] core::Expected<void, std::string> register_peerweave_direct_link_commands(
    CommandBodies& bodies, const PeerweaveDirectLinkCommandDeps& deps);

} // namespace vorn
