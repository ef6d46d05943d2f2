/*
 * Feeds ICE candidate lines and a whole SDP to the LAN rewrite over a pretend network. Fixture
 * supplies the hooks that the rewrite asks for admission, subnet membership and name resolution,
 * and its context also holds the name cache. One context serves a whole test, so a name resolved
 * for one candidate can be answered from the cache for a later one.
 */
#include "peerweave/direct_links/lan_rewrite.h"

#include <gtest/gtest.h>

namespace vorn::peerweave {
namespace {

// The hooks capture this, so a copied Fixture would still read and count in the original.
struct Fixture {
  int resolutions = 0;
  bool admitted = true;
  LanRewriteContext context{
      .admitted = [this] { return admitted; },
      // The machine's network: 192.168.1.0/24.
      .address_in_interfaces = [](const IpLiteral& ip,
                                  std::uint16_t) { return ip.v4 && (*ip.v4)[0] == 192 && (*ip.v4)[1] == 168 && (*ip.v4)[2] == 1; },
      .resolve = [this](std::string_view name, std::uint16_t) -> std::optional<std::string> {
        ++resolutions;
        if (name == "known.local") return "192.168.1.40";
        return std::nullopt;
      },
      .cache = {}};
};

TEST(LanRewrite, KeepsOnlyHostCandidatesOnTheMachinesNetworks) {
  Fixture f;
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // 65536 is one past the highest port and is refused like 0, while +5000 passes with its sign
  // left in the text.
  const std::vector<Case> cases = {
      {"candidate:1 1 udp 1 192.168.1.20 5000 typ host", "candidate:1 1 udp 1 192.168.1.20 5000 typ host"},
      {"candidate:1 1 udp 1 192.168.1.20 5000 typ srflx raddr 0.0.0.0 rport 0", std::nullopt},
      {"candidate:1 1 udp 1 192.168.1.20 5000 typ relay", std::nullopt},
      {"candidate:1 1 udp 1 8.8.8.8 5000 typ host", std::nullopt},
      {"candidate:1 1 udp 1 192.168.1.20 0 typ host", std::nullopt},
      {"candidate:1 1 udp 1 192.168.1.20 65536 typ host", std::nullopt},
      {"candidate:1 1 udp 1 192.168.1.20 +5000 typ host", "candidate:1 1 udp 1 192.168.1.20 +5000 typ host"},
      {"candidate:1 1 udp 1 known.local 5000 typ host generation 0",
       "candidate:1 1 udp 1 192.168.1.40 5000 typ host generation 0"},
      {"candidate:1 1 udp 1 known.local 5001 typ host", "candidate:1 1 udp 1 192.168.1.40 5001 typ host"},
      {"candidate:1 1 udp 1 missing.local 5000 typ host", std::nullopt},
      {"candidate:1 1 udp 1 example.org 5000 typ host", std::nullopt},
  };
  // The two resolutions counted below are known.local and missing.local; example.org fails without
  // reaching the resolver.
  for (const auto& c : cases) EXPECT_EQ(rewrite_lan_candidate(f.context, c.in), c.out) << c.in;
  // known.local was resolved once, the second use came from the cache.
  EXPECT_EQ(f.resolutions, 2);
  f.admitted = false;
  EXPECT_FALSE(rewrite_lan_candidate(f.context, cases[0].in));
}

TEST(LanRewrite, RewritesTheDescriptionLineByLine) {
  Fixture f;
  const std::string sdp =
      "v=0\n"
      "a=candidate:1 1 udp 1 8.8.8.8 5000 typ host\r\n"
      "a=candidate:2 1 udp 1 known.local 5000 typ host\n"
      "a=remote-candidates:1 192.168.1.2 5000\n"
      "a=mid:0\n";
  // Line ends become CRLF whichever way they came in, and the remote-candidates line is dropped
  // though its address is on the network.
  EXPECT_EQ(rewrite_lan_sdp(f.context, sdp),
            "v=0\r\na=candidate:2 1 udp 1 192.168.1.40 5000 typ host\r\na=mid:0\r\n");
  f.admitted = false;
  EXPECT_FALSE(rewrite_lan_sdp(f.context, sdp));
}

} // namespace
} // namespace vorn::peerweave
