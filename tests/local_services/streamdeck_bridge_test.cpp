// The Stream Deck bridge on a real loopback port, driven by curl, python3 and
// raw sockets: files and status, the request table, forwarding to the page,
// and the limits on what one local caller can hold.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include "child_process.h"
#include "loopback_client.h"
#include "process_figures.h"
#include "tls_nginx.h"
#include "local_services/commands.h"
#include "local_services/streamdeck_bridge.h"
#include "temp_dir.h"
#include "thread_starts.h"

namespace vorn {
namespace {

using Json = nlohmann::json;
using testing::read_all;
using testing::run_output;
using testing::write_plain;
using testing::connect_to;
using testing::free_loopback_port;
using testing::read_to_close;
using testing::talk;

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
std::string body_of(const std::string& answer) {
  const auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

// Records every forwarded request; answers them when the test says so.
struct RecordingPage {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Json> requests;
  bool fail = false;

  core::Expected<void, std::string> emit(const Json& payload) {
    std::lock_guard lock(mutex);
    if (fail) return core::unexpected(std::string("no main window"));
    requests.push_back(payload);
    changed.notify_all();
    return {};
  }
  Json wait_for_request(std::size_t count) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(30), [&] { return requests.size() >= count; });
    return requests.size() >= count ? requests[count - 1] : Json();
  }
};

class StreamDeckBridge : public ::testing::Test {
 protected:
  StreamDeckBridge() {
    env.app_data_dir = [dir = data.path()] { return std::optional(dir); };
    env.emit_request = [this](const Json& payload) { return page.emit(payload); };
    env.port = free_loopback_port();
    env.reply_wait = std::chrono::seconds(10);
    env.request_wait = std::chrono::seconds(3);
  }
  ~StreamDeckBridge() override { stop_streamdeck_bridge(env, *shared); }

  std::string token() { return Json::parse(read_all(token_path()))["token"].get<std::string>(); }
  std::filesystem::path token_path() const { return data.path() / "streamdeck" / "token.json"; }
  std::string host() const { return "127.0.0.1:" + std::to_string(env.port); }
  std::string url(std::string_view path) const { return "http://" + host() + std::string(path); }
  std::string get(std::string_view path, std::string_view headers = "") {
    return talk(env.port, "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + host() + "\r\n" +
                                  std::string(headers) + "\r\n");
  }
  std::string auth() { return "Authorization: Bearer " + token() + "\r\n"; }
  void enable() {
    auto status = streamdeck_set_enabled(env, shared, true);
    ASSERT_TRUE(status) << status.error();
    ASSERT_TRUE(status->running);
  }

  testing::TempDir data;
  RecordingPage page;
  StreamDeckEnv env;
  std::shared_ptr<StreamDeckShared> shared = std::make_shared<StreamDeckShared>();
};

TEST_F(StreamDeckBridge, FilesAndStatusThroughItsLife) {
  start_streamdeck_bridge(env, shared);
  ASSERT_TRUE(std::filesystem::exists(token_path()));
  EXPECT_FALSE(std::filesystem::exists(data.path() / "streamdeck" / "config.json"));
  EXPECT_EQ((std::filesystem::status(token_path()).permissions() & std::filesystem::perms::all),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const std::string first = token();
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(read_all(token_path()),
            "{\n  \"port\": " + std::to_string(env.port) + ",\n  \"token\": \"" + first + "\"\n}");

  auto status = streamdeck_status(env, *shared);
  ASSERT_TRUE(status);
  EXPECT_EQ(streamdeck_status_json(*status).dump(),
            R"({"enabled":false,"running":false,"port":)" + std::to_string(env.port) + R"(,"tokenPath":")" +
                token_path().string() + R"(","pluginBundleHint":"integrations/streamdeck/dist/com.vorn.chat.streamdeck.streamDeckPlugin"})");

  enable();
  EXPECT_EQ(read_all(data.path() / "streamdeck" / "config.json"), R"({"enabled":true})");
  enable();  // a second enable keeps the one loop

