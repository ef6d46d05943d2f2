// The friend relay's control on a power-supply fixture, a hand-driven clock
// and a described network: configure, open, close, the direct policy's entry
// points, retirement and lockout.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <filesystem>
#include <future>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "bridge/command_bodies.h"
#include "bridge/command_dispatcher.h"
#include "peerweave/friend_relay/commands.h"
#include "peerweave/friend_relay/friend_relay.h"
#include "peerweave/friend_relay/stun.h"
#include "process_figures.h"

namespace vorn::peerweave::friend_relay {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Puts the relay's control through its rules with clock, wall time, power supply, network mapping
// and admitted devices all in the test's hands. The fixture wires these into a relay and applies a
// policy admitting four devices; a test then configures, opens sessions by request id and judges
// by the status, the session count, the advertised address or the usage file. The flood and
// midnight tests also send real UDP datagrams to the relay's loopback socket. Timers follow the
// manual clock, but the work runs on the runtime's own threads, so some tests must wait in real
// time after moving the clock.
constexpr const char* kAccount = "4f1c2d3e-0a1b-4c2d-8e3f-112233445566";
constexpr const char* kFriendA = "00000000-0000-4000-8000-00000000000a";
constexpr const char* kFriendB = "00000000-0000-4000-8000-00000000000b";
// 2^32, the largest daily maximum that configure accepts.
constexpr std::uint64_t kMax = 4'294'967'296;

// A host with a private address behind a router that maps it to a public one.
class MappedNetwork final : public RelayNetwork {
 public:
  std::optional<port_mapping::Ipv4> public_address_probe() override {
    return boost::asio::ip::make_address_v4("127.0.0.1");
  }
  std::vector<boost::asio::ip::address_v6> global_ipv6_addresses() override { return ipv6; }
  boost::asio::awaitable<std::optional<port_mapping::MappedPort>> map_port(port_mapping::StillWanted,
                                                                          port_mapping::SocketV4 local) override {
    // A new cell for each mapping, also kept in the member: a test can end the lease through it,
    // and can count its owners to see whether the relay still holds the mapping.
    cell = std::make_shared<port_mapping::ExpiryCell>();
    cell->until = clock->now() + 1h;
    // The external port equals the local one, so a test can take the port from the advertised
    // address and send to it on loopback.
    co_return port_mapping::MappedPort({boost::asio::ip::make_address_v4(external), local.port}, cell,
                                       core::WatchSender<bool>(false));
  }
  // Must be set before the first mapping is asked for, since map_port reads it for the expiry;
  // SetUp does so.
  std::shared_ptr<core::ManualClock> clock;
  std::string external = "203.0.114.7";
  std::vector<boost::asio::ip::address_v6> ipv6;
  std::shared_ptr<port_mapping::ExpiryCell> cell;
};

class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/vorn-frc-XXXXXX";
    root_ = ::mkdtemp(name);
    // Empty, so the power rule permits the relay until a test adds a supply.
    fs::create_directories(root_ / "power");
    fs::create_directories(root_ / "data");
    network_->clock = clock_;
    FriendRelayDeps deps;
    deps.clock = clock_;
    // Yields the time before the step is added: with a step of 2, readings go t, t + 2, t + 4;
    // with 0 the wall clock stands still.
    deps.unix_ms = [this] { return now_ms_.fetch_add(step_ms_); };
    deps.power_supply_root = root_ / "power";
    deps.app_data_dir = [this]() -> core::DirResult { return root_ / "data"; };
    deps.network = network_;
    deps.runtime = &runtime_;
    relay_ = FriendRelay::create(std::move(deps));
    admit({a1_, b1_, b2_, c1_});
  }

  // The relay stops while the runtime can still run its work, and the files go last, when nothing
  // uses them any more.
  void TearDown() override {
    relay_->stop();
    runtime_.shutdown();
    fs::remove_all(root_);
  }

  // Replaces the whole policy: a device missing from the list is no longer admitted, which is how
  // tests drop one.
  void admit(const std::vector<RelayDevice>& devices, const char* account = kAccount) {
    AdmittedDevices admitted;
    for (const auto& d : devices) {
      EndpointKey key{};
      // Takes the first two hex digits as the value of every key byte, so it matches only
      // endpoints made of one repeated digit: "33..." gives 0x33 throughout.
      key.fill(static_cast<std::uint8_t>(std::stoi(d.endpoint.substr(0, 2), nullptr, 16)));
      admitted[{d.account, d.device}] = key;
    }
    relay_->apply_policy(std::string(account), admitted);
  }

  // Runs the coroutine on the runtime and blocks the test until it has answered, so callers can
  // treat it as a plain call.
  core::Expected<RelayStatus, std::string> configure(std::vector<RelayDevice> peers, bool enabled = true,
                                                     std::uint64_t max = kMax, std::string window = "main",
                                                     std::string account = kAccount) {
    ConfigureRequest request{std::move(window), std::move(account), enabled, max, std::move(peers)};
    auto relay = relay_;
    // The coroutine uses the lambda's captures, so the lambda has to outlive it; it does, because
    // get() returns only after the coroutine has finished. The optional gives the spawned result a
    // type that can be default constructed.
    auto task = [relay, request = std::move(request)]() mutable
        -> boost::asio::awaitable<std::optional<core::Expected<RelayStatus, std::string>>> {
      co_return co_await relay->configure(std::move(request));
    };
    return *boost::asio::co_spawn(runtime_.executor(), task(), boost::asio::use_future).get();
  }

  core::Expected<std::array<SideToken, 2>, std::string> open(const std::string& request_id,
                                                             std::vector<RelayDevice> devices,
                                                             std::int64_t lead_ms = 60'000) {
    // The lead is signed so that a test can ask for an expiry in the past: -5 gives one five
    // milliseconds before now.
    return relay_->open({"main", kAccount, request_id, std::move(devices),
                         static_cast<std::uint64_t>(static_cast<std::int64_t>(now_ms_) + lead_ms)});
  }

  // Pads with the hex digit 'a' to the 64 characters an id needs: 12 gives 62 times 'a' and then
  // "12".
  static std::string request_id(int n) {
    auto text = std::to_string(n);
    return std::string(64 - text.size(), 'a') + text;
  }

  void power(const std::string& name, const std::map<std::string, std::string>& files) {
    fs::create_directories(root_ / "power" / name);
    for (const auto& [file, text] : files) std::ofstream(root_ / "power" / name / file) << text << "\n";
  }

  fs::path root_;
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  // One o'clock UTC on day 20,440, far enough from midnight that a test changes day only when it
  // means to.
  std::atomic<std::uint64_t> now_ms_ = 20'440ull * 86'400'000 + 3'600'000;
  // Added to the wall clock after each reading.
  std::atomic<std::uint64_t> step_ms_ = 0;
  core::Runtime runtime_{core::RuntimeConfig{2}};
  std::shared_ptr<MappedNetwork> network_ = std::make_shared<MappedNetwork>();
  std::shared_ptr<FriendRelay> relay_;
  // Endpoint hex digits double as the admitted key's bytes ("11" -> 0x11...).
  RelayDevice a1_{kFriendA, "a1", std::string(64, '1')};
  RelayDevice b1_{kFriendB, "b1", std::string(64, '2')};
  RelayDevice b2_{kFriendB, "b2", std::string(64, '3')};
  RelayDevice c1_{kFriendB, "c1", std::string(64, '4')};
};

