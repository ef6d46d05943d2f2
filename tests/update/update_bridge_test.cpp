// The update commands and the updater plugin invoked by the embedded pages of
// a real shell: only the main window drives updates, an empty slot answers
// "no downloaded update", resource ids are checked by kind, and the shell
// refuses download_and_install from every window.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <vorn/core/base64.h>
#include <vorn/core/http_fetch.h>

#include "bridge/command_bodies.h"
#include "bridge/command_tasks.h"
#include "fault_server.h"
#include "minisign_keys.h"
#include "page_invoke_fixture.h"
#include "scoped_env.h"
#include "temp_dir.h"
#include "peerweave/update_guard/beacon.h"
#include "peerweave/update_guard/guard.h"
#include "app_context/app_config.h"
#include "update/commands.h"
#include "update/plugin.h"
#include "update/state.h"
#include "vorn/shell/app.h"
#include "vorn/shell/resources.h"

namespace vorn {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// The plugin's settings for the end-to-end test; the compiled-in ones otherwise.
std::optional<updater::UpdaterState> g_plugin_state;
// The guarded commands' settings entry likewise.
std::optional<json> g_entry;

// The check's back-off held by a test: it lasts until the check is told to
// stop, so the test sees the stop itself instead of outwaiting a real pause.
struct HeldBackOff {
  void wait(const std::stop_token& stop) {
    {
      std::lock_guard lock(mutex);
      ++entered;
    }
    changed.notify_all();
    updater::sleep_unless_stopped(std::chrono::seconds(60), stop);
    {
      std::lock_guard lock(mutex);
      stopped = stop.stop_requested();
      returned = true;
    }
    changed.notify_all();
  }
  template <typename Predicate>
  bool wait_until(Predicate done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), done);
  }

  std::mutex mutex;
  std::condition_variable changed;
  int entered = 0;
  bool stopped = false;
  bool returned = false;
};
std::atomic<HeldBackOff*> g_held_back_off{nullptr};

using testing::FaultServer;
using testing::read_all;

// The page's last download event is the end.
constexpr const char* kFinished = "window.__ev.length > 0 && window.__ev[window.__ev.length - 1].event === 'Finished'";

// The answer the page's pending command stored in window.__done, once there.
json wait_answer(WebKitWebView* view) {
  if (!testing::wait_in_page(view, "window.__done !== undefined")) return json{{"error", "<no answer>"}};
  return testing::call_in_page(view, "return window.__done;").value_or(json{{"error", "<no answer>"}});
}

// Makes `dir` afresh with files/ and tmp/, a key pair (pub, sec) and
// files/pkg holding `package`, signed for version 9.9.9 in pkg.minisig.
void prepare_signed_package(const fs::path& dir, const std::string& package) {
  fs::remove_all(dir);
  fs::create_directories(dir / "files");
  fs::create_directories(dir / "tmp");
  ASSERT_TRUE(testing::make_minisign_keys(dir / "pub", dir / "sec"));
  std::ofstream(dir / "files" / "pkg", std::ios::binary) << package;
  ASSERT_TRUE(testing::minisign_sign(dir / "sec", dir / "files" / "pkg", dir / "pkg.minisig", "file:pkg\tversion:9.9.9"));
}

class UpdateBridge : public testing::PageInvokeTest {
 protected:
  static void SetUpTestSuite() {
    auto slot = std::make_shared<AppHandleSlot>();
    testing::PageHostSetup setup;
    setup.windows = {"main", "studio"};
    setup.register_bodies = [slot](CommandBodies& bodies, core::Runtime& runtime, const std::filesystem::path&) {
      UpdateCommandDeps deps{&runtime, slot, {}, {}};
      deps.updater_entry = [] { return g_entry ? *g_entry : application_config().plugins.at("updater"); };
      deps.back_off = [](std::chrono::milliseconds pause, const std::stop_token& stop) {
        if (auto* held = g_held_back_off.load()) {
          held->wait(stop);
        } else {
          updater::sleep_unless_stopped(pause, stop);
        }
      };
      ASSERT_TRUE(register_update_commands(bodies, deps));
    };
    setup.adjust_builder = [slot](shell::AppBuilder& builder, core::Runtime&) {
      builder.manage(std::make_shared<PendingPackage>());
      builder.manage(std::make_shared<shell::ResourceTables>());
      builder.plugin(make_updater_plugin([]() -> core::Expected<updater::UpdaterState, std::string> {
        if (g_plugin_state) return *g_plugin_state;
        return application_updater_state();
      }));
      builder.plugin(shell::resources_plugin());
      builder.on_setup([slot](shell::App& app) -> shell::Result<void> {
        slot->set(app);
        return {};
      });
    };
    start_page_host(setup);
  }