  // curl as a plugin would call it: exact length, Connection: close.
  const std::string verbose = run_output("curl -sv " + url("/v1/health") + " 2>&1");
  EXPECT_NE(verbose.find("< Connection: close"), std::string::npos) << verbose;
  const std::string health =
      R"({"bridge":"vorn","inVoice":false,"loggedIn":false,"ok":true,"port":)" + std::to_string(env.port) + "}";
  EXPECT_NE(verbose.find("< Content-Length: " + std::to_string(health.size()) + "\r\n"), std::string::npos) << verbose;
  EXPECT_NE(verbose.find(health), std::string::npos);

  EXPECT_EQ(run_output("curl -s -o /dev/null -w '%{http_code}' -H 'Authorization: Bearer " + first + "' " +
                       url("/v1/state")),
            "200");
  auto regenerated = streamdeck_regenerate_token(env, shared);
  ASSERT_TRUE(regenerated) << regenerated.error();
  EXPECT_TRUE(regenerated->running);
  EXPECT_NE(token(), first);
  EXPECT_EQ(run_output("curl -s -o /dev/null -w '%{http_code}' -H 'Authorization: Bearer " + first + "' " +
                       url("/v1/state")),
            "401");
  EXPECT_EQ(run_output("curl -s -o /dev/null -w '%{http_code}' -H 'x-vorn-token: " + token() + "' " +
                       url("/v1/state")),
            "200");

  auto off = streamdeck_set_enabled(env, shared, false);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->running);
  EXPECT_EQ(read_all(data.path() / "streamdeck" / "config.json"), R"({"enabled":false})");
  EXPECT_EQ(talk(env.port, "GET /v1/health HTTP/1.1\r\n\r\n"), "no connection");
}

TEST_F(StreamDeckBridge, StartUpReadsSettingsAndToken) {
  write_plain(data.path() / "streamdeck" / "config.json", R"({"enabled":true,"extra":1})");
  write_plain(token_path(), R"({"port":1234,"token":"kept"})");
  start_streamdeck_bridge(env, shared);
  EXPECT_EQ(token(), "kept");
  EXPECT_NE(read_all(token_path()).find(std::to_string(env.port)), std::string::npos);
  EXPECT_TRUE(streamdeck_status(env, *shared)->running);
  stop_streamdeck_bridge(env, *shared);

  for (const char* config : {"{}", "{\"enabled\":true,\"enabled\":true}", "{\"enabled\":true} x", "garbage"}) {
    auto fresh = std::make_shared<StreamDeckShared>();
    write_plain(data.path() / "streamdeck" / "config.json", config);
    write_plain(token_path(), R"({"token":"no port"})");
    start_streamdeck_bridge(env, fresh);
    EXPECT_FALSE(streamdeck_status(env, *fresh)->enabled) << config;
    EXPECT_NE(token(), "no port");
  }
}

