// Onion sockets and onion services between two hosts (each its own Tor
// layer) on one fake Tor network and the manual clock; TLS is real.

#include "two_hosts.h"

#include "process_figures.h"
#include "scoped_env.h"

namespace vorn::peerweave {
namespace {

using namespace testing;
using OnionSocketTest = TwoHostsTest;

TEST_F(OnionSocketTest, PacketsCrossBothWaysAndCloseReachesBothSides) {
  befriend();
  auto channel = std::make_shared<RecordingChannel>(5);
  ASSERT_TRUE(open(socket_id(1), channel));
  ASSERT_TRUE(settle(io_, [&] { return channel->count("ready") == 1 && b_.events->count("ready") == 1; }));
  EXPECT_EQ(nlohmann::json::parse(channel->sent[0]).at("remoteTlsDeviceKey"), to_lower_hex(b_.device_key));
  const auto b_ready = nlohmann::json::parse(b_.events->sent.back());
  EXPECT_EQ(b_ready.at("remoteTlsDeviceKey"), to_lower_hex(a_.device_key));
  const std::string b_socket = b_ready.at("socketId");
  EXPECT_TRUE(is_lower_hex32(b_socket));

  const std::vector<std::uint8_t> big(kMaxOnionPacket, 0xab);
  auto small_sent = send(a_, socket_id(1), {42});
  auto big_sent = send(a_, socket_id(1), big);
  auto back = send(b_, b_socket, big);
  ASSERT_TRUE(settle(io_, [&] { return *small_sent && *big_sent && *back; }));
  EXPECT_TRUE(small_sent->value().has_value());
  EXPECT_TRUE(big_sent->value().has_value());
  EXPECT_TRUE(back->value().has_value());
  ASSERT_TRUE(settle(io_, [&] { return b_.events->count("packet") == 2 && channel->count("packet") == 1; }));
  EXPECT_EQ(packet_of(b_.events->sent[b_.events->sent.size() - 2]), "[42]");
  EXPECT_EQ(nlohmann::json::parse(channel->sent.back()).at("packet").size(), kMaxOnionPacket);

  ASSERT_TRUE(peerweave_tor_close(*a_.layer, "main", a_.account, socket_id(1)));
  ASSERT_TRUE(settle(io_, [&] { return channel->count("close") == 1 && b_.events->count("close") == 1; }));
  EXPECT_EQ(channel->types(), (std::vector<std::string>{"ready", "packet", "close"}));
  EXPECT_EQ(a_.runtime()->onion_socket_count(), 0u);
  EXPECT_EQ(b_.runtime()->onion_socket_count(), 0u);
}

TEST_F(OnionSocketTest, OpenRefusesBadInputBeforeAnyTorActivity) {
  a_.behaviour.bootstrap = tor_client::FakeBootstrap::stalls;
  configure(a_, nlohmann::json::array({b_.as_friend()}));
  std::vector<std::string> eight;
  for (int i = 0; i < 8; ++i) eight.push_back(onion_address_from_key(testing::random_seed()));
  auto nine_repeating = std::vector<std::string>(9, b_.address);
  auto upper = b_.address;
  // The first letter (digits have no case).
  const auto letter = upper.find_first_of("abcdefghijklmnopqrstuvwxyz");
  upper[letter] = static_cast<char>(std::toupper(upper[letter]));
  auto bad_checksum = b_.address;
  bad_checksum[53] = bad_checksum[53] == 'a' ? 'b' : 'a';  // inside the checksum bits
  auto upper_key = to_lower_hex(b_.device_key);
  for (auto& c : upper_key) c = static_cast<char>(std::toupper(c));
  struct Case {
    const char* name;
    std::string id;
    std::optional<std::vector<std::string>> onions;
    std::string onion;
    std::string key;
  };
  const Case cases[] = {
      {"8 onions and another onion", socket_id(1), eight, "", ""},
      {"9 onions before sorting", socket_id(1), nine_repeating, "", ""},
      {"61-byte onion", socket_id(1), std::nullopt, b_.address.substr(1), ""},
      {"63-byte onion", socket_id(1), std::nullopt, "a" + b_.address, ""},
      {"uppercase onion", socket_id(1), std::nullopt, upper, ""},
      {"bad checksum", socket_id(1), std::nullopt, bad_checksum, ""},
      {"uppercase device key", socket_id(1), std::nullopt, "", upper_key},
      {"device key no friend lists", socket_id(1), std::nullopt, "", to_lower_hex(testing::random_seed())},
      {"uppercase socket id", "00112233445566778899AABBCCDDEEFF", std::nullopt, "", ""},
      {"hyphenated socket id", "00112233-4455-4677-8899-aabbccddeeff", std::nullopt, "", ""},
  };
  auto channel = std::make_shared<RecordingChannel>(5);
  for (const auto& c : cases) {
    auto result = open(c.id, channel, c.onions, c.onion, c.key);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), kUnavailable) << c.name;
  }
  EXPECT_EQ(a_.runtime()->onion_socket_count(), 0u);
  EXPECT_TRUE(channel->sent.empty());
  for (auto* client : a_.clients) EXPECT_EQ(client->client_auth_adds(), 0u);
  EXPECT_EQ(peerweave_tor_open(*a_.layer, "other", a_.account, socket_id(1), b_.address,
                               to_lower_hex(b_.device_key), channel, std::nullopt)
                .error(),
            kUnavailable);
  EXPECT_EQ(peerweave_tor_open(*a_.layer, "main", "nope", socket_id(1), b_.address, to_lower_hex(b_.device_key),
                               channel, std::nullopt)
                .error(),
            "Invalid account id");