  static void TearDownTestSuite() { remove_page_host_files(); }
};

TEST_F(UpdateBridge, OnlyTheMainWindowDrivesTheGuardedRoad) {
  EXPECT_EQ(invoke("update_download", {{"onEvent", "__VORN_CHANNEL__:1"}}, "studio"),
            (json{{"error", "rejected: update unavailable"}}));
  EXPECT_EQ(invoke("update_install_downloaded", json::object(), "studio"),
            (json{{"error", "rejected: update unavailable"}}));
  EXPECT_EQ(invoke("update_install_downloaded", json::object(), "main"), (json{{"error", "no downloaded update"}}));
  EXPECT_EQ(invoke("update_install_downloaded", json::object(), "main"), (json{{"error", "no downloaded update"}}));
  EXPECT_EQ(invoke("relaunch_after_update", json::object(), "main"),
            (json{{"error", "relaunch_after_update is only for macOS"}}));
  // The local network pause is on: the guard refuses before any request.
  ASSERT_TRUE(peerweave::process_update_guard().set_local_network_pause(true));
  EXPECT_EQ(invoke("update_download", {{"onEvent", "__VORN_CHANNEL__:1"}}, "main"),
            (json{{"error", std::string(peerweave::kGuardRefusal)}}));
  EXPECT_EQ(invoke("peerweave_update_check", json::object(), "main"),
            (json{{"error", std::string(peerweave::kGuardRefusal)}}));
  EXPECT_EQ(invoke("peerweave_update_check", json::object(), "studio"),
            (json{{"error", "Command peerweave_update_check not allowed by ACL"}}));
  ASSERT_TRUE(peerweave::process_update_guard().set_local_network_pause(false));
}

TEST_F(UpdateBridge, PluginResourceIdsAndTheRefusedCombinedCommand) {
  EXPECT_EQ(invoke("plugin:updater|install", {{"updateRid", 7}, {"bytesRid", 8}}, "main"),
            (json{{"error", "The resource id 7 is invalid."}}));
  EXPECT_EQ(invoke("plugin:resources|close", {{"rid", 9}}, "main"), (json{{"error", "The resource id 9 is invalid."}}));
  const auto bad_restart =
      invoke("plugin:updater|install", {{"updateRid", 7}, {"bytesRid", 8}, {"restartAfterInstall", "yes"}}, "main");
  ASSERT_TRUE(bad_restart.contains("error"));
  EXPECT_NE(bad_restart["error"], "The resource id 7 is invalid.");
  for (const char* label : {"main", "studio"}) {
    const auto combined = invoke("plugin:updater|download_and_install", {{"rid", 1}, {"onEvent", "x"}}, label);
    ASSERT_TRUE(combined.contains("error")) << label;
    EXPECT_EQ(combined["error"].get<std::string>().find("resource id"), std::string::npos) << combined.dump();
  }
  const auto from_studio = invoke("plugin:updater|check", json::object(), "studio");
  ASSERT_TRUE(from_studio.contains("error"));
}

