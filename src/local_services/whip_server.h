#pragma once

// The OBS WHIP endpoint on 127.0.0.1: one request per connection, at most
// kObsMaxConnections at once, each exchange within the connection limit.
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

// Reads one request from an accepted connection, answers it and closes it. Owns `fd`.
void serve_obs_connection(int fd, const ObsIngestPtr& ingest, std::uint16_t port);

} // namespace vorn
