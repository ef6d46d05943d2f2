// The Tor layer's runtime record and `peerweave_tor_configure` on a manual
// clock: reuse and rebuild, the bad-input table, tor_epoch and the relay
// sockets, page loads, setup expiry, and the account Tor client slot with
// its switch to Snowflake on fake Tor clients.

#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "peerweave/tor/configure.h"
#include "peerweave/tor/onion_address.h"
#include "peerweave/tor/socket_commands.h"
#include "peerweave/tor/tor_layer.h"
#include "tor_test_support.h"
#include "vorn/tor_client/fake_tor_client.h"

namespace vorn::peerweave {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tor_client::testing::run_on;

constexpr const char* kAccount = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kOtherAccount = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string kUnavailable(kTorUnavailable);

std::string hex_key(unsigned seed) {
  DeviceKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed * 31 + i * 7 + (seed >> 8));
  key[0] = static_cast<std::uint8_t>(seed);
  key[1] = static_cast<std::uint8_t>(seed >> 8);
  return to_lower_hex(key);
}

class RecordingChannel final : public EventChannel {
 public:
  explicit RecordingChannel(std::uint64_t id) : id_(id) {}
  [[nodiscard]] std::uint64_t id() const override { return id_; }
  bool send(std::string_view message_json) override {
    sent.emplace_back(message_json);
    return true;
  }
  std::vector<std::string> sent;

 private:
  std::uint64_t id_;
};

nlohmann::json friend_entry(unsigned auth, std::vector<unsigned> devices) {
  nlohmann::json keys = nlohmann::json::array();
  for (auto d : devices) keys.push_back(hex_key(d));
  return {{"torAuthKey", hex_key(auth)}, {"deviceKeys", keys}};
}

class TorLayerTest : public ::testing::Test {
 protected:
  TorLayerTest() {
    TorLayerDeps deps;
    deps.executor = io_.get_executor();
    deps.clock = &clock_;
    deps.app_data_dir = [this]() -> core::DirResult { return std::filesystem::path("/data"); };
    deps.make_client = [this](tor_client::TorrcOptions options)
        -> asio::awaitable<tor_client::TorResult<tor_client::TorClientPtr>> {
      built_.push_back(options);
      auto behaviour = options.snowflake_program ? snowflake_behaviour_ : direct_behaviour_;
      auto client = std::make_unique<tor_client::FakeTorClient>(network_, io_.get_executor(), clock_, behaviour);
      clients_.push_back(client.get());
      co_return tor_client::TorClientPtr(std::move(client));
    };
    deps.snowflake_program = [this] { return snowflake_; };
    deps.stop_onion_holder = [this] { ++holder_stops_; };
    deps.close_relay_sockets = [this] { ++relay_closes_; };
    layer_ = std::make_unique<TorLayer>(std::move(deps));
  }

  TorConfigureDeps configure_deps() {
    TorConfigureDeps deps;
    deps.layer = layer_.get();
    deps.load_onion_seed = [this](std::string account, std::string name,
                                  bool regenerate) -> asio::awaitable<TorExpected<SecretSeed>> {
      EXPECT_EQ(name, "onion");
      auto current = layer_->current();
      loads_.push_back({regenerate, current && current->account_id() == account && current->closed()});
      auto& seed = seeds_[account];
      if (regenerate || seed == SecretSeed{}) seed[0] = static_cast<std::uint8_t>(++seed_counter_), seed[5] = 9;
      co_return seed;
    };
    deps.start_onion_service = [this](const TorRuntimePtr&, std::size_t group, std::vector<DeviceKey> keys) {
      services_.push_back({group, keys.size()});
    };
    return deps;
  }

  TorConfigureArgs base_args() {
    TorConfigureArgs args;
    args.window = "main";
    args.account_id = kAccount;
    args.device_signing_key = hex_key(900);
    args.tor_auth_private_key = hex_key(901);
    args.friends = nlohmann::json::array({friend_entry(1, {11, 12}), friend_entry(2, {21})});
    args.listen = true;
    args.require_tor_relays = false;
    args.on_event = channel_;
    return args;
  }

  TorExpected<std::string> configure(TorConfigureArgs args) {
    return run_on(io_, peerweave_tor_configure(configure_deps(), std::move(args)));
  }