TEST_F(UpdateBridge, PluginChecksDownloadsAndInstallsAnAppImageByResourceIds) {
  const testing::TempDir root;
  const fs::path& dir = root.path();
  const std::string package = "\x7F" "ELF" + std::string(2496, 'n');
  ASSERT_NO_FATAL_FAILURE(prepare_signed_package(dir, package));
  FaultServer server(dir / "files");
  const json release = {{"version", "9.9.9"},
                        {"notes", "new"},
                        {"url", server.url("/files/pkg")},
                        {"signature", core::base64_encode(read_all(dir / "pkg.minisig"))}};
  std::ofstream(dir / "files" / "latest.json") << release.dump();
  updater::UpdaterState state;
  state.config.dangerous_insecure_transport_protocol = true;
  state.config.endpoints = {*core::parse_url(server.url("/files/latest.json"))};
  state.config.pubkey = core::base64_encode(read_all(dir / "pub"));
  state.config.require_signed_version = true;
  g_plugin_state = state;
  const fs::path image = dir / "App.AppImage";
  std::ofstream(image, std::ios::binary) << "\x7F" "ELF" + std::string(100, 'o');
  fs::permissions(image, fs::perms(0755));
  // Put back before the folder goes, so nothing later writes into it.
  const testing::ScopedEnv appimage("APPIMAGE", image.c_str());
  const testing::ScopedEnv tmpdir("TMPDIR", (dir / "tmp").c_str());

  const auto answer = testing::call_in_page(
      page("main"),
      "window.__ev = [];"
      "const core = window.__VORN__.core;"
      "const onEvent = new core.Channel(m => window.__ev.push(m));"
      "try { const m = await core.invoke('plugin:updater|check', {});"
      "      const b = await core.invoke('plugin:updater|download', { rid: m.rid, onEvent });"
      "      return { m, b }; } catch (e) { return { error: String(e) }; }");
  ASSERT_TRUE(answer && answer->contains("m")) << (answer ? answer->dump() : "no answer");
  const auto& meta = (*answer)["m"];
  EXPECT_EQ(meta["version"], "9.9.9");
  EXPECT_EQ(meta["body"], "new");
  EXPECT_EQ(meta["date"], nullptr);
  EXPECT_EQ(meta["rawJson"], release);
  const auto update_rid = meta["rid"].get<std::uint32_t>();
  const auto bytes_rid = (*answer)["b"].get<std::uint32_t>();

  (void)testing::wait_in_page(page("main"), kFinished);
  const auto events = testing::call_in_page(page("main"), "return window.__ev;");
  ASSERT_TRUE(events && events->size() >= 3) << (events ? events->dump() : "");
  EXPECT_EQ(events->front(), (json{{"event", "Started"}, {"data", {{"contentLength", 2500}}}}));
  std::uint64_t total = 0;
  for (std::size_t i = 1; i + 1 < events->size(); ++i) {
    EXPECT_EQ((*events)[i]["event"], "Progress");
    total += (*events)[i]["data"]["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(total, package.size());
  EXPECT_EQ(events->back(), (json{{"event", "Finished"}}));

  EXPECT_EQ(invoke("plugin:updater|install", {{"updateRid", bytes_rid}, {"bytesRid", update_rid}}, "main"),
            (json{{"error", "The resource id " + std::to_string(bytes_rid) + " is invalid."}}));
  EXPECT_EQ(invoke("plugin:updater|install", {{"updateRid", update_rid}, {"bytesRid", bytes_rid}}, "main"),
            (json{{"ok", nullptr}}));
  EXPECT_EQ(read_all(image), package);
  EXPECT_EQ(fs::status(image).permissions(), fs::perms(0755));
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
  EXPECT_EQ(invoke("plugin:updater|install", {{"updateRid", update_rid}, {"bytesRid", bytes_rid}}, "main"),
            (json{{"error", "The resource id " + std::to_string(bytes_rid) + " is invalid."}}));
  g_plugin_state.reset();
}

TEST_F(UpdateBridge, GuardedDownloadEventsInstallAndAPolicyChangeMidway) {
  const testing::TempDir root;
  const fs::path& dir = root.path();
  const std::string package = "\x7F" "ELF" + std::string(2996, 'g');
  ASSERT_NO_FATAL_FAILURE(prepare_signed_package(dir, package));
  FaultServer server(dir / "files");
  const auto serve_release = [&](const std::string& url) {
    const json release = {{"version", "9.9.9"},
                          {"url", url},
                          {"signature", core::base64_encode(read_all(dir / "pkg.minisig"))}};
    std::ofstream(dir / "files" / "latest.json", std::ios::trunc) << release.dump();
  };
  serve_release(server.url("/files/pkg"));
  g_entry = json{{"endpoints", {server.url("/files/latest.json")}},
                 {"pubkey", core::base64_encode(read_all(dir / "pub"))},
                 {"requireSignedVersion", true},
                 {"dangerousInsecureTransportProtocol", true}};
  const fs::path image = dir / "App.AppImage";
  std::ofstream(image, std::ios::binary) << "\x7F" "ELF" + std::string(100, 'o');
  fs::permissions(image, fs::perms(0750));
  // Put back before the folder goes, so nothing later writes into it.
  const testing::ScopedEnv appimage("APPIMAGE", image.c_str());
  const testing::ScopedEnv tmpdir("TMPDIR", (dir / "tmp").c_str());

  const std::string start_download =
      "window.__ev = []; window.__done = undefined;"
      "const core = window.__VORN__.core;"
      "const onEvent = new core.Channel(m => window.__ev.push(m));"
      "core.invoke('update_download', { onEvent }).then(v => { window.__done = { ok: v }; },"
      "                                               e => { window.__done = { error: String(e) }; });"
      "return true;";
  const auto wait_done = [&] { return wait_answer(page("main")); };
  ASSERT_TRUE(testing::call_in_page(page("main"), start_download));
  EXPECT_EQ(wait_done(), (json{{"ok", "9.9.9"}}));
  auto events = testing::call_in_page(page("main"), "return window.__ev;");
  ASSERT_TRUE(events && events->size() >= 3) << (events ? events->dump() : "");
  EXPECT_EQ(events->front(), (json{{"event", "Started"}, {"data", {{"version", "9.9.9"}, {"contentLength", 3000}}}}));
  EXPECT_EQ((*events)[events->size() - 2], (json{{"event", "Progress"}, {"data", {{"received", 3000}}}}));
  EXPECT_EQ(events->back(), (json{{"event", "Finished"}}));

  EXPECT_EQ(invoke("update_install_downloaded", json::object(), "main"), (json{{"ok", nullptr}}));
  EXPECT_EQ(read_all(image), package);
  EXPECT_EQ(fs::status(image).permissions(), fs::perms(0750));
  EXPECT_EQ(invoke("update_install_downloaded", json::object(), "main"), (json{{"error", "no downloaded update"}}));

  // The policy changes while the package arrives slowly: the guard refusal, nothing kept.
  serve_release(server.url("/files/pkg?slow=1"));
  ASSERT_TRUE(testing::call_in_page(page("main"), start_download));
  ASSERT_TRUE(testing::wait_in_page(page("main"), "window.__ev.length >= 1"));
  ASSERT_TRUE(peerweave::process_update_guard().set_local_network_pause(true));
  EXPECT_EQ(wait_done(), (json{{"error", std::string(peerweave::kGuardRefusal)}}));
  ASSERT_TRUE(peerweave::process_update_guard().set_local_network_pause(false));
  EXPECT_EQ(invoke("update_install_downloaded", json::object(), "main"), (json{{"error", "no downloaded update"}}));

  g_entry.reset();
}

// The fault server's request log (/log), as JSON.
json request_log(const FaultServer& server) {
  struct Collect : core::HttpHandler {
    bool on_head(const core::HttpHead&) override { return true; }
    bool on_body(std::string_view piece) override {
      body += piece;
      return true;
    }
    std::string body;
  } collect;
  core::HttpRequest request;
  request.url = server.url("/log");
  EXPECT_TRUE(core::http_fetch(request, collect));
  return json::parse(collect.body, nullptr, false);
}

std::size_t requests_to(const FaultServer& server, std::string_view path) {
  std::size_t n = 0;
  for (const auto& entry : request_log(server)) n += entry["path"] == path ? 1 : 0;
  return n;
}

// tests/update/socks5_proxy.py in front of `upstream`, stopped by its pid.
class Socks5Proxy : public testing::HelperServer {
 public:
  explicit Socks5Proxy(int upstream) : HelperServer("tests/update/socks5_proxy.py", {std::to_string(upstream)}) {}
};

// The check command's proxy is any URL the HTTP client speaks: SOCKS5 with
// local or proxy-side name resolution reaches an endpoint that cannot be
// reached directly; a text that is no URL is refused before any request.
TEST_F(UpdateBridge, PluginCheckGoesThroughASocksProxy) {
  FaultServer server;
  Socks5Proxy proxy(server.port());
  ASSERT_GT(proxy.port(), 0);
  updater::UpdaterState state;
  state.config.dangerous_insecure_transport_protocol = true;
  state.config.pubkey = "x";
  ::setenv("APPIMAGE", "/opt/App.AppImage", 1);
  const std::string socks = "127.0.0.1:" + std::to_string(proxy.port());
  // Port 1 on loopback and a name under .invalid: neither answers directly.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1:1/release", "socks5://" + socks},
      {"http://vorn-release.invalid/release", "socks5h://" + socks},
  };
  for (const auto& [endpoint, proxy_url] : cases) {
    SCOPED_TRACE(proxy_url);
    state.config.endpoints = {*core::parse_url(endpoint)};
    g_plugin_state = state;
    const auto before = requests_to(server, "/release");
    const auto answer = invoke("plugin:updater|check", {{"proxy", proxy_url}}, "main");
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_EQ(answer["ok"]["version"], "2.0.0");
    EXPECT_EQ(requests_to(server, "/release"), before + 1);
  }
  const auto before = request_log(server).size();
  const auto refused = invoke("plugin:updater|check", {{"proxy", "not a url"}}, "main");
  EXPECT_TRUE(refused.contains("error")) << refused.dump();
  EXPECT_EQ(request_log(server).size(), before + 0);
  ::unsetenv("APPIMAGE");
  g_plugin_state.reset();
}

// The policy moves while the guarded check waits out its back-off after a
// failed attempt: the command refuses, and the check is told to stop in its
// back-off (which then ends it without a further request, as the updater's
// own tests show).
TEST_F(UpdateBridge, ACheckAbandonedInItsBackOffMakesNoFurtherRequest) {
  FaultServer server;
  HeldBackOff held;
  g_held_back_off = &held;
  g_entry = json{{"endpoints", {server.url("/500")}}, {"pubkey", "x"}, {"dangerousInsecureTransportProtocol", true}};
  ::setenv("APPIMAGE", "/opt/App.AppImage", 1);
  ASSERT_TRUE(testing::call_in_page(page("main"),
                                    "window.__done = undefined;"
                                    "window.__VORN__.core.invoke('peerweave_update_check', {})"
                                    "  .then(v => { window.__done = { ok: v }; },"
                                    "        e => { window.__done = { error: String(e) }; });"
                                    "return true;"));
  ASSERT_TRUE(held.wait_until([&] { return held.entered == 1; })) << "the check never reached its back-off";
  ASSERT_EQ(requests_to(server, "/500"), 1u);
  ASSERT_TRUE(peerweave::process_update_guard().set_local_network_pause(true));
  EXPECT_EQ(wait_answer(page("main")), (json{{"error", std::string(peerweave::kGuardRefusal)}}));
  EXPECT_TRUE(held.wait_until([&] { return held.returned; }));
  EXPECT_TRUE(held.stopped) << "the back-off was never told to stop";
  EXPECT_EQ(held.entered, 1);
  EXPECT_EQ(requests_to(server, "/500"), 1u);
  ASSERT_TRUE(peerweave::process_update_guard().set_local_network_pause(false));
  g_held_back_off = nullptr;
  ::unsetenv("APPIMAGE");
  g_entry.reset();
}

} // namespace
} // namespace vorn
