#pragma once

// The call media commands of the web interface, for the window "main" only:
//   peerweave_call_media_begin        accountId peerAccount peerDevice callId directAllowed
//                                     privateRoute? hybridRoute? iceServers mediaKey offer?
//                                     screen? audioSettings? events -> {id, description}
//   peerweave_call_media_apply        id accountId revision? answer  -> null
//   peerweave_call_media_candidates   accountId id batch routeClass? -> null
//   peerweave_call_media_renew        accountId id revision iceServers offer? -> description
//   peerweave_call_media_audio_settings id accountId settings        -> null
//   peerweave_call_media_direct_policy accountId id allowed revision iceServers? -> null
//   peerweave_call_media_screen_sources id accountId kind          -> [{id, kind, title, audioSupported}]
//   peerweave_call_media_screen_frame id accountId width height refresh rgba -> image bytes (empty: nothing new)
//   peerweave_call_media_set_muted    accountId id muted deafened revision -> null
//   peerweave_call_media_close        accountId id                   -> null
// Structured arguments are read here (a malformed one is the bridge's
// argument error for its key); the sessions live in the process's registry.
//
// Thread-safety: registered on the main thread; the bodies run on the
// runtime's workers (close and set_muted where the invoke arrives).

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <vorn/core/clock.h>
#include <vorn/core/expected.h>
#include <vorn/core/files.h>
#include <vorn/core/runtime.h>

#include "bridge/command_bodies.h"
#include "peerweave/account/keychain.h"
#include "peerweave/calls/call_media/call_registry.h"
#include "peerweave/calls/private_transport/transport.h"

namespace vorn {

struct PeerweaveCallMediaCommandDeps {
  core::Runtime* runtime = nullptr;
  // Where the account secret "direct-endpoint" is kept.
  std::function<core::DirResult()> app_data_dir;
  KeychainPtr keychain;
  // Makes the calls' peer connections and lanes; none refuses every begin.
  std::shared_ptr<peerweave::CallMediaKit> kit;
  // Private and hybrid calls: the process's Tor layer and the private call
  // stream transport the onion service's port-4443 listener shares; without
  // them those routes answer "Peerweave Tor unavailable".
  std::shared_ptr<peerweave::TorLayer> tor;
  std::shared_ptr<const peerweave::PrivateCallTransport> private_transport;

  // Stand-ins for tests; each null uses the process's own.
  peerweave::CallMediaRegistry* registry = nullptr;
  peerweave::DirectLayerState* layer = nullptr;
  core::Clock* clock = nullptr;
  std::function<boost::asio::awaitable<peerweave::SignalResult<peerweave::SigningKey>>(std::string account)>
      endpoint_key;
};

[[nodiscard]] core::Expected<void, std::string> register_peerweave_call_media_commands(
    CommandBodies& bodies, const PeerweaveCallMediaCommandDeps& deps);

} // namespace vorn
