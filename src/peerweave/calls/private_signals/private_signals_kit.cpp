#include "peerweave/calls/private_signals/private_signals_kit.h"

#include <utility>

#include <vorn/media_bindings/sdp.h>

namespace vorn::peerweave {

SignalResult<media_bindings::SessionDescription> verify_private_description(const LinkIdentity& identity,
                                                                            const PublicKey& peer,
                                                                            PrivateDescriptionKind kind,
                                                                            const Description& description) {
  if (auto checked = check_private_description(identity, peer, kind, description); !checked) {
    return core::unexpected(std::move(checked).error());
  }
  const auto type =
      kind == PrivateDescriptionKind::answer ? media_bindings::SdpType::answer : media_bindings::SdpType::offer;
  auto parsed = media_bindings::parse_session_description(type, description.sdp);
  if (!parsed) return invalid_signal();
  // What the kit will act on must itself be private and carry what was signed.
  if (!check_private_sdp(parsed->sdp)) return invalid_signal();
  auto printed = sdp_fingerprint(parsed->sdp);
  if (!printed || *printed != description.fingerprint) return invalid_signal();
  return std::move(parsed).value();
}

} // namespace vorn::peerweave
