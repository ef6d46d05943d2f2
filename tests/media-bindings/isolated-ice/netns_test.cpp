// Isolation for real: calls run in network namespaces made by the test, and
// what they do on the network is watched from outside (strace, tcpdump,
// dnsmasq's query log). Needs root for `ip netns`.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <future>
#include <iomanip>
#include <map>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit.h"
#include "bridge_support.h"
#include "peers.h"

namespace vorn::media_bindings::testing {
namespace {

namespace fs = std::filesystem;

int sh(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A namespace of this test's own, removed with everything in it.
class Namespace {
 public:
  explicit Namespace(std::string name) : name_(std::move(name)) {
    ok_ = sh("ip netns add " + name_ + " 2>/dev/null") == 0 &&
          sh("ip netns exec " + name_ + " ip link set lo up") == 0;
  }
  ~Namespace() {
    sh("ip netns pids " + name_ + " 2>/dev/null | xargs -r kill 2>/dev/null");
    sh("ip netns delete " + name_ + " 2>/dev/null");
  }
  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] std::string exec(const std::string& command) const { return "ip netns exec " + name_ + " " + command; }
  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  std::string name_;
  bool ok_ = false;
};

fs::path self_exe() { return fs::read_symlink("/proc/self/exe"); }

// Every network system call of the log that names an IPv4 or IPv6 address,
// with the address.
std::vector<std::pair<std::string, std::string>> addressed_calls(const std::string& log) {
  std::vector<std::pair<std::string, std::string>> calls;
  const std::regex v4(R"re((bind|connect|sendto|sendmsg|recvfrom|accept4?)\(.*sin_addr=inet_addr\("([^"]+)"\))re");
  const std::regex v6(R"re((bind|connect|sendto|sendmsg|recvfrom|accept4?)\(.*inet_pton\(AF_INET6, "([^"]+)")re");
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_search(line, match, v4) || std::regex_search(line, match, v6)) {
      calls.emplace_back(match[1].str(), match[2].str());
    }
  }
  return calls;
}

TEST(NetnsIsolation, LoopbackOnlyCallInANamespaceTouchesOnlyLoopback) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  Namespace ns("vorn-ii-lo-" + std::to_string(::getpid()));
  ASSERT_TRUE(ns.ok());
  const fs::path dir = fs::temp_directory_path() / ("vorn-ii-lo-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path log = dir / "strace.log";
  const std::string call = ns.exec("strace -f -qq -e trace=%network -o " + log.string() + " " + self_exe().string() +
                                   " --gtest_filter=LoopbackBridge.OpusToneCrossesTheBridgedLoopbackTcpIce > " +
                                   (dir / "call.out").string() + " 2>&1");
  ASSERT_EQ(sh(call), 0) << read_all(dir / "call.out");
  const std::string text = read_all(log);
  ASSERT_FALSE(text.empty());

  std::istringstream lines(text);
  int tcp_sockets = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("socket(AF_INET") == std::string::npos) continue;
    EXPECT_EQ(line.find("SOCK_DGRAM"), std::string::npos) << "a UDP socket: " << line;
    if (line.find("SOCK_STREAM") != std::string::npos) ++tcp_sockets;
  }
  EXPECT_GT(tcp_sockets, 0);
  const auto calls = addressed_calls(text);
  EXPECT_FALSE(calls.empty());
  for (const auto& [call_name, address] : calls) {
    EXPECT_TRUE(address == "127.0.0.1" || address == "::1") << call_name << " " << address;
  }
  fs::remove_all(dir);
}


// ---- The hybrid call: namespace A holds the call, namespace B the resolver
// and the STUN host, a veth between them. ----

constexpr const char* kAddressA = "10.213.0.1";
constexpr const char* kAddressB = "10.213.0.2";
constexpr const char* kStunName = "stun.vorn.test";
constexpr const char* kPeerHostName = "peer.vorn.test";

double now_epoch() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The scenario's phases, written to the phase file: "<name> <epoch seconds> [detail]".
void mark(const fs::path& file, const std::string& phase, const std::string& detail = "") {
  std::ofstream out(file, std::ios::app);
  out << phase << " " << std::fixed << std::setprecision(6) << now_epoch() << " " << detail << "\n";
}

bool wait_for_file(const fs::path& file, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!fs::exists(file)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

Peer hybrid_peer() {
  Peer peer;
  peer.factory = NewHybridFactory();
  RtcConfiguration configuration;
  configuration.ice_servers = {{{std::string("stun:") + kStunName + ":3478"}, "", ""}};
  configuration.continual_gathering_policy = 1;
  auto created = peer.factory->CreateIsolatedPeerConnection(configuration, 1, true,
                                                            std::make_unique<RecordingObserver>(peer.events));
  EXPECT_TRUE(created.has_value()) << (created ? "" : created.error().message());
  if (created) peer.pc = std::move(created).value();
  return peer;
}

// The address of the selected pair's local candidate, or "".
std::string selected_local_address(Peer& peer) {
  auto report = await(peer.pc->stats());
  if (!report) return "";
  std::string pair_id;
  for (const auto& entry : *report) {
    if (entry.type == "transport" && entry.members.contains("selectedCandidatePairId")) {
      pair_id = entry.members["selectedCandidatePairId"].get<std::string>();
    }
  }
  std::string local_id;
  for (const auto& entry : *report) {
    if (entry.id == pair_id && entry.members.contains("localCandidateId")) {
      local_id = entry.members["localCandidateId"].get<std::string>();
    }
  }
  for (const auto& entry : *report) {
    if (entry.id == local_id) {
      for (const char* key : {"address", "ip"}) {
        if (entry.members.contains(key)) return entry.members[key].get<std::string>();
      }
    }
  }
  return "";
}

// Run only by the test below, inside namespace A: VORN_II_DIR names the
// directory for the phase file and the go-ahead files.
TEST(HybridScenario, DISABLED_Run) {
  const char* dir_text = std::getenv("VORN_II_DIR");
  ASSERT_NE(dir_text, nullptr);
  const fs::path dir(dir_text);
  const fs::path phases = dir / "phases.txt";
  Peer a = hybrid_peer();
  Peer b = hybrid_peer();
  ASSERT_TRUE(a.pc && b.pc);
  ASSERT_TRUE(a.pc->add_transceiver(MediaKind::audio, TransceiverInit{}).has_value());
  const IceCandidate host_name{"0", 0,
                               std::string("candidate:9 1 udp 2122260223 ") + kPeerHostName +
                                   " 50000 typ host generation 0"};

  mark(phases, "off_start");
  // The loopback leg, bridged by hand as the private transport bridges it.
  auto offer = await(a.pc->create_offer());
  ASSERT_TRUE(offer.has_value());
  ASSERT_TRUE(succeeded(a.pc->set_local_description(*offer)));
  ASSERT_TRUE(succeeded(b.pc->set_remote_description(*offer)));
  auto answer = await(b.pc->create_answer());
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(succeeded(b.pc->set_local_description(*answer)));
  ASSERT_TRUE(succeeded(a.pc->set_remote_description(*answer)));
  // Gathering never completes under continual gathering: wait for the listener.
  ASSERT_TRUE(b.events->wait(kConnectTimeout, [](PeerEvents& e) {
    for (const auto& c : e.candidates) {
      if (c.candidate.find(" 127.0.0.1 ") != std::string::npos && c.candidate.find("tcptype passive") != std::string::npos)
        return true;
    }
    return false;
  }));
  std::vector<CandidateLine> b_lines;
  {
    std::lock_guard lock(b.events->mutex);
    for (const auto& c : b.events->candidates) b_lines.push_back(parse(c.candidate));
  }
  const int b_port = passive_port(b_lines, "127.0.0.1");
  ASSERT_GT(b_port, 9);
  std::uint16_t test_port = 0;
  core::UniqueFd listener = listen_on_loopback(test_port);
  ASSERT_TRUE(succeeded(a.pc->add_ice_candidate(IceCandidate{
      "0", 0, "candidate:1 1 tcp 1518280447 127.0.0.1 " + std::to_string(test_port) + " typ host tcptype passive"})));
  core::UniqueFd from_a(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(from_a.valid());
  auto to_b = dial_loopback_ice_listener(*b.pc, static_cast<std::uint16_t>(b_port));
  ASSERT_TRUE(to_b.has_value()) << to_b.error();
  auto bridge = std::make_unique<Bridge>(std::move(from_a), std::move(*to_b));
  const auto connected_by = std::chrono::steady_clock::now() + kConnectTimeout;
  while (!(a.connected() && b.connected()) && std::chrono::steady_clock::now() < connected_by) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(a.connected() && b.connected());
  (void)a.pc->add_ice_candidate(host_name);
  std::this_thread::sleep_for(1500ms);
  mark(phases, "off_end");
  ASSERT_TRUE(wait_for_file(dir / "go-consent", 60s));

  mark(phases, "on_start");
  ASSERT_TRUE(a.pc->SetIceConsent(true));
  ASSERT_TRUE(b.pc->SetIceConsent(true));
  // Real candidates gathered under consent go straight across; the loopback
  // leg then drops, and the call must carry on over the real path.
  std::string path;
  const auto deadline = std::chrono::steady_clock::now() + 25s;
  std::size_t sent_a = 0, sent_b = 0;
  const auto forward_real = [](Peer& from, Peer& to, std::size_t& sent) {
    std::vector<IceCandidate> fresh;
    {
      std::lock_guard lock(from.events->mutex);
      fresh.assign(from.events->candidates.begin() + static_cast<std::ptrdiff_t>(sent), from.events->candidates.end());
      sent = from.events->candidates.size();
    }
    for (const auto& candidate : fresh) {
      const auto line = parse(candidate.candidate);
      if (line.address != "127.0.0.1" && line.address != "::1") (void)to.pc->add_ice_candidate(candidate);
    }
  };
  while (std::chrono::steady_clock::now() < deadline) {
    forward_real(a, b, sent_a);
    forward_real(b, a, sent_b);
    std::this_thread::sleep_for(500ms);
    if (bridge && std::chrono::steady_clock::now() > deadline - 20s) bridge.reset();
    path = selected_local_address(a);
    if (!bridge && path == kAddressA) break;
  }
  (void)b.pc->add_ice_candidate(host_name);
  std::this_thread::sleep_for(1000ms);
  mark(phases, "on_end", path);

  const auto live_before = isolation_policy(*a.pc)->live_sockets();
  ASSERT_TRUE(a.pc->SetIceConsent(false));
  ASSERT_TRUE(b.pc->SetIceConsent(false));
  // Both revocations have run: from here on nothing of ours may leave.
  mark(phases, "revoked");
  std::this_thread::sleep_for(2500ms);
  mark(phases, "done", std::to_string(live_before));
  a.pc->Close();
  b.pc->Close();
}

struct Phase {
  double at = 0;
  std::string detail;
};

std::map<std::string, Phase> read_phases(const fs::path& file) {
  std::map<std::string, Phase> phases;
  std::istringstream lines(read_all(file));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string name;
    Phase phase;
    words >> name >> phase.at;
    words >> phase.detail;
    phases[name] = phase;
  }
  return phases;
}

// Epoch times of captured packets from namespace A ("-tt" output).
std::vector<std::pair<double, std::string>> packets(const fs::path& file) {
  std::vector<std::pair<double, std::string>> out;
  std::istringstream lines(read_all(file));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    out.emplace_back(std::stod(line.substr(0, line.find(' '))), line);
  }
  return out;
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(NetnsIsolation, HybridCallTakesRealPathsOnlyUnderConsent) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  const std::string id = std::to_string(::getpid());
  Namespace a("vorn-ii-a-" + id);
  Namespace b("vorn-ii-b-" + id);
  ASSERT_TRUE(a.ok() && b.ok());
  const std::string veth_a = "viia" + id, veth_b = "viib" + id;
  const fs::path etc = fs::path("/etc/netns") / a.name();
  fs::create_directories(etc);
  std::ofstream(etc / "resolv.conf") << "nameserver " << kAddressB << "\n";
  struct Cleanup {
    fs::path etc;
    ~Cleanup() { fs::remove_all(etc); }
  } cleanup{etc};
  ASSERT_EQ(sh("ip link add " + veth_a + " type veth peer name " + veth_b), 0);
  ASSERT_EQ(sh("ip link set " + veth_a + " netns " + a.name() + " && ip link set " + veth_b + " netns " + b.name()), 0);
  ASSERT_EQ(sh(a.exec("sysctl -qw net.ipv6.conf." + veth_a + ".disable_ipv6=1")), 0);
  ASSERT_EQ(sh(b.exec("sysctl -qw net.ipv6.conf." + veth_b + ".disable_ipv6=1")), 0);
  ASSERT_EQ(sh(a.exec("ip addr add " + std::string(kAddressA) + "/24 dev " + veth_a)), 0);
  ASSERT_EQ(sh(b.exec("ip addr add " + std::string(kAddressB) + "/24 dev " + veth_b)), 0);
  ASSERT_EQ(sh(a.exec("ip link set " + veth_a + " up")), 0);
  ASSERT_EQ(sh(b.exec("ip link set " + veth_b + " up")), 0);

  const fs::path dir = fs::temp_directory_path() / ("vorn-ii-hybrid-" + id);
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path dns_log = dir / "dnsmasq.log", capture = dir / "tcpdump.txt";
  ASSERT_EQ(sh(b.exec(std::string("dnsmasq --no-daemon --log-queries --log-facility=- --no-resolv --no-hosts "
                                  "--bind-interfaces --listen-address=") +
                      kAddressB + " --address=/" + kStunName + "/" + kAddressB + " --address=/" + kPeerHostName +
                      "/" + kAddressB + " --pid-file= > " + dns_log.string() + " 2>&1 &")),
            0);
  ASSERT_EQ(sh(b.exec(std::string("turnserver -n --no-cli --stun-only --no-tls --no-dtls --listening-ip=") + kAddressB +
                      " --listening-port=3478 --log-file=stdout > " + (dir / "turnserver.log").string() + " 2>&1 &")),
            0);
  // Only IPv4 from our side of the veth: anything captured is ours.
  ASSERT_EQ(sh(a.exec("tcpdump -i " + veth_a + " -n -tt -l -U 'ip src " + kAddressA + "' > " + capture.string() +
                      " 2>" + (dir / "tcpdump.err").string() + " &")),
            0);
  std::this_thread::sleep_for(1500ms);  // the three services start listening

  const std::string scenario = a.exec("env VORN_II_DIR=" + dir.string() + " " + self_exe().string() +
                                      " --gtest_also_run_disabled_tests --gtest_filter=HybridScenario.DISABLED_Run > " +
                                      (dir / "scenario.out").string() + " 2>&1");
  auto result = std::async(std::launch::async, [&] { return sh(scenario); });

  // Consent off: nothing of ours on the wire, no name looked up.
  const auto phases_file = dir / "phases.txt";
  const auto off_deadline = std::chrono::steady_clock::now() + 60s;
  while (read_phases(phases_file).count("off_end") == 0 && std::chrono::steady_clock::now() < off_deadline &&
         result.wait_for(100ms) != std::future_status::ready) {
  }
  ASSERT_EQ(read_phases(phases_file).count("off_end"), 1u) << read_all(dir / "scenario.out");
  EXPECT_TRUE(packets(capture).empty()) << read_all(capture);
  EXPECT_EQ(count_of(read_all(dns_log), "query["), 0u) << read_all(dns_log);
  std::ofstream(dir / "go-consent") << "go\n";

  ASSERT_EQ(result.get(), 0) << read_all(dir / "scenario.out");
  std::this_thread::sleep_for(300ms);  // the capture's last lines
  const auto phases = read_phases(phases_file);
  const std::string dns = read_all(dns_log);
  EXPECT_GT(count_of(dns, std::string("query[A] ") + kStunName), 0u) << dns;
  EXPECT_EQ(count_of(dns, kPeerHostName), 0u) << "a peer's host name is never looked up: " << dns;
  EXPECT_EQ(phases.at("on_end").detail, kAddressA) << "the call took the real path\n" << read_all(dir / "scenario.out");

  const double revoked = phases.at("revoked").at;
  int stun_packets = 0, after_revocation = 0;
  for (const auto& [at, line] : packets(capture)) {
    EXPECT_GE(at, phases.at("on_start").at) << line;
    if (line.find(std::string(kAddressB) + ".3478") != std::string::npos) ++stun_packets;
    if (at > revoked + 0.25) {
      ++after_revocation;
      ADD_FAILURE() << "traffic after revocation: " << line;
    }
  }
  EXPECT_GT(stun_packets, 0) << read_all(capture);
  EXPECT_EQ(after_revocation, 0);
  fs::remove_all(dir);
}
} // namespace
} // namespace vorn::media_bindings::testing
