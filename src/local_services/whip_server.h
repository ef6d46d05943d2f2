#pragma once

// The OBS WHIP endpoint on 127.0.0.1: one request per connection, each
// exchange within the connection limit. Connections are held in the places of
// a core::ConnectionGate: kObsHeadPlaces for heads, the oldest pushed out by
// a newcomer, and kObsMaxConnections for offers that passed the guards (the
// token above all) and wait for their body and answer; every other request
// is answered from its head in its head place. So however many local callers
// trickle heads without the token, OBS's request, whose head comes whole at
// once, is read and served.
// `handle_whip_request` guards the endpoint (no Origin, this endpoint's Host,
// the bearer token), answers an H.264 offer with the WebRTC answer of a new
// peer connection on the loopback networks, and ends a stream on DELETE.
//
// Thread-safety: any thread; blocks (the offer waits for the WebRTC kit).

#include <cstdint>

#include "local_services/obs_ingest.h"
#include "local_services/whip_http.h"

namespace vorn {

[[nodiscard]] WhipResponse handle_whip_request(const WhipRequest& request, const ObsIngestPtr& ingest,
                                               std::uint16_t port);

// Reads one request from an accepted connection and answers it; its place closes it.
void serve_obs_connection(core::ConnectionGate::Place& place, const ObsIngestPtr& ingest, std::uint16_t port);

} // namespace vorn
