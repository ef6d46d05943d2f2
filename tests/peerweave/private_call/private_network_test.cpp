// A private-call lane between two devices over the private Tor network, each
// device with its own Tor layer, tor daemon and onion service: B registers
// the lane, A dials B's onion service on port 4443 (storing the client
// authorization key for it first), both run the keyed handshake, and frames
// of both devices' loopback ICE cross inside the onion stream. Ending B's Tor
// runtime ends the forwarding on both devices.
//
// Descriptors take a while to reach the directories, so the dial is repeated
// until one gets through; every wait has its own deadline, well inside
// ctest's timeout.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "call_device.h"
#include "loopback_client.h"
#include "peerweave/calls/private_transport/caller.h"
#include "peerweave/calls/private_transport/receiver.h"
#include "tor_network_hosts.h"

namespace vorn::peerweave {
namespace {

using namespace testing;

constexpr auto kServicesUp = 150s;
constexpr auto kReachLimit = 180s;
constexpr auto kExchangeLimit = 60s;

int loopback_listener() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(fd, 4);
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// Reads what has arrived without waiting; false once the peer has ended.
bool drain(int fd, std::string& into) {
  char buffer[4096];
  for (;;) {
    const auto n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    return !(n == 0);
  }
}

std::string framed(std::string_view payload) {
  return std::string{static_cast<char>(payload.size() >> 8), static_cast<char>(payload.size())} + std::string(payload);
}

class PrivateCallOverTor : public ::testing::Test {
 protected:
  PrivateCallOverTor() {
    a_.account = "0f8fad5b-d9cb-469f-a165-70867728950e";
    b_.account = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    for (Host* host : {&a_, &b_}) host->layer = network_layer(*host, io_, clock_, lines_);
    for (auto [host, transport] : {std::pair{&a_, &a_transport_}, std::pair{&b_, &b_transport_}}) {
      transport->layer = host->layer.get();
      transport->clock = &clock_;
      transport->executor = io_.get_executor();
      transport->open_stream = tor_private_call_opener(*host->layer);
      transport->run_blocking = [](LoopbackDial dial) -> asio::awaitable<core::Expected<core::UniqueFd, std::string>> {
        co_return dial();
      };
    }
    b_.listener->set_receiver([this](const TorRuntimePtr& runtime, tor_client::IncomingStream request,
                                     TlsConfigPtr server) {
      private_call_listener(b_transport_, runtime, std::move(request), std::move(server));
    });
  }

  ~PrivateCallOverTor() override {
    media_.send(true);
    for (Host* host : {&a_, &b_}) host->layer->reset_tor_layer();
    EXPECT_TRUE(run_to_end(io_)) << "work was still queued a minute after the Tor layers were reset";
    for (int fd : fds_) ::close(fd);
  }

  void configure(Host& host, nlohmann::json friends) { configure_on_network(io_, host, std::move(friends)); }

  // What the verified privateCall option of each device would hold.
  void name_each_other() {
    for (auto [self, peer, self_id, peer_id] :
         {std::tuple{&a_, &b_, "device-a", "device-b"}, std::tuple{&b_, &a_, "device-b", "device-a"}}) {
      PrivateCallDeviceTable table;
      table.localDeviceId = self_id;
      table.generation = std::string(32, '7');
      table.devices.emplace(PeerId{peer->account, peer_id},
                            PrivateCallPeer{{peer->address}, ChangeSignal(), peer->device_key});
      self->runtime()->apply_private_call_config(std::move(table), clock_.now());
    }
  }

  // Dials B's lane again and again until a stream gets through (the
  // descriptors take a while to reach the directories).
  std::optional<PrivateCallerStream> dial_until_through(const std::array<std::uint8_t, 16>& call_id,
                                                        const std::array<std::uint8_t, 32>& media_key) {
    auto a_admission = prepare_private_call_peer(*a_.layer, a_.account, b_.account, "device-b");
    EXPECT_TRUE(a_admission.has_value());
    if (!a_admission) return std::nullopt;
    peers_.push_back(*a_admission);
    std::optional<PrivateCallerStream> caller;
    const auto started = std::chrono::steady_clock::now();
    while (!caller && std::chrono::steady_clock::now() - started < kReachLimit) {
      auto setup = run_on(io_, connect_private_call_stream(a_transport_, a_.account, b_.account, "device-b",
                                                           derive_private_stream_key(call_id, b_.device_key, 0, media_key),
                                                           *a_admission->admission, media_.subscribe()));
      if (setup && std::holds_alternative<PrivateCallerStream>(*setup)) {
        caller.emplace(std::move(std::get<PrivateCallerStream>(*setup)));
      } else {
        run_for(io_, 2s);
      }
    }
    return caller;
  }