TEST_F(ControlTest, ConfigureChecksItsArguments) {
  const auto refused = std::string(kRelayUnavailable);
  // The maximum is tried on both sides of each limit. Most bad peers stand beside the valid a1,
  // which shows that one bad entry refuses the whole list.
  const struct {
    const char* name;
    std::vector<RelayDevice> peers;
    std::uint64_t max;
    std::optional<std::string> error;
  } cases[] = {
      {"max 0", {a1_}, 0, refused},
      {"max 2^32 + 1", {a1_}, kMax + 1, refused},
      {"max 1", {a1_}, 1, std::nullopt},
      {"max 2^32", {a1_}, kMax, std::nullopt},
      {"peer of the caller's account", {a1_, {kAccount, "x", std::string(64, '1')}}, kMax, refused},
      {"empty device", {a1_, {kFriendA, "", std::string(64, '1')}}, kMax, refused},
      {"tab in device", {a1_, {kFriendA, "a\t1", std::string(64, '1')}}, kMax, refused},
      {"uppercase endpoint", {a1_, {kFriendA, "a1", std::string(64, 'A')}}, kMax, refused},
      {"short endpoint", {{kFriendA, "a1", std::string(63, '1')}}, kMax, refused},
      {"257-byte account", {{std::string(257, 'x'), "a1", std::string(64, '1')}}, kMax, refused},
  };
  for (const auto& c : cases) {
    const auto result = configure(c.peers, true, c.max);
    if (c.error) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(result) << c.name;
      EXPECT_EQ(result.value(), RelayStatus::active) << c.name;
    }
  }
  // A wrong window and a malformed account id have errors of their own, apart from the general
  // refusal.
  EXPECT_EQ(configure({a1_}, true, kMax, "mini-browser").error(), kDirectUnavailable);
  EXPECT_EQ(configure({a1_}, true, kMax, "main", "central-nope").error(), "Invalid account id");
  EXPECT_EQ(configure(std::vector<RelayDevice>(2049, a1_)).error(), refused);
}

