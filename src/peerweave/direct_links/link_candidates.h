#pragma once

// A link's own ICE candidates as the records its signed batches carry.
//
// Thread-safety: pure; the caller holds the list's lock.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "peerweave/direct/signals.h"

namespace vorn::peerweave {

// At most this many local candidates are kept and signed for a link.
inline constexpr std::size_t kMaxLocalCandidates = 24;

// The record of a candidate the kit gathered: its text without "a=" and
// without trailing CR and LF, its media id and m-line index; none when it
// breaks the bounds a received candidate must keep.
[[nodiscard]] std::optional<Candidate> native_candidate_record(std::string_view text, std::string_view sdp_mid,
                                                               int sdp_mline_index);

// Appends `candidate` unless the list is full or holds an equal record.
[[nodiscard]] bool keep_local_candidate(std::vector<Candidate>& list, const Candidate& candidate);

} // namespace vorn::peerweave
