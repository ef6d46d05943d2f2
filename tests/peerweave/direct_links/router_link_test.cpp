// A "direct" link behind a real home router: miniupnpd in the router
// namespace of the network router_netns.sh builds, this process in its client
// namespace. The offering device's batch carries a "vornmap" srflx candidate
// with the router's WAN address, made through the process's port mapper; the
// link still reaches "ready" with a second device on the home network, and
// closing it ends the mapping.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <thread>

#include "../direct/direct_test_support.h"
#include "kit_device.h"
#include "peerweave/direct_links/link_kit.h"
#include "peerweave/direct_links/link_port_mapping.h"
#include "peerweave/direct_links/link_task.h"
#include "router_network.h"
#include "temp_dir.h"
#include "child_process.h"

namespace vorn::peerweave {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using namespace std::chrono_literals;

std::string g_tag;

std::string router_ns() { return "vornpm-r-" + g_tag; }

// miniupnpd (PCP, NAT-PMP, UPnP IGD) in the router namespace, stopped by its pid.
class Miniupnpd {
 public:
  explicit Miniupnpd(const fs::path& dir) {
    const auto conf = dir / "miniupnpd.conf";
    std::ofstream(conf) << "ext_ifname=wr\nlistening_ip=vr\nport=5000\nenable_natpmp=yes\n"
                           "enable_upnp=yes\nsecure_mode=yes\nsystem_uptime=yes\n"
                           "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07e\nupnp_table_name=filter\n"
                           "upnp_nat_table_name=nat\nupnp_forward_chain=miniupnpd\n"
                           "upnp_nat_chain=prerouting_miniupnpd\nupnp_nat_postrouting_chain=postrouting_miniupnpd\n"
                           "allow 1024-65535 10.78.0.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
    const auto log = dir / "miniupnpd.log";
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      const auto pid_file = (dir / "miniupnpd.pid").string();
      ::execlp("ip", "ip", "netns", "exec", router_ns().c_str(), "miniupnpd", "-f", conf.c_str(), "-d", "-P",
               pid_file.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    EXPECT_TRUE(vorn::testing::eventually([&] {
      std::ifstream in(log);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      return text.find("Listening for NAT-PMP/PCP traffic") != std::string::npos;
    }, 20s)) << "miniupnpd did not start";
  }
  ~Miniupnpd() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
};

TEST(RouterLink, TheOffersBatchCarriesTheRoutersWanAddressAndCloseEndsTheMapping) {
  vorn::testing::TempDir dir;
  Miniupnpd router(dir.path());
  const auto leases = dir.path() / "leases";
  fs::create_directories(leases);

  KitDevice a(kAccountA, "device-a", kAccountB, "device-b", 1, 2);
  KitDevice b(kAccountB, "device-b", kAccountA, "device-a", 2, 1);
  a.environment.port_mapping = process_link_port_mapping([leases] { return std::optional<fs::path>(leases); });

  auto offer = begin_direct_link(a.environment, a.begin);
  ASSERT_TRUE(offer) << offer.error();
  b.begin.offer = offer->description;
  auto answer = begin_direct_link(b.environment, b.begin);
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_TRUE(apply_direct_answer(a.environment, "main", offer->id, answer->description));

  auto batch = a.inbox.wait("candidates", 0, 15s);
  ASSERT_TRUE(batch);
  const auto& candidates = (*batch)["batch"]["candidates"];
  ASSERT_FALSE(candidates.empty());
  const std::string mapped = candidates.back()["sdp"];
  EXPECT_TRUE(mapped.starts_with("candidate:vornmap 1 udp ")) << batch->dump();
  EXPECT_NE(mapped.find(" 45.0.0.1 "), std::string::npos) << mapped;
  EXPECT_NE(mapped.find(" typ srflx raddr 10.78.0.2 rport "), std::string::npos) << mapped;
  // The mapping is on record while the link holds it.
  EXPECT_FALSE(fs::is_empty(leases));

  expect_carried(apply_direct_candidates(b.environment, "main", answer->id, batch_of(*batch)), *batch);
  if (auto theirs = b.inbox.wait("candidates", 0, 10s)) {
    expect_carried(apply_direct_candidates(a.environment, "main", offer->id, batch_of(*theirs)), *theirs);
  }
  ASSERT_TRUE(a.inbox.wait("ready"));
  ASSERT_TRUE(b.inbox.wait("ready"));

  // Closing the link drops its mapping: the router deletes it and the lease goes.
  ASSERT_TRUE(close_direct_link(a.environment, "main", offer->id));
  EXPECT_TRUE(vorn::testing::eventually([&] { return fs::is_empty(leases); }, 20s)) << "the lease stayed";
}

} // namespace
} // namespace vorn::peerweave

int main(int argc, char** argv) {
  using vorn::peerweave::g_tag;
  g_tag = "dl" + std::to_string(::getpid());
  return vorn::testing::run_tests_in_router_client(argc, argv, VORN_ROUTER_NETNS, g_tag);
}
