// The controller against scripted routers in the test's own network namespace
// (see netns_main.cpp), on a manual clock for renewals and the clean-up budget.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>
#include <future>
#include <type_traits>

#include "fake_router.h"
#include "peerweave/port_mapping/controller.h"
#include "peerweave/port_mapping/ssdp.h"
#include "temp_dir.h"

namespace vorn::peerweave::port_mapping {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::Bytes;
using testing::HttpResponder;
using testing::UdpResponder;
using namespace std::chrono_literals;

constexpr std::uint64_t kNow = 1'800'000'000;
const Ipv4 kRouter = asio::ip::make_address_v4("10.77.0.1");
const Ipv4 kLocal = asio::ip::make_address_v4("10.77.0.2");
const SocketV4 kLocalSocket{kLocal, 5000};
const std::array<std::uint8_t, 4> kPublic{203, 0, 114, 7};

class FakeNet final : public NetSnapshot {
 public:
  std::optional<DefaultInterface> default_interface() override {
    return DefaultInterface{"lo", {kRouter}, {{kLocal, 24}}};
  }
  std::optional<std::string> hardware_address(const std::string&, Ipv4) override {
    std::lock_guard lock(mutex_);
    return mac_;
  }
  void set_mac(std::string mac) {
    std::lock_guard lock(mutex_);
    mac_ = std::move(mac);
  }

