/*
 * Pins the limits on the ICE candidate text a link collects: one function turns a raw line, its
 * media id and its index into a record or rejects them, the other adds records to a bounded list
 * that takes no duplicates. The size limits are tried from both sides.
 */
#include "peerweave/direct_links/link_candidates.h"

#include <gtest/gtest.h>

#include <string>

namespace vorn::peerweave {
namespace {

const std::string kHost = "candidate:1 1 udp 2122260223 192.168.1.20 50000 typ host";

TEST(NativeCandidateRecord, StripsPrefixAndLineEndAndKeepsTheBounds) {
  const auto record = native_candidate_record("a=" + kHost + "\r\n", "0", 0);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->sdp, kHost);
  EXPECT_EQ(record->sdpMid, "0");

  struct Case {
    std::string text;
    std::string mid;
    int index;
  };
  // "candidate:" has 10 characters, so 503 more make 513 and fail, while the 502 used after the
  // loop make 512 and pass. In the same way 33 against 32 and 8 against 7 mark the other two
  // bounds.
  for (const auto& c : std::vector<Case>{{"candidate", "0", 0},
                                         {"candidate:" + std::string(503, 'x'), "0", 0},
                                         {kHost, "", 0},
                                         {kHost, std::string(33, 'a'), 0},
                                         {kHost, "a.b", 0},
                                         {kHost, "0", 8},
                                         {kHost, "0", -1},
                                         {"candidate:1 1 udp \x01", "0", 0}}) {
    EXPECT_FALSE(native_candidate_record(c.text, c.mid, c.index)) << c.text.size() << " " << c.mid << " " << c.index;
  }
  EXPECT_TRUE(native_candidate_record("candidate:" + std::string(502, 'x'), std::string(32, 'a'), 7));
}

TEST(KeepLocalCandidate, KeepsTwentyFourDistinctRecords) {
  std::vector<Candidate> list;
  for (int i = 0; i < 24; ++i) {
    ASSERT_TRUE(keep_local_candidate(list, {.sdp = kHost + " " + std::to_string(i), .sdpMid = "0"}));
  }
  EXPECT_FALSE(keep_local_candidate(list, {.sdp = kHost + " 99", .sdpMid = "0"}));
  // With 23 records left there is room again, so the next refusal can only come from the
  // duplicate.
  list.pop_back();
  EXPECT_FALSE(keep_local_candidate(list, {.sdp = kHost + " 0", .sdpMid = "0"}));
  EXPECT_TRUE(keep_local_candidate(list, {.sdp = kHost + " 0", .sdpMid = "1"}));
}

} // namespace
} // namespace vorn::peerweave
