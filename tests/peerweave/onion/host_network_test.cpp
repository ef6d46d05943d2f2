// End to end on the private Tor network: account A in the real host, its page
// invoking through the bridge, and account B in this process's harness on
// the same library with its own tor daemon, each listing the other. The page
// opens an onion socket to B, packets of 1 and 262,220 bytes cross both ways,
// closing ends the socket on both sides, a stop ends an open one, B calls
// A's onion holder, which the page answers from its request channel, and a
// reload of the page (the host's page-load hook) ends every open socket.
//
// Descriptors take a while to reach the directories, so opens and calls are
// repeated until one gets through; every wait has its own deadline, well
// inside ctest's timeout.

#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>

#include <future>
#include <sstream>
#include <thread>

#include "app/shell_hooks.h"
#include "page_invoke_fixture.h"
#include "tor_reset_hooks.h"
#include "peerweave/holder/commands.h"
#include "peerweave/tor/commands.h"
#include "tor_network_hosts.h"
#include "two_hosts.h"
#include "vorn/tor_client/tor_process_client.h"

namespace vorn::peerweave {
namespace {

using namespace testing;
using json = nlohmann::json;

constexpr auto kServicesUp = 150s;
constexpr auto kReachLimit = 150s;
constexpr auto kExchangeLimit = 60s;

// The lines, the clock and A's keys live for the process, as the host's own would.
const std::vector<std::string>& lines() {
  static const auto value = network_lines();
  return value;
}
core::SteadyClock& steady_clock() {
  static core::SteadyClock clock;
  return clock;
}
Host& host_a() {
  static Host* a = [] {
    auto* host = new Host();
    host->account = "0f8fad5b-d9cb-469f-a165-70867728950e";
    return host;
  }();
  return *a;
}


tor_client::TorLaunchOptions launch_options(tor_client::TorrcOptions torrc) {
  tor_client::TorLaunchOptions options;
  options.torrc = std::move(torrc);
  options.torrc.owning_process = ::getpid();
  options.torrc.extra_lines = lines();
  return options;
}

class HostOverTor : public vorn::testing::PageInvokeTest {
 protected:
  static void SetUpTestSuite() {
    // A desktop session's runtime directory: the onion service sockets go
    // there when the data directory is too deep for a unix socket address.
    runtime_dir_ = new vorn::testing::TempDir();
    ::setenv("XDG_RUNTIME_DIR", runtime_dir_->path().c_str(), 1);
    vorn::testing::PageHostSetup setup;
    setup.register_bodies = [](CommandBodies& bodies, core::Runtime& runtime, const std::filesystem::path& data) {
      Host& a = host_a();
      std::filesystem::create_directories(data);
      TorLayerDeps deps;
      deps.executor = runtime.executor();
      deps.clock = &steady_clock();
      deps.app_data_dir = [data] { return core::DirResult(data); };
      deps.make_client = [executor = runtime.executor()](tor_client::TorrcOptions torrc) {
        return tor_client::launch_tor_client(executor, steady_clock(), launch_options(std::move(torrc)));
      };
      deps.snowflake_program = [] { return std::optional<std::filesystem::path>(); };
      deps.stop_onion_holder = [&a] { a.holder_slot->stop_onion_holder(); };
      deps.close_relay_sockets = [] {};
      layer_ = new std::shared_ptr<TorLayer>(std::make_shared<TorLayer>(std::move(deps)));
      OnionSeedLoader seeds = [&a](std::string, std::string name, bool) -> asio::awaitable<TorExpected<SecretSeed>> {
        co_return name == kHolderSecretName ? a.holder_seed : a.onion_seed;
      };
      PeerweaveTorCommandDeps tor;
      tor.layer = *layer_;
      tor.runtime = &runtime;
      tor.load_onion_seed = seeds;
      tor.start_onion_service = onion_service_starter(**layer_, a.listener);
      ASSERT_TRUE(register_peerweave_tor_commands(bodies, tor));
      ASSERT_TRUE(register_peerweave_holder_commands(bodies, PeerweaveHolderCommandDeps{*layer_, a.holder_slot,
                                                                                        &runtime, seeds}));
    };
    setup.adjust_builder = [](shell::AppBuilder& builder, core::Runtime& runtime) {
      vorn::testing::install_page_hooks(
          builder, runtime, vorn::testing::tor_reset_only_services([] { (*layer_)->reset_tor_layer(); }));
    };
    start_page_host(setup);
  }
  static void TearDownTestSuite() {
    if (layer_ != nullptr) (*layer_)->reset_tor_layer();
    remove_page_host_files();
  }

