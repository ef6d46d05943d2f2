// Router port mapping against a real router: miniupnpd (PCP, NAT-PMP, UPnP
// IGD) in a router namespace, this test process in the client namespace of
// the home network that router_netns.sh builds.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "peerweave/port_mapping/controller.h"
#include "router_network.h"
#include "temp_dir.h"
#include "vorn/core/hex.h"

namespace vorn::peerweave::port_mapping {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string g_tag;

std::string router_ns() { return "vornpm-r-" + g_tag; }

std::string run(const std::string& command) { return testing::run_merged(command); }

std::string router_nat() { return run("ip netns exec " + router_ns() + " nft list chain inet nat prerouting_miniupnpd"); }

template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::seconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (predicate()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return predicate();
}

// miniupnpd in the router namespace, stopped by its pid.
class Miniupnpd {
 public:
  Miniupnpd(const fs::path& dir, bool natpmp) {
    const auto conf = dir / "miniupnpd.conf";
    std::ofstream(conf) << "ext_ifname=wr\nlistening_ip=vr\nport=5000\nenable_natpmp=" << (natpmp ? "yes" : "no")
                        << "\nenable_upnp=yes\nsecure_mode=yes\nsystem_uptime=yes\n"
                           "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07d\nupnp_table_name=filter\n"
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
    const bool ready = eventually([&] {
      std::ifstream in(log);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      return text.find("HTTP listening on port 5000") != std::string::npos &&
             (!natpmp || text.find("Listening for NAT-PMP/PCP traffic") != std::string::npos);
    });
    EXPECT_TRUE(ready) << "miniupnpd did not start";
  }
  ~Miniupnpd() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 250 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(20ms);
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ADD_FAILURE() << "miniupnpd did not end within 5 s of SIGTERM";
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

// tshark on the client's link, stopped by its pid before the capture is read.
class Capture {
 public:
  explicit Capture(const fs::path& dir) : file_(dir / "client.pcapng"), log_(dir / "tshark.log") {
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execlp("tshark", "tshark", "-i", "vc", "-q", "-w", file_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const bool started = eventually([&] {
      std::ifstream in(log_);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      return text.find("Capturing on") != std::string::npos;
    });
    EXPECT_TRUE(started) << "tshark did not start";
    std::this_thread::sleep_for(300ms);
  }
  ~Capture() { stop(); }
  // Stops the capture and lists `fields` of the packets matching `filter`.
  std::string read(const std::string& filter, const std::string& fields) {
    stop();
    return run("tshark -r " + file_.string() + " -d tcp.port==5000,http -Y '" + filter + "' -T fields " + fields +
               " 2>/dev/null");
  }

 private:
  void stop() {
    if (pid_ <= 0) return;
    std::this_thread::sleep_for(300ms);
    ::kill(pid_, SIGINT);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  fs::path file_;
  fs::path log_;
  pid_t pid_ = -1;
};

class RealRouter : public ::testing::Test {
 protected:
  RealRouter() {
    runner_ = std::thread([this] { io_.run(); });
    mapper_ = PortMapper::create(PortMapperDeps{io_.get_executor(), std::make_shared<core::SteadyClock>(),
                                                std::make_shared<KernelNetSnapshot>(), system_unix_seconds});
  }
  ~RealRouter() override {
    mapper_.reset();
    guard_.reset();
    io_.stop();
    runner_.join();
    run("ip netns exec " + router_ns() + " nft flush chain inet filter input");
  }
  std::optional<MappedPort> map(std::uint16_t port) {
    auto mapping = asio::co_spawn(io_, mapper_->map_port(leases_, [] { return true; }, SocketV4{local_, port}),
                                  asio::use_future);
    if (mapping.wait_for(120s) != std::future_status::ready) {
      ADD_FAILURE() << "the mapping of " << port << " did not end within 120 s";
      return std::nullopt;
    }
    return mapping.get();
  }
  std::optional<PortLease> only_lease() const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(leases_)) files.push_back(entry.path());
    if (files.size() != 1) return std::nullopt;
    return decode_lease(testing::read_all(files[0]));
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  std::thread runner_;
  std::shared_ptr<PortMapper> mapper_;
  testing::TempDir dir_;
  fs::path leases_ = dir_ / "peerweave-port-leases-v1";
  Ipv4 local_ = asio::ip::make_address_v4("10.78.0.2");
};

TEST_F(RealRouter, PcpMappingAppearsInTheRoutersNatAndGoesOnDrop) {
  Miniupnpd router(dir_.path(), true);
  Capture capture(dir_.path());
  auto mapped = map(5001);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->external().address, asio::ip::make_address_v4("45.0.0.1"));
  auto lease = only_lease();
  ASSERT_TRUE(lease);
  EXPECT_TRUE(std::holds_alternative<PcpProtocol>(lease->protocol));
  // On the wire: a 60-byte MAP request carrying the lease's nonce.
  const auto maps = capture.read("udp.dstport == 5351 && udp.length == 68", "-e udp.payload");
  ASSERT_FALSE(maps.empty());
  EXPECT_EQ(maps.substr(48, 24), core::to_lower_hex(std::span<const std::uint8_t>(lease->nonce))) << maps;
  const auto rule = "dnat ip to 10.78.0.2:5001";
  EXPECT_NE(router_nat().find(rule), std::string::npos) << router_nat();
  mapped.reset();
  EXPECT_TRUE(eventually([&] { return router_nat().find(rule) == std::string::npos; })) << router_nat();
  EXPECT_TRUE(eventually([&] { return fs::is_empty(leases_); }));
}

TEST_F(RealRouter, WithoutPcpNatPmpMaps) {
  Miniupnpd router(dir_.path(), true);
  // Version-2 datagrams (PCP) never reach miniupnpd.
  run("ip netns exec " + router_ns() + " nft add rule inet filter input udp dport 5351 @th,64,8 2 drop");
  auto mapped = map(5002);
  ASSERT_TRUE(mapped);
  auto lease = only_lease();
  ASSERT_TRUE(lease);
  EXPECT_TRUE(std::holds_alternative<NatPmpProtocol>(lease->protocol));
  EXPECT_NE(router_nat().find("dnat ip to 10.78.0.2:5002"), std::string::npos) << router_nat();
  mapped.reset();
  EXPECT_TRUE(eventually([&] { return router_nat().find("10.78.0.2:5002") == std::string::npos; }));
}

TEST_F(RealRouter, WithoutNatPmpUpnpMapsUnderOurDescription) {
  Miniupnpd router(dir_.path(), false);
  Capture capture(dir_.path());
  auto mapped = map(5003);
  ASSERT_TRUE(mapped);
  // One 137-byte M-SEARCH that never leaves the LAN, and the SOAPAction quoted.
  EXPECT_EQ(capture.read("udp.dstport == 1900", "-e udp.length -e ip.ttl"), "145\t1\n");
  const auto soap = capture.read("http.request.method == \"POST\"", "-e http.request.line");
  // miniupnpd offers WANIPConnection:2, the preferred service.
  EXPECT_NE(soap.find("soapaction: \"urn:schemas-upnp-org:service:WANIPConnection:2#AddPortMapping\"\\r\\n"),
            std::string::npos)
      << soap;
  auto lease = only_lease();
  ASSERT_TRUE(lease);
  ASSERT_TRUE(std::holds_alternative<UpnpProtocol>(lease->protocol));
  const auto listing = run("upnpc -l");
  // "UDP 51744->10.78.0.2:5003  'Vorn-<nonce>' '' 118"
  const auto line = listing.find("->10.78.0.2:5003 ");
  ASSERT_NE(line, std::string::npos) << listing;
  const auto end = listing.find('\n', line);
  EXPECT_NE(listing.substr(line, end - line).find("'" + upnp_mapping_description(lease->nonce) + "'"),
            std::string::npos)
      << listing;
  EXPECT_NE(listing.find(std::to_string(mapped->external().port) + "->10.78.0.2:5003"), std::string::npos);
  mapped.reset();
  EXPECT_TRUE(eventually([&] { return run("upnpc -l").find("Vorn-") == std::string::npos; }));
  EXPECT_TRUE(eventually([&] { return fs::is_empty(leases_); }));
}

TEST_F(RealRouter, MappingOfAKilledProcessIsWithdrawnByTheNextStartsCleanup) {
  Miniupnpd router(dir_.path(), true);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    // A process of its own that maps a port and holds it until killed.
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::thread thread([&] { io.run(); });
    auto mapper = PortMapper::create(PortMapperDeps{io.get_executor(), std::make_shared<core::SteadyClock>(),
                                                    std::make_shared<KernelNetSnapshot>(), system_unix_seconds});
    auto mapped = asio::co_spawn(io, mapper->map_port(leases_, [] { return true; }, SocketV4{local_, 5004}),
                                 asio::use_future)
                      .get();
    const char answer = mapped ? '1' : '0';
    (void)::write(ready[1], &answer, 1);
    for (;;) ::pause();
  }
  char answer = 0;
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  ASSERT_EQ(answer, '1');
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ASSERT_NE(router_nat().find("10.78.0.2:5004"), std::string::npos);
  ASSERT_FALSE(fs::is_empty(leases_));
  // What the host's setup hook runs at start.
  run_stale_lease_cleanup(leases_);
  EXPECT_EQ(router_nat().find("10.78.0.2:5004"), std::string::npos) << router_nat();
  EXPECT_TRUE(fs::is_empty(leases_));
}

} // namespace
} // namespace vorn::peerweave::port_mapping

int main(int argc, char** argv) {
  using vorn::peerweave::port_mapping::g_tag;
  g_tag = std::to_string(::getpid());
  return vorn::testing::run_tests_in_router_client(argc, argv, VORN_ROUTER_NETNS, g_tag);
}
