// The friend relay on a real network: this test process sits in the client
// namespace of the home network that router_netns.sh builds (10.78.0.2
// behind miniupnpd's router, whose WAN side is 45.0.0.1). A "public" address
// is added to the client's link where a test needs one. Real TURN clients
// (aioice), coturn's STUN client and tshark are the outside parties.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "peerweave/friend_relay/friend_relay.h"
#include "router_network.h"
#include "child_process.h"

namespace vorn::peerweave::friend_relay {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Set once by main before any test runs. It ends the name of the router namespace ("vornpm-r-"
// plus this tag), so it must equal the tag handed to the runner there, or the commands below would
// enter a namespace that does not exist.
std::string g_tag;

// The same account goes into the policy, the configure request and every session, and the two
// friends are the ones SetUp admits.
constexpr const char* kAccount = "4f1c2d3e-0a1b-4c2d-8e3f-112233445566";
constexpr const char* kFriendA = "00000000-0000-4000-8000-00000000000a";
constexpr const char* kFriendB = "00000000-0000-4000-8000-00000000000b";

// Error text is merged into the output, so a command that is silent on success can be checked with
// a comparison to "".
std::string run(const std::string& command) { return testing::run_merged(command); }

// A file that cannot be opened reads as an empty string, so polling a log before its process has
// created it simply finds no match yet.
std::string read_file(const fs::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A process of the test, stopped by its pid.
class Child {
 public:
  // The arguments are taken by value because execvp wants writable, null-terminated char pointers.
  // Both output streams go to the log, which the tests poll to learn when the process is ready. If
  // the exec fails, _exit(127) ends the child without running the test process's exit handlers or
  // destructors.
  Child(std::vector<std::string> argv, const fs::path& log) {
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  // Waits for the process to end after SIGTERM, so whatever it writes while shutting down is
  // complete once this returns, and no zombie is left behind.
  ~Child() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

// miniupnpd (PCP, NAT-PMP, UPnP IGD) in the router namespace.
class Miniupnpd {
 public:
  explicit Miniupnpd(const fs::path& dir) {
    const auto conf = dir / "miniupnpd.conf";
    std::ofstream(conf) << "ext_ifname=wr\nlistening_ip=vr\nport=5000\nenable_natpmp=yes\n"
                           "enable_upnp=yes\nsecure_mode=yes\nsystem_uptime=yes\n"
                           "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07d\nupnp_table_name=filter\n"
                           "upnp_nat_table_name=nat\nupnp_forward_chain=miniupnpd\n"
                           "upnp_nat_chain=prerouting_miniupnpd\nupnp_nat_postrouting_chain=postrouting_miniupnpd\n"
                           "allow 1024-65535 10.78.0.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
    const auto log = dir / "miniupnpd.log";
    const auto pid_file = dir / "miniupnpd.pid";
    // With -d the daemon stays in the foreground and logs to its output. The pid Child holds
    // therefore remains the daemon's own, and the log has the lines awaited below.
    child_.emplace(std::vector<std::string>{"ip", "netns", "exec", "vornpm-r-" + g_tag, "miniupnpd", "-f",
                                            conf.string(), "-d", "-P", pid_file.string()},
                   log);
    // Both listeners must be up, since a mapping request sent earlier would go unanswered. ASSERT
    // macros return from the function and cannot be used in a constructor, so a failed start is
    // recorded and the test goes on.
    EXPECT_TRUE(vorn::testing::eventually(
        [&] {
          const auto text = read_file(log);
          return text.find("HTTP listening on port 5000") != std::string::npos &&
                 text.find("Listening for NAT-PMP/PCP traffic") != std::string::npos;
        },
        20s))
        << "miniupnpd did not start";
  }

 private:
  // Optional because the configuration file has to be written before the process is started.
  std::optional<Child> child_;
};

class NetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the name must be a writable array. Each
    // test gets its own directory for power state, leases and data.
    char name[] = "/tmp/vorn-frn-XXXXXX";
    root_ = ::mkdtemp(name);
    fs::create_directories(root_ / "power" / "AC");
    // Mains power is on before the relay exists; without it configure() answers waiting, as the
    // end of the first test shows.
    power(true);
    FriendRelayDeps deps;
    deps.clock = std::make_shared<core::SteadyClock>();
    deps.unix_ms = now_unix_ms;
    deps.power_supply_root = root_ / "power";
    // This callback and the leases one capture the fixture, so the relay must be stopped before
    // the fixture goes away. TearDown does that first.
    deps.app_data_dir = [this]() -> core::DirResult { return root_ / "data"; };
    deps.network = make_kernel_relay_network([this] { return std::optional(root_ / "leases"); });
    deps.runtime = &runtime_;
    relay_ = FriendRelay::create(std::move(deps));
    AdmittedDevices admitted;
    admitted[{kFriendA, "a1"}].fill(0x11);
    admitted[{kFriendB, "b1"}].fill(0x22);
    relay_->apply_policy(std::string(kAccount), admitted);
  }

  void TearDown() override {
    relay_->stop();
    runtime_.shutdown();
    // Addresses belong to the namespace that all tests share. One left behind would give the next
    // test a public address it does not expect. The results are ignored because not every test
    // adds these addresses.
    run("ip addr del 45.1.0.5/32 dev vc");
    run("ip -6 addr flush dev vc scope global");
    fs::remove_all(root_);
  }

  // Writes the files of a stand-alone power supply tree laid out like Linux sysfs. Opening
  // truncates them, so a later call replaces the earlier state.
  void power(bool online) {
    std::ofstream(root_ / "power" / "AC" / "type") << "Mains\n";
    std::ofstream(root_ / "power" / "AC" / "online") << (online ? "1\n" : "0\n");
  }

  // Runs the coroutine on the runtime's threads and blocks the test thread until it finishes. An
  // error is returned as unavailable but also fails the test, so a test that expects unavailable
  // cannot pass on an error.
  RelayStatus configure() {
    ConfigureRequest request{"main", kAccount, true, 1'000'000'000, {a1_, b1_}};
    auto relay = relay_;
    // The closure stays in a local variable because a coroutine lambda reads its captures from the
    // closure object, which must outlive the wait. The optional gives co_spawn a
    // default-constructible result, which it needs if the coroutine throws.
    auto task = [relay, request]() -> boost::asio::awaitable<std::optional<core::Expected<RelayStatus, std::string>>> {
      co_return co_await relay->configure(request);
    };
    auto result = *boost::asio::co_spawn(runtime_.executor(), task(), boost::asio::use_future).get();
    EXPECT_TRUE(result);
    return result ? *result : RelayStatus::unavailable;
  }

  std::array<SideToken, 2> open(int n) {
    // 63 letters and one digit make a 64-character id, so n must stay between 0 and 9. A different
    // n gives a different session, which expires 100 s from now.
    const auto id = std::string(63, 'c') + std::to_string(n);
    auto sides = relay_->open({"main", kAccount, id, {a1_, b1_}, now_unix_ms() + 100'000});
    EXPECT_TRUE(sides);
    return sides ? *sides : std::array<SideToken, 2>{};
  }

  fs::path root_;
  // Declared before relay_, so it is destroyed after it; the relay was given a raw pointer to this
  // runtime.
  core::Runtime runtime_{core::RuntimeConfig{2}};
  std::shared_ptr<FriendRelay> relay_;
  // The digit strings are the hex spelling of the bytes SetUp fills in: "11" is 0x11 and "22" is
  // 0x22. Keep the two in step.
  RelayDevice a1_{kFriendA, "a1", std::string(64, '1')};
  RelayDevice b1_{kFriendB, "b1", std::string(64, '2')};
};

TEST_F(NetworkTest, PublicAddressServesRealTurnClients) {
  ASSERT_EQ(run("ip addr add 45.1.0.5/32 dev vc"), "");
  const auto capture = root_ / "relay.pcapng";
  // Linux sends traffic to one of the host's own addresses over loopback, hence "lo" although the
  // address sits on vc. The wait below keeps the first packets from being missed.
  std::optional<Child> tshark(std::in_place, std::vector<std::string>{"tshark", "-i", "lo", "-q", "-w", capture},
                              root_ / "tshark.log");
  ASSERT_TRUE(vorn::testing::eventually([&] { return read_file(root_ / "tshark.log").find("Capturing on") != std::string::npos; },
                         20s));
  ASSERT_EQ(configure(), RelayStatus::active);
  const auto advertised = relay_->advertised_address();
  ASSERT_TRUE(advertised);
  EXPECT_EQ(advertised->address().to_string(), "45.1.0.5");
  const auto port = std::to_string(advertised->port());

  const std::string script = VORN_TURN_CLIENTS;
  for (const std::string lane : {"main", "camera"}) {
    const auto sides = open(lane == "main" ? 1 : 2);
    EXPECT_EQ(sides[0].url, "turn:45.1.0.5:" + port + "?transport=udp");
    // The quotes keep the shell from treating the question mark in the URL as a wildcard.
    const auto out = run(script + " endpoints '" + sides[0].url + "' '" + sides[0].token + "' '" + sides[1].url +
                         "' '" + sides[1].token + "' " + lane);
    EXPECT_NE(out.find("exchanged"), std::string::npos) << lane << ": " << out;
  }
  const auto sides = open(3);
  const auto ice = run(script + " ice '" + sides[0].url + "' '" + sides[0].token + "' '" + sides[1].url + "' '" +
                       sides[1].token + "'");
  EXPECT_NE(ice.find("connected"), std::string::npos) << ice;

  // A Binding request gets no answer.
  const auto binding = run("timeout 8 turnutils_stunclient -p " + port + " 45.1.0.5; echo exit=$?");
  // 124 is the status timeout gives when it had to end the command, so the STUN client was still
  // waiting after 8 s.
  EXPECT_NE(binding.find("exit=124"), std::string::npos) << binding;

  std::this_thread::sleep_for(500ms);
  tshark.reset();
  // The relay's port is not a standard one, so tshark has to be told to decode it as STUN. Seeing
  // 0x0001 matters: it proves the request was captured, which gives the absence of 0x0101 its
  // meaning.
  const auto decoded =
      run("tshark -r " + capture.string() + " -d udp.port==" + port + ",stun -Y stun -T fields -e stun.type 2>/dev/null");
  EXPECT_NE(decoded.find("0x0003"), std::string::npos) << decoded;  // Allocate requests
  EXPECT_NE(decoded.find("0x0103"), std::string::npos) << decoded;  // Allocate successes
  EXPECT_NE(decoded.find("0x0001"), std::string::npos) << decoded;  // the Binding request...
  EXPECT_EQ(decoded.find("0x0101"), std::string::npos) << decoded;  // ...never answered
  const auto malformed = run("tshark -r " + capture.string() + " -d udp.port==" + port +
                             ",stun -Y '_ws.malformed || _ws.expert.severity >= \"error\"' 2>/dev/null");
  EXPECT_EQ(malformed, "") << malformed;

  // Unplugging the power stops the relay at its next tick.
  power(false);
  EXPECT_TRUE(vorn::testing::eventually([&] { return !relay_->advertised_address(); }, 15s));
  EXPECT_EQ(configure(), RelayStatus::waiting);
}

TEST_F(NetworkTest, PrivateAddressAdvertisesTheRoutersMapping) {
  Miniupnpd router(root_);
  ASSERT_EQ(configure(), RelayStatus::active);
  const auto advertised = relay_->advertised_address();
  ASSERT_TRUE(advertised);
  EXPECT_EQ(advertised->address().to_string(), "45.0.0.1");
  // The advertised address alone could be right without a working mapping, so the router's own
  // rules must name both the client and the advertised port.
  const auto nat = run("ip netns exec vornpm-r-" + g_tag + " nft list chain inet nat prerouting_miniupnpd");
  EXPECT_NE(nat.find("10.78.0.2"), std::string::npos) << nat;
  EXPECT_NE(nat.find(std::to_string(advertised->port())), std::string::npos) << nat;
  const auto sides = open(1);
  EXPECT_EQ(sides[0].url, "turn:45.0.0.1:" + std::to_string(advertised->port()) + "?transport=udp");
}

TEST_F(NetworkTest, AddressChangeStopsTheRelay) {
  ASSERT_EQ(run("ip addr add 45.1.0.5/32 dev vc"), "");
  ASSERT_EQ(configure(), RelayStatus::active);
  run("ip addr del 45.1.0.5/32 dev vc");
  // At the first tick 5 s after the last address check: within about 6 s.
  EXPECT_TRUE(vorn::testing::eventually([&] { return !relay_->advertised_address(); }, 30s));
}

TEST_F(NetworkTest, OnlyDocumentationAndSixToFourIpv6IsUnavailable) {
  // No public IPv4 address and no router answering: the IPv6 attempt finds no candidate.
  ASSERT_EQ(run("ip -6 addr add 2001:db8::5/64 dev vc nodad"), "");
  // 2002::/16 is 6to4: c000:204 embeds the IPv4 address 192.0.2.4. The nodad option makes an
  // address usable at once instead of leaving it tentative.
  ASSERT_EQ(run("ip -6 addr add 2002:c000:204::5/64 dev vc nodad"), "");
  EXPECT_EQ(configure(), RelayStatus::unavailable);
  // The same relay becomes active once an ordinary global address is present, so the refusal above
  // was about the kind of address and not about IPv6.
  ASSERT_EQ(run("ip -6 addr add 2a00:1450::5/64 dev vc nodad"), "");
  ASSERT_EQ(configure(), RelayStatus::active);
  EXPECT_EQ(relay_->advertised_address()->address().to_string(), "2a00:1450::5");
}

} // namespace
} // namespace vorn::peerweave::friend_relay

int main(int argc, char** argv) {
  using vorn::peerweave::friend_relay::g_tag;
  // The pid keeps the namespace names of test runs going on at the same time apart.
  g_tag = std::to_string(::getpid());
  return vorn::testing::run_tests_in_router_client(argc, argv, VORN_ROUTER_NETNS, g_tag);
}