 private:
  std::mutex mutex_;
  std::string mac_ = "02:00:00:00:00:01";
};

std::uint32_t be32(const Bytes& bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) | (std::uint32_t{bytes[at + 2]} << 8) |
         bytes[at + 3];
}
void put32(Bytes& out, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

bool is_pcp_announce(const Bytes& b) { return b.size() == 24 && b[0] == 2 && b[1] == 0; }
bool is_pcp_map(const Bytes& b) { return b.size() == 60 && b[0] == 2 && b[1] == 1; }
bool is_natpmp_address(const Bytes& b) { return b.size() == 2 && b[0] == 0 && b[1] == 0; }
bool is_natpmp_map(const Bytes& b) { return b.size() == 12 && b[0] == 0 && b[1] == 1; }
std::uint32_t lifetime_of(const Bytes& b) { return be32(b, b.size() == 12 ? 8 : 4); }

Bytes pcp_announce_ok() {
  Bytes out(24, 0);
  out[0] = 2;
  out[1] = 0x80;
  return out;
}

Bytes pcp_answer(const Bytes& request, std::uint8_t code, std::uint32_t lifetime, std::uint16_t port,
                 std::array<std::uint8_t, 4> address) {
  Bytes out = request;
  out[1] = 0x81;
  out[3] = code;
  put32(out, 4, lifetime);
  out[42] = static_cast<std::uint8_t>(port >> 8);
  out[43] = static_cast<std::uint8_t>(port);
  std::fill(out.begin() + 44, out.begin() + 60, 0);
  if (port != 0) {
    out[54] = out[55] = 0xff;
    std::copy(address.begin(), address.end(), out.begin() + 56);
  }
  return out;
}

Bytes natpmp_address_answer(std::uint32_t epoch) {
  Bytes out{0, 0x80, 0, 0, 0, 0, 0, 0, kPublic[0], kPublic[1], kPublic[2], kPublic[3]};
  put32(out, 4, epoch);
  return out;
}

Bytes natpmp_map_answer(const Bytes& request, std::uint32_t epoch, std::uint16_t port, std::uint32_t lifetime) {
  Bytes out(16, 0);
  out[1] = 0x81;
  put32(out, 4, epoch);
  out[8] = request[4];
  out[9] = request[5];
  out[10] = static_cast<std::uint8_t>(port >> 8);
  out[11] = static_cast<std::uint8_t>(port);
  put32(out, 12, lifetime);
  return out;
}

// A PCP router granting `address`:`port` for `lifetime`, confirming deletions.
UdpResponder::Script pcp_router(std::array<std::uint8_t, 4> address, std::uint16_t port, std::uint32_t lifetime) {
  return [=](const Bytes& request) -> std::vector<Bytes> {
    if (is_pcp_announce(request)) return {pcp_announce_ok()};
    if (is_pcp_map(request)) {
      if (lifetime_of(request) == 0) return {pcp_answer(request, 0, 0, 0, {})};
      return {pcp_answer(request, 0, lifetime, port, address)};
    }
    return {};
  };
}

// A NAT-PMP router (it answers PCP with an unsupported version).
UdpResponder::Script natpmp_router(std::uint16_t port, std::uint32_t lifetime) {
  return [=](const Bytes& request) -> std::vector<Bytes> {
    if (!request.empty() && request[0] == 2) {
      Bytes unsupported(24, 0);
      unsupported[1] = request[1] | 0x80;
      unsupported[3] = 1;
      return {unsupported};
    }
    if (is_natpmp_address(request)) return {natpmp_address_answer(1000)};
    if (is_natpmp_map(request)) {
      if (lifetime_of(request) == 0) return {natpmp_map_answer(request, 1001, 0, 0)};
      return {natpmp_map_answer(request, 1001, port, lifetime)};
    }
    return {};
  };
}

template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::seconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (predicate()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return predicate();
}

// A task's end, waited for on the real clock: one that never ends fails the
// test, saying which, instead of hanging the run until ctest's time-out.
template <typename T>
T finished(std::future<T> future, const char* what = "the mapping attempt") {
  if (future.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << what << " did not end within a minute";
    if constexpr (!std::is_void_v<T>) return T{};
    else return;
  }
  return future.get();
}

std::size_t count_if(const std::vector<UdpResponder::Seen>& seen, bool (*kind)(const Bytes&),
                     std::optional<std::uint32_t> lifetime = std::nullopt) {
  return static_cast<std::size_t>(std::count_if(seen.begin(), seen.end(), [&](const UdpResponder::Seen& s) {
    return kind(s.bytes) && (!lifetime || lifetime_of(s.bytes) == *lifetime);
  }));
}

class PortMappingController : public ::testing::Test {
 protected:
  PortMappingController() {
    runner_ = std::thread([this] { io_.run(); });
    mapper_ = PortMapper::create(PortMapperDeps{io_.get_executor(), clock_, net_, [this] { return unix_.load(); }});
  }
  ~PortMappingController() override {
    // Dropped mappings finish their deletions first: the runtime must not
    // stop under a task that still has work on the blocking pool.
    std::weak_ptr<PortMapper> weak = mapper_;
    mapper_.reset();
    (void)eventually([&] { return weak.expired(); }, 10s);
    guard_.reset();
    io_.stop();
    runner_.join();
  }

  std::future<std::optional<MappedPort>> start_map(SocketV4 local, StillWanted still_wanted = [] { return true; }) {
    return asio::co_spawn(io_, mapper_->map_port(leases_, std::move(still_wanted), local), asio::use_future);
  }
  std::optional<MappedPort> map(SocketV4 local = kLocalSocket) { return finished(start_map(local)); }

  std::vector<fs::path> lease_files() const {
    std::vector<fs::path> out;
    if (!fs::exists(leases_)) return out;
    for (const auto& entry : fs::directory_iterator(leases_)) out.push_back(entry.path());
    return out;
  }
  std::optional<PortLease> only_lease() const {
    auto files = lease_files();
    if (files.size() != 1) return std::nullopt;
    return decode_lease(testing::read_all(files[0]));
  }
  // Lets the renewal task reach its sleep, then moves time on.
  void advance_when_sleeping(std::chrono::seconds by) {
    ASSERT_TRUE(eventually([&] { return clock_->sleeper_count() >= 1; }));
    clock_->advance(by);
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  std::thread runner_;
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  std::shared_ptr<FakeNet> net_ = std::make_shared<FakeNet>();
  std::atomic<std::uint64_t> unix_{kNow};
  std::shared_ptr<PortMapper> mapper_;
  testing::TempDir dir_;
  fs::path leases_ = dir_ / "peerweave-port-leases-v1";
};

TEST_F(PortMappingController, UnmappableLocalsSendNothing) {
  UdpResponder router("10.77.0.1", kRouterControlPort, pcp_router(kPublic, 50000, 120));
  for (SocketV4 local : {SocketV4{asio::ip::make_address_v4("8.8.8.8"), 5000},
                         SocketV4{asio::ip::make_address_v4("127.0.0.1"), 5000}, SocketV4{kLocal, 0}}) {
    EXPECT_FALSE(map(local));
  }
  bool wanted = false;
  EXPECT_FALSE(finished(start_map(kLocalSocket, [&] { return wanted; })));
  // A mapping made afterwards is the first thing the router hears.
  auto mapped = map();
  ASSERT_TRUE(mapped);
  EXPECT_TRUE(is_pcp_announce(router.seen().at(0).bytes));
}

TEST_F(PortMappingController, NinthConcurrentAttemptGetsNoneAtOnce) {
  UdpResponder silent("10.77.0.1", kRouterControlPort, [](const Bytes&) { return std::vector<Bytes>{}; });
  std::vector<std::future<std::optional<MappedPort>>> attempts;
  for (int i = 0; i < 8; ++i) attempts.push_back(start_map(SocketV4{kLocal, static_cast<std::uint16_t>(6000 + i)}));
  ASSERT_TRUE(eventually([&] { return mapper_->free_permits() == 0; }));
  std::atomic<int> asked{0};
  auto ninth = start_map(SocketV4{kLocal, 6100}, [&] {
    ++asked;
    return true;
  });
  EXPECT_FALSE(finished(std::move(ninth)));
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(mapper_->free_permits(), 0u);
  for (auto& attempt : attempts) EXPECT_FALSE(finished(std::move(attempt)));
  EXPECT_EQ(mapper_->free_permits(), 8u);
}

TEST_F(PortMappingController, PcpMapsRenewsEverySecondAndDeletesOnDrop) {
  UdpResponder router("10.77.0.1", kRouterControlPort, pcp_router(kPublic, 50000, 1));
  auto mapped = map();
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->external(), (SocketV4{asio::ip::make_address_v4("203.0.114.7"), 50000}));
  EXPECT_TRUE(deadline_not_reached(*mapped->expiry(), *clock_));
  auto lease = only_lease();
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->external, mapped->external());
  EXPECT_EQ(lease->expires_at, kNow + 1 + 5);
  auto seen = router.seen();
  auto first_map = std::find_if(seen.begin(), seen.end(), [](auto& s) { return is_pcp_map(s.bytes); });
  ASSERT_NE(first_map, seen.end());
  EXPECT_EQ(Bytes(first_map->bytes.begin() + 24, first_map->bytes.begin() + 36),
            Bytes(lease->nonce.begin(), lease->nonce.end()));
  EXPECT_EQ(Bytes(first_map->bytes.begin() + 42, first_map->bytes.end()), Bytes(18, 0));

  // A lifetime of 1 s renews every second, suggesting what was granted.
  for (int renewal = 1; renewal <= 2; ++renewal) {
    const auto before = count_if(router.seen(), is_pcp_map, 1u) + count_if(router.seen(), is_pcp_map, 120u);
    advance_when_sleeping(1s);
    ASSERT_TRUE(eventually([&] { return count_if(router.seen(), is_pcp_map, 120u) > before; }));
    const auto seen_now = router.seen();  // a copy: keep it alive while reading its last datagram
    const auto& last = seen_now.back().bytes;
    EXPECT_EQ(Bytes(last.begin() + 24, last.begin() + 36), Bytes(lease->nonce.begin(), lease->nonce.end()));
    EXPECT_EQ(Bytes(last.begin() + 42, last.end()),
              (Bytes{0xc3, 0x50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 203, 0, 114, 7}));
  }
  auto expiry = mapped->expiry();
  mapped.reset();
  ASSERT_TRUE(eventually([&] { return count_if(router.seen(), is_pcp_map, 0u) >= 1; }));
  EXPECT_TRUE(eventually([&] { return lease_files().empty(); }));
  EXPECT_FALSE(deadline_not_reached(*expiry, *clock_));
}

