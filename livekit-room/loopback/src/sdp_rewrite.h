#pragma once

// The service's rewriting of a publisher's simulcast offer and of the
// kit's answer to it.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vorn::livekit_room::loopback {

// A publisher's video section offered as simulcast: its mid and the rids of
// its layers, lowest first (the order LiveKit's clients list them in).
struct SimulcastSection {
  std::string mid;
  std::vector<std::string> rids;
  std::string rid_extension;  // the offer's "a=extmap:…" line for the rid header extension
};

std::vector<SimulcastSection> simulcast_sections(const std::string& offer);

// The kit's answer with the offer's layers kept: every rid answered, the
// chosen one sending and the others paused, so the publisher sends that one
// layer (the kit receives one stream per section).
std::string answer_simulcast(const std::string& answer, const std::vector<SimulcastSection>& sections,
                             const std::map<std::string, std::string>& chosen_by_mid);

// The answer with a start for the publisher's bandwidth estimate in its
// simulcast sections (`x-google-start-bitrate`, in kbit/s, on each video
// codec): its top layer then goes out at the bitrate it was announced with
// from the first seconds, before the estimate has measured anything.
std::string with_start_bitrate(const std::string& answer, const std::vector<SimulcastSection>& sections,
                               std::uint32_t kbps);

// The offer as the service's kit applies it: its simulcast sections without
// retransmission. Their layers' SSRCs are never signalled, and the kit drops
// the RTX packets of an SSRC it was not told of; without RTX the publisher
// retransmits on the layer's own SSRC.
//
// Transport-wide congestion feedback is kept, as a LiveKit server keeps it:
// the publisher's own estimate (delay-based, probing when it is asked for
// more) is what raises its rate when a higher layer is asked for in a
// quality update. Left to the receiver's estimate (REMB), which follows what
// arrives, a publisher back from a while on its small layer climbs from that
// layer's rate for tens of seconds, and no answer comes to raise it.
std::string simulcast_offer_for_kit(const std::string& offer);

} // namespace vorn::livekit_room::loopback
