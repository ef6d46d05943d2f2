// Pages outside the application's own origin must have no way to reach the host.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "harness.h"
#include "vorn/shell/page_api.h"
#include "webview_pump.h"

namespace vorn::shell::testing {
namespace {

constexpr std::string_view kRemotePage =
    "<!doctype html><html><head><title>remote</title></head><body>remote page</body></html>";

constexpr std::string_view kForeignRefusal = "Invoke refused: the page is not of the application's own origin";
constexpr std::string_view kNoTokenRefusal =
    "Invoke refused: the message does not come from the application's page API";

// Another site's frame inside an application page: it tries the handler it can
// see, without the token and with a guessed one, and tells its parent what it got.
constexpr std::string_view kFramePage = R"HTML(<!doctype html><html><body><script>
(async () => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const seen = { api: typeof window.__VORN__, bridgeHandler: !!(handlers && handlers.vornBridge), answers: [] };
  for (const text of ['{"cmd":"echo","payload":{}}', '0'.repeat(32) + '{"cmd":"echo","payload":{}}']) {
    try { seen.answers.push(JSON.parse(await handlers.vornInvoke.postMessage(text))); }
    catch (error) { seen.answers.push(String(error)); }
  }
  parent.postMessage(JSON.stringify(seen), '*');
})();
</script></body></html>)HTML";

// A tiny HTTP server on 127.0.0.1 that answers "/frame.html" with kFramePage and
// every other request with kRemotePage.
int start_loopback_server() {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 8) != 0) return -1;
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::thread([listener] {
    for (;;) {
      int client = accept(listener, nullptr, nullptr);
      if (client < 0) return;
      char buffer[4096];
      const ssize_t got = recv(client, buffer, sizeof buffer, 0);
      const std::string_view request(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
      const std::string_view page = request.starts_with("GET /frame.html ") ? kFramePage : kRemotePage;
      std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                             std::to_string(page.size()) + "\r\n\r\n" + std::string(page);
      (void)send(client, response.data(), response.size(), MSG_NOSIGNAL);
      close(client);
    }
  }).detach();
  return ntohs(address.sin_port);
}

bool finished_loading(WebKitWebView* view) {
  return view != nullptr && !webkit_web_view_is_loading(view) && webkit_web_view_get_uri(view) != nullptr;
}

TEST(OriginTest, LoopbackHttpPageHasNoInvokeApiAndCannotReachTheHandler) {
  auto& h = Harness::get();
  int port = start_loopback_server();
  ASSERT_GT(port, 0);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/page.html";
  WindowConfig config;
  config.label = "remote";
  config.url = url;
  config.width = 300;
  config.height = 200;
  auto window = h.app().create_window(config);
  ASSERT_TRUE(window) << window.error();
  auto webview = window->webview();
  ASSERT_TRUE(webview);
  ASSERT_TRUE(h.pump_until([&] { return finished_loading(webview->native()) && webview->url() == url; }));

  // The application's own pages report when they have loaded; those come first.
  ASSERT_TRUE(h.wait_ready("main"));
  ASSERT_TRUE(h.wait_ready("other"));
  std::size_t invokes_before = h.invokes().size();
  auto seen = h.eval("remote", R"JS(
    const handlers = window.webkit && window.webkit.messageHandlers;
    let posted = 'no handler';
    if (handlers && handlers.vornInvoke) {
      try { posted = JSON.parse(await handlers.vornInvoke.postMessage('{"cmd":"echo","payload":{}}')); }
      catch (error) { posted = String(error); }
    }
    return { api: typeof window.__VORN__, bridge: typeof window.__vornBridge, posted,
             bridgeHandler: !!(handlers && handlers.vornBridge), title: document.title };
  )JS");
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["title"], "remote");
  EXPECT_EQ((*seen)["api"], "undefined");
  EXPECT_EQ((*seen)["bridge"], "undefined");
  EXPECT_EQ((*seen)["bridgeHandler"], false);
  EXPECT_EQ((*seen)["posted"], (nlohmann::json{{"error", kForeignRefusal}}));
  // The bridge world of the remote page stayed empty, unlike that of an application page.
  const std::string bridge_probe = "return typeof window.__vornBridge;";
  EXPECT_EQ(h.eval("remote", bridge_probe, std::string(kBridgeWorld)), nlohmann::json("undefined"));
  ASSERT_TRUE(h.wait_ready("main"));
  EXPECT_EQ(h.eval("main", bridge_probe, std::string(kBridgeWorld)), nlohmann::json("object"));
  EXPECT_EQ(h.eval("main", "return typeof window.__VORN__;"), nlohmann::json("object"));

  // Even a token registered straight from that world, or a message carrying it, is refused.
  auto forced = h.eval("remote", R"JS(
    return JSON.parse(await window.webkit.messageHandlers.vornBridge.postMessage('0'.repeat(32)));
  )JS", std::string(kBridgeWorld));
  ASSERT_TRUE(forced);
  EXPECT_EQ(*forced, (nlohmann::json{{"error", kForeignRefusal}}));
  auto guessed = h.eval("remote", vorn::testing::raw_invoke_body(std::string(32, '0'), "'{\"cmd\":\"echo\",\"payload\":{}}'"));
  EXPECT_EQ(guessed, (nlohmann::json{{"error", kForeignRefusal}}));

  // A host event is not pushed into the remote page either.
  ASSERT_TRUE(h.app().emit_to("remote", "to-all", 1));
  h.pump_for(100);
  EXPECT_EQ(h.invokes().size(), invokes_before);
  for (auto& invoke : h.invokes()) EXPECT_NE(invoke.webview_label, "remote");
  ASSERT_TRUE(window->destroy());
  EXPECT_FALSE(h.app().window("remote"));
}