  void poll() {
    io_.restart();
    io_.poll();
  }

  struct Load {
    bool regenerate;
    bool previous_closed;
  };

  asio::io_context io_;
  core::ManualClock clock_;
  tor_client::FakeTorNetwork network_;
  tor_client::FakeTorBehaviour direct_behaviour_;
  tor_client::FakeTorBehaviour snowflake_behaviour_;
  std::optional<std::filesystem::path> snowflake_;
  std::vector<tor_client::TorrcOptions> built_;
  std::vector<tor_client::FakeTorClient*> clients_;
  int holder_stops_ = 0;
  int relay_closes_ = 0;
  std::unique_ptr<TorLayer> layer_;
  std::map<std::string, SecretSeed> seeds_;
  unsigned seed_counter_ = 0;
  std::vector<Load> loads_;
  std::vector<std::pair<std::size_t, std::size_t>> services_;
  std::shared_ptr<RecordingChannel> channel_ = std::make_shared<RecordingChannel>(7);
};

TEST_F(TorLayerTest, IdenticalCallsKeepTheRuntimeAndRepeatPrivateCallReady) {
  auto args = base_args();
  args.private_call = nlohmann::json{
      {"localDeviceId", "desk-1"}, {"generation", std::string(32, 'a')}, {"devices", nlohmann::json::array()}};
  auto first = configure(args);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->size(), 62u);
  EXPECT_EQ(services_.size(), 1u);
  auto runtime = layer_->with_tor_state(kAccount);
  ASSERT_TRUE(runtime);
  EXPECT_TRUE(channel_->sent.empty());
  // The one service comes up: all groups are up and a table is set.
  (*runtime)->mark_service_ready();
  ASSERT_EQ(channel_->sent.size(), 1u);
  EXPECT_EQ(channel_->sent[0], R"({"type":"privatecallready","generation":")" + std::string(32, 'a') + "\"}");

  auto second = configure(args);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(layer_->with_tor_state(kAccount).value(), *runtime);
  EXPECT_EQ(services_.size(), 1u);
  EXPECT_EQ(loads_.size(), 1u);
  EXPECT_EQ(channel_->sent.size(), 2u);

  // A list that fails verification is dropped without an error: no table, no event.
  args.private_call = nlohmann::json{
      {"localDeviceId", "desk-1"}, {"generation", "not-hex"}, {"devices", nlohmann::json::array()}};
  ASSERT_TRUE(configure(args));
  EXPECT_FALSE((*runtime)->private_call_generation().has_value());
  EXPECT_EQ(channel_->sent.size(), 2u);
}

