#pragma once

// The "lan" route of a direct link over the process's LAN service: the peer's
// description and candidates keep only host candidates on this machine's own
// networks while the service runs, is current and admits the peer.
//
// Thread-safety: any thread; each call prepares its own route context.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <vorn/media_bindings/types.h>

#include "peerweave/direct/signals.h"

namespace vorn::peerweave {

class LanServiceSlot;

struct LanRewrites {
  // Whether the account's LAN service runs, is current and admits the link's
  // peer: what an offerer on this route needs before it creates its link.
  std::function<bool(std::string_view account, const LinkIdentity& identity)> route;
  std::function<SignalResult<media_bindings::SessionDescription>(
      std::string_view account, const LinkIdentity& identity, const media_bindings::SessionDescription& description,
      bool answer)>
      description;
  std::function<SignalResult<std::function<std::optional<std::string>(std::string_view)>>(
      std::string_view account, const LinkIdentity& identity)>
      candidates;
};

// The rewrites over `slot`'s service (the process's slot by default).
[[nodiscard]] LanRewrites lan_rewrites(LanServiceSlot& slot);
[[nodiscard]] LanRewrites process_lan_rewrites();

} // namespace vorn::peerweave