  // `onion` repeated inside `onions` counts once: 8 distinct addresses pass.
  auto with_onion = std::vector<std::string>(eight.begin(), eight.begin() + 7);
  with_onion.push_back(b_.address);
  EXPECT_TRUE(open(socket_id(2), channel, with_onion));
}

TEST(OnionCandidates, AreSortedWithoutRepeatsWhateverTheOrderGiven) {
  std::vector<std::string> addresses;
  for (int i = 0; i < 4; ++i) addresses.push_back(onion_address_from_key(testing::random_seed()));
  auto sorted = addresses;
  std::sort(sorted.begin(), sorted.end());
  auto targets = open_candidates(addresses[2], {addresses[3], addresses[0], addresses[3], addresses[1]});
  ASSERT_TRUE(targets);
  ASSERT_EQ(targets->size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*targets)[i].address, sorted[i]);
    EXPECT_EQ((*targets)[i].identity, parse_onion_address(sorted[i]).value());
  }
}

TEST_F(OnionSocketTest, QueueRegistryAndCloseWhileAStreamIsStillComing) {
  // A's Tor never bootstraps, so every socket waits for its stream.
  a_.behaviour.bootstrap = tor_client::FakeBootstrap::stalls;
  configure(a_, nlohmann::json::array({b_.as_friend()}));
  auto channel = std::make_shared<RecordingChannel>(5);
  for (unsigned i = 1; i <= kMaxOnionSockets; ++i) ASSERT_TRUE(open(socket_id(i), channel)) << i;
  EXPECT_FALSE(open(socket_id(99), channel));

  // Sizes: 0 and 262,221 bytes are refused without touching the queue.
  EXPECT_EQ(run_on(io_, peerweave_tor_send(*a_.layer, "main", a_.account, socket_id(1), {})).error(), kUnavailable);
  EXPECT_EQ(run_on(io_, peerweave_tor_send(*a_.layer, "main", a_.account, socket_id(1),
                                           std::vector<std::uint8_t>(kMaxOnionPacket + 1)))
                .error(),
            kUnavailable);
  std::vector<std::shared_ptr<std::optional<TorExpected<std::nullptr_t>>>> waiting;
  for (int i = 0; i < 8; ++i) waiting.push_back(send(a_, socket_id(1), std::vector<std::uint8_t>(kMaxOnionPacket)));
  testing::run_for(io_, 10ms);
  for (const auto& slot : waiting) EXPECT_FALSE(slot->has_value());
  // The ninth fails at once.
  auto ninth = send(a_, socket_id(1), {1});
  ASSERT_TRUE(settle(io_, [&] { return ninth->has_value(); }));
  EXPECT_EQ((*ninth)->error(), kUnavailable);
  // Unknown ids: send fails, close answers null.
  auto unknown = send(a_, socket_id(77), {1});
  ASSERT_TRUE(settle(io_, [&] { return unknown->has_value(); }));
  EXPECT_EQ((*unknown)->error(), kUnavailable);
  EXPECT_TRUE(peerweave_tor_close(*a_.layer, "main", a_.account, socket_id(77)));

  // A close while packets wait fails those sends and "close" follows.
  ASSERT_TRUE(peerweave_tor_close(*a_.layer, "main", a_.account, socket_id(1)));
  ASSERT_TRUE(settle(io_, [&] {
    return std::all_of(waiting.begin(), waiting.end(), [](const auto& slot) { return slot->has_value(); }) &&
           channel->count("close") == 1;
  }));
  for (const auto& slot : waiting) EXPECT_EQ((*slot)->error(), kUnavailable);
  EXPECT_EQ(nlohmann::json::parse(channel->sent[0]).at("socketId"), socket_id(1));

  // The rest get "close" without "ready" once 45 s have passed.
  clock_.advance(44s);
  testing::run_for(io_, 10ms);
  EXPECT_EQ(channel->count("close"), 1u);
  clock_.advance(1s);
  ASSERT_TRUE(settle(io_, [&] { return channel->count("close") == kMaxOnionSockets; }));
  EXPECT_EQ(channel->count("ready"), 0u);
  EXPECT_EQ(a_.runtime()->onion_socket_count(), 0u);
}

