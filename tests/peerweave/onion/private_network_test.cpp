// Two hosts, each with its own Tor layer and its own tor daemon, on the
// private Tor network: an onion socket from A to B carries packets both ways
// and closes on both sides, a private-call stream reaches B's receiver, and B
// calls A's onion holder, which A's page answers. A third host whose client
// key B does not list never gets B's descriptor: its socket closes unready.
//
// Descriptors take a while to reach the directories, so opens and calls are
// repeated until one gets through; every wait has its own deadline, well
// inside ctest's timeout.

#include <dirent.h>

#include <csignal>
#include <cstdlib>

#include <fstream>
#include <iterator>
#include <set>

#include "child_process.h"
#include "process_figures.h"
#include "tor_network_hosts.h"

namespace vorn::peerweave {
namespace {

using namespace testing;

constexpr auto kServicesUp = 150s;     // both tors bootstrapped, both services launched
constexpr auto kReachLimit = 150s;     // repeated opens or calls until one gets through
constexpr auto kExchangeLimit = 60s;   // one step over an established circuit
constexpr auto kRetryPause = 2s;

// The tor daemons this process runs for `host`: children whose command line
// names a file under the host's data directory.
std::set<pid_t> tors_of(const Host& host) {
  std::set<pid_t> pids;
  const std::string marker = host.data.path().native() + "/";
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    // Read by a stream's own extraction, which takes a read error as the end:
    // a process that exits as it is read (ESRCH) made the stream buffer's
    // iterator throw.
    std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
    std::string text;
    std::getline(stat, text);
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    char state = 0;
    long parent = 0;
    fields >> state >> parent;
    if (parent != ::getpid() || state == 'Z') continue;
    if (vorn::testing::ForeignProcess::find(static_cast<pid_t>(pid), marker)) pids.insert(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return pids;
}

class PrivateNetworkTest : public ::testing::Test {
 protected:
  PrivateNetworkTest() {
    a_.account = "0f8fad5b-d9cb-469f-a165-70867728950e";
    b_.account = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    c_.account = "3d813cbb-47fb-42ba-91df-831e1593ac29";
    for (Host* host : {&a_, &b_, &c_}) host->layer = network_layer(*host, io_, clock_, lines_);
  }

  ~PrivateNetworkTest() override {
    // Every task ends with its runtime; the tor daemons stop with their clients.
    for (Host* host : {&a_, &b_, &c_}) host->layer->reset_tor_layer();
    EXPECT_TRUE(run_to_end(io_)) << "work was still queued a minute after the Tor layers were reset";
  }

  void configure(Host& host, nlohmann::json friends) { configure_on_network(io_, host, std::move(friends)); }

  std::shared_ptr<std::optional<TorExpected<std::nullptr_t>>> send(Host& host, std::string socket_id,
                                                                  std::vector<std::uint8_t> packet) {
    auto slot = std::make_shared<std::optional<TorExpected<std::nullptr_t>>>();
    asio::co_spawn(io_, [&host, slot, socket_id, packet = std::move(packet)]() -> asio::awaitable<void> {
      *slot = co_await peerweave_tor_send(*host.layer, "main", host.account, socket_id, packet);
    }, asio::detached);
    return slot;
  }

  std::vector<std::string> lines_ = network_lines();
  asio::io_context io_;
  core::SteadyClock clock_;
  Host a_;
  Host b_;
  Host c_;
};

TEST_F(PrivateNetworkTest, SocketsPrivateCallsAndTheHolderOverTor) {
  ASSERT_FALSE(lines_.empty()) << "the private Tor network is not running";
  configure(b_, nlohmann::json::array({a_.as_friend()}));
  configure(a_, nlohmann::json::array({b_.as_friend()}));
  ASSERT_TRUE(settle(io_, [&] {
    return a_.runtime()->ready_service_count() == 1 && b_.runtime()->ready_service_count() == 1;
  }, kServicesUp)) << "the two onion services were not up within " << kServicesUp.count() << " s";

  // Opens until one gets through (each gives up after 45 s by itself).
  auto channel = std::make_shared<RecordingChannel>(5);
  std::string id;
  const auto started = std::chrono::steady_clock::now();
  for (unsigned n = 1; std::chrono::steady_clock::now() - started < kReachLimit; ++n) {
    const auto before = channel->count("close");
    id = socket_id(n);
    ASSERT_TRUE(peerweave_tor_open(*a_.layer, "main", a_.account, id, b_.address, to_lower_hex(b_.device_key),
                                   channel, std::nullopt));
    ASSERT_TRUE(settle(io_, [&] { return channel->count("ready") == 1 || channel->count("close") > before; },
                       kExchangeLimit));
    if (channel->count("ready") == 1) break;
    run_for(io_, kRetryPause);
  }
  ASSERT_EQ(channel->count("ready"), 1u) << "no socket to B within " << kReachLimit.count() << " s";
  ASSERT_TRUE(settle(io_, [&] { return b_.events->count("ready") == 1; }, kExchangeLimit));
  const auto b_ready = nlohmann::json::parse(b_.events->sent.back());
  EXPECT_EQ(b_ready.at("remoteTlsDeviceKey"), to_lower_hex(a_.device_key));
  const std::string b_id = b_ready.at("socketId");

  const std::vector<std::uint8_t> full(kMaxOnionPacket, 0x5a);
  auto s1 = send(a_, id, {1});
  auto s2 = send(a_, id, full);
  auto s3 = send(b_, b_id, {2});
  auto s4 = send(b_, b_id, full);
  ASSERT_TRUE(settle(io_, [&] { return *s1 && *s2 && *s3 && *s4; }, kExchangeLimit));
  for (const auto& s : {s1, s2, s3, s4}) EXPECT_TRUE((*s)->has_value());
  ASSERT_TRUE(settle(io_, [&] { return channel->count("packet") == 2 && b_.events->count("packet") == 2; },
                     kExchangeLimit));
  const auto sizes = [](const RecordingChannel& c) {
    std::vector<std::size_t> out;
    for (const auto& text : c.sent) {
      auto event = nlohmann::json::parse(text);
      if (event.at("type") == "packet") out.push_back(event.at("packet").size());
    }
    return out;
  };
  EXPECT_EQ(sizes(*channel), (std::vector<std::size_t>{1, kMaxOnionPacket}));
  EXPECT_EQ(sizes(*b_.events), (std::vector<std::size_t>{1, kMaxOnionPacket}));

  ASSERT_TRUE(peerweave_tor_close(*a_.layer, "main", a_.account, id));
  ASSERT_TRUE(settle(io_, [&] { return b_.events->count("close") == 1; }, kExchangeLimit));
  EXPECT_EQ(channel->types().back(), "close");

  // A private-call stream (port 4443) reaches B's receiver.
  bool private_call = false;
  b_.listener->set_receiver([&](const TorRuntimePtr&, tor_client::IncomingStream request, TlsConfigPtr) {
    private_call = request.virtual_port == kPrivateCallPort;
  });
  auto a_client = run_on(io_, a_.layer->start_tor_client(a_.runtime()));
  ASSERT_TRUE(a_client.has_value());
  auto call_stream = run_on(io_, (*a_client)->connect(b_.address, kPrivateCallPort));
  ASSERT_TRUE(call_stream.has_value()) << call_stream.error().message;
  ASSERT_TRUE(settle(io_, [&] { return private_call; }, kExchangeLimit));
  call_stream->close();

  // B calls A's holder; A's page answers.
  auto requests = std::make_shared<RecordingChannel>(9);
  auto holder = run_on(io_, peerweave_tor_holder_listen(*a_.layer, *a_.holder_slot, [this](std::string, std::string,
      bool) -> asio::awaitable<TorExpected<SecretSeed>> { co_return a_.holder_seed; }, "main", a_.account, requests));
  ASSERT_TRUE(holder.has_value()) << holder.error();
  std::optional<TorExpected<std::string>> answer;
  const auto calling = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - calling < kReachLimit) {
    answer.reset();
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
      answer = co_await peerweave_tor_holder_call(*b_.layer, *b_.holder_slot, "main", b_.account, *holder, "ping");
    }, asio::detached);
    std::size_t answered = 0;
    ASSERT_TRUE(settle(io_, [&] {
      // The page answers every request as it arrives.
      for (; answered < requests->sent.size(); ++answered) {
        const std::string request_id = nlohmann::json::parse(requests->sent[answered]).at("requestId");
        (void)peerweave_tor_holder_respond(*a_.holder_slot, "main", a_.account, request_id, "pong");
      }
      return answer.has_value();
    }, 70s));
    if (answer->has_value()) break;
    run_for(io_, kRetryPause);
  }
  ASSERT_TRUE(answer.has_value() && answer->has_value())
      << "B reached no holder within " << kReachLimit.count() << " s";
  EXPECT_EQ(answer->value(), "pong");