TEST_F(ControlTest, RunsBehindTheMappedAddressAndFollowsThePolicy) {
  ASSERT_EQ(*configure({a1_, b1_}), RelayStatus::active);
  const auto advertised = relay_->advertised_address();
  ASSERT_TRUE(advertised);
  EXPECT_EQ(advertised->address().to_string(), "203.0.114.7");
  // Kept to tell a relay that went on running from one that was stopped and started again, which
  // the address alone would not show.
  const auto generation = relay_->generation();
  ASSERT_TRUE(open(request_id(1), {a1_, b1_}));

  // Another account's configure waits and leaves the relay alone.
  EXPECT_EQ(*configure({b1_}, true, kMax, "main", kFriendA), RelayStatus::waiting);
  EXPECT_EQ(relay_->generation(), generation);
  EXPECT_EQ(relay_->session_count(), 1u);
  // The same peers with another maximum keep the session and the runtime.
  EXPECT_EQ(*configure({a1_, b1_}, true, 5'000'000), RelayStatus::active);
  EXPECT_EQ(relay_->session_count(), 1u);
  EXPECT_EQ(relay_->generation(), generation);
  // Dropping b1 from the policy ends its session; a1 keeps the configuration.
  admit({a1_, b2_});
  EXPECT_EQ(relay_->session_count(), 0u);
  EXPECT_TRUE(relay_->advertised_address());
  // A policy without any configured peer stops the relay.
  admit({b2_});
  EXPECT_FALSE(relay_->advertised_address());
  EXPECT_EQ(*configure({b2_}), RelayStatus::active);
  relay_->stop();
  EXPECT_FALSE(relay_->advertised_address());
  // Waiting, though the same call succeeded just before: after a stop the relay needs a new policy
  // before it runs again.
  EXPECT_EQ(*configure({b2_}), RelayStatus::waiting);
}

