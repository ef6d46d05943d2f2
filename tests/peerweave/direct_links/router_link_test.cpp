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

struct Inbox {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<nlohmann::ordered_json> events;

  std::function<bool(const std::string&)> sink() {
    return [this](const std::string& text) {
      const auto event = nlohmann::ordered_json::parse(text);
      {
        std::lock_guard lock(mutex);
        events.push_back(event);
      }
      changed.notify_all();
      return true;
    };
  }
  std::optional<nlohmann::ordered_json> wait(std::string_view type, std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mutex);
    std::optional<nlohmann::ordered_json> found;
    changed.wait_for(lock, limit, [&] {
      for (const auto& e : events) {
        if (e["type"] == type) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }
};

struct Device {
  Device(std::string_view account, std::string device, std::string_view peer_account, std::string peer_device,
         int seed, int peer_seed)
      : layer({}) {
    EXPECT_TRUE(layer.configure({"main", std::string(account), device, Mode::fallback,
                                 {{std::string(peer_account), peer_device,
                                   core::to_lower_hex(key_from(peer_seed).public_key())}},
                                 {}}));
    environment.layer = &layer;
    environment.runtime = &runtime;
    environment.peers = &kit;
    environment.endpoint_key = [seed](std::string_view, std::string_view) -> SignalResult<SigningKey> {
      return key_from(seed);
    };
    begin.window = "main";
    begin.account_id = std::string(account);
    begin.peer_account = std::string(peer_account);
    begin.peer_device = std::move(peer_device);
    begin.session_id = std::string(64, 'a');
    begin.events = inbox.sink();
  }
  ~Device() {
    layer.reset_account_links(std::nullopt);
    kit.release();
  }

  // Declared first: it outlives the links and their tasks.
  core::Runtime runtime{core::RuntimeConfig{2}};
  DirectLayerState layer;
  DirectLinkKit kit;
  LinkEnvironment environment;
  BeginRequest begin;
  Inbox inbox;
};

CandidateBatch batch_of(const nlohmann::ordered_json& event) {
  CandidateBatch batch;
  batch.signature = event["batch"]["signature"].get<std::string>();
  for (const auto& c : event["batch"]["candidates"]) {
    batch.candidates.push_back(
        {c["sdp"].get<std::string>(), c["sdpMid"].get<std::string>(), c["sdpMLineIndex"].get<std::int32_t>()});
  }
  return batch;
}

TEST(RouterLink, TheOffersBatchCarriesTheRoutersWanAddressAndCloseEndsTheMapping) {
  vorn::testing::TempDir dir;
  Miniupnpd router(dir.path());
  const auto leases = dir.path() / "leases";
  fs::create_directories(leases);

  Device a(kAccountA, "device-a", kAccountB, "device-b", 1, 2);
  Device b(kAccountB, "device-b", kAccountA, "device-a", 2, 1);
  a.environment.port_mapping = process_link_port_mapping([leases] { return std::optional<fs::path>(leases); });

  auto offer = begin_direct_link(a.environment, a.begin);
  ASSERT_TRUE(offer) << offer.error();
  b.begin.offer = offer->description;
  auto answer = begin_direct_link(b.environment, b.begin);
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_TRUE(apply_direct_answer(a.environment, "main", offer->id, answer->description));

  auto batch = a.inbox.wait("candidates", 15s);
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
  if (auto theirs = b.inbox.wait("candidates", 10s)) {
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
