#include "peerweave/direct_links/link_candidates.h"

#include <algorithm>
#include <string>

namespace vorn::peerweave {

std::optional<Candidate> native_candidate_record(std::string_view text, std::string_view sdp_mid,
                                                 int sdp_mline_index) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  if (text.starts_with("a=")) text.remove_prefix(2);
  if (sdp_mline_index < 0 || sdp_mline_index > kMaxSdpMLineIndex) return std::nullopt;
  Candidate record{.sdp = std::string(text), .sdpMid = std::string(sdp_mid), .sdpMLineIndex = sdp_mline_index};
  if (!candidate_well_formed(record)) return std::nullopt;
  return record;
}

bool keep_local_candidate(std::vector<Candidate>& list, const Candidate& candidate) {
  if (list.size() >= kMaxLocalCandidates) return false;
  if (std::find(list.begin(), list.end(), candidate) != list.end()) return false;
  list.push_back(candidate);
  return true;
}

} // namespace vorn::peerweave
