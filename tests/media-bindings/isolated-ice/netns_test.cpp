// Isolation for real: calls run in network namespaces made by the test, and
// what they do on the network is watched from outside (strace, tcpdump,
// dnsmasq's query log). Needs root for `ip netns`.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

} // namespace
} // namespace vorn::media_bindings::testing