TEST_F(ControlTest, SharedAddressMappingIsReleasedForIpv6) {
  network_->external = "100.64.1.2";
  EXPECT_EQ(*configure({a1_, b1_}), RelayStatus::unavailable);
  // Only the network's own pointer is left, so the relay has let go of the useless mapping.
  EXPECT_EQ(network_->cell.use_count(), 1);
  // Loopback is handed out as if it were a global address, so that the relay has an IPv6 address
  // it can bind on the test host.
  network_->ipv6 = {boost::asio::ip::make_address_v6("::1")};
  ASSERT_EQ(*configure({a1_, b1_}), RelayStatus::active);
  EXPECT_EQ(relay_->advertised_address()->address().to_string(), "::1");
  EXPECT_EQ(network_->cell.use_count(), 1);
  // A lapsed lease stops the relay at the next tick.
  network_->external = "203.0.114.7";
  relay_->stop();
  // The stop has dropped the policy; without this the next configure would only wait.
  admit({a1_, b1_, b2_, c1_});
  ASSERT_EQ(*configure({a1_, b1_}), RelayStatus::active);
  ASSERT_EQ(relay_->advertised_address()->address().to_string(), "203.0.114.7");
  {
    // The relay reads the expiry from its own threads, hence the lock. An expiry equal to the
    // present time already counts as lapsed.
    std::lock_guard lock(network_->cell->mutex);
    network_->cell->until = clock_->now();
  }
  // Opening checks the lease itself and refuses at once, before any tick has stopped the relay.
  EXPECT_FALSE(open(request_id(1), {a1_, b1_}));
  clock_->advance(1s);
  // The tick runs on the runtime's threads, so its effect is awaited in real time, for 30 seconds
  // at most.
  for (int i = 0; i < 3000 && relay_->advertised_address(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(relay_->advertised_address());
}

// A UDP client on loopback that sends to the relay and waits briefly for an answer.
// `wait` bounds a wanted answer; an unwanted one is looked for during it.
std::optional<std::size_t> ask_relay(std::uint16_t port, const std::vector<std::uint8_t>& datagram,
                                     std::chrono::milliseconds wait = 1s, const char* from = "127.0.0.1") {
  boost::asio::io_context io;
  // Port 0 lets the system choose the port, while the address is given, so that a caller can
  // appear as another host of 127/8.
  boost::asio::ip::udp::socket socket(io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address(from), 0));
  socket.send_to(boost::asio::buffer(datagram), {boost::asio::ip::make_address("127.0.0.1"), port});
  std::array<std::uint8_t, 2048> buffer{};
  // Waits in real time, not on the relay's clock, and receives only when a datagram is there, so a
  // missing answer ends in nullopt instead of blocking.
  for (auto waited = 0ms; waited < wait; waited += 10ms) {
    if (socket.available() > 0) return socket.receive(boost::asio::buffer(buffer));
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

TEST_F(ControlTest, AnswerCheckedAfterMidnightIsChargedToTheOldDayAndNotSent) {
  // The last millisecond of the day: the start of the next day less one.
  now_ms_ = (now_ms_ / kDayMs + 1) * kDayMs - 1;
  const auto old_day = now_ms_ / kDayMs;
  ASSERT_EQ(*configure({a1_, b1_}), RelayStatus::active);
  ASSERT_TRUE(open(request_id(1), {a1_, b1_}));
  const auto port = relay_->advertised_address()->port();
  // An Allocate without credentials, which the relay answers with a challenge; no token is needed
  // to get an answer out of it.
  stun::Builder allocate(stun::method::allocate, stun::Class::request, stun::TransactionId{7});
  // 17 is UDP's protocol number; the three bytes after it are reserved and zero.
  allocate.add(stun::attr::requested_transport, std::vector<std::uint8_t>{17, 0, 0, 0});
  const auto bytes = allocate.take();
  const auto usage = root_ / "data" / "peerweave" / "friend-relay";
  // One answer first, on the unmoving wall clock: the loop has then made its
  // first tick (which reads the wall clock too) and reserved the old day's
  // first MiB, so the next reading is the datagram's own.
  ASSERT_TRUE(ask_relay(port, bytes, 30s));
  ASSERT_EQ(now_ms_ / kDayMs, old_day);
  // Read as 23:59:59.999 when handled, 00:00:00.001 when about to send.
  step_ms_ = 2;
  EXPECT_FALSE(ask_relay(port, bytes));
  // Still one record: the charge fell within the mebibyte already reserved for the old day.
  EXPECT_EQ(fs::file_size(usage / (std::to_string(old_day) + ".usage")), 4u);
  // No file for the new day, so the unsent answer was not charged there either.
  EXPECT_FALSE(fs::exists(usage / (std::to_string(old_day + 1) + ".usage")));
  // Within one day the answer leaves.
  step_ms_ = 0;
  EXPECT_TRUE(ask_relay(port, bytes, 30s));
  // A datagram cut at 4,097 bytes is dropped.
  std::vector<std::uint8_t> big(5000, 0);
  std::copy(bytes.begin(), bytes.end(), big.begin());
  EXPECT_FALSE(ask_relay(port, big));
}

TEST_F(ControlTest, AStrangersFloodNeitherBlocksAFriendsAllocateNorSpendsTheBudget) {
  ASSERT_EQ(*configure({a1_, b1_}), RelayStatus::active);
  ASSERT_TRUE(open(request_id(1), {a1_, b1_}));
  const auto port = relay_->advertised_address()->port();
  stun::Builder allocate(stun::method::allocate, stun::Class::request, stun::TransactionId{7});
  allocate.add(stun::attr::requested_transport, std::vector<std::uint8_t>{17, 0, 0, 0});
  const auto mine = allocate.take();
  ASSERT_TRUE(ask_relay(port, mine, 30s));  // the loop runs
  // Another host sends 1,000 credential-less Allocates of 3.9 KB a second of
  // the relay's clock, for 20 s.
  stun::Builder padded(stun::method::allocate, stun::Class::request, stun::TransactionId{9});
  padded.add(stun::attr::requested_transport, std::vector<std::uint8_t>{17, 0, 0, 0});
  // 3,900 bytes of padding keep the datagram under 4,096, so it is handled as a request and not
  // dropped for its size.
  padded.add(0x8022, std::string(3900, 's'));  // SOFTWARE, which nothing reads
  const auto flood = padded.take();
  boost::asio::io_context io;
  // Another loopback address, so that the relay sees the flood as coming from a different host
  // than the friend's requests.
  boost::asio::ip::udp::socket stranger(io, {boost::asio::ip::make_address("127.0.0.2"), 0});
  const boost::asio::ip::udp::endpoint relay{boost::asio::ip::make_address("127.0.0.1"), port};
  for (int round = 0; round < 200; ++round) {
    for (int i = 0; i < 100; ++i) stranger.send_to(boost::asio::buffer(flood), relay);
    clock_->advance(100ms);
    std::this_thread::sleep_for(1ms);
  }
  // Gives the relay's loop real time to work through what is still queued before the friend asks.
  std::this_thread::sleep_for(200ms);
  // The friend's device gets its challenge at once, and the flood cost the
  // day's budget no more than the strangers' allowance.
  EXPECT_TRUE(ask_relay(port, mine, 1s));
  EXPECT_LE(relay_->budget_used(), kUnauthenticatedAllowancePerDay);
  // Some answers were charged, so the upper bound above is not met merely because nothing was
  // counted.
  EXPECT_GT(relay_->budget_used(), 0u);
}

// The bytes waiting in the receive queue of the UDP socket on 127.0.0.1:port,
// and the datagrams it dropped, as /proc/net/udp tells.
std::pair<std::uint64_t, std::uint64_t> udp_queue(std::uint16_t port) {
  std::ifstream table("/proc/net/udp");
  std::string line;
  char local[16];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues;
    fields >> slot >> address >> remote >> state >> queues;
    // This also passes over the heading line, whose second word is no such address.
    if (address != local) continue;
    std::string field, last;
    while (fields >> field) last = field;
    // The queue field reads sent:received in hex, so the part after the colon is the receive
    // queue; the drop count is the last, decimal field of the row.
    return {std::stoull(queues.substr(queues.find(':') + 1), nullptr, 16), std::stoull(last)};
  }
  return {0, 0};
}

// The invariant of the transport's flood test, over the relay's own socket:
// strangers' credential-less Allocates from 4,096 and from 65,536 /24s (of
// 127/8, each datagram given its source with IP_PKTINFO) at 1,000 a second of
// the relay's clock, and a friend's device on a /24 of its own each try: its
// first Allocate is answered, or else its retransmission half a second on.
TEST_F(ControlTest, AFloodFromAnyNumberOfNetworksOverTheSocketLeavesFriendsTheirChallenge) {
  ASSERT_EQ(*configure({a1_, b1_}), RelayStatus::active);
  ASSERT_TRUE(open(request_id(1), {a1_, b1_}));
  const auto port = relay_->advertised_address()->port();
  stun::Builder allocate(stun::method::allocate, stun::Class::request, stun::TransactionId{7});
  allocate.add(stun::attr::requested_transport, std::vector<std::uint8_t>{17, 0, 0, 0});
  const auto flood = allocate.take();
  ASSERT_TRUE(ask_relay(port, flood, 30s));  // the loop runs
  // A plain socket rather than one per source: the source address is set on each datagram, and
  // opening 65,536 sockets would not do.
  const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sender, 0);
  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  relay.sin_port = htons(port);
  relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Runs on through all the calls, so each batch continues with the networks after those of the
  // last one.
  std::uint32_t next = 0;
  const auto flood_from = [&](std::uint32_t networks, int count) {
    for (int i = 0; i < count; ++i, ++next) {
      const std::uint32_t n = next % networks;
      in_pktinfo info{};
      // Spreads the index over the two middle octets: 300 becomes 127.2.44.7. From 65,280 on, 1 +
      // n / 256 reaches 256, whose bit is already set in 127, so the second octet becomes 0, which
      // no lower index uses. All 65,536 networks therefore stay distinct within 127/8.
      info.ipi_spec_dst.s_addr = htonl((127u << 24) | ((1 + n / 256) << 16) | ((n % 256) << 8) | 7u);
      // Control data has to be aligned as a cmsghdr, which a plain char array does not guarantee.
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof info)] = {};
      iovec data{const_cast<std::uint8_t*>(flood.data()), flood.size()};
      msghdr message{};
      message.msg_name = &relay;
      message.msg_namelen = sizeof relay;
      message.msg_iov = &data;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      auto* header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = IPPROTO_IP;
      header->cmsg_type = IP_PKTINFO;
      header->cmsg_len = CMSG_LEN(sizeof info);
      std::memcpy(CMSG_DATA(header), &info, sizeof info);
      ASSERT_EQ(::sendmsg(sender, &message, 0), static_cast<ssize_t>(flood.size()));
    }
  };
  // 100 ms of the relay's clock at a time, then its 100 datagrams, every one
  // of them handled on that clock (the clock moves on once the loop has
  // taken them all from its socket), so whatever the clock's step refilled
  // the flood spends before a friend asks.
  const auto dropped_before = udp_queue(port).second;
  const auto flood_for = [&](std::uint32_t networks, int tenths) {
    for (int t = 0; t < tenths; ++t) {
      clock_->advance(100ms);
      // The 100 datagrams go in four parts, each awaited before the next, so that no more than 25
      // of them wait in the socket's queue at a time.
      for (int part = 0; part < 4; ++part) {
        // Counted by the relay, not by its socket's queue: a loaded machine
        // may deliver loopback datagrams after sendmsg returns.
        const auto taken = relay_->datagrams_taken() + 25;
        flood_from(networks, 25);
        // Bounded in real time, so a relay that stops reading fails the assertion instead of
        // hanging the test.
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (relay_->datagrams_taken() < taken && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        ASSERT_GE(relay_->datagrams_taken(), taken) << "the relay did not take the flood";
      }
    }
  };
  for (const std::uint32_t networks : {4096u, 65536u}) {
    // Ten seconds of the relay's clock, 10,000 datagrams: more than two rounds of 4,096 networks,
    // but not yet one round of 65,536.
    flood_for(networks, 100);  // the tables full before the first friend comes
    int answered = 0;
    constexpr int kTries = 6;
    for (int t = 0; t < kTries; ++t) {
      // A further second of flood, 1,000 datagrams, before each friend, so each one meets a relay
      // under load.
      flood_for(networks, 10);
      // A different address for each try, and for each pass: the third octet runs 0 to 5 and then
      // 100 to 105. No friend profits from an earlier one's request.
      const std::string from = "127.250." + std::to_string(t + (networks == 4096u ? 0 : 100)) + ".1";
      bool got = ask_relay(port, flood, 2s, from.c_str()).has_value();
      if (!got) {
        // Half a second more of flood on the relay's clock, as it would pass before a client sends
        // its request again.
        flood_for(networks, 5);
        got = ask_relay(port, flood, 2s, from.c_str()).has_value();
      }
      answered += got ? 1 : 0;
    }
    EXPECT_EQ(answered, kTries) << networks << " networks";
  }
  // Had the socket lost datagrams, the flood that the relay met would have been weaker than the
  // test claims.
  EXPECT_EQ(udp_queue(port).second, dropped_before) << "the relay saw the whole flood";
  ::close(sender);
}

