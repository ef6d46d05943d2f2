// The switch to Snowflake with the real tor: in a network namespace of the
// test's own (loopback only), a direct bootstrap cannot reach the Tor
// network, so 12 s later on the layer's clock the account's client is built
// again in Snowflake mode, with its own state and cache directories, and tor
// starts the transport it found beside this program as vorn-snowflake-client
// (the build links Debian's snowflake-client there). The transport cannot
// reach a broker from here either, so the Snowflake bootstrap does not end;
// a page load ends it, and tor and the transport with it.

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "peerweave/tor/configure.h"
#include "peerweave/tor/tor_layer.h"
#include "child_process.h"
#include "temp_dir.h"
#include "vorn/tor_client/tor_process_client.h"
#include "vorn/tor_client/torrc.h"

namespace vorn::peerweave {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kAccount = "0f8fad5b-d9cb-469f-a165-70867728950e";

std::string hex_key(unsigned seed) {
  DeviceKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
  key[0] = static_cast<std::uint8_t>(seed);
  return to_lower_hex(key);
}

class SilentChannel final : public EventChannel {
 public:
  [[nodiscard]] std::uint64_t id() const override { return 7; }
  bool send(std::string_view) override { return true; }
};

class SnowflakeSwitch : public ::testing::Test {
 protected:
  SnowflakeSwitch() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {
    TorLayerDeps deps;
    deps.executor = io_.get_executor();
    deps.clock = &clock_;
    deps.app_data_dir = [this]() -> core::DirResult { return data_.path(); };
    deps.make_client = [this](tor_client::TorrcOptions torrc) {
      {
        std::lock_guard lock(mutex_);
        built_.push_back(torrc);
      }
      const auto mode = torrc.snowflake_program ? "snowflake" : "direct";
      tor_client::TorLaunchOptions options;
      options.torrc = std::move(torrc);
      options.torrc.owning_process = ::getpid();
      // Tor's own account of what it starts, beside the test's files.
      options.torrc.extra_lines = {"Log info file " + (logs_.path() / (std::string(mode) + ".log")).string()};
      return tor_client::launch_tor_client(io_.get_executor(), steady_, std::move(options));
    };
    // Left to the layer: the program beside the running executable.
    deps.stop_onion_holder = [] {};
    deps.close_relay_sockets = [] {};
    layer_ = std::make_unique<TorLayer>(std::move(deps));
  }

  ~SnowflakeSwitch() override {
    run(reset());
    work_.reset();
    thread_.join();
  }

  // Runs a task on the layer's thread and waits for its value.
  template <typename T>
  static asio::awaitable<std::optional<T>> held(asio::awaitable<T> task) {
    co_return co_await std::move(task);
  }
  template <typename T>
  T run(asio::awaitable<T> task) {
    return *asio::co_spawn(io_, held(std::move(task)), asio::use_future).get();
  }

  asio::awaitable<bool> reset() {
    layer_->reset_tor_layer();
    co_return true;
  }

  std::vector<tor_client::TorrcOptions> built() {
    std::lock_guard lock(mutex_);
    return built_;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  core::ManualClock clock_;
  core::SteadyClock steady_;
  vorn::testing::TempDir data_;
  vorn::testing::TempDir logs_;
  std::mutex mutex_;
  std::vector<tor_client::TorrcOptions> built_;
  std::unique_ptr<TorLayer> layer_;
  std::thread thread_;
};

TEST_F(SnowflakeSwitch, ADirectBootstrapThatCannotFinishMovesToSnowflakeAfter12Seconds) {
  const auto program = tor_client::snowflake_client_path();
  ASSERT_TRUE(program) << "no vorn-snowflake-client beside the test program (is snowflake-client installed?)";
  EXPECT_EQ(fs::canonical(*program), fs::canonical("/usr/bin/snowflake-client"));

  TorConfigureDeps deps;
  deps.layer = layer_.get();
  deps.load_onion_seed = [](std::string, std::string, bool) -> asio::awaitable<TorExpected<SecretSeed>> {
    SecretSeed seed{};
    seed[0] = 1;
    co_return seed;
  };
  deps.start_onion_service = [](const TorRuntimePtr&, std::size_t, std::vector<DeviceKey>) {};
  TorConfigureArgs args;
  args.window = "main";
  args.account_id = kAccount;
  args.device_signing_key = hex_key(900);
  args.tor_auth_private_key = hex_key(901);
  args.friends = nlohmann::json::array();
  args.on_event = std::make_shared<SilentChannel>();
  ASSERT_TRUE(run(peerweave_tor_configure(deps, args)));
  auto runtime = layer_->with_tor_state(kAccount).value();

  std::promise<bool> started;
  auto outcome = started.get_future();
  asio::co_spawn(
      io_,
      [&, runtime]() -> asio::awaitable<void> {
        auto client = co_await layer_->start_tor_client(runtime);
        started.set_value(client.has_value());
      },
      asio::detached);

  // The direct tor runs and is bootstrapping under the 12 s limit.
  ASSERT_TRUE(vorn::testing::eventually([&] { return built().size() == 1 && clock_.sleeper_count() >= 1; }, 60s));
  EXPECT_FALSE(built()[0].snowflake_program);
  clock_.advance(11s);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(built().size(), 1u) << "switched before 12 s";
  clock_.advance(1s);
  ASSERT_TRUE(vorn::testing::eventually([&] { return built().size() == 2; }, 60s));

  const auto modes = built();
  const auto tor_dir = modes[0].state_directory.parent_path().parent_path();
  EXPECT_EQ(modes[0].state_directory, tor_dir / "direct" / "state");
  EXPECT_EQ(modes[0].cache_directory, tor_dir / "direct" / "cache");
  ASSERT_TRUE(modes[1].snowflake_program);
  EXPECT_EQ(*modes[1].snowflake_program, *program);
  EXPECT_EQ(modes[1].state_directory, tor_dir / "snowflake" / "state");
  EXPECT_EQ(modes[1].cache_directory, tor_dir / "snowflake" / "cache");

  // Tor starts the transport as a managed proxy, names it by its path, and
  // the transport speaks the pluggable-transport protocol back.
  const auto log = logs_.path() / "snowflake.log";
  const auto logged = [&](const std::string& line) {
    return vorn::testing::eventually([&] { return vorn::testing::read_all(log).find(line) != std::string::npos; }, 60s);
  };
  const std::string proxy = "Managed proxy at '" + program->string() + "' has spawned";
  EXPECT_TRUE(logged(proxy)) << vorn::testing::read_all(log);
  EXPECT_TRUE(logged("Successfully registered transport snowflake")) << vorn::testing::read_all(log);
  // No broker is reachable from this namespace: the transport says so, and
  // the Snowflake bootstrap goes on.
  EXPECT_TRUE(logged("Managed proxy \"" + program->string() + "\": broker failure")) << vorn::testing::read_all(log);
  EXPECT_EQ(outcome.wait_for(1s), std::future_status::timeout);
  EXPECT_TRUE(fs::is_directory(modes[1].state_directory));
  EXPECT_TRUE(fs::is_directory(modes[1].cache_directory));

  // A page load ends the wait, and tor with its transport.
  run(reset());
  ASSERT_EQ(outcome.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(outcome.get());
}

} // namespace
} // namespace vorn::peerweave