  // Stopping A's Tor ends what is left.
  a_.layer->stop_account_tor(a_.account);
  EXPECT_EQ(a_.holder_slot->current(), nullptr);
}

// B's tor daemon is killed under its listening runtime: one new tor, no
// sooner than the launch pause, publishes B's service again and A reaches it.
TEST_F(PrivateNetworkTest, AServiceComesBackOnANewTorAfterItsDaemonIsKilled) {
  ASSERT_FALSE(lines_.empty()) << "the private Tor network is not running";
  configure(b_, nlohmann::json::array({a_.as_friend()}));
  configure(a_, nlohmann::json::array({b_.as_friend()}));
  ASSERT_TRUE(settle(io_, [&] {
    return a_.runtime()->ready_service_count() == 1 && b_.runtime()->ready_service_count() == 1;
  }, kServicesUp)) << "the two onion services were not up within " << kServicesUp.count() << " s";
  auto channel = std::make_shared<RecordingChannel>(5);
  unsigned n = 0;
  std::size_t fds = 0;
  for (int death = 1; death <= 2; ++death) {
    SCOPED_TRACE(death);
    const auto before = tors_of(b_);
    ASSERT_EQ(before.size(), 1u) << "B runs " << before.size() << " tor daemons";
    auto killed = vorn::testing::ForeignProcess::find(*before.begin(), b_.data.path().native());
    ASSERT_TRUE(killed.has_value()) << "B's tor " << *before.begin() << " is gone before it was killed";
    ASSERT_TRUE(killed->signal(SIGKILL)) << "B's tor " << *before.begin() << " took no signal";
    ASSERT_TRUE(killed->wait_ended(std::chrono::milliseconds(30'000))) << "B's tor did not end when killed";
    const auto lost = std::chrono::steady_clock::now();
    ASSERT_TRUE(settle(io_, [&] { return b_.runtime()->ready_service_count() == 0; }, kExchangeLimit));

    // Every tor B starts on its way back, sampled a few times a second.
    std::set<pid_t> started;
    auto sampled = std::chrono::steady_clock::now();
    ASSERT_TRUE(settle(io_, [&] {
      if (std::chrono::steady_clock::now() - sampled >= 200ms) {
        sampled = std::chrono::steady_clock::now();
        for (const auto pid : tors_of(b_)) started.insert(pid);
      }
      return b_.runtime()->ready_service_count() == 1;
    }, kLaunchPause + kServicesUp)) << "B's service was not back within " << (kLaunchPause + kServicesUp).count()
                                    << " s";
    EXPECT_GE(std::chrono::steady_clock::now() - lost, kLaunchPause - 1s);
    for (const auto pid : tors_of(b_)) started.insert(pid);
    EXPECT_EQ(started.size(), 1u) << "B started " << started.size() << " tor daemons";
    EXPECT_FALSE(started.contains(*before.begin()));

    const auto ready = channel->count("ready");
    const auto reaching = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - reaching < kReachLimit) {
      const auto closed = channel->count("close");
      ASSERT_TRUE(peerweave_tor_open(*a_.layer, "main", a_.account, socket_id(++n), b_.address,
                                     to_lower_hex(b_.device_key), channel, std::nullopt));
      ASSERT_TRUE(settle(io_, [&] { return channel->count("ready") > ready || channel->count("close") > closed; },
                         kExchangeLimit));
      if (channel->count("ready") > ready) break;
      run_for(io_, kRetryPause);
    }
    ASSERT_EQ(channel->count("ready"), ready + 1) << "no socket to B's new service within " << kReachLimit.count()
                                                  << " s";
    ASSERT_TRUE(settle(io_, [&] { return b_.events->count("ready") == static_cast<std::size_t>(death); },
                       kExchangeLimit));
    ASSERT_TRUE(peerweave_tor_close(*a_.layer, "main", a_.account, socket_id(n)));
    ASSERT_TRUE(settle(io_, [&] { return b_.events->count("close") == static_cast<std::size_t>(death); },
                       kExchangeLimit));
    // What a lost tor leaves (its control connections, the service's unix
    // sockets) is gone with it: a second loss ends where the first did.
    if (death == 1) fds = vorn::testing::own_fd_count();
  }
  EXPECT_LE(vorn::testing::own_fd_count(), fds + 2);
}

TEST_F(PrivateNetworkTest, AClientKeyTheServiceDoesNotListNeverGetsItsDescriptor) {
  ASSERT_FALSE(lines_.empty()) << "the private Tor network is not running";
  // B lists A alone; C counts B as a friend, but B does not know C's key.
  configure(b_, nlohmann::json::array({a_.as_friend()}));
  configure(a_, nlohmann::json::array({b_.as_friend()}));
  configure(c_, nlohmann::json::array({b_.as_friend()}));
  ASSERT_TRUE(settle(io_, [&] {
    return a_.runtime()->ready_service_count() == 1 && b_.runtime()->ready_service_count() == 1 &&
           c_.runtime()->ready_service_count() == 1;
  }, kServicesUp)) << "the onion services were not up within " << kServicesUp.count() << " s";

  // A, whom B lists, reaches B: B's descriptor is out there.
  auto listed = std::make_shared<RecordingChannel>(5);
  const auto started = std::chrono::steady_clock::now();
  for (unsigned n = 1; std::chrono::steady_clock::now() - started < kReachLimit; ++n) {
    const auto before = listed->count("close");
    ASSERT_TRUE(peerweave_tor_open(*a_.layer, "main", a_.account, socket_id(n), b_.address,
                                   to_lower_hex(b_.device_key), listed, std::nullopt));
    ASSERT_TRUE(settle(io_, [&] { return listed->count("ready") == 1 || listed->count("close") > before; },
                       kExchangeLimit));
    if (listed->count("ready") == 1) break;
    run_for(io_, kRetryPause);
  }
  ASSERT_EQ(listed->count("ready"), 1u) << "no socket from A to B within " << kReachLimit.count() << " s";

  // C cannot decrypt the descriptor: "close" within the 45 s open limit (with
  // room for a loaded machine), never "ready", and B sees no socket.
  ASSERT_TRUE(settle(io_, [&] { return b_.events->count("ready") == 1; }, kExchangeLimit));  // A's socket
  auto unlisted = std::make_shared<RecordingChannel>(7);
  const auto opened = std::chrono::steady_clock::now();
  ASSERT_TRUE(peerweave_tor_open(*c_.layer, "main", c_.account, socket_id(100), b_.address,
                                 to_lower_hex(b_.device_key), unlisted, std::nullopt));
  ASSERT_TRUE(settle(io_, [&] { return unlisted->count("close") == 1; }, kExchangeLimit));
  EXPECT_LT(std::chrono::steady_clock::now() - opened, 55s);
  EXPECT_EQ(unlisted->count("ready"), 0u);
  EXPECT_EQ(unlisted->types(), (std::vector<std::string>{"close"}));
  run_for(io_, 2s);
  EXPECT_EQ(b_.events->count("ready"), 1u);
}

} // namespace
} // namespace vorn::peerweave
