// Our reader of candidate lines against the WebRTC kit's own parser: a
// candidate alone, and candidate lines inside a description, must get the
// kit's verdict, since the kit now parses them only when a link takes them.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <vorn/media_bindings/sdp.h>

#include "direct_test_support.h"
#include "peerweave/direct/signal_kit.h"
#include "peerweave/direct/signals.h"

namespace vorn::peerweave {
namespace {

using namespace testing;

// The mid and line index are fixed, so the verdict depends on the candidate text alone.
bool kit_takes(std::string_view text) {
  return media_bindings::kit_accepts_ice_candidate({"0", 0, std::string(text)});
}

// The kit's whole parse of a description, and ours: the candidate lines read
// by our reader, the rest by the kit.
bool kit_parses(const std::string& sdp) {
  return media_bindings::parse_session_fingerprints(media_bindings::SdpType::offer, sdp).has_value();
}
// Both halves must agree to take the text: an empty result means our reader refused a candidate
// line, and otherwise the kit still has to parse what is left once those lines are out.
bool we_parse(const std::string& sdp) {
  const auto rest = sdp_without_section_candidates(sdp);
  return rest && kit_parses(*rest);
}

// One candidate line and the verdict expected from both readers.
struct Line {
  std::string_view text;
  bool taken;
};

// What the kit takes and refuses, written out; both readers must agree with it.
constexpr Line kLines[] = {
    {"candidate:1 1 udp 2122260223 10.0.0.5 5000 typ host", true},
    {"candidate:1 1 udp 2122260223 10.0.0.5 5000 typ host generation 0 ufrag abcd network-id 1", true},
    {"candidate:1 1 UDP 2122260223 10.0.0.5 5000 typ host", true},
    {"candidate:2 1 tcp 1518280447 10.0.0.5 9 typ host tcptype active", true},
    {"candidate:2 1 TCP 1518280447 10.0.0.5 9 typ host", true},
    {"candidate:2 1 ssltcp 1518280447 10.0.0.5 9 typ host tcptype so", true},
    {"candidate:2 1 tcp 1518280447 10.0.0.5 9 typ host tcptype both", false},
    {"candidate:2 1 udp 1518280447 10.0.0.5 9 typ host tcptype passive", false},
    {"candidate:2 1 tls 1518280447 10.0.0.5 9 typ host", false},
    {"candidate:3 1 udp 1686052607 198.51.100.7 40000 typ srflx raddr 10.0.0.5 rport 5000", true},
    {"candidate:3 1 udp 1686052607 198.51.100.7 40000 typ srflx rport 5000", true},
    {"candidate:3 1 udp 1686052607 198.51.100.7 40000 typ srflx raddr 10.0.0.5 rport 70000", false},
    {"candidate:3 1 udp 1686052607 198.51.100.7 40000 typ srflx raddr 10.0.0.5 rport x", false},
    {"candidate:3 1 udp 1686052607 198.51.100.7 40000 typ srflx raddr", true},
    {"candidate:4 1 udp 41885439 198.51.100.7 3478 typ relay raddr 0.0.0.0 rport 0", true},
    {"candidate:4 1 udp 41885439 198.51.100.7 3478 typ prflx", true},
    {"candidate:5 1 udp 2122260223 host.local 5000 typ host", true},
    {"candidate:5 1 udp 2122260223 anything-at-all 5000 typ host", true},
    {"candidate:6 1 udp 2122260223 fe80::1 5000 typ host", true},
    {"candidate:7 1 udp 2122260223 10.0.0.5 5000 typ", false},
    {"candidate:8 1 udp 2122260223 10.0.0.5 5000 type host", false},
    {"candidate:9 1 udp 2122260223 10.0.0.5 70000 typ host", false},
    {"candidate:9 1 udp 2122260223 10.0.0.5 65535 typ host", true},
    {"candidate:9 1 udp 2122260223 10.0.0.5 65536 typ host", false},
    {"candidate:9 1 udp 2122260223 10.0.0.5 0 typ host", true},
    {"candidate:9 1 udp 2122260223 10.0.0.5 -0 typ host", true},
    {"candidate:9 1 udp 2122260223 10.0.0.5 -1 typ host", false},
    {"candidate:9 1 udp 2122260223 10.0.0.5 +5000 typ host", false},
    {"candidate:9 1 udp 2122260223 10.0.0.5 05000 typ host", true},
    {"candidate:10 1 sctp 2122260223 10.0.0.5 5000 typ host", false},
    {"candidate:11 x udp 2122260223 10.0.0.5 5000 typ host", false},
    {"candidate:11 -1 udp 2122260223 10.0.0.5 5000 typ host", true},
    {"candidate:11 2147483647 udp 2122260223 10.0.0.5 5000 typ host", true},
    {"candidate:11 2147483648 udp 2122260223 10.0.0.5 5000 typ host", false},
    {"candidate:11 -2147483648 udp 2122260223 10.0.0.5 5000 typ host", true},
    {"candidate:11 -2147483649 udp 2122260223 10.0.0.5 5000 typ host", false},
    {"candidate:11 1 udp 4294967295 10.0.0.5 5000 typ host", true},
    {"candidate:11 1 udp 4294967296 10.0.0.5 5000 typ host", false},
    {"candidate:11 1 udp -0 10.0.0.5 5000 typ host", true},
    {"candidate:11 1 udp -1 10.0.0.5 5000 typ host", false},
    {"candidate:11 1 udp 99999999999999999999999 10.0.0.5 5000 typ host", false},
    {"candidate:12 1 udp 2122260223 10.0.0.5 5000 typ nothing", false},
    {"candidate:12 1 udp 2122260223 10.0.0.5 5000 typ HOST", false},
    {"candidate:13 1 udp 2122260223 10.0.0.5 5000 typ host generation", true},
    {"candidate:13 1 udp 2122260223 10.0.0.5 5000 typ host generation x", false},
    {"candidate:13 1 udp 2122260223 10.0.0.5 5000 typ host generation -0", true},
    {"candidate:13 1 udp 2122260223 10.0.0.5 5000 typ host network-cost 65535", true},
    {"candidate:13 1 udp 2122260223 10.0.0.5 5000 typ host network-cost 65536", false},
    {"candidate:13 1 udp 2122260223 10.0.0.5 5000 typ host network-id 70000", false},
    {"candidate:13 1 udp 2122260223 10.0.0.5 5000 typ host unknown x generation 1", true},
    {"candidate:13 1 udp 2122260223 10.0.0.5 5000 typ host unknown generation 1", true},
    {"candidate:13 1 udp 2122260223 10.0.0.5 5000 typ host ufrag", true},
    {"candidate:14 1 udp 2122260223 10.0.0.5 5000 typ host ", true},
    {"candidate:14  1 udp 2122260223 10.0.0.5 5000 typ host", false},
    {"candidate:14 1 udp 2122260223  10.0.0.5 5000 typ host", false},
    {"candidate::::14 1 udp 2122260223 10.0.0.5 5000 typ host", true},
    {"candidate: 1 udp 2122260223 10.0.0.5 5000 typ host", true},  // an empty foundation
    {"candidate: 1 1 udp 2122260223 10.0.0.5 5000 typ host", false},
    {"candidate:1 1\tudp 2122260223 10.0.0.5 5000 typ host", false},
    {"candidate:not a candidate at all", false},
    {"candidate:", false},
    {"candidates:1 1 udp 2122260223 10.0.0.5 5000 typ host", false},
};

// Each reader is checked against the written verdict and not just against the other, so the
// message tells which of them moved: "kit:" for the library, "ours:" for our reader. EXPECT lets
// the loop go on and list every line that differs.
TEST(CandidateReader, TableAgreesWithTheKit) {
  for (const auto& line : kLines) {
    EXPECT_EQ(kit_takes(line.text), line.taken) << "kit: " << line.text;
    EXPECT_EQ(kit_reads_candidate(line.text), line.taken) << "ours: " << line.text;
  }
}

// A small generator of near misses: each seed line with one field swapped
// for a token from the kit's grammar or its number edges, or one byte
// changed, dropped or doubled.
std::vector<std::string> near_misses() {
  // The seeds differ in protocol, address family, candidate type and the order of their extension
  // fields, so that a swap at one position meets different neighbours in each.
  const std::vector<std::string> seeds = {
      "candidate:1 1 udp 2122260223 10.0.0.5 5000 typ host generation 0 network-id 1 network-cost 10",
      "candidate:3 1 tcp 1686052607 198.51.100.7 40000 typ srflx raddr 10.0.0.5 rport 5000 tcptype passive",
      "candidate:4 2 ssltcp 41885439 fe80::1 3478 typ relay rport 0 ufrag a pwd b generation 7",
  };
  // The numbers sit on both sides of the 16-bit, signed 32-bit and unsigned 32-bit limits. The
  // empty token and the single space produce doubled spaces, and "1 2" adds a field, which shifts
  // all that follow by one.
  const std::vector<std::string> tokens = {
      "",      "typ",        "raddr",      "rport",      "tcptype",    "generation", "network-id", "network-cost",
      "ufrag", "pwd",        "udp",        "Udp",        "TCP",        "tls",        "host",       "srflx",
      "relay", "prflx",      "active",     "so",         "0",          "-0",         "-1",         "+1",
      "-",     "65535",      "65536",      "2147483647", "2147483648", "-2147483648", "4294967295", "4294967296",
      "00",    "1x",         "x1",         " ",          "1 2",        "::1",        "a.local",    "--1",
  };
  // Some of these equal the byte they replace, which gives the seed itself again; such duplicates
  // do no harm because only agreement is checked.
  const std::string bytes = " -+0159:ax\t";
  std::vector<std::string> out;
  for (const auto& seed : seeds) {
    std::vector<std::string> fields;
    for (std::size_t start = 0;;) {
      const auto space = seed.find(' ', start);
      // Splits at every single space, so join() gives back the exact text. At the last field there
      // is no space left, and npos takes the rest of the seed.
      fields.push_back(seed.substr(start, space == std::string::npos ? std::string::npos : space - start));
      if (space == std::string::npos) break;
      start = space + 1;
    }
    const auto join = [](const std::vector<std::string>& parts) {
      std::string text;
      for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? " " : "") + parts[i];
      return text;
    };
    // Starts at 1 to leave the first field, the prefix with its foundation, whole; the byte
    // changes below reach into the foundation.
    for (std::size_t f = 1; f < fields.size(); ++f) {
      for (const auto& token : tokens) {
        auto swapped = fields;
        swapped[f] = token;
        out.push_back(join(swapped));
        auto cut = fields;
        // Keeps the fields before f and ends the line with the token. This reaches lines that stop
        // early, such as an attribute name without its value: cutting the first seed at 8 with
        // "rport" gives "... typ host rport".
        cut.resize(f);
        cut.push_back(token);
        out.push_back(join(cut));
      }
    }
    // Index 10 is the first byte after "candidate:", so the prefix itself is never altered here;
    // the table has the lines with a wrong prefix.
    for (std::size_t at = 10; at < seed.size(); ++at) {
      for (const char c : bytes) {
        auto changed = seed;
        changed[at] = c;
        out.push_back(changed);
      }
      // One byte dropped, then the same byte doubled: at the "d" of "udp" these give "up" and
      // "uddp".
      out.push_back(seed.substr(0, at) + seed.substr(at + 1));
      out.push_back(seed.substr(0, at) + seed[at] + seed.substr(at));
    }
  }
  return out;
}

// No verdicts are written down for generated lines, so the kit's answer is the reference. The
// first disagreement ends the test and prints the line.
TEST(CandidateReader, NearMissesAgreeWithTheKit) {
  std::size_t taken = 0;
  std::size_t refused = 0;
  for (const auto& text : near_misses()) {
    const bool kit = kit_takes(text);
    ASSERT_EQ(kit_reads_candidate(text), kit) << text;
    // Counts each verdict for the floors below; without them the loop would also pass if the
    // generator only made lines that both readers refuse.
    ++(kit ? taken : refused);
  }
  // Both verdicts well represented.
  EXPECT_GT(taken, 300u);
  EXPECT_GT(refused, 300u);
}

// Candidate lines inside a description: in the media section they are read
// by our reader, at session level the kit passes over them, and a last line
// without its line end is left to the kit.
TEST(CandidateReader, DescriptionsGetTheKitsVerdict) {
  std::vector<std::string> lines;
  for (const auto& line : kLines) lines.emplace_back(line.text);
  const auto misses = near_misses();
  // Takes misses 0, 7, 14 and so on, since each one costs four descriptions below, each read by
  // both sides.
  for (std::size_t i = 0; i < misses.size(); i += 7) lines.push_back(misses[i]);
  // These start with the word but have no colon right after it, so they test how our reader
  // recognises a candidate line at all, not how it reads the fields.
  lines.insert(lines.end(), {"candidate", "candidate foo:1 1 udp 1 10.0.0.5 5000 typ host",
                             "candidate 1 1 udp 1 10.0.0.5 5000 typ host"});
  std::size_t agreed_taken = 0;
  for (const auto& line : lines) {
    const std::string in_section = data_channel_sdp(line);
    std::string session = data_channel_sdp();
    // Whatever stands before the first "m=" belongs to the session, so the line is put in just
    // ahead of it.
    session.insert(session.find("m="), "a=" + line + "\n");
    const std::string session_level = session;
    const std::string without_end = data_channel_sdp() + "a=" + line;
    std::string with_cr = data_channel_sdp(line);
    // The insertion pushes the line feed one place on, so the search resumes two further; a
    // smaller step would find the same line feed again and never end. With "a\nb" the return goes
    // in at 1 and the search goes on from 3.
    for (std::size_t at = 0; (at = with_cr.find('\n', at)) != std::string::npos; at += 2) with_cr.insert(at, "\r");
    const std::string crlf = with_cr;
    for (const auto* sdp : {&in_section, &session_level, &without_end, &crlf}) {
      const bool kit = kit_parses(*sdp);
      ASSERT_EQ(we_parse(*sdp), kit) << *sdp;
      // Reached only when both sides agree, so this adds up the descriptions that both of them
      // take.
      agreed_taken += kit;
    }
  }
  // Guards against an empty success: if the base description were refused, both sides would agree
  // on every form without reading a candidate properly.
  EXPECT_GT(agreed_taken, 100u);
  // Text after a refused line's section is still read: a second section.
  const std::string two = data_channel_sdp("candidate:1 1 udp 1 10.0.0.5 5000 typ host") +
                          "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\na=mid:1\n"
                          "a=candidate:2 1 udp 1 10.0.0.5 5000 typ nothing\n";
  // The first section's candidate is well formed; the unknown type in the second is what both
  // sides have to refuse.
  EXPECT_FALSE(kit_parses(two));
  EXPECT_FALSE(we_parse(two));
}

TEST(CandidateReader, DescriptionFullOfCandidates) {
  std::string sdp = data_channel_sdp();
  for (int i = 0; sdp.size() < 12'000; ++i) {
    sdp += "a=candidate:" + std::to_string(i) + " 1 udp 2122260223 198.51.100." + std::to_string(i % 250 + 1) +
           " " + std::to_string(40000 + i) + " typ host generation 0\n";
  }
  const auto key = key_from(1);
  auto description = sign_description(identity_a(), key, false, sdp);
  ASSERT_TRUE(description);
  // Checked under the other identity with the signer's public key, as the receiving end would do
  // it.
  auto parsed = verify_description(identity_b(), key.public_key(), false, *description);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->sdp, sdp);  // the whole text, for the one parse the link keeps
  // One line the kit refuses, wherever it stands, refuses the description.
  for (const std::size_t from : {sdp.find("a=candidate:0 "), sdp.rfind("a=candidate:")}) {
    // A new copy for each pass keeps exactly one bad line in the text.
    std::string bad = sdp;
    const auto end = bad.find('\n', from);
    // The byte before the line end is the 0 of "generation 0". Replacing one byte with one keeps
    // the length, so only the number becomes unreadable.
    bad.replace(end - 1, 1, "x");  // "generation x"
    EXPECT_FALSE(kit_parses(bad));
    auto signed_bad = sign_description(identity_a(), key, false, bad);
    // Signing accepts the bad text, so the refusal that follows comes from reading the contents
    // and not from a missing or wrong signature.
    ASSERT_TRUE(signed_bad);
    EXPECT_FALSE(verify_description(identity_b(), key.public_key(), false, *signed_bad));
  }
}

} // namespace
} // namespace vorn::peerweave
