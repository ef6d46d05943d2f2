// LAN services on two addresses of a veth pair inside a network namespace
// (in_netns.sh): the configure command, sends, and inbound frames written by
// hand from chosen source addresses.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include "child_process.h"
#include "lan_fakes.h"
#include "peerweave/direct_lan/configure.h"
#include "peerweave/direct_lan/lan_service.h"

namespace vorn::peerweave {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::make_address_v4;
using boost::asio::ip::tcp;
using testing::FakeResponder;
using testing::RecordingChannel;
using testing::ResponderLog;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kAccountA = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr std::string_view kAccountB = "1b2c3d4e-5f6a-4b7c-8d9e-0f1a2b3c4d5e";
const std::string kTagA(32, 'a');  // A announces it; B's `tag` for A
// B announces this one, and A registers it as the peer's `tag`: A's sends are addressed to it, and
// discovery of B carries it.
const std::string kTagB(32, 'b');

// Hooks that do nothing: the tests look at the LAN service itself, not at what the direct layer
// reports through them.
DirectLayerHooks quiet_hooks() {
  return {[](const std::optional<std::string>&, const std::map<DevicePair, PublicKey>&) {}, [] {}, [] {}, [] {}};
}

DirectConfigureRequest lan_policy(std::string_view account, std::string device, std::vector<LanDevice> peers) {
  return {"main", std::string(account), std::move(device), Mode::local, {}, std::move(peers)};
}

// A /16 LAN: its /24s are networks of their own to the permits.
LanInterface iface_of(const char* address) { return {7, "v", 0, {{make_address_v4(address), 16}}, {}, {}}; }

// Blocks the test thread until the task ends. The wait answers in two layers, and both must hold a
// value before the result is moved out. After 60 s without one, the throw fails the test at the
// call instead of dereferencing nothing.
template <typename T>
T run(core::Runtime& runtime, boost::asio::awaitable<T> task) {
  auto handle = runtime.spawn(std::move(task));
  auto result = handle.wait_for(std::chrono::seconds(60));
  if (!result || !*result) throw std::runtime_error("task did not finish");
  return std::move(**result);
}

// One machine of the pair, with a direct layer, a service slot and an event channel of its own.
// The responder is a fake and the interface list holds just `address`, so a test decides what is
// discovered and which networks count as local. `address` is kept as a pointer and must outlive
// the device; string literals do.
struct Device {
  Device(core::Runtime& runtime, std::string account, std::string device, const char* address)
      : account(std::move(account)), device(std::move(device)),
        slot(LanContext{&layer, &runtime, [log = log] { return std::make_unique<FakeResponder>(log); },
                        [address] { return std::optional(std::vector{iface_of(address)}); }}) {}

  std::string account;
  std::string device;
  DirectLayerState layer{quiet_hooks()};
  // Must stay declared before `slot`: members are built in declaration order, and the slot's
  // factory copies this pointer while the constructor runs. The copy shares the log, so a test can
  // read what the responder did.
  std::shared_ptr<ResponderLog> log = std::make_shared<ResponderLog>();
  LanServiceSlot slot;
  // Passed to each `lan_configure` call for this device, so that calls queue behind one another; a
  // test can hold it to line several up.
  core::AsyncMutex lock;
  std::shared_ptr<RecordingChannel> events = std::make_shared<RecordingChannel>(next_id++);
  static inline std::uint64_t next_id = 1;
};

class LanNetTest : public ::testing::Test {
 protected:
  // The policies go in first, since the registrations name the same accounts and devices. A
  // registration starts with the peer's tag, then the device's own, so the two lists mirror each
  // other: A has kTagB, kTagA and B has kTagA, kTagB.
  void SetUp() override {
    ASSERT_TRUE(a.layer.configure(lan_policy(kAccountA, "device-a", {{std::string(kAccountB), "device-b"}})));
    ASSERT_TRUE(b.layer.configure(lan_policy(kAccountB, "device-b", {{std::string(kAccountA), "device-a"}})));
    ASSERT_TRUE(configure(a, {{kTagB, kTagA, std::string(kAccountB), "device-b"}}));
    ASSERT_TRUE(configure(b, {{kTagA, kTagB, std::string(kAccountA), "device-a"}}));
  }

  // `window` and `account` are open to change so that tests can try a wrong window or another
  // account on the same slot; left alone, they are those SetUp uses.
  LanResult<void> configure(Device& d, std::vector<Registration> list, std::string window = "main",
                            std::optional<std::string> account = std::nullopt) {
    return run(runtime, lan_configure(d.slot, d.lock,
                                      LanConfigureArgs{std::move(window), account.value_or(d.account),
                                                       std::move(list), d.events}));
  }

