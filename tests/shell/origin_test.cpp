// Pages outside the application's own origin must have no way to reach the host.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "harness.h"
#include "vorn/shell/page_api.h"

namespace vorn::shell::testing {
namespace {

constexpr std::string_view kRemotePage =
    "<!doctype html><html><head><title>remote</title></head><body>remote page</body></html>";

// A tiny HTTP server on 127.0.0.1 that answers every request with kRemotePage.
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
      (void)recv(client, buffer, sizeof buffer, 0);
      std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                             std::to_string(kRemotePage.size()) + "\r\n\r\n" + std::string(kRemotePage);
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

  std::size_t invokes_before = h.invokes().size();
  auto seen = h.eval("remote", R"JS(
    const handlers = window.webkit && window.webkit.messageHandlers;
    let answered = false;
    window.addEventListener('vorn:ipc-response', () => { answered = true; });
    window.dispatchEvent(new CustomEvent('vorn:ipc-request', { detail: '1\n{"cmd":"echo","payload":{}}' }));
    let posted = 'no handler';
    if (handlers && handlers.vornIpc) {
      try { await handlers.vornIpc.postMessage('{"cmd":"echo"}'); posted = 'answered'; }
      catch (error) { posted = String(error); }
    }
    await new Promise((resolve) => setTimeout(resolve, 200));
    return { api: typeof window.__VORN__, bridge: typeof window.__vornBridge, handler: posted, answered,
             title: document.title };
  )JS");
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["title"], "remote");
  EXPECT_EQ((*seen)["api"], "undefined");
  EXPECT_EQ((*seen)["bridge"], "undefined");
  EXPECT_EQ((*seen)["handler"], "no handler");
  EXPECT_EQ((*seen)["answered"], false);
  // The bridge world of the remote page stayed empty, unlike that of an application page.
  const std::string bridge_probe = "return typeof window.__vornBridge;";
  EXPECT_EQ(h.eval("remote", bridge_probe, std::string(kBridgeWorld)), nlohmann::json("undefined"));
  ASSERT_TRUE(h.wait_ready("main"));
  EXPECT_EQ(h.eval("main", bridge_probe, std::string(kBridgeWorld)), nlohmann::json("object"));
  EXPECT_EQ(h.eval("main", "return typeof window.__VORN__;"), nlohmann::json("object"));

  // Even a message posted straight to the handler from that world is refused by the host.
  auto forced = h.eval("remote", R"JS(
    const answer = await window.webkit.messageHandlers.vornIpc.postMessage('{"cmd":"echo","payload":{}}');
    return JSON.parse(answer);
  )JS", std::string(kBridgeWorld));
  ASSERT_TRUE(forced);
  EXPECT_EQ(*forced, (nlohmann::json{{"error", "Invoke refused: the page is not of the application's own origin"}}));

  // A host event is not pushed into the remote page either.
  ASSERT_TRUE(h.app().emit_to("remote", "to-all", 1));
  h.pump_for(100);
  EXPECT_EQ(h.invokes().size(), invokes_before);
  for (auto& invoke : h.invokes()) EXPECT_NE(invoke.webview_label, "remote");
  ASSERT_TRUE(window->destroy());
  EXPECT_FALSE(h.app().window("remote"));
}

} // namespace
} // namespace vorn::shell::testing