  HostOverTor()
      : work_(asio::make_work_guard(io_)), ran_out_(ran_out_promise_.get_future()), thread_([this] {
          io_.run();
          ran_out_promise_.set_value();
        }) {
    b_.account = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    TorLayerDeps deps;
    deps.executor = io_.get_executor();
    deps.clock = &steady_clock();
    deps.app_data_dir = [this]() -> core::DirResult { return b_.data.path(); };
    deps.make_client = [this](tor_client::TorrcOptions torrc) {
      return tor_client::launch_tor_client(io_.get_executor(), steady_clock(), launch_options(std::move(torrc)));
    };
    deps.snowflake_program = [] { return std::optional<std::filesystem::path>(); };
    deps.stop_onion_holder = [this] { b_.holder_slot->stop_onion_holder(); };
    deps.close_relay_sockets = [] {};
    b_.layer = std::make_unique<TorLayer>(std::move(deps));
  }

  ~HostOverTor() override {
    on_b([this]() -> asio::awaitable<bool> {
      b_.layer->reset_tor_layer();
      co_return true;
    });
    // B's thread runs the work left until none is: a socket task still queued
    // must not outlive the layer it points to.
    work_.reset();
    if (ran_out_.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "work was still queued on B's thread a minute after its Tor layer was reset";
      io_.stop();
    }
    thread_.join();
  }

  // Starts `make()`'s coroutine on B's thread; its value arrives in the future.
  template <typename F>
  auto start_on_b(F make) -> std::future<typename decltype(make())::value_type> {
    using T = typename decltype(make())::value_type;
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    // `make` lives in the spawned function object while its coroutine runs:
    // a lambda coroutine reads its captures from the lambda, not its frame.
    asio::co_spawn(io_, [promise, make = std::move(make)]() mutable -> asio::awaitable<void> {
      auto task = make();
      promise->set_value(co_await std::move(task));
    }, asio::detached);
    return future;
  }
  // The same, waited for.
  template <typename F>
  auto on_b(F make) -> typename decltype(make())::value_type {
    auto future = start_on_b(std::move(make));
    EXPECT_EQ(future.wait_for(std::chrono::seconds(200)), std::future_status::ready);
    return future.get();
  }

  std::size_t b_count(const std::string& type) {
    return on_b([this, type]() -> asio::awaitable<std::size_t> { co_return b_.events->count(type); });
  }
  json b_last(const std::string& type) {
    return on_b([this, type]() -> asio::awaitable<json> {
      for (auto it = b_.events->sent.rbegin(); it != b_.events->sent.rend(); ++it) {
        auto event = json::parse(*it);
        if (event.at("type") == type) co_return event;
      }
      co_return json();
    });
  }

  // Waits on the test thread (turning the page's main loop) until `done`.
  static bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(100ms);
    }
    return done();
  }

  // Counts of the page's socket events of `type` for `socket` ("" any).
  static int page_count(const std::string& type, const std::string& socket = "") {
    const auto n = vorn::testing::call_in_page(
        page(), "return window.__ev.filter(e => e.type === " + json(type).dump() + " && (" + json(socket).dump() +
                    " === '' || e.socketId === " + json(socket).dump() + ")).length;");
    return n && n->is_number() ? n->get<int>() : -1;
  }