// Invokes the old page sent just before a reload may run only after the
// page-load reset: none of them may leave a runtime, socket or holder behind.
TEST_F(OnionSocketTest, CallsOfAPageBeingLeftStartNothingThatOutlivesItsReset) {
  configure(b_, nlohmann::json::array({a_.as_friend()}));
  ASSERT_TRUE(settle(io_, [&] { return network_.service_count() == 1; }));
  auto old_page = a_.events;
  auto reload = [&] {
    old_page->page_left = true;
    a_.layer->reset_tor_layer();
  };

  // A configure that arrived before the reload and runs after it.
  reload();
  EXPECT_EQ(try_configure(a_, nlohmann::json::array({b_.as_friend()})).error(), kUnavailable);
  EXPECT_EQ(a_.layer->current(), nullptr);

  // The new page configures; the old page's open and holder listen, run
  // late, reach nothing of it.
  a_.events = std::make_shared<RecordingChannel>(1);  // the same channel id, as a fresh page numbers them
  configure(a_, nlohmann::json::array({b_.as_friend()}));
  EXPECT_EQ(open(socket_id(1), old_page).error(), kUnavailable);
  EXPECT_EQ(a_.runtime()->onion_socket_count(), 0u);
  auto listen = run_on(io_, peerweave_tor_holder_listen(*a_.layer, *a_.holder_slot, seed_loader(a_), "main",
                                                        a_.account, old_page));
  EXPECT_EQ(listen.error(), kUnavailable);
  EXPECT_EQ(a_.holder_slot->current(), nullptr);
  // A configure of the old page does not take the new page's runtime over.
  const auto runtime = a_.runtime();
  std::swap(a_.events, old_page);
  EXPECT_EQ(try_configure(a_, nlohmann::json::array({b_.as_friend()})).error(), kUnavailable);
  std::swap(a_.events, old_page);
  EXPECT_EQ(a_.layer->current(), runtime);
  EXPECT_FALSE(runtime->closed());

  // The new page's own socket works.
  auto channel = std::make_shared<RecordingChannel>(5);
  ASSERT_TRUE(open(socket_id(1), channel));
  ASSERT_TRUE(settle(io_, [&] { return channel->count("ready") == 1; }));
  EXPECT_TRUE(old_page->sent.empty());
}

TEST_F(OnionSocketTest, AnUnreachableCandidateDoesNotHoldBackAReachableOne) {
  befriend();
  auto channel = std::make_shared<RecordingChannel>(5);
  ASSERT_TRUE(open(socket_id(1), channel, std::vector<std::string>{onion_address_from_key(testing::random_seed())}));
  ASSERT_TRUE(settle(io_, [&] { return channel->count("ready") == 1; }));
  // The stopped runtime ends the socket with "close".
  a_.layer->stop_account_tor(a_.account);
  ASSERT_TRUE(settle(io_, [&] { return channel->count("close") == 1 && b_.events->count("close") == 1; }));
}