  // Valid only while the account's service runs, as the result is dereferenced unchecked. The port
  // is asked for at each use rather than assumed fixed.
  std::uint16_t port_of(Device& d) { return d.slot.service_of(d.account)->port; }

  // A learns B's addresses as discovery would report them.
  void discover_b(std::vector<std::string> addresses) {
    // Hands A a resolved event directly, in place of a responder. The port is B's real one, so
    // addresses that B does not hold fail by their address alone. A later call replaces the
    // addresses of an earlier one, which the tests with silent addresses rely on.
    MdnsBrowseEvent e;
    e.kind = MdnsBrowseEvent::Kind::resolved;
    e.full_name = kTagB + "._vorn-pwv._tcp.local.";
    e.host_name = kTagB + ".local.";
    e.port = port_of(b);
    for (const auto& text : addresses) e.addresses.push_back({make_address(text), 0});
    handle_lan_browse_event(*a.slot.service_of(a.account), e);
  }

  LanResult<void> send_bytes(std::vector<std::uint8_t> bytes) {
    return run(runtime, lan_frame_send(a.slot, "main", a.account, kTagB, std::move(bytes)));
  }

  // For tests where only the size counts; the bytes are all alike. Tests that must tell frames
  // apart use `send_bytes`.
  LanResult<void> send(std::size_t size, std::string window = "main") {
    return run(runtime, lan_frame_send(a.slot, std::move(window), a.account, kTagB,
                                       std::vector<std::uint8_t>(size, 0x5a)));
  }

  // A raw connection to B's listener from `source`.
  tcp::socket raw_to_b(const char* source) {
    // Binding before connecting fixes the source address that B will judge; port 0 lets the kernel
    // pick a free one. A successful connect only means that the connection is in B's listen queue,
    // not that B has accepted it.
    tcp::socket socket(io);
    socket.open(tcp::v4());
    socket.bind(tcp::endpoint(make_address(source), 0));
    socket.connect(tcp::endpoint(make_address("10.77.0.20"), port_of(b)));
    return socket;
  }