TEST_F(PortMappingController, PcpRefusalDeletesAndFallsToNatPmp) {
  auto natpmp = natpmp_router(50001, 60);
  UdpResponder router("10.77.0.1", kRouterControlPort, [natpmp](const Bytes& request) -> std::vector<Bytes> {
    if (is_pcp_announce(request)) return {pcp_announce_ok()};
    if (is_pcp_map(request)) return {pcp_answer(request, 2, 0, 0, {})};
    return natpmp(request);
  });
  auto mapped = map();
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->external(), (SocketV4{asio::ip::make_address_v4("203.0.114.7"), 50001}));
  EXPECT_GE(count_if(router.seen(), is_pcp_map, 0u), 1u);
  auto lease = only_lease();
  ASSERT_TRUE(lease);
  EXPECT_TRUE(std::holds_alternative<NatPmpProtocol>(lease->protocol));
  const auto suggested = std::get<NatPmpProtocol>(lease->protocol).suggested;
  EXPECT_GE(suggested, 49152);
  auto seen = router.seen();
  auto natpmp_map = std::find_if(seen.begin(), seen.end(), [](auto& s) { return is_natpmp_map(s.bytes); });
  ASSERT_NE(natpmp_map, seen.end());
  EXPECT_EQ((natpmp_map->bytes[6] << 8) | natpmp_map->bytes[7], suggested);

  // Dropping a NAT-PMP mapping sends the lifetime-0 request and, confirmed,
  // removes the lease.
  mapped.reset();
  ASSERT_TRUE(eventually([&] { return count_if(router.seen(), is_natpmp_map, 0u) >= 1; }));
  EXPECT_TRUE(eventually([&] { return lease_files().empty(); }));
}