TEST_F(OnionSocketTest, ServicesPerGroupOf160AndPrivateCallReadyAfterTheLastLaunch) {
  const auto table = nlohmann::json{
      {"localDeviceId", "desk-1"}, {"generation", std::string(32, 'c')}, {"devices", nlohmann::json::array()}};
  struct Case {
    std::size_t friends;
    bool private_call;
    std::size_t services;
    std::size_t ready_events;
  };
  for (const auto& c : {Case{160, true, 1, 1}, Case{161, true, 2, 1}, Case{161, false, 2, 0}}) {
    SCOPED_TRACE(c.friends);
    auto friends = nlohmann::json::array();
    for (std::size_t i = 0; i < c.friends; ++i) friends.push_back(random_friend());
    b_.events->sent.clear();
    configure(b_, friends, c.private_call ? std::optional<nlohmann::json>(table) : std::nullopt);
    ASSERT_TRUE(settle(io_, [&] { return b_.runtime()->ready_service_count() == c.services; }));
    testing::run_for(io_, 10ms);
    EXPECT_EQ(network_.service_count(), c.services);
    EXPECT_EQ(b_.events->count("privatecallready"), c.ready_events);
    b_.layer->stop_account_tor(b_.account);
    ASSERT_TRUE(settle(io_, [&] { return network_.service_count() == 0; }));
  }
}

TEST_F(OnionSocketTest, PortsPermitsAndUnlistedDevices) {
  befriend();
  std::vector<tor_client::IncomingStream> private_calls;
  b_.listener->set_receiver([&](const TorRuntimePtr&, tor_client::IncomingStream request, TlsConfigPtr) {
    private_calls.push_back(std::move(request));
  });
  auto client = a_.clients.back();
  const auto b_identity = tor_client::parse_onion_address(b_.address).value();
  ASSERT_TRUE(run_on(io_, client->client_auth_add(b_identity, tor_client::SecretKey32(a_.auth_seed))));
  EXPECT_FALSE(run_on(io_, client->connect(b_.address, 80)).has_value());

  // Every permit taken: 4443 still reaches the listener, 443 is dropped.
  std::vector<core::SemaphorePermit> held;
  while (auto permit = b_.runtime()->incoming_stream_permits().try_acquire()) held.push_back(std::move(*permit));
  EXPECT_EQ(held.size(), kIncomingStreamPermits);
  auto call = run_on(io_, client->connect(b_.address, kPrivateCallPort));
  ASSERT_TRUE(call.has_value());
  ASSERT_TRUE(settle(io_, [&] { return private_calls.size() == 1; }));
  EXPECT_EQ(private_calls[0].virtual_port, kPrivateCallPort);

  auto channel = std::make_shared<RecordingChannel>(5);
  ASSERT_TRUE(open(socket_id(1), channel));
  ASSERT_TRUE(settle(io_, [&] { return channel->count("close") == 1; }));
  EXPECT_EQ(channel->count("ready"), 0u);
  held.clear();

  // Without a receiver a private-call stream is dropped unaccepted.
  b_.listener->set_receiver(nullptr);
  auto dropped = run_on(io_, client->connect(b_.address, kPrivateCallPort));
  ASSERT_TRUE(dropped.has_value());
  std::array<std::uint8_t, 1> byte{};
  boost::system::error_code error;
  settle(io_, [&] { return false; }, 10ms);
  dropped->non_blocking(true);
  (void)dropped->read_some(asio::buffer(byte), error);
  EXPECT_EQ(error, asio::error::eof);

  // B no longer lists A's device: A's handshake fails, no socket on B.
  configure(b_, nlohmann::json::array({{{"torAuthKey", to_lower_hex(a_.auth_public)},
                                        {"deviceKeys", {to_lower_hex(testing::random_seed())}}}}));
  ASSERT_TRUE(settle(io_, [&] { return b_.runtime()->ready_service_count() == 1; }));
  b_.events->sent.clear();
  // In TLS 1.3 the client finishes its side before the server judges the
  // client's key, so A may announce "ready" before B's refusal ends it.
  ASSERT_TRUE(open(socket_id(2), channel));
  ASSERT_TRUE(settle(io_, [&] { return channel->count("close") == 2; }));
  EXPECT_EQ(channel->types().back(), "close");
  EXPECT_EQ(channel->count("packet"), 0u);
  testing::run_for(io_, 10ms);
  EXPECT_TRUE(b_.events->sent.empty());
  EXPECT_EQ(b_.runtime()->onion_socket_count(), 0u);
}