  static std::vector<std::uint8_t> header(const std::string& tag, std::uint32_t length) {
    // Starts from a real frame with an empty payload and overwrites the length, so the header can
    // promise bytes that are not sent or a length the encoder was not given.
    auto frame = encode_lan_frame(*parse_lan_tag(tag), {});
    // Big-endian, in bytes 20 to 23: a length of 16'409 is 0x4019 and gives 00 00 40 19, while 100
    // gives 00 00 00 64.
    for (int i = 0; i < 4; ++i) frame[20 + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
    return frame;
  }

  // The first permit of an address is its own only while it holds none: the
  // connection of the friend's frame before must be over at B, which on a
  // loaded machine can take longer than the pause between two frames.
  static bool friend_holds_no_permit(const LanService& service) {
    const auto friend_address = make_address("10.77.0.1");
    return vorn::testing::eventually([&] { return service.connection_permits.held_by(friend_address) == 0; });
  }

  // How long until the peer closes (reads and drops anything it sends).
  static Clock::duration until_closed(tcp::socket& socket) {
    // An orderly end and a reset both count as closed, since B may close with unread bytes still
    // waiting. There is no limit here: the call blocks for as long as B keeps the connection, so
    // callers judge the returned time.
    const auto start = Clock::now();
    std::array<char, 64> sink{};
    boost::system::error_code error;
    while (!error) (void)socket.read_some(boost::asio::buffer(sink), error);
    return Clock::now() - start;
  }

  // Declared before the devices so that it is destroyed after them: their slots keep a pointer to
  // it.
  core::Runtime runtime{core::RuntimeConfig{2}};
  boost::asio::io_context io;
  Device a{runtime, std::string(kAccountA), "device-a", "10.77.0.1"};
  Device b{runtime, std::string(kAccountB), "device-b", "10.77.0.20"};
};

TEST_F(LanNetTest, LargestPayloadArrivesAsPacket) {
  discover_b({"10.77.0.20"});
  ASSERT_EQ(a.events->messages(), std::vector<std::string>{R"({"type":"found","tag":")" + kTagB + R"("})"});
  ASSERT_TRUE(send(kLanMaxPayload));
  ASSERT_TRUE(b.events->wait_for(1));
  const auto packet = nlohmann::json::parse(b.events->messages().at(0));
  EXPECT_EQ(packet["type"], "packet");
  EXPECT_EQ(packet["tag"], kTagA);
  EXPECT_EQ(packet["bytes"].size(), kLanMaxPayload);

  // Just outside the allowed sizes at both ends. The refusal is the LAN error, unlike the one for
  // a wrong window below.
  for (std::size_t size : {std::size_t{0}, kLanMaxPayload + 1}) {
    auto refused = send(size);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kLanUnavailable);
  }
  // The layer was configured for "main", so another window is turned away with the direct layer's
  // error even though size and peer are fine.
  auto window = send(10, "other");
  ASSERT_FALSE(window);
  EXPECT_EQ(window.error(), kDirectUnavailable);
}

TEST_F(LanNetTest, WhileThePageIsBehindTheNextConnectionWaitsAndItsFrameArrivesAfter) {
  discover_b({"10.77.0.20"});
  // B's page is behind: B takes no connection, so A's frame waits in B's
  // listen queue, its time limit not yet started.
  b.events->set_behind();
  ASSERT_TRUE(send(100));  // one frame, so the accept loop is waiting for room
  ASSERT_TRUE(b.events->wait_for(1));
  auto second = runtime.spawn(lan_frame_send(a.slot, "main", a.account, kTagB, std::vector<std::uint8_t>(200, 1)));
  // Longer than the 2 s a stalled connection is given. Had the limit started when A connected, the
  // second frame would be lost by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(b.events->messages().size(), 1u);
  b.events->catch_up();
  ASSERT_TRUE(b.events->wait_for(2));
  EXPECT_EQ(nlohmann::json::parse(b.events->messages().at(1))["bytes"].size(), 200u);
  // The time spent in the queue must not have failed the send either.
  auto sent = second.wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(sent && *sent);
  EXPECT_TRUE(**sent);
}

// An accept that fails for want of descriptors (the process at its limit for
// a moment) must not leave the service listening but deaf: once descriptors
// are free again, the connection that waited is taken and a frame arrives.
TEST_F(LanNetTest, AServiceKeepsAcceptingAfterAnAcceptFailed) {
  discover_b({"10.77.0.20"});
  // Opened and bound while descriptors are still free; only the connect, which needs no new
  // descriptor on this side, is left for the shortage.
  tcp::socket waiting(io);
  waiting.open(tcp::v4());
  waiting.bind(tcp::endpoint(make_address("10.77.0.1"), 0));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  // The limit bounds descriptor numbers, and new ones take the lowest free number. With `waiting`
  // at 20 the limit becomes 84, so a few dozen duplicates fill the process instead of many
  // thousands. The `min` keeps the limit from being raised.
  lowered.rlim_cur = std::min<rlim_t>(saved.rlim_cur, static_cast<rlim_t>(waiting.native_handle()) + 64);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> fillers;
  for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) fillers.push_back(fd);
  // Read at once, before another call can overwrite it. It is checked only after the limit is
  // back.
  const int exhausted = errno;
  boost::system::error_code connect_error;
  // The kernel completes the handshake through the listen queue, so this succeeds although B has
  // no descriptor to accept with.
  waiting.connect(tcp::endpoint(make_address("10.77.0.20"), port_of(b)), connect_error);
  const auto service = b.slot.service_of(b.account);
  const bool failed = vorn::testing::eventually([&] { return service->accept_failures.load() > 0; });
  // Descriptors and limit are given back before the outcomes are asserted: a failing ASSERT leaves
  // the test, and the shortage would carry over into the tests after it.
  for (const int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(exhausted, EMFILE);
  ASSERT_FALSE(connect_error) << connect_error.message();
  ASSERT_TRUE(failed) << "the service's accept never met the shortage";

  (void)until_closed(waiting);  // its permit is the friend address's own again
  ASSERT_TRUE(send(10));
  ASSERT_TRUE(b.events->wait_for(1));
  EXPECT_EQ(nlohmann::json::parse(b.events->messages().at(0))["type"], "packet");
}

TEST_F(LanNetTest, UndiscoveredPeerIsRefused) {
  // A has B registered but has seen no address for it, so there is nowhere to send.
  auto refused = send(10);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kLanUnavailable);
}