TEST_F(PortMappingController, SilentPcpEndsTheAttemptAfterTheDelete) {
  UdpResponder router("10.77.0.1", kRouterControlPort, [](const Bytes& request) -> std::vector<Bytes> {
    if (is_pcp_announce(request)) return {pcp_announce_ok()};
    return {};
  });
  UdpResponder ssdp("10.77.0.1", kSsdpPort, [](const Bytes&) { return std::vector<Bytes>{}; }, "239.255.255.250");
  EXPECT_FALSE(map());
  auto seen = router.seen();
  EXPECT_EQ(count_if(seen, is_pcp_map, 120u), 2u);
  EXPECT_EQ(count_if(seen, is_pcp_map, 0u), 2u);
  EXPECT_EQ(count_if(seen, is_natpmp_address), 0u);
  EXPECT_EQ(ssdp.count(), 0u);
  // The unconfirmed mapping's lease stays for the next start.
  EXPECT_EQ(lease_files().size(), 1u);
}

TEST_F(PortMappingController, SharedAddressGrantIsDeletedAndNatPmpFollows) {
  auto natpmp = natpmp_router(50001, 60);
  auto cgnat = pcp_router({100, 64, 1, 1}, 50000, 120);
  UdpResponder router("10.77.0.1", kRouterControlPort, [=](const Bytes& request) {
    return request[0] == 2 ? cgnat(request) : natpmp(request);
  });
  auto mapped = map();
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->external().port, 50001);
  EXPECT_EQ(count_if(router.seen(), is_pcp_map, 0u), 1u);
}