TEST_F(OnionSocketTest, ServiceSocketsMoveToTheRuntimeDirectoryWhenTheStatePathIsTooDeep) {
  configure(a_, nlohmann::json::array({b_.as_friend()}));
  auto shallow = service_socket_dir(*a_.layer, *a_.runtime());
  ASSERT_TRUE(shallow.has_value());
  EXPECT_EQ(shallow->parent_path().parent_path(), a_.data.path() / "peerweave-tor" / "central");
  EXPECT_EQ(shallow->filename(), "services");

  a_.data_below = std::string(60, 'd');
  vorn::testing::TempDir runtime_dir;
  {
    vorn::testing::ScopedEnv xdg("XDG_RUNTIME_DIR", runtime_dir.path().c_str());
    auto deep = service_socket_dir(*a_.layer, *a_.runtime());
    ASSERT_TRUE(deep.has_value());
    EXPECT_EQ(deep->parent_path(), runtime_dir.path());
    EXPECT_EQ(std::filesystem::status(*deep).permissions(), std::filesystem::perms::owner_all);
    const auto socket = service_socket_path(*deep, "s7-4443");
    EXPECT_LE(socket.native().size(), kMaxServiceSocketPath);
    EXPECT_NE(socket, service_socket_path(*deep, "s7-4443"));
    EXPECT_EQ(service_socket_dir(*a_.layer, *a_.runtime()).value(), *deep);
  }
  vorn::testing::ScopedEnv none("XDG_RUNTIME_DIR", nullptr);
  EXPECT_FALSE(service_socket_dir(*a_.layer, *a_.runtime()).has_value());
}

TEST_F(OnionSocketTest, ATorClientThatNeverBootstrapsIsRetriedUntilTheRuntimeCloses) {
  b_.behaviour.bootstrap = tor_client::FakeBootstrap::stalls;
  configure(b_, nlohmann::json::array({a_.as_friend()}));
  ASSERT_TRUE(settle(io_, [&] { return b_.clients.size() == 1; }));
  // 45 s of waiting, 30 s of pause, then a new try.
  for (std::size_t round = 1; round <= 3; ++round) {
    clock_.advance(45s);
    testing::run_for(io_, 5ms);
    EXPECT_EQ(b_.clients.size(), round);
    clock_.advance(30s);
    ASSERT_TRUE(settle(io_, [&] { return b_.clients.size() == round + 1; }));
  }
  b_.layer->stop_account_tor(b_.account);
  ASSERT_TRUE(settle(io_, [&] { return clock_.sleeper_count() == 0; }));
  EXPECT_EQ(network_.service_count(), 0u);
}