TEST_F(ControlTest, DisablingRetiresLiveRequests) {
  ASSERT_EQ(*configure({a1_, b1_}), RelayStatus::active);
  ASSERT_TRUE(open(request_id(1), {a1_, b1_}, 100'000));
  EXPECT_EQ(*configure({a1_, b1_}, false), RelayStatus::waiting);
  EXPECT_EQ(*configure({a1_, b1_}), RelayStatus::active);
  // The id is refused although the relay is active again, and the next id succeeds, so the refusal
  // belongs to the id and not to the relay's state.
  EXPECT_FALSE(open(request_id(1), {a1_, b1_}));
  EXPECT_TRUE(open(request_id(2), {a1_, b1_}));
  // Retired until the session's own expiry, 100 s after it opened.
  clock_->advance(100s);
  // The wall clock has to follow the manual one, because the expiry of the next request is
  // reckoned from it.
  now_ms_ += 100'000;
  EXPECT_TRUE(open(request_id(1), {a1_, b1_}));
}

// Started and stopped two hundred times, by stop and by a policy that drops
// the configured peers: each stop releases the socket, the mapping and the
// loop it started.
TEST_F(ControlTest, RepeatedStartsAndStopsLeaveNothingBehind) {
  // One start and stop. Even rounds end by stop, odd ones by a policy with none of the configured
  // peers; either way the full policy is applied again, so that the next round can start.
  auto cycle = [&](int round) {
    ASSERT_EQ(*configure({a1_, b1_}), RelayStatus::active) << round;
    ASSERT_TRUE(open(request_id(round), {a1_, b1_})) << round;
    if (round % 2 == 0) {
      relay_->stop();
    } else {
      admit({c1_});
    }
    EXPECT_FALSE(relay_->advertised_address()) << round;
    admit({a1_, b1_, b2_, c1_});
  };
  // Four rounds run before the baseline is taken, so that descriptors and threads which first use
  // creates once are not mistaken for leaks.
  for (int round = 0; round < 4; ++round) cycle(round);
  const auto fds = testing::own_fd_count();
  const auto threads = vorn::testing::own_thread_count();
  for (int round = 4; round < 204; ++round) {
    cycle(round);
    // A failed ASSERT inside the lambda leaves only the lambda, so the loop has to look for it.
    if (HasFatalFailure()) return;
  }
  // The cancelled loops end on the runtime's threads, a moment later.
  for (int i = 0; i < 500 && testing::own_fd_count() > fds + 4; ++i) std::this_thread::sleep_for(10ms);
  // Four descriptors of slack allow for loops that are still ending; 200 rounds leaking one each
  // would go far past it.
  EXPECT_LE(testing::own_fd_count(), fds + 4);
  EXPECT_EQ(network_->cell.use_count(), 1);
  EXPECT_EQ(vorn::testing::own_thread_count(), threads);
}

TEST_F(ControlTest, PowerRuleGatesTheRelay) {
  power("BAT0", {{"type", "Battery"}, {"present", "1"}, {"status", "Discharging"}});
  // A battery that is discharging makes the relay wait and is not an error; once external power
  // appears, the same configure succeeds.
  EXPECT_EQ(*configure({a1_, b1_}), RelayStatus::waiting);
  EXPECT_FALSE(open(request_id(1), {a1_, b1_}));
  power("wls", {{"type", "Wireless"}, {"online", "1"}});
  EXPECT_EQ(*configure({a1_, b1_}), RelayStatus::active);
}

TEST_F(ControlTest, OpenRules) {
  ASSERT_EQ(*configure({a1_, b1_, b2_}), RelayStatus::active);
  const auto refused = [](const auto& r) { return !r && r.error() == kRelayUnavailable; };
  // 120 seconds is the longest lead allowed: one millisecond more is refused, and so is an expiry
  // that is now or past.
  EXPECT_TRUE(open(request_id(1), {a1_, b1_}, 120'000));
  EXPECT_TRUE(refused(open(request_id(2), {a1_, b1_}, 120'001)));
  EXPECT_TRUE(refused(open(request_id(3), {a1_, b1_}, 0)));
  EXPECT_TRUE(refused(open(request_id(4), {a1_, b1_}, -5)));
  // The pair has an order: the same two devices the other way round are refused, as are two
  // devices of one account.
  EXPECT_TRUE(refused(open(request_id(5), {b1_, a1_})));
  EXPECT_TRUE(refused(open(request_id(6), {b1_, b2_})));
  EXPECT_TRUE(refused(open(request_id(7), {a1_, c1_})));  // admitted, not configured
  EXPECT_TRUE(refused(open(std::string(64, 'A'), {a1_, b1_})));
  EXPECT_TRUE(refused(open(request_id(8), {a1_})));

  // Repeating a request with the same id, devices and expiry is harmless and answers the same
  // tokens. The expiry agrees because the wall clock stands still between the calls; another
  // expiry or another device under that id is refused.
  const auto first = open(request_id(10), {a1_, b1_});
  const auto again = open(request_id(10), {a1_, b1_});
  ASSERT_TRUE(first && again);
  EXPECT_EQ(first.value()[0].token, again.value()[0].token);
  EXPECT_EQ(first.value()[1].token, again.value()[1].token);
  EXPECT_EQ(first.value()[0].url, "turn:203.0.114.7:" + std::to_string(relay_->advertised_address()->port()) +
                                 "?transport=udp");
  EXPECT_TRUE(refused(open(request_id(10), {a1_, b1_}, 61'000)));
  EXPECT_TRUE(refused(open(request_id(10), {a1_, b2_})));

  // Requests 1 and 10 are already open and count here; the loop adds sessions up to the limit.
  for (int n = 11; relay_->session_count() < kMaxSessions; ++n) ASSERT_TRUE(open(request_id(n), {a1_, b1_}));
  EXPECT_TRUE(refused(open(request_id(99), {a1_, b1_})));
  ASSERT_TRUE(relay_->close("main", kAccount, request_id(10)));
  EXPECT_TRUE(open(request_id(99), {a1_, b1_}));
  EXPECT_TRUE(refused(open(request_id(10), {a1_, b1_})));
  // Frees a place, so that the refusal of request 10 after this can come only from its being
  // retired and not from a full table of sessions.
  ASSERT_TRUE(relay_->close("main", kAccount, request_id(99)));
  // A closed id stays retired for 120 seconds of the relay's clock: still refused at 119, accepted
  // at 120.
  clock_->advance(119s);
  EXPECT_TRUE(refused(open(request_id(10), {a1_, b1_})));
  clock_->advance(1s);
  now_ms_ += 120'000;
  EXPECT_TRUE(open(request_id(10), {a1_, b1_}));
  EXPECT_EQ(relay_->close("main", kAccount, "xyz").error(), kRelayUnavailable);
  EXPECT_EQ(relay_->close("other", kAccount, request_id(1)).error(), kDirectUnavailable);
}

TEST_F(ControlTest, FullRetiredTableLocksOpeningOut) {
  ASSERT_EQ(*configure({a1_, b1_}), RelayStatus::active);
  // Closing an id that was never opened succeeds and still takes a place in the retired table; 256
  // of them fill it.
  for (int n = 0; n < 256; ++n) ASSERT_TRUE(relay_->close("main", kAccount, request_id(1000 + n)));
  // Lives through the lockout: an expiry while the table is full locks again.
  EXPECT_TRUE(open(request_id(1), {a1_, b1_}, 120'000));
  // The 257th finds no place, and as the relay could not remember it as retired, it refuses every
  // opening for the next 120 seconds.
  ASSERT_TRUE(relay_->close("main", kAccount, request_id(2000)));
  // Request 2 was never closed, so this refusal comes from the lockout.
  EXPECT_FALSE(open(request_id(2), {a1_, b1_}));
  clock_->advance(119s);
  EXPECT_FALSE(open(request_id(2), {a1_, b1_}));
  clock_->advance(1s);
  EXPECT_TRUE(open(request_id(2), {a1_, b1_}));
}

TEST_F(ControlTest, BudgetFileDecidesAvailability) {
  const auto file = root_ / "data" / "peerweave" / "friend-relay" / (std::to_string(now_ms_ / kDayMs) + ".usage");
  fs::create_directories(file.parent_path());
  // Seven bytes are not a whole number of four-byte records, so the day's budget cannot be read.
  // The relay is then unavailable and leaves the file as it found it.
  std::ofstream(file, std::ios::binary) << std::string(7, '\1');
  EXPECT_EQ(*configure({a1_, b1_}), RelayStatus::unavailable);
  EXPECT_EQ(fs::file_size(file), 7u);
  // The next UTC day opens a new file.
  now_ms_ = (now_ms_ / kDayMs + 1) * kDayMs;
  EXPECT_EQ(*configure({a1_, b1_}), RelayStatus::active);
  EXPECT_TRUE(fs::exists(file.parent_path() / (std::to_string(now_ms_ / kDayMs) + ".usage")));
}

// A caller that passes the window and state checks, so that the calls get through to the command
// bodies.
class MainSite final : public CallSite {
 public:
  bool calling_window_qualifies() const override { return true; }
  bool has_managed_state(ManagedState) const override { return true; }
  std::string window_label() const override { return "main"; }
};

TEST_F(ControlTest, CommandsBindTheirArgumentsAndAnswerRecords) {
  CommandBodies bodies;
  ASSERT_TRUE(register_peerweave_friend_relay_commands(bodies, {&runtime_, nullptr, relay_}));
  // Jobs run at once on the calling thread, so the dispatcher needs no queue of its own here.
  CommandDispatcher dispatcher(bodies, [](std::function<void()> job) { job(); });
  const auto invoke = [&](const std::string& name, const nlohmann::json& args) {
    // Shared with the reply, since the answer may come from a runtime thread while this one waits.
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    auto answer = promise->get_future();
    CommandCall call{{name, args, {}, std::make_shared<MainSite>()},
                     Reply([promise](CommandAnswer a) { promise->set_value(std::move(a)); }),
                     std::nullopt};
    EXPECT_TRUE(dispatcher.dispatch(std::move(call))) << name;
    EXPECT_EQ(answer.wait_for(30s), std::future_status::ready) << name;
    return answer.get();
  };
  const auto record = [](const RelayDevice& d) {
    return nlohmann::json{{"account", d.account}, {"device", d.device}, {"endpoint", d.endpoint}};
  };
  const auto configured = invoke("peerweave_friend_relay_configure",
                                 {{"accountId", kAccount}, {"enabled", true}, {"maxBytesPerDay", 1000000},
                                  {"peers", {record(a1_), record(b1_)}}});
  ASSERT_FALSE(configured.is_error()) << configured.text();
  EXPECT_EQ(nlohmann::json::parse(configured.text()), nlohmann::json({{"state", "active"}}));

  // A device record with a field the command does not know refuses the call, and the error names
  // the argument it was found in.
  auto extra = record(a1_);
  extra["note"] = "x";
  const auto unknown = invoke("peerweave_friend_relay_configure",
                              {{"accountId", kAccount}, {"enabled", true}, {"maxBytesPerDay", 1}, {"peers", {extra}}});
  ASSERT_TRUE(unknown.is_error());
  EXPECT_NE(unknown.text().find("peers"), std::string::npos) << unknown.text();

  const auto id = std::string(64, 'e');
  const auto opened = invoke("peerweave_friend_relay_open", {{"accountId", kAccount},
                                                             {"requestId", id},
                                                             {"devices", {record(a1_), record(b1_)}},
                                                             {"expiresAt", now_ms_ + 60'000}});
  ASSERT_FALSE(opened.is_error()) << opened.text();
  const auto sides = nlohmann::json::parse(opened.text());
  for (const char* side : {"first", "second"}) {
    EXPECT_EQ(std::string(sides[side]["url"]).rfind("turn:203.0.114.7:", 0), 0u);
    // The token is itself JSON text inside a JSON string, so it is parsed a second time.
    EXPECT_TRUE(nlohmann::json::parse(std::string(sides[side]["token"])).contains("media"));
  }
  const auto closed = invoke("peerweave_friend_relay_close", {{"accountId", kAccount}, {"requestId", id}});
  ASSERT_FALSE(closed.is_error()) << closed.text();
  EXPECT_EQ(closed.text(), "null");
  EXPECT_EQ(relay_->session_count(), 0u);
}

} // namespace
} // namespace vorn::peerweave::friend_relay

namespace vorn::peerweave::friend_relay {
namespace {

TEST(RelayAddresses, Ipv6CandidatesAreGlobalUnicastOutsideTheReservedBlocks) {
  // Candidates lie in 2000::/3, which leaves out fd00::1, fe80::1, ::1 and 4000::1. Within it, the
  // documentation blocks 2001:db8::/32 and 3fff::/20, Teredo (2001::/32) and 6to4 (2002::/16) are
  // refused too, while 3ffe::1 passes.
  const struct {
    const char* address;
    bool candidate;
  } cases[] = {{"2a00:1450::1", true},  {"2001:470::1", true},  {"3ffe::1", true},      {"2001:db8::1", false},
               {"2001:0:1::1", false},  {"2002:c000:204::1", false}, {"3fff::1", false}, {"fd00::1", false},
               {"fe80::1", false},      {"::1", false},         {"4000::1", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(is_ipv6_candidate(boost::asio::ip::make_address_v6(c.address)), c.candidate) << c.address;
  }
}

} // namespace
} // namespace vorn::peerweave::friend_relay