TEST_F(PortMappingController, ChangedRouterEndsRenewalWithNothingSent) {
  UdpResponder router("10.77.0.1", kRouterControlPort, pcp_router(kPublic, 50000, 4));
  auto mapped = map();
  ASSERT_TRUE(mapped);
  const auto before = router.count();
  net_->set_mac("02:00:00:00:00:02");
  advance_when_sleeping(2s);
  ASSERT_TRUE(eventually([&] { return !deadline_not_reached(*mapped->expiry(), *clock_); }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(router.count(), before);
  EXPECT_EQ(lease_files().size(), 1u);
}

TEST_F(PortMappingController, RenewalWithAnotherPortEndsAndDeletes) {
  std::atomic<int> grants{0};
  UdpResponder router("10.77.0.1", kRouterControlPort, [&](const Bytes& request) -> std::vector<Bytes> {
    if (is_pcp_announce(request)) return {pcp_announce_ok()};
    if (!is_pcp_map(request)) return {};
    if (lifetime_of(request) == 0) return {pcp_answer(request, 0, 0, 0, {})};
    return {pcp_answer(request, 0, 2, grants++ == 0 ? 50000 : 50002, kPublic)};
  });
  auto mapped = map();
  ASSERT_TRUE(mapped);
  advance_when_sleeping(1s);
  ASSERT_TRUE(eventually([&] { return count_if(router.seen(), is_pcp_map, 0u) == 1; }));
  EXPECT_TRUE(eventually([&] { return lease_files().empty(); }));
  EXPECT_FALSE(deadline_not_reached(*mapped->expiry(), *clock_));
}

PortLease stale_pcp_lease(std::uint8_t first) {
  PortLease lease;
  lease.router = Router{kRouter, std::string("02:00:00:00:00:01")};
  lease.local = kLocalSocket;
  for (std::uint8_t i = 0; i < 12; ++i) lease.nonce[i] = static_cast<std::uint8_t>(first + i);
  lease.protocol = PcpProtocol{};
  lease.expires_at = kNow + 600;
  return lease;
}

TEST_F(PortMappingController, CleanupWithdrawsStaleLeasesOnceAndCutsOffAtFourSeconds) {
  const auto quick = stale_pcp_lease(1);
  const auto slow = stale_pcp_lease(100);
  auto elsewhere = stale_pcp_lease(200);
  elsewhere.router.address = asio::ip::make_address_v4("10.77.0.9");
  for (const auto& lease : {quick, slow, elsewhere}) ASSERT_TRUE(save_lease(leases_, lease));
  std::atomic<int> slow_requests{0};
  UdpResponder router("10.77.0.1", kRouterControlPort, [&](const Bytes& request) -> std::vector<Bytes> {
    if (!is_pcp_map(request)) return {};
    // The slow lease is confirmed only on its second request.
    if (request[24] == 100 && slow_requests++ == 0) return {};
    return {pcp_answer(request, 0, 0, 0, {})};
  });
  auto cleanup = asio::co_spawn(io_, mapper_->clean_stale_leases(leases_), asio::use_future);
  ASSERT_TRUE(eventually([&] { return slow_requests.load() >= 1; }));
  ASSERT_TRUE(eventually([&] { return !fs::exists(lease_file_path(leases_, quick)); }));
  clock_->advance(kCleanupBudget);
  finished(std::move(cleanup), "the clean-up");
  EXPECT_TRUE(fs::exists(lease_file_path(leases_, slow)));
  EXPECT_TRUE(fs::exists(lease_file_path(leases_, elsewhere)));
  const auto heard = router.count();
  // Once per process: a later call (as map_port makes) returns at once.
  finished(asio::co_spawn(io_, mapper_->clean_stale_leases(leases_), asio::use_future), "the clean-up");
  std::this_thread::sleep_for(100ms);
  EXPECT_LE(router.count(), heard + 1);  // at most the cut-off second attempt
}

// A UPnP IGD on the router: SSDP, description and the WANIPConnection:1 actions.
class FakeIgd {
 public:
  explicit FakeIgd(std::string description = "")
      : description_(std::move(description)),
        ssdp_("10.77.0.1", kSsdpPort,
              [](const Bytes&) {
                const std::string answer =
                    "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nLOCATION:  http://10.77.0.1:5000/rootDesc.xml "
                    "\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n";
                return std::vector<Bytes>{Bytes(answer.begin(), answer.end())};
              },
              "239.255.255.250"),
        http_("10.77.0.1", 5000, [this](const HttpResponder::Request& request) { return answer(request); }) {}

  UdpResponder& ssdp() { return ssdp_; }
  std::vector<HttpResponder::Request> requests() const { return http_.requests(); }
  bool mapped() const {
    std::lock_guard lock(mutex_);
    return !entry_.empty();
  }

  static std::string default_description() {
    return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device><serviceList>"
           "<service><serviceType>urn:schemas-upnp-org:service:WANPPPConnection:1</serviceType>"
           "<controlURL>/ctl/PPP</controlURL></service>"
           "<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
           "<controlURL>/ctl/IPConn</controlURL></service></serviceList></device></root>";
  }

 private:
  static std::string field(const std::string& body, const std::string& name) {
    auto start = body.find("<" + name + ">");
    auto end = body.find("</" + name + ">");
    if (start == std::string::npos || end == std::string::npos) return "";
    start += name.size() + 2;
    return body.substr(start, end - start);
  }
  static std::string envelope(const std::string& inside) {
    return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>" +
           inside + "</s:Body></s:Envelope>";
  }

  std::pair<int, std::string> answer(const HttpResponder::Request& request) {
    if (request.head.starts_with("GET /rootDesc.xml")) {
      return {200, description_.empty() ? default_description() : description_};
    }
    std::lock_guard lock(mutex_);
    const auto& body = request.body;
    if (body.find("u:GetExternalIPAddress ") != std::string::npos) {
      return {200, envelope("<u:GetExternalIPAddressResponse xmlns:u=\"x\"><NewExternalIPAddress>203.0.114.7"
                            "</NewExternalIPAddress></u:GetExternalIPAddressResponse>")};
    }
    if (body.find("u:GetSpecificPortMappingEntry ") != std::string::npos) {
      if (entry_.empty()) {
        return {500, envelope("<s:Fault><detail><UPnPError><errorCode>714</errorCode></UPnPError></detail></s:Fault>")};
      }
      return {200, envelope("<u:GetSpecificPortMappingEntryResponse xmlns:u=\"x\">" + entry_ +
                            "<NewLeaseDuration>117</NewLeaseDuration></u:GetSpecificPortMappingEntryResponse>")};
    }
    if (body.find("u:AddPortMapping ") != std::string::npos) {
      entry_ = "<NewInternalPort>" + field(body, "NewInternalPort") + "</NewInternalPort><NewInternalClient>" +
               field(body, "NewInternalClient") + "</NewInternalClient><NewPortMappingDescription>" +
               field(body, "NewPortMappingDescription") + "</NewPortMappingDescription>";
      return {200, envelope("<u:AddPortMappingResponse xmlns:u=\"x\"/>")};
    }
    if (body.find("u:DeletePortMapping ") != std::string::npos) {
      entry_.clear();
      return {200, envelope("<u:DeletePortMappingResponse xmlns:u=\"x\"/>")};
    }
    return {500, ""};
  }

  std::string description_;
  mutable std::mutex mutex_;
  std::string entry_;
  UdpResponder ssdp_;
  HttpResponder http_;
};

TEST_F(PortMappingController, UpnpMapsThroughTheRoutersIgdAndDeletesOnDrop) {
  FakeIgd igd;  // nothing listens on 5351: PCP and NAT-PMP end at once
  auto mapped = map();
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->external().address, asio::ip::make_address_v4("203.0.114.7"));
  EXPECT_GE(mapped->external().port, 49152);
  EXPECT_TRUE(igd.mapped());
  auto search = igd.ssdp().seen().at(0);
  EXPECT_EQ(search.bytes.size(), 137u);
  EXPECT_EQ(search.ttl, 1);
  auto lease = only_lease();
  ASSERT_TRUE(lease);
  const auto& upnp = std::get<UpnpProtocol>(lease->protocol);
  EXPECT_EQ(upnp.controller.control, "http://10.77.0.1:5000/ctl/IPConn");
  EXPECT_EQ(upnp.port, mapped->external().port);
  bool quoted = false;
  for (const auto& request : igd.requests()) {
    if (request.head.find("\"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"") != std::string::npos) {
      quoted = true;
      EXPECT_NE(request.body.find("<NewPortMappingDescription>" + upnp_mapping_description(lease->nonce)),
                std::string::npos);
    }
  }
  EXPECT_TRUE(quoted);
  mapped.reset();
  EXPECT_TRUE(eventually([&] { return !igd.mapped() && lease_files().empty(); }));
}

TEST_F(PortMappingController, SilentNatPmpIsDeletedAndUpnpFollows) {
  FakeIgd igd;
  UdpResponder router("10.77.0.1", kRouterControlPort, [](const Bytes& request) -> std::vector<Bytes> {
    if (is_natpmp_address(request)) return {natpmp_address_answer(1000)};
    // Mapping requests go unanswered; the deletion is confirmed.
    if (is_natpmp_map(request) && lifetime_of(request) == 0) return {natpmp_map_answer(request, 1001, 0, 0)};
    return {};
  });
  auto mapped = map();
  ASSERT_TRUE(mapped);
  EXPECT_EQ(count_if(router.seen(), is_natpmp_map, 0u), 1u);
  auto lease = only_lease();
  ASSERT_TRUE(lease);
  EXPECT_TRUE(std::holds_alternative<UpnpProtocol>(lease->protocol));
}

TEST_F(PortMappingController, CleanupSendsNothingToAControlUrlOffTheRouter) {
  std::atomic<int> heard{0};
  HttpResponder elsewhere("10.77.0.66", 5000, [&](const HttpResponder::Request&) {
    ++heard;
    return std::pair<int, std::string>{200, ""};
  });
  PortLease lease;
  lease.router = Router{kRouter, std::string("02:00:00:00:00:01")};
  lease.local = kLocalSocket;
  lease.nonce = Nonce{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  lease.protocol = UpnpProtocol{Controller{"http://10.77.0.66:5000/ctl/IPConn",
                                           "urn:schemas-upnp-org:service:WANIPConnection:1"},
                                50000};
  lease.expires_at = kNow + 600;
  ASSERT_TRUE(save_lease(leases_, lease));
  finished(asio::co_spawn(io_, mapper_->clean_stale_leases(leases_), asio::use_future), "the clean-up");
  EXPECT_EQ(heard.load(), 0);
  EXPECT_TRUE(fs::exists(lease_file_path(leases_, lease)));
}

TEST_F(PortMappingController, DescriptionsAreBoundedAndMustBeUtf8) {
  auto padded = [](std::size_t size, const std::string& filler_byte) {
    auto text = FakeIgd::default_description();
    const std::string open = "<!--", close = "-->";
    std::string filler;
    while (filler.size() < size - text.size() - open.size() - close.size()) filler += filler_byte;
    return text + open + filler.substr(0, size - text.size() - open.size() - close.size()) + close;
  };
  struct Case {
    std::string description;
    bool found;
  } cases[] = {{padded(65'536, "a"), true}, {padded(65'537, "a"), false}, {padded(2'000, "\xe9"), false}};
  for (const auto& c : cases) {
    FakeIgd igd(c.description);
    auto controller =
        finished(asio::co_spawn(io_, discover_gateway(kRouter, kLocal, [] { return true; }), asio::use_future),
                 "the discovery");
    EXPECT_EQ(controller.has_value(), c.found) << c.description.size();
  }
}

} // namespace
} // namespace vorn::peerweave::port_mapping
