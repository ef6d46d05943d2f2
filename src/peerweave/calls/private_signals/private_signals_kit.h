#pragma once

// The last step of a received private description: the WebRTC kit must parse
// it, and what the kit prints back must still pass the private SDP test and
// carry the signed fingerprint.
//
// Thread-safety: pure; any thread.

#include <vorn/media_bindings/types.h>

#include "peerweave/calls/private_signals/private_signals.h"

namespace vorn::peerweave {

// The parsed description, of type offer (kind offer) or answer.
[[nodiscard]] SignalResult<media_bindings::SessionDescription> verify_private_description(
    const LinkIdentity& identity, const PublicKey& peer, PrivateDescriptionKind kind, const Description& description);

} // namespace vorn::peerweave