  // A lane of B's whose loopback ICE is a plain listening socket.
  TorExpected<PrivateCallReceiverPtr> register_b_lane(const std::array<std::uint8_t, 16>& call_id,
                                                      const std::array<std::uint8_t, 32>& media_key, int b_ice) {
    auto b_admission = prepare_private_call_peer(*b_.layer, b_.account, a_.account, "device-a");
    if (!b_admission) return core::unexpected(std::move(b_admission).error());
    peers_.push_back(*b_admission);
    const auto b_ice_port = port_of(b_ice);
    return register_private_call_receiver(
        b_transport_, b_.account, a_.account, "device-a", derive_private_stream_key(call_id, a_.device_key, 0, media_key),
        b_ice_port, [b_ice_port]() -> core::Expected<core::UniqueFd, std::string> {
          const int fd = vorn::testing::connect_to(b_ice_port);
          if (fd < 0) return core::unexpected(std::string("ICE listener is unavailable"));
          return core::UniqueFd(fd);
        },
        *b_admission->admission);
  }

  // Both onion services up, each device naming the other for private calls,
  // and a lane of B's (its loopback ICE a plain listening socket) reached by
  // A's dial.
  void reach_a_lane_of_b(std::optional<PrivateCallerStream>& caller, PrivateCallReceiverPtr& registration,
                         int& b_ice) {
    ASSERT_FALSE(lines_.empty()) << "the private Tor network is not running";
    configure(b_, nlohmann::json::array({a_.as_friend()}));
    configure(a_, nlohmann::json::array({b_.as_friend()}));
    ASSERT_TRUE(settle(io_, [&] {
      return a_.runtime()->ready_service_count() == 1 && b_.runtime()->ready_service_count() == 1;
    }, kServicesUp));
    name_each_other();
    std::array<std::uint8_t, 16> call_id{};
    std::array<std::uint8_t, 32> media_key{};
    randombytes_buf(call_id.data(), call_id.size());
    randombytes_buf(media_key.data(), media_key.size());
    b_ice = loopback_listener();
    fds_.push_back(b_ice);
    auto registered = register_b_lane(call_id, media_key, b_ice);
    ASSERT_TRUE(registered.has_value()) << registered.error();
    registration = std::move(registered).value();
    caller = dial_until_through(call_id, media_key);
    ASSERT_TRUE(caller) << "no private call stream to B within " << kReachLimit.count() << " s";
  }