// A friend's socket that connects and drops 300 times, ended by either side
// in turn and reopened under its id before the old one is noticed gone,
// leaves no socket, registration, permit, timer or descriptor behind.
TEST_F(OnionSocketTest, SocketsOpenedAndDroppedAgainAndAgainLeaveNothingBehind) {
  befriend();
  auto channel = std::make_shared<RecordingChannel>(5);
  const auto cycle = [&](unsigned n) {
    const auto a_ready = channel->count("ready");
    const auto b_ready = b_.events->count("ready");
    const auto b_closed = b_.events->count("close");
    const auto id = socket_id(1 + n % 2);
    ASSERT_TRUE(open(id, channel)) << n;
    ASSERT_TRUE(settle(io_, [&] {
      return channel->count("ready") == a_ready + 1 && b_.events->count("ready") == b_ready + 1;
    })) << n;
    const std::string b_socket = nlohmann::json::parse(b_.events->sent.back()).at("socketId");
    switch (n % 3) {
      case 0: ASSERT_TRUE(peerweave_tor_close(*a_.layer, "main", a_.account, id)); break;
      case 1: ASSERT_TRUE(peerweave_tor_close(*b_.layer, "main", b_.account, b_socket)); break;
      default:
        // Closed and at once opened again under the same id.
        ASSERT_TRUE(peerweave_tor_close(*a_.layer, "main", a_.account, id));
        ASSERT_TRUE(open(id, channel)) << n;
        ASSERT_TRUE(settle(io_, [&] { return b_.events->count("ready") == b_ready + 2; })) << n;
        ASSERT_TRUE(peerweave_tor_close(*a_.layer, "main", a_.account, id));
        ASSERT_TRUE(settle(io_, [&] { return b_.events->count("close") == b_closed + 2; })) << n;
    }
    ASSERT_TRUE(settle(io_, [&] {
      return channel->count("close") == channel->count("ready") &&
             b_.events->count("close") == b_.events->count("ready") && a_.runtime()->onion_socket_count() == 0 &&
             b_.runtime()->onion_socket_count() == 0;
    })) << n;
  };
  for (unsigned n = 0; n < 6; ++n) cycle(n);
  const auto fds = vorn::testing::own_fd_count();
  const auto sleepers = clock_.sleeper_count();
  for (unsigned n = 6; n < 300; ++n) {
    cycle(n);
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_EQ(channel->count("ready"), 400u);
  EXPECT_EQ(b_.events->count("ready"), 400u);
  EXPECT_EQ(clock_.sleeper_count(), sleepers);
  EXPECT_LE(vorn::testing::own_fd_count(), fds + 2);
  std::vector<core::SemaphorePermit> held;
  while (auto permit = b_.runtime()->incoming_stream_permits().try_acquire()) held.push_back(std::move(*permit));
  EXPECT_EQ(held.size(), kIncomingStreamPermits);
}

// A friend's device that opens streams to B's service in waves of 1,000
// and never finishes a handshake (half-open), or resets them at once: at
// most 8 acceptances run at a time, the rest are dropped unaccepted, no
// socket comes of any, and every permit, timer and descriptor comes back.
TEST_F(OnionSocketTest, WavesOfHalfOpenAndResetStreamsHoldEightAcceptancesAtMost) {
  befriend();
  auto client = a_.clients.back();
  const auto b_identity = tor_client::parse_onion_address(b_.address).value();
  ASSERT_TRUE(run_on(io_, client->client_auth_add(b_identity, tor_client::SecretKey32(a_.auth_seed))));
  const auto free_permits = [&] {
    std::vector<core::SemaphorePermit> held;
    while (auto permit = b_.runtime()->incoming_stream_permits().try_acquire()) held.push_back(std::move(*permit));
    return held.size();
  };
  // Descriptors as the first wave left them (the reactor's own come with it).
  std::size_t fds = 0;
  const auto sleepers = clock_.sleeper_count();
  for (const bool reset : {false, true, false}) {
    SCOPED_TRACE(reset);
    std::vector<tor_client::DataStream> streams;
    for (int i = 0; i < 1000; ++i) {
      auto stream = run_on(io_, client->connect(b_.address, kPeerSocketPort));
      if (stream) streams.push_back(std::move(*stream));
      io_.restart();
      io_.poll();
      if (reset && !streams.empty()) streams.pop_back();
    }
    testing::run_for(io_, 10ms);
    if (reset) {
      // A reset ends its handshake, and the permit comes back, at once.
      ASSERT_TRUE(settle(io_, [&] { return free_permits() == kIncomingStreamPermits; }));
    } else {
      EXPECT_EQ(free_permits(), 0u);
    }
    // Their 15 s accept deadlines end what still waits.
    clock_.advance(kAcceptDeadline);
    ASSERT_TRUE(settle(io_, [&] { return free_permits() == kIncomingStreamPermits; }));
    streams.clear();
    ASSERT_TRUE(settle(io_, [&] { return clock_.sleeper_count() == sleepers; }));
    if (fds == 0) fds = vorn::testing::own_fd_count();
  }
  EXPECT_EQ(b_.runtime()->onion_socket_count(), 0u);
  EXPECT_EQ(b_.events->count("ready"), 0u);
  EXPECT_LE(vorn::testing::own_fd_count(), fds + 2);
  // B still takes a real socket afterwards.
  auto channel = std::make_shared<RecordingChannel>(5);
  ASSERT_TRUE(open(socket_id(1), channel));
  ASSERT_TRUE(settle(io_, [&] { return channel->count("ready") == 1; }));
}

// The tor daemon can die under a running service (a crash, the OOM killer,
// a restart); the runtime still listens, so its services come back on a new
// client, no sooner than one launch pause after the loss, however often tor
// dies, and private calls wait while a service is down.
TEST_F(OnionSocketTest, ServicesComeBackOnANewClientAfterTorDiesAndNeverStormIt) {
  befriend();
  ASSERT_TRUE(settle(io_, [&] { return b_.runtime()->onion_services_complete(); }));
  const auto b_identity = tor_client::parse_onion_address(b_.address).value();
  for (std::size_t death = 1; death <= 12; ++death) {
    SCOPED_TRACE(death);
    ASSERT_EQ(b_.clients.size(), death);
    b_.clients.back()->end();
    ASSERT_TRUE(settle(io_, [&] { return !network_.find(b_identity); }));
    ASSERT_TRUE(settle(io_, [&] { return !b_.runtime()->onion_services_complete(); }));
    // Within the pause nothing is rebuilt, however long the work runs.
    clock_.advance(kLaunchPause - 1s);
    testing::run_for(io_, 5ms);
    EXPECT_EQ(b_.clients.size(), death);
    clock_.advance(1s);
    ASSERT_TRUE(settle(io_, [&] { return network_.find(b_identity) != nullptr; }));
    EXPECT_EQ(b_.clients.size(), death + 1);
    EXPECT_TRUE(b_.runtime()->onion_services_complete());
  }
  // A launch that fails on a client that died meanwhile takes a new client
  // at its next try instead of retrying the dead one for good.
  b_.behaviour.launch_fails = true;
  b_.clients.back()->end();
  ASSERT_TRUE(settle(io_, [&] { return !b_.runtime()->onion_services_complete(); }));
  clock_.advance(kLaunchPause);
  ASSERT_TRUE(settle(io_, [&] { return b_.clients.size() == 14; }));
  testing::run_for(io_, 5ms);
  b_.behaviour.launch_fails = false;
  b_.clients.back()->end();
  clock_.advance(kLaunchPause);
  ASSERT_TRUE(settle(io_, [&] { return network_.find(b_identity) != nullptr; }));
  EXPECT_EQ(b_.clients.size(), 15u);

  // The service that came back is the one A reaches.
  auto channel = std::make_shared<RecordingChannel>(5);
  ASSERT_TRUE(open(socket_id(1), channel));
  ASSERT_TRUE(settle(io_, [&] { return channel->count("ready") == 1; }));

  // Two services lost at once share one new tor, and "privatecallready"
  // follows the return of the second.
  auto friends = nlohmann::json::array({a_.as_friend()});
  for (std::size_t i = 1; i <= kFriendsPerOnionService; ++i) friends.push_back(random_friend());
  const auto table = nlohmann::json{
      {"localDeviceId", "desk-1"}, {"generation", std::string(32, 'c')}, {"devices", nlohmann::json::array()}};
  configure(b_, friends, table);
  ASSERT_TRUE(settle(io_, [&] { return b_.runtime()->ready_service_count() == 2; }));
  const auto clients = b_.clients.size();
  b_.events->sent.clear();
  b_.clients.back()->end();
  ASSERT_TRUE(settle(io_, [&] { return b_.runtime()->ready_service_count() == 0; }));
  clock_.advance(kLaunchPause);
  ASSERT_TRUE(settle(io_, [&] { return b_.runtime()->ready_service_count() == 2; }));
  testing::run_for(io_, 5ms);
  EXPECT_EQ(b_.clients.size(), clients + 1);
  EXPECT_EQ(b_.events->count("privatecallready"), 1u);
  b_.layer->stop_account_tor(b_.account);
  ASSERT_TRUE(settle(io_, [&] { return !network_.find(b_identity); }));
}

} // namespace
} // namespace vorn::peerweave
