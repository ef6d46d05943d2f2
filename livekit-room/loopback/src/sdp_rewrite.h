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
// codec). Following the kit's receiver estimate (see
// simulcast_offer_for_kit), a sender would otherwise climb from its default
// start for many seconds before its top layer has the bitrate it was
// announced with.
std::string with_start_bitrate(const std::string& answer, const std::vector<SimulcastSection>& sections,
                               std::uint32_t kbps);

// The offer as the service's kit applies it: its simulcast sections without
// retransmission and without transport-wide congestion feedback. Their
// layers' SSRCs are never signalled, and the kit takes an unsignalled
// stream's packets without either: it drops RTX packets of an SSRC it was
// not told of, and gives no feedback at all for packets that carry a
// transport-wide sequence number on such a stream, so the publisher's
// bandwidth estimate would never leave its start (its top layer held at
// 480×270 for a 640×360 camera). Without them the publisher retransmits on
// the layer's own SSRC and follows the kit's receiver estimate (REMB).
std::string simulcast_offer_for_kit(const std::string& offer);

} // namespace vorn::livekit_room::loopback
