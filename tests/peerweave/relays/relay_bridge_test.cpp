// Relay sockets from the page: the real shell and page under Xvfb invoke the
// card and mailbox relay commands through the bridge against a local wss
// relay (Node ws behind a test CA, entered in the pool for the test); the
// host's page-load hook ends every relay socket with "close" on a reload.

#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <boost/asio/ssl/context.hpp>

#include "app/shell_hooks.h"
#include "child_process.h"
#include "page_invoke_fixture.h"
#include "tor_reset_hooks.h"
#include "peerweave/card_relay/commands.h"
#include "peerweave/mailbox_relay/commands.h"
#include "peerweave/relay_frames/socket_registry.h"
#include "peerweave/tor/seams.h"
#include "tls_nginx.h"

namespace vorn::peerweave {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// The layer and the relay commands keep the address of this clock, so it has to live until the
// process ends.
core::SteadyClock& steady_clock() {
  static core::SteadyClock clock;
  return clock;
}


// The page host, the relay process and the Tor layer are set up once and shared by the suite
// through the static members.
class RelayBridge : public vorn::testing::PageInvokeTest {
 protected:
  static void SetUpTestSuite() {
    const char* node_dir = std::getenv("VORN_RELAY_NODE_DIR");
    ASSERT_NE(node_dir, nullptr);
    certs_ = new vorn::testing::TempDir();
    ASSERT_TRUE(vorn::testing::make_test_ca(certs_->path(), "vorn relay bridge CA"));
    const auto port = vorn::testing::free_loopback_port();
    // The relay gets this path as its last argument, and relay_log_count reads the same file to
    // see connections from the relay's side.
    log_ = new std::filesystem::path(certs_->path() / "relay.log");
    relay_pid_ = vorn::testing::spawn_process({"node", std::string(node_dir) + "/relay.mjs", std::to_string(port),
                                               (certs_->path() / "server.pem").string(),
                                               (certs_->path() / "server.key").string(), log_->string()});
    ASSERT_GT(relay_pid_, 0);
    // A spawned process is not yet a listening one. Waiting up to 20 seconds for the port keeps
    // the first open from racing the relay's start.
    ASSERT_TRUE(vorn::testing::eventually([&] { return vorn::testing::loopback_port_answers(port); }, 20s));
    RelayPoolConfig config = built_in_relay_pool_config();
    // Puts the local relay in the first place of the pool, so entry_url(0) below yields a URL that
    // the pool itself contains.
    config.hosts[0] = "127.0.0.1:" + std::to_string(port);
    auto pool = std::make_shared<const RelayPool>(config);
    url_ = new std::string(pool->entry_url(0));

    vorn::testing::PageHostSetup setup;
    // Captures the pool by value, so the callback shares ownership and does not depend on the
    // local variable of the setup function.
    setup.register_bodies = [pool](CommandBodies& bodies, core::Runtime& runtime, const std::filesystem::path&) {
      TorLayerDeps deps;
      deps.executor = runtime.executor();
      deps.clock = &steady_clock();
      // The link between reset and sockets: the page hook calls reset_tor_layer, and the layer
      // ends the relay sockets through this callback.
      deps.close_relay_sockets = [] { close_relay_sockets(); };
      // Has to be set before a page hook runs, since the hook dereferences layer_ at that moment.
      layer_ = new std::shared_ptr<TorLayer>(std::make_shared<TorLayer>(std::move(deps)));
      auto tls = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
      // A new context has no certificate authorities loaded, so the test CA is the one the relay's
      // certificate is verified against.
      tls->load_verify_file((certs_->path() / "ca.pem").string());
      // Static because the commands keep its address after this callback has returned.
      static OnionTwinRests rests;
      RelaySocketDeps relays;
      relays.runtime = &runtime;
      relays.layer = *layer_;
      relays.pool = pool;
      relays.tls = RelayTrust::ready(tls);
      relays.clock = &steady_clock();
      relays.rests = &rests;
      // Card and mailbox commands get the same dependencies, so both use one layer, one pool and
      // one set of rests. A failed ASSERT leaves only this callback, not the setup function.
      ASSERT_TRUE(register_peerweave_card_relay_commands(bodies, PeerweaveCardRelayCommandDeps{relays}));
      ASSERT_TRUE(register_peerweave_mailbox_relay_commands(bodies, PeerweaveMailboxRelayCommandDeps{relays}));
    };
    setup.adjust_builder = [](shell::AppBuilder& builder, core::Runtime& runtime) {
      vorn::testing::install_page_hooks(
          builder, runtime, vorn::testing::tor_reset_only_services([] { (*layer_)->reset_tor_layer(); }));
    };
    start_page_host(setup);
  }
  // The sockets are closed while the relay still runs; the process is stopped after that, and the
  // host's files go last.
  static void TearDownTestSuite() {
    close_relay_sockets();
    vorn::testing::stop_process(relay_pid_);
    remove_page_host_files();
  }

  // Invokes from the page; every channel made by `window.__channel(tag)`
  // records its events with the tag in `window.__ev`.
  static json page_invoke(const std::string& command, const std::string& args_js) {
    // An existing __ev is kept, so events add up over several calls until a reload. The command
    // name is dumped as JSON to become a quoted script literal, whereas args_js is inserted as
    // source. A rejected call comes back as an error member instead of an exception.
    const auto answer = vorn::testing::call_in_page(
        page(), "const core = window.__VORN__.core; window.__ev = window.__ev || [];"
                "window.__channel = t => new core.Channel(e => window.__ev.push(Object.assign({ via: t }, e)));"
                "try { return { ok: await core.invoke(" + json(command).dump() + ", " + args_js +
                    ") }; } catch (e) { return { error: typeof e === 'string' ? e : String(e && e.message || e) }; }");
    // A missing answer becomes an error object, so a comparison with the ok object fails with
    // readable text.
    return answer ? *answer : json{{"error", "<no answer>"}};
  }