  std::vector<std::string> lines_ = network_lines();
  asio::io_context io_;
  core::SteadyClock clock_;
  Host a_;
  Host b_;
  PrivateCallTransport a_transport_;
  PrivateCallTransport b_transport_;
  core::WatchSender<bool> media_{false};
  std::vector<int> fds_;
  // The lanes' peer records, held as a call holds them.
  std::vector<PrivateCallPeerRecord> peers_;
};

TEST_F(PrivateCallOverTor, ALaneCrossesTheOnionStreamAndEndsWithTheTorRuntime) {
  std::optional<PrivateCallerStream> caller;
  PrivateCallReceiverPtr registration;
  int b_ice = -1;
  ASSERT_NO_FATAL_FAILURE(reach_a_lane_of_b(caller, registration, b_ice));
  EXPECT_TRUE(registration->claimed());

  const auto a_ice_port = caller->listener->local_endpoint().port();
  asio::co_spawn(io_, private_call_caller_task(a_transport_, std::move(*caller), media_.subscribe()), asio::detached);
  const int a_ice = vorn::testing::connect_to(a_ice_port);
  ASSERT_GE(a_ice, 0);
  fds_.push_back(a_ice);
  int b_side = -1;
  ASSERT_TRUE(settle(io_, [&] {
    b_side = ::accept4(b_ice, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    return b_side >= 0;
  }, kExchangeLimit));
  fds_.push_back(b_side);

  const auto stun = framed(std::string("\x00\x01stun-binding", 14));
  const auto rtp = framed(std::string(1200, '\x80'));
  ASSERT_EQ(::send(a_ice, stun.data(), stun.size(), MSG_NOSIGNAL), static_cast<ssize_t>(stun.size()));
  std::string at_b;
  ASSERT_TRUE(settle(io_, [&] { return !drain(b_side, at_b) || at_b.size() >= stun.size(); }, kExchangeLimit));
  EXPECT_EQ(at_b, stun);
  ASSERT_EQ(::send(b_side, rtp.data(), rtp.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rtp.size()));
  std::string at_a;
  ASSERT_TRUE(settle(io_, [&] { return !drain(a_ice, at_a) || at_a.size() >= rtp.size(); }, kExchangeLimit));
  EXPECT_EQ(at_a, rtp);

  // B's Tor runtime ends: both devices' loopback connections close.
  b_.layer->stop_account_tor(b_.account);
  std::string rest;
  EXPECT_TRUE(settle(io_, [&] { return !drain(b_side, rest); }, kExchangeLimit));
  EXPECT_TRUE(settle(io_, [&] { return !drain(a_ice, rest); }, kExchangeLimit));
  EXPECT_TRUE(settle(io_, [&] { return !registration->claimed(); }, kExchangeLimit));
}

} // namespace
} // namespace vorn::peerweave

namespace vorn::peerweave {
namespace {

// Two call sessions over the onion services: the private call of the host,
// loopback ICE on both devices and the media inside the onion stream.
TEST_F(PrivateCallOverTor, APrivateVoiceCallConnectsAndATonePasses) {
  {
    // Warm the way to B's service with a lane of its own first, so that the
    // call's own dial does not race its 45-second connect limit.
    std::optional<PrivateCallerStream> caller;
    PrivateCallReceiverPtr registration;
    int b_ice = -1;
    ASSERT_NO_FATAL_FAILURE(reach_a_lane_of_b(caller, registration, b_ice));
  }

  io_.restart();
  auto work = asio::make_work_guard(io_);
  std::thread io_thread([this] { io_.run(); });
  struct JoinIo {
    asio::io_context& io;
    std::thread& thread;
    decltype(work)& guard;
    ~JoinIo() {
      guard.reset();
      io.stop();
      thread.join();
    }
  } join_io{io_, io_thread, work};

  core::Runtime runtime(core::RuntimeConfig{4});
  const std::shared_ptr<const PrivateCallTransport> a_transport(std::shared_ptr<void>(), &a_transport_);
  const std::shared_ptr<const PrivateCallTransport> b_transport(std::shared_ptr<void>(), &b_transport_);
  testing::CallDevice a(runtime, clock_, a_.account, a_.layer.get(), a_transport);
  testing::CallDevice b(runtime, clock_, b_.account, b_.layer.get(), b_transport);
  a.start_tone();
  auto begun = testing::begin_private_call(runtime, a, "device-a", b, "device-b");
  ASSERT_TRUE(begun);
  auto a_batch = core::json_bind<CandidateBatch>(begun->a_marker["batch"]);
  auto b_batch = core::json_bind<CandidateBatch>(begun->b_marker["batch"]);
  ASSERT_TRUE(a_batch && b_batch);
  auto at_b = testing::run_call(runtime, call_media_candidates(b.env, "main", b.account, begun->b_id, *a_batch,
                                                               std::string("private")));
  ASSERT_TRUE(at_b) << at_b.error();
  // A dials B's onion service; a dial that did not get through may be retried.
  CallResult<void> at_a = call_media_unavailable();
  for (int attempt = 0; attempt < 3 && !at_a; ++attempt) {
    at_a = testing::run_call(runtime, call_media_candidates(a.env, "main", a.account, begun->a_id, *b_batch,
                                                            std::string("private")),
                             90s);
  }
  ASSERT_TRUE(at_a) << at_a.error();

  ASSERT_TRUE(testing::wait_until(
      [&] { return a.last_state() == "connected" && b.last_state() == "connected"; }, 60s))
      << a.last_state() << " " << b.last_state();
  EXPECT_TRUE(testing::wait_until([&] { return testing::is_tone(b.last_second()); }, 30s));
  ASSERT_TRUE(testing::wait_until([&] { return !a.of_type("stats").empty(); }, 10s));
  EXPECT_EQ(a.of_type("stats").back()["route"], "private");

  // B's Tor instance ends: B's call closes, and A's loses its path.
  b_.layer->stop_account_tor(b_.account);
  EXPECT_TRUE(testing::wait_until([&] { return b.last_state() == "closed"; }, 20s)) << b.last_state();
  EXPECT_TRUE(testing::wait_until([&] {
    const auto state = a.last_state();
    return state == "disconnected" || state == "failed" || state == "closed";
  }, 60s)) << a.last_state();
  a.stop_tone();
  close_call_media(a.env, begun->a_id);
  close_call_media(b.env, begun->b_id);
  runtime.shutdown();
}

} // namespace
} // namespace vorn::peerweave