TEST_F(LanNetTest, BadFramesCloseWithoutRecord) {
  // Lengths B must refuse from the header alone. No payload follows, so the 1.5 s bound matters:
  // it is below the 2 s stall limit, and a close within it comes from the length, not from
  // waiting.
  for (std::uint32_t length : {0u, 16'409u}) {
    auto socket = raw_to_b("10.77.0.1");
    boost::asio::write(socket, boost::asio::buffer(header(kTagA, length)));
    EXPECT_LT(until_closed(socket), std::chrono::milliseconds(1'500));
  }
  {  // an unregistered tag
    auto socket = raw_to_b("10.77.0.1");
    // kTagB is B's own tag; the one B has registered for its peer is kTagA.
    boost::asio::write(socket, boost::asio::buffer(header(kTagB, 1)));
    (void)until_closed(socket);
  }
  {  // from a subnet the service does not list: closed before anything is read
    auto socket = raw_to_b("192.168.99.2");
    auto frame = encode_lan_frame(*parse_lan_tag(kTagA), std::vector<std::uint8_t>{1});
    // B may close before the write is done, so an error here is as good as none.
    boost::system::error_code ignored;
    boost::asio::write(socket, boost::asio::buffer(frame), ignored);
    EXPECT_LT(until_closed(socket), std::chrono::milliseconds(1'500));
  }
  {  // a good frame still arrives, and bytes after it are never read
    auto socket = raw_to_b("10.77.0.1");
    // The length says 3, so the 9 appended below lies outside the frame and must not show up in
    // the record.
    auto frame = encode_lan_frame(*parse_lan_tag(kTagA), std::vector<std::uint8_t>{1, 2, 3});
    frame.push_back(9);
    boost::asio::write(socket, boost::asio::buffer(frame));
    (void)until_closed(socket);
  }
  ASSERT_TRUE(b.events->wait_for(1));
  // Comparing the whole list also shows that none of the refused connections above left a record.
  EXPECT_EQ(b.events->messages(),
            std::vector<std::string>{R"({"type":"packet","tag":")" + kTagA + R"(","bytes":[1,2,3]})"});
}

TEST_F(LanNetTest, StalledPeerClosedAfterTwoSecondsAndThirteenthAtOnce) {
  std::vector<tcp::socket> held;
  // Taken before the first connection, so its accept, and the limit's start,
  // come after it however slowly the machine runs.
  const auto opened = Clock::now();
  for (int i = 0; i < 12; ++i) {
    held.push_back(raw_to_b("10.77.0.1"));
    boost::asio::write(held.back(), boost::asio::buffer(header(kTagA, 100)));  // header, then silence
  }
  // Gives B time to accept all twelve, so that the next connection is the one over the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto thirteenth = raw_to_b("10.77.0.1");
  // Well under the 2 s limit, so the thirteenth was turned away for want of a permit rather than
  // timed out.
  EXPECT_LT(until_closed(thirteenth), std::chrono::milliseconds(1'000));
  (void)until_closed(held.front());
  const auto stalled = Clock::now() - opened;
  EXPECT_GE(stalled, std::chrono::milliseconds(1'950));  // 2 s after its accept
  EXPECT_LT(stalled, std::chrono::seconds(15));
  EXPECT_TRUE(b.events->messages().empty());
}

TEST_F(LanNetTest, AHostHoldingStalledConnectionsDoesNotStopAFriendsFrames) {
  discover_b({"10.77.0.20"});
  // Another host of the link holds every permit it can get, re-opening as the
  // 2 s limit closes them, while the friend sends a frame every 100 ms.
  std::vector<tcp::socket> held;
  // Fourteen is more than one address may hold, so the surplus is turned away and the address sits
  // at its limit. The sockets stay in `held` because destroying one would close it and free its
  // permit.
  const auto hold = [&] {
    for (int i = 0; i < 14; ++i) {
      held.push_back(raw_to_b("10.77.0.30"));
      boost::system::error_code ignored;
      boost::asio::write(held.back(), boost::asio::buffer(header(kTagA, 100)), ignored);
    }
  };
  hold();
  const auto service = b.slot.service_of(b.account);
  for (int i = 0; i < 200 && service->connection_permits.held_by(make_address("10.77.0.30")) < kLanPermits; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(service->connection_permits.held_by(make_address("10.77.0.30")), kLanPermits);
  constexpr int kFrames = 30;
  for (int i = 0; i < kFrames; ++i) {
    // Each round pauses 100 ms, so by frame 21 at least 2.1 s have passed and the first
    // connections are over their 2 s limit. The holder then takes the permits again while the
    // friend is still sending.
    if (i == 21) hold();  // once the first ones ran into their limit
    ASSERT_TRUE(friend_holds_no_permit(*service)) << i;
    ASSERT_TRUE(send(5)) << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(b.events->wait_for(kFrames));
  EXPECT_EQ(b.events->messages().size(), static_cast<std::size_t>(kFrames));
}

TEST_F(LanNetTest, EightAddressesHoldingPermitsLeaveAFriendsFramesArrivingOrItsSenderTold) {
  discover_b({"10.77.0.20"});
  // Another host of the link holds every permit its eight addresses can get,
  // re-opening as the 2 s limit closes them.
  std::vector<tcp::socket> held;
  // 8 addresses with 14 connections each make 112, far beyond the 24 their common /24 may hold.
  // The network is full although no address needs its whole share.
  const auto hold = [&] {
    for (int host = 30; host < 38; ++host) {
      const auto address = "10.77.0." + std::to_string(host);
      for (int i = 0; i < 14; ++i) {
        held.push_back(raw_to_b(address.c_str()));
        boost::system::error_code ignored;
        boost::asio::write(held.back(), boost::asio::buffer(header(kTagA, 100)), ignored);
      }
    }
  };
  hold();
  const auto service = b.slot.service_of(b.account);
  const auto network = make_address("10.77.0.30");
  for (int i = 0; i < 200 && service->connection_permits.held_in_network_of(network) < kLanConnectionPermitsPerNetwork;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(service->connection_permits.held_in_network_of(network), kLanConnectionPermitsPerNetwork);
  // The friend, on the same network, sends one frame at a time, then six at
  // once: every frame either arrives or its send fails.
  std::set<std::uint8_t> told_sent;
  // The mark is the payload's first byte, by which an arrived frame is matched to its send. Single
  // frames use 0 to 29 and the burst 100 to 105, so the marks do not collide.
  const auto sent = [&](std::uint8_t mark, const LanResult<void>& result) {
    if (result) told_sent.insert(mark);
  };
  constexpr int kFrames = 30;
  for (int i = 0; i < kFrames; ++i) {
    if (i == 21) hold();  // once the first ones ran into their limit
    ASSERT_TRUE(friend_holds_no_permit(*service)) << i;
    const auto result = send_bytes(std::vector<std::uint8_t>(5, static_cast<std::uint8_t>(i)));
    EXPECT_TRUE(result) << i << ": an address holding none gets one";
    sent(static_cast<std::uint8_t>(i), result);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Only the first of these is sure of a permit, because the friend's address then holds none. The
  // others may fail, as long as their sender is told.
  std::vector<core::Task<LanResult<void>>> at_once;
  for (int i = 0; i < 6; ++i) {
    at_once.push_back(runtime.spawn(lan_frame_send(a.slot, "main", a.account, kTagB,
                                                   std::vector<std::uint8_t>(5, static_cast<std::uint8_t>(100 + i)))));
  }
  for (int i = 0; i < 6; ++i) {
    auto result = at_once[static_cast<std::size_t>(i)].wait_for(std::chrono::seconds(30));
    ASSERT_TRUE(result && *result);
    sent(static_cast<std::uint8_t>(100 + i), **result);
  }
  // The 30 single frames plus at least one of the six: 31.
  EXPECT_GE(told_sent.size(), static_cast<std::size_t>(kFrames + 1));
  ASSERT_TRUE(b.events->wait_for(told_sent.size()));
  std::set<std::uint8_t> arrived;
  for (const auto& message : b.events->messages()) arrived.insert(nlohmann::json::parse(message)["bytes"][0].get<std::uint8_t>());
  // Equal sets rule out both faults: a frame reported sent that got lost, and one reported failed
  // that arrived after all.
  EXPECT_EQ(arrived, told_sent);
}

// Invariant: whatever number of addresses on whatever prefixes of the LAN hold
// stalled connections, a friend's frames arrive, each told sent. Holders
// here: 100 addresses of the friend's own /24, and 30 spread over four /24s
// of the /16. Each keeps 14 connections open that wrote a header and stall
// (1,400 and 420, against 24 a network and 96 in all), opening another the
// moment one is closed (turned away, or its permit taken by a newcomer): the
// cheapest way to contest a permit taken from it.
TEST_F(LanNetTest, AnyNumberOfAddressesHoldingConnectionsLeaveAFriendsFramesArriving) {
  discover_b({"10.77.0.20"});
  std::vector<std::string> one_network;
  for (int host = 40; host < 140; ++host) one_network.push_back("10.77.0." + std::to_string(host));
  std::vector<std::string> over_slash16;
  for (int i = 0; i < 30; ++i) over_slash16.push_back("10.77." + std::to_string(1 + i % 4) + "." + std::to_string(5 + i));
  const struct {
    const char* name;
    const std::vector<std::string>& holders;
  } cases[] = {{"100 addresses of the friend's /24", one_network}, {"30 addresses over four /24s", over_slash16}};
  const auto service = b.slot.service_of(b.account);
  for (const auto& c : cases) {
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> reopened{0};
    std::atomic<bool> opened{false};
    // The sockets and their io_context belong to this thread alone; the test and the thread signal
    // each other through the three atomics.
    std::thread holding([&] {
      boost::asio::io_context own;
      struct Held {
        std::string source;
        tcp::socket socket;
      };
      std::vector<Held> held;
      // Errors are swallowed because B may turn a connection away at any step; the loop below then
      // finds it closed and tries again. Connect and write run blocking, and only then is the
      // socket made non-blocking, so that the probing read cannot hold up the other holders.
      const auto open = [&](const std::string& source) {
        tcp::socket socket(own);
        boost::system::error_code error;
        socket.open(tcp::v4(), error);
        socket.bind(tcp::endpoint(make_address(source), 0), error);
        socket.connect(tcp::endpoint(make_address("10.77.0.20"), port_of(b)), error);
        if (!error) boost::asio::write(socket, boost::asio::buffer(header(kTagA, 100)), error);
        socket.non_blocking(true, error);
        return socket;
      };
      for (const auto& source : c.holders)
        for (int i = 0; i < 14; ++i) held.push_back({source, open(source)});
      std::vector<pollfd> polls(held.size());
      opened = true;
      while (!stop.load()) {
        // Filled anew each round, as a reopened socket can have another descriptor. The 20 ms
        // limit of the poll lets the loop notice `stop` even when nothing happens.
        for (std::size_t i = 0; i < held.size(); ++i) polls[i] = {held[i].socket.native_handle(), POLLIN, 0};
        if (::poll(polls.data(), polls.size(), 20) <= 0) continue;
        for (std::size_t i = 0; i < held.size(); ++i) {
          if (polls[i].revents == 0) continue;
          std::array<char, 64> sink{};
          boost::system::error_code error;
          (void)held[i].socket.read_some(boost::asio::buffer(sink), error);
          // Nothing to read and no close: the connection still stands. Any other outcome makes the
          // holder open a new one from the same source.
          if (error == boost::asio::error::would_block) continue;
          held[i].socket.close(error);
          held[i].socket = open(held[i].source);
          ++reopened;
        }
      }
    });
    // The holders have what they can get before the friend comes.
    ASSERT_TRUE(vorn::testing::eventually([&] { return opened.load(); }, std::chrono::seconds(60))) << c.name;
    const auto network = make_address(c.holders.front());
    EXPECT_EQ(service->connection_permits.held_in_network_of(network), kLanConnectionPermitsPerNetwork) << c.name;
    std::set<std::uint8_t> told_sent;
    constexpr int kFrames = 30;
    int failed = 0;
    // B's channel keeps the messages of the case before, and the marks start at 0 again, so only
    // messages from this index on belong to this case.
    const auto first = b.events->messages().size();
    for (int i = 0; i < kFrames; ++i) {
      // Sent without waiting for the friend's former permit to be released: here even a friend
      // that still holds one must get through.
      const auto result = send_bytes(std::vector<std::uint8_t>(5, static_cast<std::uint8_t>(i)));
      if (result) told_sent.insert(static_cast<std::uint8_t>(i));
      else ++failed;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The thread is stopped and joined before the results are asserted. Its sockets are destroyed
    // as it ends, which lets the permits drain to 0 at the end of the case, so the next case
    // starts with none held.
    stop = true;
    holding.join();
    EXPECT_EQ(failed, 0) << c.name;
    ASSERT_TRUE(b.events->wait_for(first + told_sent.size())) << c.name;
    std::set<std::uint8_t> arrived;
    for (std::size_t m = first; m < b.events->messages().size(); ++m) {
      arrived.insert(nlohmann::json::parse(b.events->messages()[m])["bytes"][0].get<std::uint8_t>());
    }
    EXPECT_EQ(arrived, told_sent) << c.name;
    EXPECT_LE(service->connection_permits.held(), kLanConnectionPermitsInAll) << c.name;
    std::cerr << c.name << ": holders reopened " << reopened.load() << " connections\n";
    ASSERT_TRUE(vorn::testing::eventually([&] { return service->connection_permits.held() == 0; })) << c.name;
  }
}

TEST_F(LanNetTest, ReplacedRegistrationDropsPayload) {
  auto socket = raw_to_b("10.77.0.1");
  boost::asio::write(socket, boost::asio::buffer(header(kTagA, 3)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Same peer tag and device, but another tag of B's own. The pause before it lets B read the
  // header under the old registration, so the payload comes in under one that has been replaced
  // and must be dropped.
  ASSERT_TRUE(configure(b, {{kTagA, std::string(32, 'c'), std::string(kAccountA), "device-a"}}));
  const std::vector<std::uint8_t> payload{1, 2, 3};
  boost::asio::write(socket, boost::asio::buffer(payload));
  (void)until_closed(socket);
  EXPECT_TRUE(b.events->messages().empty());
}

TEST_F(LanNetTest, InboundBudgetPerSecond) {
  const std::vector<std::uint8_t> full(kLanMaxPayload, 1);
  auto frame = encode_lan_frame(*parse_lan_tag(kTagA), full);
  const auto start = Clock::now();
  // Sixteen frames of the largest size use up what B takes in one second; the small frame after
  // them is then over the budget.
  for (int i = 0; i < 16; ++i) {
    auto socket = raw_to_b("10.77.0.1");
    boost::asio::write(socket, boost::asio::buffer(frame));
    (void)until_closed(socket);
  }
  auto small = encode_lan_frame(*parse_lan_tag(kTagA), std::vector<std::uint8_t>{1});
  {
    auto socket = raw_to_b("10.77.0.1");
    boost::asio::write(socket, boost::asio::buffer(small));
    (void)until_closed(socket);
  }
  // On a slow machine the small frame may fall into the next second and be taken, so it is only
  // required to be missing when all 17 were over within 900 ms.
  const bool same_second = Clock::now() - start < std::chrono::milliseconds(900);
  ASSERT_TRUE(b.events->wait_for(16));
  if (same_second) EXPECT_EQ(b.events->messages().size(), 16u);
  std::this_thread::sleep_for(std::chrono::milliseconds(1'100));
  auto socket = raw_to_b("10.77.0.1");
  boost::asio::write(socket, boost::asio::buffer(small));
  (void)until_closed(socket);
  // After the pause the budget is fresh: 16 + 1 = 17 when the first small frame was dropped, and
  // 18 is expected when the run was slow.
  ASSERT_TRUE(b.events->wait_for(same_second ? 17 : 18));
}

TEST_F(LanNetTest, SilentAddressesAndPermits) {
  // 10.77.0.9 is on the link but nobody answers for it.
  discover_b({"10.77.0.20", "10.77.0.9"});  // sorted: the silent one first
  const auto silent_first = Clock::now();
  ASSERT_TRUE(send(5));
  EXPECT_GE(Clock::now() - silent_first, std::chrono::milliseconds(400));
  ASSERT_TRUE(b.events->wait_for(1));

  discover_b({"10.77.0.9"});
  auto one_silent = Clock::now();
  ASSERT_FALSE(send(5));
  EXPECT_GE(Clock::now() - one_silent, std::chrono::milliseconds(400));

  discover_b({"10.77.0.3", "10.77.0.4", "10.77.0.5", "10.77.0.6"});
  const auto start = Clock::now();
  auto failed = send(5);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kLanUnavailable);
  // Four silent addresses at 400 ms or more each: tried all at once they would be over in little
  // more than one wait, so 1.7 s shows them tried in turn.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1'700));

  std::vector<core::Task<LanResult<void>>> pending;
  // Each of these is busy with the four silent addresses for at least 1.7 s, long enough to hold
  // all send permits while the thirteenth is tried.
  for (int i = 0; i < 12; ++i)
    pending.push_back(runtime.spawn(lan_frame_send(a.slot, "main", a.account, kTagB, std::vector<std::uint8_t>{1})));
  const auto service = a.slot.service_of(a.account);
  for (int i = 0; i < 200 && service->send_permits.available() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto thirteenth = send(5);
  ASSERT_FALSE(thirteenth);
  EXPECT_EQ(thirteenth.error(), kLanUnavailable);
  // Waits for the sends to end before the fixture, and the service they use, is torn down.
  for (auto& task : pending) (void)task.wait_for(std::chrono::seconds(30));
}

TEST_F(LanNetTest, StopDuringConnectEndsTheSend) {
  discover_b({"10.77.0.3", "10.77.0.4", "10.77.0.5", "10.77.0.6"});
  const auto start = Clock::now();
  auto pending = runtime.spawn(lan_frame_send(a.slot, "main", a.account, kTagB, std::vector<std::uint8_t>{1}));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // An empty list stops A's service while the send is still trying the first addresses.
  ASSERT_TRUE(configure(a, {}));
  auto result = pending.wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(result && *result);
  ASSERT_FALSE(**result);
  EXPECT_EQ((**result).error(), kLanUnavailable);
  // Trying all four addresses takes at least 1.7 s, so a quicker failure was caused by the stop.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1'700));
}

TEST_F(LanNetTest, ConfigureRules) {
  std::vector<LanDevice> peers;
  std::vector<Registration> list;
  // One more than a list may hold; the `pop_back` below leaves 96, which is accepted. The policy
  // names all 97 devices, so the count alone is at fault.
  for (int i = 0; i < 97; ++i) {
    peers.push_back({std::string(kAccountB), "device-" + std::to_string(i)});
    char tag[33], local[33];
    // 32 hex digits and the terminator fill the 33 bytes. Peer tags are odd and own tags even, 1
    // and 2 up to 193 and 194, so no tag occurs twice.
    std::snprintf(tag, sizeof tag, "%032x", 2 * i + 1);
    std::snprintf(local, sizeof local, "%032x", 2 * i + 2);
    list.push_back({tag, local, std::string(kAccountB), "device-" + std::to_string(i)});
  }
  ASSERT_TRUE(a.layer.configure(lan_policy(kAccountA, "device-a", peers)));
  auto too_many = configure(a, list);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error(), kLanUnavailable);
  list.pop_back();
  const auto before = a.slot.service_of(a.account);
  ASSERT_TRUE(configure(a, list));
  EXPECT_EQ(a.slot.service_of(a.account), before);  // updated, not restarted

  const std::string letters(128, 'x');
  ASSERT_TRUE(a.layer.configure(lan_policy(kAccountA, "device-a", {{std::string(kAccountB), letters}})));
  EXPECT_TRUE(configure(a, {{kTagB, kTagA, std::string(kAccountB), letters}}));
  // One character over the longest accepted id of 128, then an empty id, a dot and a space. The
  // policy does not list these ids either.
  for (const std::string bad : {std::string(129, 'x'), std::string(), std::string("a.b"), std::string("a b")}) {
    auto refused = configure(a, {{kTagB, kTagA, std::string(kAccountB), bad}});
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), kLanUnavailable);
  }
  auto bad_account = configure(a, {{kTagB, kTagA, "B", letters}});
  ASSERT_FALSE(bad_account);
  EXPECT_EQ(bad_account.error(), "Invalid account id");
  auto window = configure(a, {{kTagB, kTagA, std::string(kAccountB), letters}}, "settings");
  ASSERT_FALSE(window);
  EXPECT_EQ(window.error(), kDirectUnavailable);

  // An empty list stops the service whatever the policy says.
  ASSERT_TRUE(a.layer.configure(lan_policy(kAccountA, "device-a", {})));
  a.layer.reset_account_links(std::nullopt);
  ASSERT_TRUE(configure(a, {}));
  EXPECT_FALSE(a.slot.service_of(a.account));
}

TEST_F(LanNetTest, AnotherAccountReplacesTheService) {
  // The direct layer now serves B on device A's machine: B's start replaces A's service.
  ASSERT_TRUE(a.layer.configure(lan_policy(kAccountB, "device-x", {{std::string(kAccountA), "device-y"}})));
  // The slot runs one service at a time, so starting account B on it must end account A's.
  ASSERT_TRUE(configure(a, {{kTagB, kTagA, std::string(kAccountA), "device-y"}}, "main", std::string(kAccountB)));
  EXPECT_FALSE(a.slot.service_of(kAccountA));
  EXPECT_TRUE(a.slot.service_of(kAccountB));
  // The responder shares this log, so its mutex is held for the read. Exactly one shutdown: A's
  // responder was closed, and the one serving B was left running.
  std::lock_guard lock(a.log->mutex);
  EXPECT_EQ(a.log->shutdowns, 1);
}

TEST_F(LanNetTest, CallQueuedBehindAStopFails) {
  // Holding the lock keeps both calls waiting. The 200 ms pauses fix their order, the stop first
  // and the start second, before `guard.reset()` lets them run.
  auto guard = a.lock.try_lock();
  ASSERT_TRUE(guard);
  auto first = runtime.spawn(lan_configure(a.slot, a.lock, LanConfigureArgs{"main", a.account, {}, a.events}));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto second = runtime.spawn(lan_configure(
      a.slot, a.lock,
      LanConfigureArgs{"main", a.account, {{kTagB, kTagA, std::string(kAccountB), "device-b"}}, a.events}));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  guard.reset();
  auto first_result = first.wait_for(std::chrono::seconds(30));
  auto second_result = second.wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(first_result && *first_result && second_result && *second_result);
  EXPECT_TRUE(**first_result);
  // The same list succeeds in SetUp. It fails here because the call was already waiting when the
  // stop ran, and a stop must not be undone by a call made before it took effect.
  ASSERT_FALSE(**second_result);
  EXPECT_EQ((**second_result).error(), kLanUnavailable);
}

TEST_F(LanNetTest, PolicyChangeRechecksTheService) {
  ASSERT_TRUE(a.layer.configure(lan_policy(kAccountA, "device-a", {})));
  // The new policy no longer lists B's device, the only one A has registered, so the recheck must
  // stop the service without another `lan_configure` call.
  a.slot.recheck();
  EXPECT_FALSE(a.slot.service_of(a.account));
}

} // namespace
} // namespace vorn::peerweave