TEST_F(TorLayerTest, ChangedInputsRebuildAndRotateAsTheyShould) {
  struct Case {
    const char* name;
    std::function<void(TorConfigureArgs&)> change;
    bool new_address;
    bool closed_before_load;
  };
  const std::vector<Case> cases = {
      {"rotate", [](TorConfigureArgs& a) { a.rotate = true; }, true, true},
      {"friend removed", [](TorConfigureArgs& a) { a.friends.erase(1); }, true, true},
      {"friend added", [](TorConfigureArgs& a) { a.friends.push_back(friend_entry(3, {31})); }, false, false},
      {"device key removed", [](TorConfigureArgs& a) { a.friends[0]["deviceKeys"].erase(1); }, false, true},
      {"another channel", [](TorConfigureArgs& a) { a.on_event = std::make_shared<RecordingChannel>(8); }, false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    layer_->reset_tor_layer();
    auto before = configure(base_args());
    ASSERT_TRUE(before) << before.error();
    auto previous = layer_->with_tor_state(kAccount).value();
    loads_.clear();
    auto args = base_args();
    c.change(args);
    auto after = configure(args);
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(*after != *before, c.new_address);
    ASSERT_EQ(loads_.size(), 1u);
    EXPECT_EQ(loads_[0].regenerate, c.new_address);
    EXPECT_EQ(loads_[0].previous_closed, c.closed_before_load);
    EXPECT_TRUE(previous->closed());
    auto current = layer_->with_tor_state(kAccount);
    ASSERT_TRUE(current);
    EXPECT_NE(*current, previous);
    // Same client authorization key and listening: the account keeps its Tor client.
    EXPECT_EQ((*current)->slot(), previous->slot());
  }
}

TEST_F(TorLayerTest, BadInputIsRefusedBeforeAnythingIsTouched) {
  auto friends_of = [](std::size_t count, std::size_t keys) {
    auto list = nlohmann::json::array();
    for (std::size_t i = 0; i < count; ++i) {
      std::vector<unsigned> devices;
      for (std::size_t k = 0; k < keys; ++k) devices.push_back(static_cast<unsigned>(2000 + i * 10 + k));
      list.push_back(friend_entry(static_cast<unsigned>(i + 1), devices));
    }
    return list;
  };
  struct Case {
    const char* name;
    std::function<void(TorConfigureArgs&)> change;
    std::string expected;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"pop-out window", [](auto& a) { a.window = "chat-popout-1"; }, kUnavailable},
      {"bad account id", [](auto& a) { a.account_id = "0F8FAD5B-D9CB-469F-A165-70867728950E"; },
       "Invalid account id"},
      {"uppercase key", [](auto& a) { a.device_signing_key = hex_key(900).substr(0, 63) + "A"; }, kUnavailable},
      {"63-character key", [](auto& a) { a.tor_auth_private_key.pop_back(); }, kUnavailable},
      {"uppercase friend key", [](auto& a) { a.friends[0]["torAuthKey"] = std::string(64, 'F'); }, kUnavailable},
      {"1,280 friends", [&](auto& a) { a.friends = friends_of(1280, 1); }, ""},
      {"1,281 friends", [&](auto& a) { a.friends = friends_of(1281, 1); }, kUnavailable},
      {"8 device keys", [&](auto& a) { a.friends = friends_of(1, 8); }, ""},
      {"9 device keys", [&](auto& a) { a.friends = friends_of(1, 9); }, kUnavailable},
      {"third member in a friend", [](auto& a) { a.friends[0]["nickname"] = "x"; }, kUnavailable},
      {"friend naming its account", [](auto& a) { a.friends[0]["accountId"] = kOtherAccount; }, ""},
      {"setupTimeoutMs 1", [](auto& a) { a.setup_timeout_ms = 1; }, ""},
      {"setupTimeoutMs 180000", [](auto& a) { a.setup_timeout_ms = 180'000; }, ""},
      {"setupTimeoutMs 0", [](auto& a) { a.setup_timeout_ms = 0; }, kUnavailable},
      {"setupTimeoutMs 180001", [](auto& a) { a.setup_timeout_ms = 180'001; }, kUnavailable},
      {"setupTimeoutMs without listen",
       [](auto& a) {
         a.listen = false;
         a.setup_timeout_ms = 1000;
       },
       kUnavailable},
      {"foreign member in privateCall",
       [](auto& a) {
         a.private_call = nlohmann::json{{"localDeviceId", "d"},
                                         {"generation", std::string(32, 'b')},
                                         {"devices", nlohmann::json::array()},
                                         {"extra", 1}};
       },
       kUnavailable},
      {"privateCall while not listening",
       [](auto& a) {
         a.listen = false;
         a.private_call = nlohmann::json{
             {"localDeviceId", "d"}, {"generation", std::string(32, 'b')}, {"devices", nlohmann::json::array()}};
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    layer_->reset_tor_layer();
    loads_.clear();
    auto args = base_args();
    c.change(args);
    auto answer = configure(std::move(args));
    if (c.expected.empty()) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(answer->size(), 62u);
      EXPECT_TRUE(layer_->with_tor_state(kAccount));
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), c.expected);
      EXPECT_TRUE(loads_.empty());
      EXPECT_EQ(layer_->current(), nullptr);
    }
  }
}

TEST_F(TorLayerTest, ServicesStartPerGroupOf160Friends) {
  struct Case {
    std::size_t friends;
    bool listen;
    std::vector<std::size_t> groups;
  };
  for (const auto& c : std::vector<Case>{{0, true, {}}, {160, true, {160}}, {161, true, {160, 1}},
                                         {5, false, {}}}) {
    layer_->reset_tor_layer();
    services_.clear();
    auto args = base_args();
    args.friends = nlohmann::json::array();
    for (std::size_t i = 0; i < c.friends; ++i) args.friends.push_back(friend_entry(static_cast<unsigned>(i + 1), {5}));
    args.listen = c.listen;
    ASSERT_TRUE(configure(args));
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < services_.size(); ++i) {
      EXPECT_EQ(services_[i].first, i);
      sizes.push_back(services_[i].second);
    }
    EXPECT_EQ(sizes, c.groups) << c.friends << " friends";
  }
}

TEST_F(TorLayerTest, AnotherAccountOrRelayRuleBumpsTheEpochAndClosesRelaySockets) {
  ASSERT_TRUE(configure(base_args()));
  const auto epoch = layer_->tor_epoch();
  EXPECT_EQ(relay_closes_, 0);
  EXPECT_EQ(layer_->direct_relay_epoch(), epoch);

  auto other = base_args();
  other.account_id = kOtherAccount;
  ASSERT_TRUE(configure(other));
  EXPECT_EQ(layer_->tor_epoch(), epoch + 1);
  EXPECT_EQ(relay_closes_, 1);
  EXPECT_FALSE(layer_->with_tor_state(kAccount));

  other.require_tor_relays = true;
  ASSERT_TRUE(configure(other));
  EXPECT_EQ(layer_->tor_epoch(), epoch + 2);
  EXPECT_EQ(relay_closes_, 2);
  EXPECT_EQ(layer_->direct_relay_epoch(), std::nullopt);

  // Stopping another account leaves the runtime; stopping this one ends it.
  const int holder_stops = holder_stops_;
  layer_->stop_account_tor(kAccount);
  EXPECT_TRUE(layer_->with_tor_state(kOtherAccount));
  EXPECT_EQ(holder_stops_, holder_stops);
  auto runtime = layer_->with_tor_state(kOtherAccount).value();
  layer_->stop_account_tor(kOtherAccount);
  EXPECT_TRUE(runtime->closed());
  EXPECT_FALSE(layer_->with_tor_state(kOtherAccount));
  EXPECT_EQ(layer_->tor_epoch(), epoch + 3);
  EXPECT_EQ(holder_stops_, holder_stops + 1);
  EXPECT_EQ(relay_closes_, 3);
}

TEST_F(TorLayerTest, APageLoadFailsAConfigureWaitingForTheLock) {
  auto held = layer_->configure_lock().try_lock();
  ASSERT_TRUE(held);
  std::optional<TorExpected<std::string>> answer;
  asio::co_spawn(
      io_, [&]() -> asio::awaitable<void> { answer = co_await peerweave_tor_configure(configure_deps(), base_args()); },
      asio::detached);
  poll();
  EXPECT_FALSE(answer);
  layer_->reset_tor_layer();
  held.reset();
  poll();
  ASSERT_TRUE(answer);
  ASSERT_FALSE(*answer);
  EXPECT_EQ(answer->error(), kUnavailable);
  EXPECT_TRUE(loads_.empty());
  EXPECT_EQ(layer_->current(), nullptr);
}

TEST_F(TorLayerTest, PastTheSetupDeadlineThePostSetupCopyTakesOver) {
  auto args = base_args();
  args.setup_timeout_ms = 1000;
  auto address = configure(args);
  ASSERT_TRUE(address);
  auto setup = layer_->with_tor_state(kAccount).value();
  const auto epoch = layer_->tor_epoch();
  clock_.advance(1000ms);
  // Unavailable at once, before the expiry task has run.
  EXPECT_FALSE(layer_->with_tor_state(kAccount));
  poll();
  auto copy = layer_->with_tor_state(kAccount);
  ASSERT_TRUE(copy);
  EXPECT_NE(*copy, setup);
  EXPECT_TRUE(setup->closed());
  EXPECT_FALSE((*copy)->settings().listen);
  EXPECT_FALSE((*copy)->settings().setup_deadline);
  EXPECT_TRUE((*copy)->settings().allowed_device_keys.empty());
  EXPECT_EQ(onion_address_from_key((*copy)->settings().onion_key), *address);
  EXPECT_EQ(layer_->tor_epoch(), epoch);
}

TEST_F(TorLayerTest, SocketRegistryHolds32UniqueIds) {
  ASSERT_TRUE(configure(base_args()));
  auto runtime = layer_->with_tor_state(kAccount).value();
  std::vector<OnionSocketHandle> handles;
  for (int i = 0; i < 32; ++i) {
    auto handle = runtime->register_onion_socket("s" + std::to_string(i));
    ASSERT_TRUE(handle);
    handles.push_back(std::move(handle).value());
  }
  EXPECT_FALSE(runtime->register_onion_socket("s32"));
  EXPECT_FALSE(runtime->register_onion_socket("s0"));
  runtime->unregister_onion_socket("s0", std::make_shared<core::WatchSender<bool>>(false));
  EXPECT_EQ(runtime->onion_socket_count(), 32u);
  runtime->unregister_onion_socket("s0", handles[0].closed);
  EXPECT_TRUE(runtime->register_onion_socket("s0"));
  runtime->close();
  runtime->unregister_onion_socket("s1", handles[1].closed);
  EXPECT_FALSE(runtime->register_onion_socket("s1"));
}

TEST_F(TorLayerTest, AStalledDirectBootstrapMovesToSnowflakeAfter12Seconds) {
  snowflake_ = "/opt/vorn/vorn-snowflake-client";
  direct_behaviour_.bootstrap = tor_client::FakeBootstrap::stalls;
  ASSERT_TRUE(configure(base_args()));
  auto runtime = layer_->with_tor_state(kAccount).value();
  std::optional<TorExpected<SharedTorClient>> client;
  asio::co_spawn(
      io_, [&]() -> asio::awaitable<void> { client = co_await layer_->start_tor_client(runtime); }, asio::detached);
  poll();
  ASSERT_EQ(built_.size(), 1u);
  EXPECT_FALSE(built_[0].snowflake_program);
  clock_.advance(11s);
  poll();
  EXPECT_FALSE(client);
  EXPECT_EQ(built_.size(), 1u);
  clock_.advance(1s);
  poll();
  ASSERT_EQ(built_.size(), 2u);
  ASSERT_TRUE(client && *client);
  EXPECT_EQ(built_[1].snowflake_program, snowflake_);
  const auto tor_dir = std::filesystem::path("/data/peerweave-tor/central") / kAccount;
  EXPECT_EQ(built_[0].state_directory, tor_dir / "direct/state");
  EXPECT_EQ(built_[0].cache_directory, tor_dir / "direct/cache");
  EXPECT_EQ(built_[1].state_directory, tor_dir / "snowflake/state");
  EXPECT_EQ(built_[1].cache_directory, tor_dir / "snowflake/cache");
  // Filled: later callers share it.
  EXPECT_EQ(run_on(io_, layer_->start_tor_client(runtime)).value(), client->value());

  // A tor that dies empties the slot; the next caller builds again.
  clients_.back()->end();
  snowflake_.reset();
  direct_behaviour_.bootstrap = tor_client::FakeBootstrap::succeeds;
  auto rebuilt = run_on(io_, layer_->start_tor_client(runtime));
  ASSERT_TRUE(rebuilt);
  EXPECT_NE(rebuilt.value(), client->value());
  EXPECT_EQ(built_.size(), 3u);
}

TEST_F(TorLayerTest, WithoutSnowflakeTheDirectBootstrapWaitsUntilTheRuntimeCloses) {
  direct_behaviour_.bootstrap = tor_client::FakeBootstrap::stalls;
  ASSERT_TRUE(configure(base_args()));
  auto runtime = layer_->with_tor_state(kAccount).value();
  std::optional<TorExpected<SharedTorClient>> client;
  asio::co_spawn(
      io_, [&]() -> asio::awaitable<void> { client = co_await layer_->start_tor_client(runtime); }, asio::detached);
  poll();
  clock_.advance(10min);
  poll();
  EXPECT_FALSE(client);
  EXPECT_EQ(built_.size(), 1u);
  layer_->stop_account_tor(kAccount);
  poll();
  ASSERT_TRUE(client);
  ASSERT_FALSE(*client);
  EXPECT_EQ(client->error(), kUnavailable);
  EXPECT_EQ(runtime->slot()->client(), nullptr);
  EXPECT_FALSE(run_on(io_, layer_->start_tor_client(runtime)));
}

TEST_F(TorLayerTest, SocketCommandsWithoutASocketTask) {
  // prepare answers the address configure will use, without a runtime.
  auto prepared = run_on(io_, peerweave_tor_prepare(configure_deps().load_onion_seed, "main", kAccount));
  ASSERT_TRUE(prepared);
  EXPECT_EQ(layer_->current(), nullptr);
  EXPECT_EQ(run_on(io_, peerweave_tor_prepare(configure_deps().load_onion_seed, "dm-popout-2", kAccount)).error(),
            kUnavailable);
  EXPECT_FALSE(peerweave_tor_addresses(*layer_, "main", kAccount));

  auto args = base_args();
  args.friends = nlohmann::json::array();
  for (unsigned i = 0; i < 161; ++i) args.friends.push_back(friend_entry(i + 1, {5}));
  auto address = configure(args);
  ASSERT_TRUE(address);
  EXPECT_EQ(*address, *prepared);
  auto addresses = peerweave_tor_addresses(*layer_, "main", kAccount);
  ASSERT_TRUE(addresses);
  ASSERT_EQ(addresses->size(), 2u);
  EXPECT_EQ((*addresses)[0], *address);
  EXPECT_NE((*addresses)[1], *address);
  EXPECT_TRUE(peerweave_tor_private_call_supported("main", kAccount).value());
  EXPECT_EQ(peerweave_tor_private_call_supported("main", "nope").error(), "Invalid account id");

  auto runtime = layer_->with_tor_state(kAccount).value();
  const std::string id(32, 'e');
  auto socket = runtime->register_onion_socket(id);
  ASSERT_TRUE(socket);
  // Answers live as long as the test: a send may finish after its caller looked.
  std::list<std::optional<TorExpected<std::nullptr_t>>> answers;
  auto send = [&](std::size_t bytes, const std::string& socket_id) -> std::optional<TorExpected<std::nullptr_t>>& {
    auto& answer = answers.emplace_back();
    asio::co_spawn(
        io_,
        [&answer, this, bytes, socket_id]() -> asio::awaitable<void> {
          answer = co_await peerweave_tor_send(*layer_, "main", kAccount, socket_id,
                                               std::vector<std::uint8_t>(bytes, 0x61));
        },
        asio::detached);
    poll();
    return answer;
  };
  for (std::size_t bytes : {std::size_t{0}, kMaxOnionPacket + 1}) {
    auto refused = send(bytes, id);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->error(), kUnavailable);
  }
  EXPECT_EQ(send(1, "f" + id.substr(1))->error(), kUnavailable);
  // Answered once the task has written the packet.
  std::optional<TorExpected<std::nullptr_t>> answer;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        answer = co_await peerweave_tor_send(*layer_, "main", kAccount, id,
                                             std::vector<std::uint8_t>(kMaxOnionPacket, 1));
      },
      asio::detached);
  poll();
  EXPECT_FALSE(answer);
  auto message = socket->messages.try_receive();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->packet.size(), kMaxOnionPacket);
  message->written.send({});
  poll();
  ASSERT_TRUE(answer && *answer);
  // Eight wait in the queue; the ninth fails at once; closing fails the eight.
  std::vector<std::optional<TorExpected<std::nullptr_t>>*> waiting;
  for (int i = 0; i < 8; ++i) {
    waiting.push_back(&send(1, id));
    EXPECT_FALSE(*waiting.back());
  }
  EXPECT_EQ(send(1, id)->error(), kUnavailable);
  EXPECT_TRUE(peerweave_tor_close(*layer_, "main", kAccount, id));
  EXPECT_TRUE(socket->closed->get());
  socket->messages = core::make_bounded_queue<OnionSocketSend>(1).second;  // the task ends, dropping what waits
  poll();
  for (auto* answer : waiting) {
    ASSERT_TRUE(*answer);
    EXPECT_EQ((*answer)->error(), kUnavailable);
  }
  // An unknown id closes nothing and answers null.
  EXPECT_TRUE(peerweave_tor_close(*layer_, "main", kAccount, id));
}

} // namespace
} // namespace vorn::peerweave
