// The one-shot mDNS look-up of a ".local" host name against python3-zeroconf
// in a second network namespace, which answers for "bbbb….local." with
// 10.77.0.20 (see ../direct_lan/with_mdns_peer.sh).

#include "peerweave/direct_links/mdns_host.h"

#include <gtest/gtest.h>

#include <thread>

namespace vorn::peerweave {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::address_v4;

const std::string kPeerHost = std::string(32, 'b') + ".local";
const address_v4 kSource = boost::asio::ip::make_address_v4("10.77.0.1");

TEST(MdnsHost, AnswersTheNameWithinItsLimitAndOnlyAnAdmittedAddress) {
  auto any = [](const address_v4&) { return true; };
  // The peer's responder may still be starting: a few tries.
  std::optional<address_v4> found;
  for (int attempt = 0; attempt < 20 && !found; ++attempt) {
    found = resolve_mdns_host(kPeerHost, {kSource}, any, 1000ms);
  }
  ASSERT_TRUE(found);
  EXPECT_EQ(found->to_string(), "10.77.0.20");

  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(resolve_mdns_host(kPeerHost, {kSource}, [](const address_v4&) { return false; }));
  EXPECT_FALSE(resolve_mdns_host(std::string(32, 'c') + ".local", {kSource}, any));
  // Each look-up ends by its 400 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_FALSE(resolve_mdns_host("example.com", {kSource}, any));
}

} // namespace
} // namespace vorn::peerweave