// A start whose token file already holds this port and token, owner-only,
// leaves it as it is (the same file, not a rewrite); a loosened one is written
// afresh, owner-only.
TEST_F(StreamDeckBridge, StartLeavesATokenFileThatIsAlreadyRight) {
  start_streamdeck_bridge(env, shared);
  const auto inode = [&] {
    struct stat status {};
    EXPECT_EQ(::stat(token_path().c_str(), &status), 0);
    return status.st_ino;
  };
  const auto first = inode();
  const std::string text = read_all(token_path());
  start_streamdeck_bridge(env, std::make_shared<StreamDeckShared>());
  EXPECT_EQ(inode(), first);
  EXPECT_EQ(read_all(token_path()), text);

  ::chmod(token_path().c_str(), 0644);
  start_streamdeck_bridge(env, std::make_shared<StreamDeckShared>());
  EXPECT_NE(inode(), first);
  EXPECT_EQ(read_all(token_path()), text);
  EXPECT_EQ((std::filesystem::status(token_path()).permissions() & std::filesystem::perms::all),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(StreamDeckBridge, PortHeldElsewhereIsReportedAndEnabledStays) {
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(env.port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  auto status = streamdeck_set_enabled(env, shared, true);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "Could not bind " + host() + ": Address already in use (os error 98)");
  EXPECT_TRUE(streamdeck_status(env, *shared)->enabled);
  EXPECT_FALSE(streamdeck_status(env, *shared)->running);
  ::close(holder);
  enable();  // enabling again once the port is free brings it up
}

TEST_F(StreamDeckBridge, RequestTable) {
  enable();
  const std::string t = auth();
  struct Case {
    std::string request;
    std::string status;
    std::string body;
  };
  const std::string h = "Host: " + host() + "\r\n";
  const Case cases[] = {
      {"OPTIONS /anything HTTP/1.1\r\n\r\n", "HTTP/1.1 204 No Content", "{}"},
      {"GET /v1/health HTTP/1.1\r\nHost: localhost:" + std::to_string(env.port) + "\r\n\r\n", "HTTP/1.1 200 OK", ""},
      {"GET /v1/health HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 403 Forbidden", "{}"},
      {"GET /v1/health HTTP/1.1\r\nHost: LOCALHOST:" + std::to_string(env.port) + "\r\n\r\n",
       "HTTP/1.1 403 Forbidden", "{}"},
      {"GET /v1/health HTTP/1.1\r\n\r\n", "HTTP/1.1 403 Forbidden", "{}"},
      // A browser page's request is refused whatever it asks for.
      {"GET /v1/health HTTP/1.1\r\n" + h + "Origin: http://evil.example\r\n\r\n", "HTTP/1.1 403 Forbidden", "{}"},
      {"OPTIONS /v1/state HTTP/1.1\r\nOrigin: null\r\n\r\n", "HTTP/1.1 403 Forbidden", "{}"},
      {"POST /v1/health HTTP/1.1\r\n" + h + "\r\n", "HTTP/1.1 401 Unauthorized", R"({"ok":false,"reason":"unauthorized"})"},
      {"POST /v1/health HTTP/1.1\r\n" + h + t + "\r\n", "HTTP/1.1 404 Not Found", R"({"ok":false,"reason":"not_found"})"},
      {"GET /nope HTTP/1.1\r\n" + t + "\r\n", "HTTP/1.1 404 Not Found", R"({"ok":false,"reason":"not_found"})"},
      {"get /v1/state HTTP/1.1\r\n" + t + "\r\n", "HTTP/1.1 404 Not Found", R"({"ok":false,"reason":"not_found"})"},
      {"GET /v1/state HTTP/1.1\r\nAuthorization: bearer " + token() + "\r\n\r\n", "HTTP/1.1 401 Unauthorized", ""},
      {"GET /v1/state HTTP/1.1\r\nX-Vorn-Token: x\r\n" + t + "\r\n", "HTTP/1.1 401 Unauthorized", ""},
      {"GET /v1/state?x=1 HTTP/1.1\r\n" + t + "\r\n", "HTTP/1.1 200 OK", ""},
      {"GET /v1/state HTTP/1.1\r\nX-Vorn-Token: " + token() + "\xff\r\n\r\n", "HTTP/1.1 401 Unauthorized", ""},
  };
  for (const auto& c : cases) {
    const std::string answer = talk(env.port, c.request);
    EXPECT_EQ(status_line(answer), c.status) << c.request;
    if (!c.body.empty()) EXPECT_EQ(body_of(answer), c.body) << c.request;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << c.request;
  }
  ASSERT_TRUE(streamdeck_push_snapshot(*shared, Json{{"loggedIn", true}, {"shardName", "Guild"}}));
  const auto state = Json::parse(body_of(get("/v1/state", t)));
  EXPECT_TRUE(state["loggedIn"].get<bool>());
  EXPECT_EQ(state["shardName"], "Guild");
  EXPECT_TRUE(state["activeChannelId"].is_null());
}

TEST_F(StreamDeckBridge, ActionsReachThePageAndItsAnswerComesBack) {
  enable();
  const std::string t = auth();
  std::string answer;
  std::thread client([&] {
    answer = talk(env.port, "POST /v1/actions/voice HTTP/1.1\r\n" + t + "Content-Length: 15\r\n\r\n{\"do\":\"mute\"}  ");
  });
  const Json forwarded = page.wait_for_request(1);
  EXPECT_EQ(forwarded["kind"], "voice-action");
  EXPECT_EQ(forwarded["payload"], (Json{{"do", "mute"}}));
  ASSERT_TRUE(streamdeck_complete_request(*shared, forwarded["id"].get<std::string>(), Json{{"ok", true}, {"extra", 1}}));
  client.join();
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
  EXPECT_EQ(body_of(answer), R"({"extra":1,"ok":true})");

  // Through the registered command, as the page answers.
  CommandBodies bodies;
  LocalServicesCommandDeps deps;
  deps.streamdeck = shared;
  deps.streamdeck_env = env;
  ASSERT_TRUE(register_local_services_commands(bodies, deps));
  std::thread gm([&] { answer = talk(env.port, "POST /v1/actions/gm HTTP/1.1\r\n" + t + "\r\n"); });
  const Json second = page.wait_for_request(2);
  EXPECT_EQ(second["kind"], "gm-action");
  EXPECT_TRUE(second["payload"].is_null());
  ASSERT_TRUE(streamdeck_complete_request(*shared, second["id"].get<std::string>(), Json{{"ok", "true"}}));
  gm.join();
  EXPECT_EQ(status_line(answer), "HTTP/1.1 409 Conflict");
  EXPECT_EQ(body_of(answer), R"({"ok":"true"})");

  // A refresh answered without its list keeps the snapshot's.
  ASSERT_TRUE(streamdeck_push_snapshot(*shared, Json{{"sounds", Json::array({"a"})}}));
  std::thread sounds([&] { answer = get("/v1/sounds", t); });
  const Json third = page.wait_for_request(3);
  EXPECT_EQ(third["kind"], "refresh-sounds");
  ASSERT_TRUE(streamdeck_complete_request(*shared, third["id"].get<std::string>(), Json{{"ok", true}}));
  sounds.join();
  EXPECT_EQ(body_of(answer), R"({"ok":true,"sounds":["a"]})");
  EXPECT_TRUE(streamdeck_complete_request(*shared, "never-issued", Json(1)));
}

TEST_F(StreamDeckBridge, NoAnswerOrNoPageGives409) {
  env.reply_wait = std::chrono::milliseconds(300);
  enable();
  const std::string t = auth();
  const std::string answer = talk(env.port, "POST /v1/actions/ptt HTTP/1.1\r\n" + t + "\r\n");
  EXPECT_EQ(status_line(answer), "HTTP/1.1 409 Conflict");
  EXPECT_EQ(body_of(answer), R"({"ok":false,"reason":"timeout"})");
  const Json late = page.wait_for_request(1);
  EXPECT_TRUE(streamdeck_complete_request(*shared, late["id"].get<std::string>(), Json{{"ok", true}}));
  EXPECT_TRUE(shared->pending.empty());

  page.fail = true;
  const std::string unavailable = talk(env.port, "POST /v1/actions/play-sound HTTP/1.1\r\n" + t + "\r\n");
  EXPECT_EQ(body_of(unavailable), R"({"ok":false,"reason":"frontend_unavailable"})");
  EXPECT_EQ(body_of(get("/v1/scenes", t)), R"({"ok":true,"scenes":[]})");
}

TEST_F(StreamDeckBridge, SlowAndSilentCallers) {
  env.request_wait = std::chrono::seconds(2);
  enable();
  // A head in two segments, the second after a pause, is still answered.
  const std::string split = run_output(
      "python3 -c \"import socket,time,sys\n"
      "s=socket.create_connection(('127.0.0.1'," + std::to_string(env.port) + "))\n"
      "s.sendall(b'GET /v1/health HTTP/1.1\\r\\n'); time.sleep(0.5)\n"
      "s.sendall(b'Host: " + host() + "\\r\\n\\r\\n')\n"
      "d=b''\n"
      "while True:\n"
      "  c=s.recv(4096)\n"
      "  if not c: break\n"
      "  d+=c\n"
      "sys.stdout.write(d.decode())\"");
  EXPECT_EQ(status_line(split), "HTTP/1.1 200 OK") << split;

  // A silent client is closed unanswered once its time is up.
  const int silent = connect_to(env.port);
  ASSERT_GE(silent, 0);
  EXPECT_EQ(read_to_close(silent), "");
  ::close(silent);

  // Eight silent callers hold head places only: a ninth caller's request
  // is answered, and the bridge serves on once they are gone.
  ASSERT_TRUE(testing::eventually([&] { return shared->connections.open() == 0; }));
  std::vector<int> held;
  for (int i = 0; i < kStreamDeckMaxConnections; ++i) held.push_back(connect_to(env.port));
  ASSERT_TRUE(testing::eventually([&] { return shared->connections.open() == kStreamDeckMaxConnections; }));
  EXPECT_EQ(status_line(get("/v1/health")), "HTTP/1.1 200 OK");
  EXPECT_EQ(status_line(get("/v1/state", auth())), "HTTP/1.1 200 OK");
  for (const int fd : held) ::close(fd);
  ASSERT_TRUE(testing::eventually([&] { return shared->connections.open() == 0; }));
  EXPECT_EQ(status_line(get("/v1/health")), "HTTP/1.1 200 OK");
}

TEST_F(StreamDeckBridge, CallersWithholdingTheirHeadGiveTheirSlotsBackEarly) {
  env.request_wait = std::chrono::seconds(20);
  env.head_wait = std::chrono::milliseconds(600);
  enable();
  // Every slot held by a caller that sent half a head and went quiet.
  std::vector<int> held;
  for (int i = 0; i < kStreamDeckMaxConnections; ++i) {
    held.push_back(connect_to(env.port));
    const std::string half = "GET /v1/health HTTP/1.1\r\nHost: ";
    ASSERT_EQ(::send(held.back(), half.data(), half.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half.size()));
  }
  ASSERT_TRUE(testing::eventually([&] { return shared->connections.open() == kStreamDeckMaxConnections; }));
  const auto start = std::chrono::steady_clock::now();
  for (const int fd : held) {
    EXPECT_EQ(read_to_close(fd), "");
    ::close(fd);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "let go at the head's limit";
  ASSERT_TRUE(testing::eventually([&] { return shared->connections.open() == 0; }));
  EXPECT_EQ(status_line(get("/v1/health")), "HTTP/1.1 200 OK");
}

TEST_F(StreamDeckBridge, TrickledBodiesAndStrangersGiveTheirSlotsBack) {
  // The slot's own life is far longer than any wait below, so only the
  // body's limit can let the callers go.
  env.request_wait = std::chrono::seconds(120);
  env.body_wait = std::chrono::milliseconds(300);
  enable();
  const auto head = [&](const std::string& auth) {
    return "POST /v1/actions/voice HTTP/1.1\r\nHost: " + host() + "\r\n" + auth +
           "Content-Length: 4000\r\n\r\n{";
  };
  // Every slot held by a caller with the token whose body comes a byte at a time.
  std::vector<int> held;
  for (int i = 0; i < kStreamDeckMaxConnections; ++i) {
    held.push_back(connect_to(env.port));
    const std::string bytes = head(auth());
    ASSERT_EQ(::send(held.back(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  ASSERT_TRUE(testing::eventually([&] { return shared->connections.served() == kStreamDeckMaxConnections; }));
  // Every served place taken: a ninth caller with the token is closed
  // unanswered, one without is still answered from its head.
  EXPECT_EQ(get("/v1/state", auth()), "");
  EXPECT_EQ(status_line(get("/v1/health")), "HTTP/1.1 200 OK");
  for (const int fd : held) {
    const auto trickled = testing::trickle_until_closed(fd, std::chrono::milliseconds(20));
    EXPECT_TRUE(trickled.closed) << "a trickled body is let go at the body's limit";
    EXPECT_EQ(trickled.answer, "");
    ::close(fd);
  }
  ASSERT_TRUE(testing::eventually([&] { return shared->connections.open() == 0; }));
  {
    std::lock_guard lock(page.mutex);
    EXPECT_TRUE(page.requests.empty()) << "nothing reached the page";
  }

  // Without the token the answer comes from the head: the rest of the body
  // is never sent, and not waited for.
  stop_streamdeck_bridge(env, *shared);
  env.body_wait = std::chrono::seconds(120);
  enable();
  for (const std::string auth : {"", "X-Vorn-Token: wrong\r\n"}) {
    const int fd = connect_to(env.port);
    const std::string bytes = head(auth);
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    EXPECT_EQ(status_line(read_to_close(fd)), "HTTP/1.1 401 Unauthorized") << auth;
    ::close(fd);
  }
  ASSERT_TRUE(testing::eventually([&] { return shared->connections.open() == 0; }));
}

// Invariant: however many local callers hold connections without any token,
// and however they hold them, the plugin's requests, whole at once, are
// answered: at least 95 % with 16, 64 (as many as the head places) and 640
// (ten times the head places) such holders, each holding its place the
// cheapest ways there are: a head trickled a byte every 50 ms or every
// second, a connection opened and never written to, a head sent but for its
// end and opened again every 100 ms, and whole heads without the token or
// with a wrong one whose body never comes (answered from the head, and sent
// again at once). Each connection the bridge closes is opened again at once,
// so every place taken from the holders is contested.
TEST_F(StreamDeckBridge, TokenlessHoldersLeaveThePluginItsRequests) {
  constexpr int kMostHolders = 640;
  if (const auto files = testing::raise_open_file_limit(); files < 2 * kMostHolders + 256)
    GTEST_SKIP() << "the process may open " << files << " files, too few for " << kMostHolders << " holders";
  enable();
  const std::string never_ends = "GET /v1/state HTTP/1.1\r\nHost: " + host() + "\r\nX-Padding: " + std::string(4000, 'a');
  const auto without_body = [&](const std::string& auth) {
    return "POST /v1/actions/voice HTTP/1.1\r\nHost: " + host() + "\r\n" + auth + "Content-Length: 4000\r\n\r\n{}";
  };
  const auto ways = testing::head_holding_ways(never_ends, without_body, "wrong");

  for (const auto& way : ways) {
    for (const int holders : {16, 64, kMostHolders}) {
      testing::HeadHolders holding(env.port, holders, way.pattern);
      ASSERT_TRUE(testing::eventually([&] {
        return holding.holding() &&
               (!way.stays || shared->connections.open() >= static_cast<std::size_t>(std::min(holders, kStreamDeckHeadPlaces)));
      })) << way.name << ", " << holders;
      // Where places are contested, the requests come once every holder has
      // had a connection closed and opened again, on average.
      const bool contested = holders > kStreamDeckHeadPlaces || !way.stays || way.pattern.reopen_every;
      ASSERT_TRUE(!contested || testing::eventually([&] { return holding.reopened() >= holders; }))
          << way.name << ", " << holders << ": reopened " << holding.reopened();
      constexpr int kRequests = 40;
      int answered = 0;
      for (int i = 0; i < kRequests; ++i) answered += status_line(get("/v1/state", auth())) == "HTTP/1.1 200 OK" ? 1 : 0;
      EXPECT_GE(answered * 100, kRequests * 95) << way.name << ", " << holders << " holders: " << answered << " of "
                                                << kRequests << " answered; holders reopened " << holding.reopened();
      EXPECT_EQ(holding.failed(), 0) << way.name << ", " << holders << ": holders that could not connect hold nothing";
    }
  }
}

TEST_F(StreamDeckBridge, StartsStopsAndVanishingCallersLeaveNothingBehind) {
  env.reply_wait = std::chrono::milliseconds(200);
  enable();
  const auto health = [&] { return status_line(get("/v1/health")); };
  ASSERT_EQ(health(), "HTTP/1.1 200 OK");
  const std::size_t fds = testing::own_fd_count();
  // The bridge's connection threads are kept across stops and starts (and
  // bounded by the flood test below): what counts is every other thread.
  const auto others = [&] { return testing::own_thread_count() - shared->connection_workers.threads_started(); };
  const std::size_t threads = others();
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(streamdeck_set_enabled(env, shared, false));
    ASSERT_TRUE(streamdeck_set_enabled(env, shared, true));
    ASSERT_EQ(health(), "HTTP/1.1 200 OK") << "cycle " << i;
  }
  // Callers that close at once, after half a head, or with a reset; and
  // forwarded requests the page never answers.
  ASSERT_TRUE(testing::abandon_connections(env.port, 600, "GET /v1/health HTTP/1.1\r\nHo"));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(status_line(talk(env.port, "POST /v1/actions/gm HTTP/1.1\r\n" + auth() + "\r\n")),
                                        "HTTP/1.1 409 Conflict");
  EXPECT_TRUE(testing::eventually([&] {
    return shared->connections.open() == 0 && testing::own_fd_count() <= fds && others() <= threads;
  })) << testing::own_fd_count() << " descriptors (were " << fds << "), " << others()
      << " threads besides the connection threads (were " << threads << ")";
  std::lock_guard lock(shared->mutex);
  EXPECT_TRUE(shared->pending.empty());
}

// Invariant: however many connections come, and however their callers give
// them up, the bridge starts no thread past its fixed set of
// kStreamDeckConnectionThreads: at 10 and 100 times the places of its gate, callers that close at
// once, after half a head or with a reset, and callers that hold half a
// head until the bridge lets them go (the oldest pushed out by newcomers,
// the last at the head's limit).
TEST_F(StreamDeckBridge, FloodsOfConnectionsStartNoThreadPastItsFixedSet) {
  env.head_wait = std::chrono::milliseconds(300);
  enable();
  constexpr int kPlaces = kStreamDeckHeadPlaces + kStreamDeckMaxConnections;
  const std::string half = "GET /v1/health HTTP/1.1\r\nHo";
  const std::size_t before = testing::process_thread_starts();
  int connections = 0;
  for (const int times : {10, 100}) {
    connections += 2 * times * kPlaces;
    ASSERT_TRUE(testing::abandon_connections(env.port, times * kPlaces, half)) << times;
    ASSERT_TRUE(testing::hold_half_heads_until_closed(env.port, times * kPlaces, half, 2 * kPlaces)) << times;
    ASSERT_TRUE(testing::eventually([&] { return shared->connections.open() == 0; })) << times;
    const std::size_t started = testing::process_thread_starts() - before;
    RecordProperty("threads_started_" + std::to_string(times), std::to_string(started));
    EXPECT_LE(started, static_cast<std::size_t>(kStreamDeckConnectionThreads))
        << started << " threads started for " << connections << " connections";
    EXPECT_EQ(status_line(get("/v1/health")), "HTTP/1.1 200 OK") << times;
  }
}

TEST(StreamDeckCommands, StatusWithoutADataDirectory) {
  StreamDeckEnv env;
  env.app_data_dir = [] { return std::optional<std::filesystem::path>(); };
  env.port = free_loopback_port();
  auto shared = std::make_shared<StreamDeckShared>();
  EXPECT_TRUE(streamdeck_status(env, *shared)->token_path == std::nullopt);
  auto set = streamdeck_set_enabled(env, shared, true);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), kStreamDeckNoDataDirText);
  EXPECT_TRUE(streamdeck_status(env, *shared)->enabled);
  EXPECT_EQ(streamdeck_regenerate_token(env, shared).error(), kStreamDeckNoDataDirText);
}

} // namespace
} // namespace vorn