  // Builds script source rather than JSON, because onEvent must be an expression that the page
  // evaluates. The socket id doubles as channel tag, which lets page_events(id) select one
  // socket's events.
  static std::string open_args(const std::string& id) {
    return "{ socketId: " + json(id).dump() + ", url: " + json(*url_).dump() + ", onEvent: window.__channel(" +
           json(id).dump() + ") }";
  }

  // The types of the events the page's channel `tag` received, in order.
  static std::vector<std::string> page_events(const std::string& tag) {
    const auto types = vorn::testing::call_in_page(
        page(), "return (window.__ev || []).filter(e => e.via === " + json(tag).dump() + ").map(e => e.type);");
    // No answer and no events look the same here, an empty list.
    return types && types->is_array() ? types->get<std::vector<std::string>>() : std::vector<std::string>{};
  }

  static std::size_t relay_log_count(const std::string& text) {
    const auto log = vorn::testing::read_all(*log_);
    std::size_t n = 0;
    // The search resumes one character after each hit, and the end of the log stops it.
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  static inline vorn::testing::TempDir* certs_ = nullptr;
  static inline std::filesystem::path* log_ = nullptr;
  static inline std::string* url_ = nullptr;
  static inline pid_t relay_pid_ = -1;
  static inline std::shared_ptr<TorLayer>* layer_ = nullptr;
};

// Follows one card socket through open, message and close, then reloads with two sockets open and
// checks the end from both sides: the host's registries and the relay's log.
TEST_F(RelayBridge, ThePageOpensSendsAndClosesAndAReloadEndsEverySocket) {
  const std::string card = "0123456789abcdef0123456789abcd01";
  ASSERT_EQ(page_invoke("peerweave_card_relay_open", open_args(card)), (json{{"ok", nullptr}}));
  // The command's answer and the open event arrive separately, so the event is awaited before
  // anything is sent.
  ASSERT_TRUE(vorn::testing::pump_until([&] { return page_events(card) == std::vector<std::string>{"open"}; }));
  ASSERT_EQ(page_invoke("peerweave_card_relay_send",
                        "{ socketId: " + json(card).dump() + ", message: '[\"CLOSE\",\"echo\"]' }"),
            (json{{"ok", nullptr}}));
  // Waits for the number of events and compares the types afterwards, so a wrong type shows up in
  // the failure text instead of as a timeout.
  ASSERT_TRUE(vorn::testing::pump_until([&] { return page_events(card).size() == 2; }));
  EXPECT_EQ(page_events(card), (std::vector<std::string>{"open", "message"}));
  ASSERT_EQ(page_invoke("peerweave_card_relay_close", "{ socketId: " + json(card).dump() + " }"),
            (json{{"ok", nullptr}}));
  ASSERT_TRUE(vorn::testing::pump_until([&] { return page_events(card).size() == 3; }));
  EXPECT_EQ(page_events(card), (std::vector<std::string>{"open", "message", "close"}));

  // A card and a mailbox socket open when the page reloads: the reset
  // empties both registries and the relay sees both connections end.
  const std::string second = "0123456789abcdef0123456789abcd02";
  const std::string mailbox = "0123456789abcdef0123456789abcd03";
  ASSERT_EQ(page_invoke("peerweave_card_relay_open", open_args(second)), (json{{"ok", nullptr}}));
  ASSERT_EQ(page_invoke("peerweave_mailbox_relay_open", open_args(mailbox)), (json{{"ok", nullptr}}));
  ASSERT_TRUE(vorn::testing::pump_until([&] { return page_events(second).size() == 1 && page_events(mailbox).size() == 1; }));
  // Exactly 2 also shows that the first card socket left its registry when the page closed it.
  EXPECT_EQ(card_relay_registry().size() + mailbox_relay_registry().size(), 2u);
  // Taken before the reload because closings of earlier sockets are in the log too: with one such
  // line, the wait below ends at 3.
  const auto closed_before = relay_log_count(R"("closed":true)");
  webkit_web_view_reload(page());
  EXPECT_TRUE(vorn::testing::pump_until([&] { return card_relay_registry().size() + mailbox_relay_registry().size() == 0; }));
  EXPECT_TRUE(vorn::testing::pump_until([&] { return relay_log_count(R"("closed":true)") == closed_before + 2; }));
  // The next invoke runs inside the new page, so its load must have finished.
  ASSERT_TRUE(vorn::testing::wait_page_loaded(page()));

  // The new page's sockets work as before.
  const std::string after = "0123456789abcdef0123456789abcd04";
  ASSERT_EQ(page_invoke("peerweave_card_relay_open", open_args(after)), (json{{"ok", nullptr}}));
  ASSERT_TRUE(vorn::testing::pump_until([&] { return page_events(after) == std::vector<std::string>{"open"}; }));
  // The reload discarded the old window with its __ev, so the former socket's tag has no events
  // here, not even a late close.
  EXPECT_TRUE(page_events(second).empty());
}

} // namespace
} // namespace vorn::peerweave