// Inside an application page, the invoke handler answers only the page API: not
// the page's own scripts without the token, not another site's frame, and not a
// token of the page load before.
TEST(OriginTest, OnlyThisPageLoadsTokenReachesTheHost) {
  auto& h = Harness::get();
  int port = start_loopback_server();
  ASSERT_GT(port, 0);
  WindowConfig config;
  config.label = "tokens";
  config.url = "harness.html";
  config.width = 300;
  config.height = 200;
  auto window = h.app().create_window(config);
  ASSERT_TRUE(window) << window.error();
  ASSERT_TRUE(h.wait_ready("tokens"));
  const std::size_t invokes_before = h.invokes().size();
  const std::string echo = "'{\"cmd\":\"echo\",\"payload\":{\"n\":1}}'";

  EXPECT_EQ(h.raw_invoke("tokens", echo), (nlohmann::json{{"value", {{"n", 1}}}}));
  const nlohmann::json refused{{"error", kNoTokenRefusal}};
  EXPECT_EQ(h.eval("tokens", vorn::testing::raw_invoke_body("", echo)), refused);
  EXPECT_EQ(h.eval("tokens", vorn::testing::raw_invoke_body(std::string(32, 'f'), echo)), refused);

  auto frame = h.eval("tokens", R"JS(
    const frame = document.createElement('iframe');
    const seen = new Promise((resolve) => window.addEventListener('message', (event) => resolve(JSON.parse(event.data))));
    frame.src = 'http://127.0.0.1:)JS" + std::to_string(port) + R"JS(/frame.html';
    document.body.appendChild(frame);
    return await seen;
  )JS");
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, (nlohmann::json{{"api", "undefined"}, {"bridgeHandler", false}, {"answers", {refused, refused}}}));

  auto old_token = h.invoke_token("tokens");
  ASSERT_TRUE(old_token);
  auto webview = window->webview();
  ASSERT_TRUE(webview);
  ASSERT_TRUE(webview->reload());
  ASSERT_TRUE(h.pump_until([&] {
    auto token = h.invoke_token("tokens");
    return token && *token != *old_token;
  }));
  EXPECT_EQ(h.eval("tokens", vorn::testing::raw_invoke_body(*old_token, echo)), refused);
  EXPECT_EQ(h.eval("tokens", "return await __VORN__.core.invoke('echo', { after: 'reload' });"),
            (nlohmann::json{{"after", "reload"}}));
  // A page that has made no call yet has registered no token, and the one before
  // went with its document: a post with it is refused, even one that skips the
  // page API's request to register.
  const auto before_quiet = h.invoke_token("tokens");
  ASSERT_TRUE(before_quiet);
  ASSERT_TRUE(h.eval("tokens", "setTimeout(() => { location.href = 'quiet.html'; }, 0); return true;"));
  // Waited for by the view's own state: a script run in the page while it is
  // being left may never answer.
  ASSERT_TRUE(h.pump_until(
      [&] { return finished_loading(webview->native()) && webview->url().ends_with("/quiet.html"); }));
  const auto quiet_token = h.invoke_token("tokens");
  ASSERT_TRUE(quiet_token);
  EXPECT_NE(*quiet_token, *before_quiet);
  EXPECT_EQ(h.eval("tokens", vorn::testing::unregistered_invoke_body(*before_quiet, echo)), refused);
  // Of all those echoes, only the one with this page load's token reached the application.
  const auto echoes_of = [&](const nlohmann::json& payload) {
    std::size_t count = 0;
    for (std::size_t i = invokes_before; i < h.invokes().size(); ++i) {
      const auto& seen = h.invokes()[i];
      const auto* json = std::get_if<nlohmann::json>(&seen.payload);
      if (seen.webview_label == "tokens" && seen.command == "echo" && json != nullptr && *json == payload) ++count;
    }
    return count;
  };
  EXPECT_EQ(echoes_of({{"n", 1}}), 1U);
  EXPECT_EQ(echoes_of(nlohmann::json::object()), 0U);
  ASSERT_TRUE(window->destroy());
}

} // namespace
} // namespace vorn::shell::testing