  static json page_invoke(const std::string& command, const std::string& args_js) {
    const auto answer = vorn::testing::call_in_page(
        page(), "const core = window.__VORN__.core;"
                "try { return { ok: await core.invoke(" + json(command).dump() + ", " + args_js +
                    ") }; } catch (e) { return { error: typeof e === 'string' ? e : String(e && e.message || e) }; }");
    return answer ? *answer : json{{"error", "<no answer>"}};
  }

  static inline std::shared_ptr<TorLayer>* layer_ = nullptr;
  static inline vorn::testing::TempDir* runtime_dir_ = nullptr;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  Host b_;
  std::promise<void> ran_out_promise_;
  std::future<void> ran_out_;
  std::thread thread_;
};

TEST_F(HostOverTor, ThePageOpensAnOnionSocketToAHarnessDeviceAndAnswersItsHolderCalls) {
  ASSERT_FALSE(lines().empty()) << "the private Tor network is not running";
  Host& a = host_a();
  // B, the harness device, lists A.
  const auto b_address = on_b([this, &a]() -> asio::awaitable<TorExpected<std::string>> {
    TorConfigureDeps deps;
    deps.layer = b_.layer.get();
    deps.load_onion_seed = [this](std::string, std::string name, bool) -> asio::awaitable<TorExpected<SecretSeed>> {
      co_return name == kHolderSecretName ? b_.holder_seed : b_.onion_seed;
    };
    deps.start_onion_service = onion_service_starter(*b_.layer, b_.listener);
    TorConfigureArgs args;
    args.window = "main";
    args.account_id = b_.account;
    args.device_signing_key = to_lower_hex(b_.device_seed);
    args.tor_auth_private_key = to_lower_hex(b_.auth_seed);
    args.friends = json::array({a.as_friend()});
    args.listen = true;
    args.on_event = b_.events;
    auto address = co_await peerweave_tor_configure(std::move(deps), std::move(args));
    co_return address;
  });
  ASSERT_TRUE(b_address.has_value()) << b_address.error();

  // A's page configures with B as its friend; its channel records every event.
  const json configure_args = {{"accountId", a.account},
                               {"deviceSigningKey", to_lower_hex(a.device_seed)},
                               {"torAuthPrivateKey", to_lower_hex(a.auth_seed)},
                               {"friends", json::array({b_.as_friend()})},
                               {"listen", true},
                               {"requireTorRelays", false}};
  const auto configure_from_page = [&] {
    return vorn::testing::call_in_page(
        page(), "window.__ev = [];"
                "const core = window.__VORN__.core;"
                "window.__channel = m => new core.Channel(e => window.__ev.push(Object.assign({ via: m }, e)));"
                "try { return { ok: await core.invoke('peerweave_tor_configure', Object.assign(" +
                    configure_args.dump() +
                    ", { onEvent: window.__channel('configure') })) }; } catch (e) { return { error: String(e) }; }");
  };
  ASSERT_EQ(configure_from_page(), (json{{"ok", a.address}}));

  const auto services_up = [&] {
    auto runtime = (*layer_)->with_tor_state(a.account);
    if (!runtime || (*runtime)->ready_service_count() != 1) return false;
    return on_b([this]() -> asio::awaitable<bool> { co_return b_.runtime()->ready_service_count() == 1; });
  };
  ASSERT_TRUE(wait_until(services_up, kServicesUp))
      << "the onion services were not up within " << kServicesUp.count() << " s: A "
      << ((*layer_)->with_tor_state(a.account) ? (*(*layer_)->with_tor_state(a.account))->ready_service_count() : 99)
      << ", B " << on_b([this]() -> asio::awaitable<std::uint64_t> { co_return b_.runtime()->ready_service_count(); });

  // The page opens until one socket gets through (each gives up by itself).
  const auto open_from_page = [&](const std::string& id) {
    return page_invoke("peerweave_tor_open",
                       "{ accountId: " + json(a.account).dump() + ", socketId: " + json(id).dump() +
                           ", onion: " + json(b_.address).dump() + ", expectedTlsDeviceKey: " +
                           json(to_lower_hex(b_.device_key)).dump() + ", onEvent: window.__channel('socket') }");
  };
  std::string id;
  const auto started = std::chrono::steady_clock::now();
  for (unsigned n = 1; std::chrono::steady_clock::now() - started < kReachLimit; ++n) {
    id = socket_id(n);
    ASSERT_EQ(open_from_page(id), (json{{"ok", nullptr}}));
    ASSERT_TRUE(wait_until([&] { return page_count("ready", id) == 1 || page_count("close", id) == 1; },
                           kExchangeLimit));
    if (page_count("ready", id) == 1) break;
    std::this_thread::sleep_for(2s);
  }
  ASSERT_EQ(page_count("ready", id), 1) << "no socket to B within " << kReachLimit.count() << " s";
  const auto ready = vorn::testing::call_in_page(page(), "return window.__ev.find(e => e.type === 'ready');");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->at("remoteTlsDeviceKey"), to_lower_hex(b_.device_key));
  // B's incoming socket shows on its configure channel.
  ASSERT_TRUE(wait_until([&] { return b_count("ready") == 1; }, kExchangeLimit));
  const auto b_ready = b_last("ready");
  EXPECT_EQ(b_ready.at("remoteTlsDeviceKey"), to_lower_hex(a.device_key));
  const std::string b_id = b_ready.at("socketId");

  // 1 and 262,220 bytes from the page, the same from B.
  const std::string send_js = "{ accountId: " + json(a.account).dump() + ", socketId: " + json(id).dump();
  EXPECT_EQ(page_invoke("peerweave_tor_send", send_js + ", packet: [1] }"), (json{{"ok", nullptr}}));
  EXPECT_EQ(page_invoke("peerweave_tor_send",
                        send_js + ", packet: new Array(" + std::to_string(kMaxOnionPacket) + ").fill(90) }"),
            (json{{"ok", nullptr}}));
  for (const auto& packet : {std::vector<std::uint8_t>{2}, std::vector<std::uint8_t>(kMaxOnionPacket, 0x5a)}) {
    const auto sent = on_b([this, &b_id, &packet]() -> asio::awaitable<TorExpected<std::nullptr_t>> {
      auto sending = peerweave_tor_send(*b_.layer, "main", b_.account, b_id, packet);
      auto result = co_await std::move(sending);
      co_return result;
    });
    EXPECT_TRUE(sent.has_value());
  }
  ASSERT_TRUE(wait_until([&] { return page_count("packet", id) == 2 && b_count("packet") == 2; }, kExchangeLimit));
  const auto page_sizes = vorn::testing::call_in_page(
      page(), "return window.__ev.filter(e => e.type === 'packet').map(e => e.packet.length);");
  EXPECT_EQ(page_sizes, (json::array({1, kMaxOnionPacket})));
  const auto b_sizes = on_b([this]() -> asio::awaitable<std::vector<std::size_t>> {
    std::vector<std::size_t> out;
    for (const auto& text : b_.events->sent) {
      auto event = json::parse(text);
      if (event.at("type") == "packet") out.push_back(event.at("packet").size());
    }
    co_return out;
  });
  EXPECT_EQ(b_sizes, (std::vector<std::size_t>{1, kMaxOnionPacket}));

  // Closing from the page: "close" on both sides.
  EXPECT_EQ(page_invoke("peerweave_tor_close", send_js + " }"), (json{{"ok", nullptr}}));
  ASSERT_TRUE(wait_until([&] { return page_count("close", id) == 1 && b_count("close") == 1; }, kExchangeLimit));

  // B calls A's holder; the page answers every request from its channel.
  const auto holder = page_invoke(
      "peerweave_tor_holder_listen",
      "{ accountId: " + json(a.account).dump() +
          ", onRequest: new core.Channel(r => { window.__requests = (window.__requests || 0) + 1;"
          "   core.invoke('peerweave_tor_holder_respond', { accountId: " +
          json(a.account).dump() + ", requestId: r.requestId, body: 'pong:' + r.body }); }) }");
  ASSERT_TRUE(holder.contains("ok") && holder["ok"].is_string()) << holder.dump();
  const std::string holder_address = holder["ok"];
  EXPECT_EQ(holder_address.size(), 62u);
  std::optional<TorExpected<std::string>> answer;
  const auto calling = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - calling < kReachLimit) {
    auto call = start_on_b([this, &holder_address]() -> asio::awaitable<TorExpected<std::string>> {
      auto calling = peerweave_tor_holder_call(*b_.layer, *b_.holder_slot, "main", b_.account, holder_address, "ping");
      auto result = co_await std::move(calling);
      co_return result;
    });
    // The page must keep running to answer.
    ASSERT_TRUE(wait_until([&] { return call.wait_for(0s) == std::future_status::ready; }, 70s));
    answer = call.get();
    if (answer->has_value()) break;
    std::this_thread::sleep_for(2s);
  }
  ASSERT_TRUE(answer && answer->has_value()) << "B reached no holder within " << kReachLimit.count() << " s";
  EXPECT_EQ(answer->value(), "pong:ping");

  // Opens sockets from `first` on until one is ready; its id.
  const auto open_ready = [&](unsigned first) {
    std::string opened;
    const auto reopened = std::chrono::steady_clock::now();
    for (unsigned n = first; std::chrono::steady_clock::now() - reopened < kReachLimit; ++n) {
      opened = socket_id(n);
      EXPECT_EQ(open_from_page(opened), (json{{"ok", nullptr}}));
      EXPECT_TRUE(wait_until([&] { return page_count("ready", opened) == 1 || page_count("close", opened) == 1; },
                             kExchangeLimit));
      if (page_count("ready", opened) == 1) break;
    }
    return opened;
  };

  // A socket open when the page stops Tor ends with "close".
  const std::string last = open_ready(100);
  ASSERT_EQ(page_count("ready", last), 1);
  EXPECT_EQ(page_invoke("peerweave_tor_stop", "{ accountId: " + json(a.account).dump() + " }"), (json{{"ok", nullptr}}));
  EXPECT_TRUE(wait_until([&] { return page_count("close", last) == 1; }, kExchangeLimit));

  // A reload of the page ends every open socket: the page that opened them
  // is gone, so B, whose end of each closes with it, tells.
  ASSERT_EQ(configure_from_page(), (json{{"ok", a.address}}));
  ASSERT_TRUE(wait_until(services_up, kServicesUp)) << "A's onion service did not come back";
  const auto b_ready_before = b_count("ready");
  const std::string first = open_ready(200);
  ASSERT_EQ(page_count("ready", first), 1);
  const std::string second = open_ready(300);
  ASSERT_EQ(page_count("ready", second), 1);
  const auto b_open = [this] {
    return on_b([this]() -> asio::awaitable<std::size_t> { co_return b_.runtime()->onion_socket_count(); });
  };
  ASSERT_TRUE(wait_until([&] { return b_count("ready") == b_ready_before + 2 && b_open() == 2; }, kExchangeLimit))
      << "B has " << b_open() << " sockets open, not the two from the page";
  const auto b_closed_before = b_count("close");
  webkit_web_view_reload(page());
  EXPECT_TRUE(wait_until([&] { return b_open() == 0; }, kExchangeLimit))
      << "B still has " << b_open() << " of the two sockets open";
  EXPECT_EQ(b_count("close"), b_closed_before + 2);
  EXPECT_FALSE((*layer_)->with_tor_state(a.account).has_value());
  ASSERT_TRUE(vorn::testing::wait_page_loaded(page()));
}

} // namespace
} // namespace vorn::peerweave
