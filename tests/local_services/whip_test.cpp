// The OBS WHIP ingest: the request reader and guard tables, the settings
// file, the endpoint on a real loopback port driven by curl and raw sockets,
// and aiortc publishing H.264 and a tone into it as OBS does, consumed by
// the wait a screen share runs.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <vorn/core/log.h>
#include <vorn/core/log_filter.h>

#include "child_process.h"
#include "local_services/whip_http.h"
#include "local_services/whip_server.h"
#include "loopback_client.h"
#include "media/native_video/obs_source.h"
#include "temp_dir.h"
#include "thread_starts.h"

namespace vorn {
namespace {

using testing::connect_to;
using testing::eventually;
using testing::read_all;
using testing::read_to_close;
using testing::run_output;
using testing::talk;
using testing::write_plain;

constexpr std::string_view kH264Offer =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rid:q send\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 102\r\na=rtpmap:96 VP8/90000\r\na=rtpmap:102 h264/90000\r\n";

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
std::string body_of(const std::string& answer) {
  const auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

TEST(WhipReading, RequestHeadsAndLengths) {
  struct Case {
    std::string bytes;
    bool ended;
    WhipReadStep step;
    std::string body;
  };
  const std::string head = "POST /whip HTTP/1.1\r\nHost: x\r\n";
  const std::vector<Case> cases = {
      {head + "Content-Length: +12\r\n\r\n0123456789abXYZ", false, WhipReadStep::complete, "0123456789ab"},
      {head + "CONTENT-LENGTH: 2\r\ncontent-length: 9\r\n\r\nab", false, WhipReadStep::complete, "ab"},
      {head + "Content-Length: 5\r\n\r\nab", false, WhipReadStep::head, ""},
      {head + "Content-Length: 5\r\n\r\nab", true, WhipReadStep::bad, ""},
      {head + "Content-Length: -1\r\n\r\n", false, WhipReadStep::bad, ""},
      {head + "Content-Length: 12a\r\n\r\n", false, WhipReadStep::bad, ""},
      {head + "Content-Length:\r\n\r\n", false, WhipReadStep::bad, ""},
      {head + "Content-Length: 131073\r\n\r\n", false, WhipReadStep::bad, ""},
      {head + "Content-Length: 131072\r\n\r\n", false, WhipReadStep::head, ""},
      {"POST /whip HTTP/1.0\r\n\r\n", false, WhipReadStep::complete, ""},
      {"POST /whip\r\n\r\n", false, WhipReadStep::bad, ""},
      {"POST /whip HTTP/2\r\n\r\n", false, WhipReadStep::bad, ""},
      {head + "no colon here\r\n\r\n", false, WhipReadStep::bad, ""},
      {head + "X-Name: \xff\xfe\r\n\r\n", false, WhipReadStep::bad, ""},
      {"POST /whip HTTP/1.1\r\nHost: x", false, WhipReadStep::more, ""},
      {"POST /whip HTTP/1.1\r\nHost: x", true, WhipReadStep::bad, ""},
      {"GET / HTTP/1.1\r\nX: " + std::string(20'000, 'a'), false, WhipReadStep::bad, ""},
      {"GET / HTTP/1.1\r\nX: " + std::string(16'000, 'a') + "\r\n\r\n", false, WhipReadStep::complete, ""},
  };
  for (const auto& c : cases) {
    const WhipRead read = read_whip_request(c.bytes, c.ended);
    EXPECT_EQ(read.step, c.step) << c.bytes.substr(0, 80);
    if (c.step == WhipReadStep::complete) EXPECT_EQ(read.request.body, c.body) << c.bytes.substr(0, 80);
  }
  const auto parsed = parse_request_head("PATCH /whip/x?y HTTP/1.1\r\n  Name  :  a  b  \r\n:\r\nName: second");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->method, "PATCH");
  EXPECT_EQ(parsed->target, "/whip/x?y");
  ASSERT_EQ(parsed->headers.size(), 3u);
  EXPECT_EQ(parsed->headers[0], (std::pair<std::string, std::string>{"Name", "a  b"}));
  EXPECT_EQ(find_header(parsed->headers, "name"), "a  b");
  EXPECT_EQ(find_header(parsed->headers, "nam"), std::nullopt);
}

TEST(WhipReading, OffersAndTheGuardTable) {
  const auto traits = analyze_obs_offer(kH264Offer);
  EXPECT_TRUE(traits.has_video && traits.h264);
  EXPECT_FALSE(traits.simulcast) << "rid lines in the audio section do not count";
  EXPECT_FALSE(analyze_obs_offer("m=video 9 RTP 96\na=rtpmap:96 VP8/90000\n").h264);
  EXPECT_FALSE(analyze_obs_offer("a=rtpmap:96 H264/90000\nm=video 9 RTP 96\n").h264);
  EXPECT_FALSE(analyze_obs_offer("m=video 9 RTP 96\na=rtpmap:96 XH264/90000\n").h264);
  EXPECT_FALSE(analyze_obs_offer("m=video 9 RTP 96\na=rtpmap:96 H264/48000\n").h264);
  EXPECT_FALSE(analyze_obs_offer("m=audio 9 RTP 96\na=rtpmap:96 H264/90000\n").has_video);
  EXPECT_TRUE(analyze_obs_offer("m=video 9 RTP 96\r\n  a=rid:h send\r\n").simulcast);

  const std::string token(64, 'f');
  struct Case {
    std::string method, target;
    WhipHeaders headers;
    WhipRoute route;
  };
  const WhipHeaders good = {{"Host", "127.0.0.1:7000"}, {"Authorization", "Bearer " + token}};
  const auto with = [&](WhipHeaders headers) {
    headers.insert(headers.end(), good.begin(), good.end());
    return headers;
  };
  const std::vector<Case> cases = {
      {"POST", "/whip", good, WhipRoute::post_offer},
      {"POST", "/whip?x=1", good, WhipRoute::post_offer},
      {"POST", "/whip", with({{"Origin", "null"}}), WhipRoute::forbidden},
      {"POST", "/whip", {{"Host", "localhost:7000"}, {"Authorization", "bearer " + token + "   "}}, WhipRoute::post_offer},
      {"POST", "/whip", {{"Host", "LOCALHOST:7000"}, good[1]}, WhipRoute::forbidden},
      {"POST", "/whip", {{"Host", "127.0.0.1"}, good[1]}, WhipRoute::forbidden},
      {"POST", "/whip", {{"Host", "127.0.0.1:7001"}, good[1]}, WhipRoute::forbidden},
      {"POST", "/whip", {good[1]}, WhipRoute::forbidden},
      {"POST", "/whipx", good, WhipRoute::not_found},
      {"POST", "/", good, WhipRoute::not_found},
      {"POST", "/whip", {good[0], {"Authorization", "BEARER " + token}}, WhipRoute::unauthorized},
      {"POST", "/whip", {good[0], {"Authorization", "Bearer " + token + "0"}}, WhipRoute::unauthorized},
      {"POST", "/whip", {good[0]}, WhipRoute::unauthorized},
      {"POST", "/whip/abc", good, WhipRoute::post_elsewhere},
      {"PATCH", "/whip/abc", good, WhipRoute::patch},
      {"DELETE", "/whip/", good, WhipRoute::method_not_allowed},
      {"DELETE", "/whip/a?b", good, WhipRoute::delete_stream},
      {"GET", "/whip", good, WhipRoute::method_not_allowed},
      {"post", "/whip", good, WhipRoute::method_not_allowed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(route_whip_request({c.method, c.target, c.headers, ""}, 7000, token), c.route)
        << c.method << " " << c.target;
  }
  EXPECT_EQ(whip_resource_id("/whip/a?b"), "a");
}

TEST(ObsSettingsFile, ReadingRules) {
  const std::string hex64(64, 'a');
  const auto read = [](const std::string& text) { return parse_obs_settings(text); };
  EXPECT_EQ(read(R"({"port":5,"token":")" + std::string(40, 'A') + R"("})")->token, std::string(40, 'A'));
  EXPECT_FALSE(read(R"({"port":5,"token":")" + hex64 + R"("})")->used);
  EXPECT_TRUE(read(R"({"used":true,"x":{},"token":")" + hex64 + R"(","port":5})")->used);
  for (const std::string& bad : {R"({"port":5,"token":")" + std::string(31, 'a') + R"("})",
                                R"({"port":5,"token":")" + std::string(31, 'a') + R"(-"})",
                                R"({"token":")" + hex64 + R"("})", R"({"port":70000,"token":")" + hex64 + R"("})",
                                R"({"port":-1,"token":")" + hex64 + R"("})",
                                R"({"port":1,"port":2,"token":")" + hex64 + R"("})",
                                "[5,\"" + hex64 + "\",true]", std::string("{\"port\":1,\"token\":\"\xff\"}"), std::string("{")}) {
    EXPECT_FALSE(read(bad)) << bad;
  }
  const ObsSettings settings{8080, hex64, true};
  EXPECT_EQ(obs_settings_text(settings), R"({"port":8080,"token":")" + hex64 + R"(","used":true})");
  const std::string token = new_obs_token();
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(token, new_obs_token());
}

class WhipEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    ingest->env.app_data_dir = [dir = dir.path()]() -> std::optional<std::filesystem::path> { return dir; };
    ingest->env.emit_rejected = [this](std::string_view reason) {
      std::lock_guard lock(mutex);
      events.emplace_back(reason);
    };
    ingest->timings.connection = std::chrono::milliseconds(1500);
    ingest->timings.startup_delay = std::chrono::milliseconds(0);
  }
  std::vector<std::string> seen_events() {
    std::lock_guard lock(mutex);
    return events;
  }
  std::uint16_t start() {
    auto port = start_obs_endpoint(ingest);
    EXPECT_TRUE(port) << (port ? "" : port.error());
    return port ? *port : 0;
  }
  std::string token() { return load_obs_settings(*ingest).token; }
  std::string post(std::uint16_t port, std::string_view offer, std::string extra = "") {
    return talk(port, "POST /whip HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nAuthorization: Bearer " + token() + "\r\n" + extra +
                          "Content-Length: " + std::to_string(offer.size()) + "\r\n\r\n" + std::string(offer));
  }
  testing::PipedChild publish(std::uint16_t port, std::vector<std::string> flags = {}) {
    std::vector<std::string> args = {"/usr/bin/python3",
                                     std::string(std::getenv("VORN_SOURCE_DIR")) +
                                         "/tests/local_services/whip_client.py",
                                     "http://127.0.0.1:" + std::to_string(port) + "/whip", token()};
    args.insert(args.end(), flags.begin(), flags.end());
    return testing::PipedChild(args);
  }

  testing::TempDir dir;
  ObsIngestPtr ingest = std::make_shared<ObsIngestShared>();
  std::mutex mutex;
  std::vector<std::string> events;
};

TEST_F(WhipEndpoint, SettingsFileAndTheRequestTableOverTheWire) {
  write_plain(dir / "obs-whip.json", "{not json");  // corrupt: fresh settings
  const std::uint16_t port = start();
  const auto file = dir / "obs-whip.json";
  const std::string saved = read_all(file);
  EXPECT_EQ(saved, obs_settings_text({port, token(), false}));
  EXPECT_EQ(token().size(), 64u);
  struct stat file_mode {};
  ASSERT_EQ(::stat(file.c_str(), &file_mode), 0);
  EXPECT_EQ(file_mode.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir / "obs-whip.json.tmp"));

  // curl as OBS's HTTP client: Connection: close and the exact length.
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/whip";
  const std::string verbose = run_output("curl -sv -X GET -H 'Authorization: Bearer " + token() + "' " + url + " 2>&1");
  EXPECT_NE(verbose.find("< HTTP/1.1 405 Method Not Allowed"), std::string::npos) << verbose;
  EXPECT_NE(verbose.find("< Connection: close"), std::string::npos);
  EXPECT_NE(verbose.find("< Content-Length: 18"), std::string::npos);
  EXPECT_NE(verbose.find("method not allowed"), std::string::npos);

  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string auth = "Authorization: Bearer " + token() + "\r\n";
  const auto offer = [&](std::string body) {
    return "POST /whip HTTP/1.1\r\n" + host + auth + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
  };
  struct Case {
    std::string request;
    std::string status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"POST /whip HTTP/1.1\r\n" + host + auth + "Origin: https://example.com\r\n\r\n", "403 Forbidden", "forbidden"},
      {"POST /whip HTTP/1.1\r\nHost: localhost:1\r\n" + auth + "\r\n", "403 Forbidden", "forbidden"},
      {"POST /whipx HTTP/1.1\r\n" + host + auth + "\r\n", "404 Not Found", "not found"},
      {"PATCH /whip/x HTTP/1.1\r\n" + host + auth + "\r\n", "405 Method Not Allowed", "trickle ICE is not supported"},
      {"DELETE /whip/nobody HTTP/1.1\r\n" + host + auth + "\r\n", "404 Not Found", "not found"},
      {"DELETE /whip/x HTTP/1.1\r\n" + host + "Authorization: bearer nope\r\n\r\n", "401 Unauthorized",
       "the bearer token does not match Vorn's"},
      {"POST /whip HTTP/1.1\r\n" + host + "Authorization: BEARER " + token() + "\r\n\r\n", "401 Unauthorized",
       "the bearer token does not match Vorn's"},
      {"POST /whip HTTP/1.1\r\n" + host + auth + "Content-Length: 12a\r\n\r\n", "400 Bad Request", "bad request"},
      {"POST /whip HTTP/1.1\r\n" + host + "X: " + std::string(20'000, 'a'), "400 Bad Request", "bad request"},
      {"POST /whip HTTP/1.1\r\n" + host + auth + "Content-Length: 2\r\n\r\n\xff\xfe", "400 Bad Request",
       "the offer is not text"},
      {offer("m=video 9 RTP 96\na=rtpmap:96 VP8/90000\n"), "406 Not Acceptable",
       "Vorn takes H.264 video. Set OBS's video encoder to H.264."},
      {offer("m=audio 9 RTP 111\na=rtpmap:111 opus/48000/2\n"), "406 Not Acceptable",
       "Vorn takes H.264 video. Set OBS's video encoder to H.264."},
      {offer("m=video 9 RTP 96\na=rtpmap:96 H264/90000\na=rid:h send\n"), "406 Not Acceptable",
       "Turn off simulcast in OBS's stream settings."},
      {offer("m=video 9 RTP 96\na=rtpmap:96 H264/90000\nnot sdp at all\n"), "400 Bad Request",
       "Vorn could not accept this stream"},
  };
  for (const auto& c : cases) {
    const std::string answer = talk(port, c.request);
    EXPECT_EQ(status_line(answer), "HTTP/1.1 " + c.status) << c.request.substr(0, 60);
    EXPECT_EQ(body_of(answer), c.body) << c.request.substr(0, 60);
  }
  // Refusals the user can fix in OBS are announced; a wrong token only while a share waits.
  EXPECT_EQ(seen_events(), (std::vector<std::string>{"codec", "codec", "simulcast"}));
  auto info = describe_obs_endpoint(ingest);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->url, url);
  EXPECT_EQ(info->rejected, "simulcast");
  EXPECT_FALSE(info->connected);

  // A renewed token applies to the next request.
  const std::string old_token = token();
  auto renewed = renew_obs_token(ingest);
  ASSERT_TRUE(renewed);
  EXPECT_NE(renewed->token, old_token);
  EXPECT_EQ(read_all(file), obs_settings_text({port, renewed->token, false}));
  EXPECT_EQ(status_line(talk(port, "PATCH /whip/x HTTP/1.1\r\n" + host + auth + "\r\n")),
            "HTTP/1.1 401 Unauthorized");
}

TEST_F(WhipEndpoint, ConnectionLimitsAndSilentClients) {
  const std::uint16_t port = start();
  std::vector<int> held;
  for (int i = 0; i < 8; ++i) held.push_back(connect_to(port));
  ASSERT_TRUE(eventually([&] { return ingest->open_connections.open() == 8; }));
  // Silent clients hold head places only: a ninth's request is answered.
  EXPECT_TRUE(talk(port, "GET /whip HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n")
                  .starts_with("HTTP/1.1 "));
  // Silent clients are dropped unanswered once the bound passes.
  for (const int fd : held) {
    EXPECT_EQ(read_to_close(fd), "");
    ::close(fd);
  }
  EXPECT_TRUE(eventually([&] { return ingest->open_connections.open() == 0; }));
  // An offer while another is being answered.
  ingest->connecting.store(true);
  const std::string answer = post(port, kH264Offer);
  EXPECT_EQ(status_line(answer), "HTTP/1.1 409 Conflict");
  EXPECT_EQ(body_of(answer), "another OBS is connecting");
  EXPECT_TRUE(ingest->connecting.load()) << "the flag stays with the offer that set it";
}

TEST_F(WhipEndpoint, ClientsWithholdingTheirHeadGiveTheirSlotsBackEarly) {
  ingest->timings.connection = std::chrono::seconds(20);
  ingest->timings.request_head = std::chrono::milliseconds(600);
  const std::uint16_t port = start();
  std::vector<int> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(connect_to(port));
    const std::string half = "POST /whip HTTP/1.1\r\nContent-Le";
    ASSERT_EQ(::send(held.back(), half.data(), half.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half.size()));
  }
  ASSERT_TRUE(eventually([&] { return ingest->open_connections.open() == 8; }));
  const auto begun = std::chrono::steady_clock::now();
  for (const int fd : held) {
    EXPECT_EQ(read_to_close(fd), "");
    ::close(fd);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(10)) << "let go at the head's limit";
  EXPECT_TRUE(eventually([&] { return ingest->open_connections.open() == 0; }));
  // A whole request in time is answered.
  EXPECT_TRUE(talk(port, "GET /whip HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n")
                  .starts_with("HTTP/1.1 "));
}

TEST_F(WhipEndpoint, TrickledBodiesAndStrangersGiveTheirSlotsBack) {
  // The slot's own life is far longer than any wait below, so only the
  // body's limit can let the callers go.
  ingest->timings.connection = std::chrono::seconds(120);
  ingest->timings.request_body = std::chrono::milliseconds(300);
  const std::uint16_t port = start();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const auto head = [&](const std::string& auth) {
    return "POST /whip HTTP/1.1\r\n" + host + auth + "Content-Length: 4000\r\n\r\nv=0";
  };
  // Every slot held by an offer with the right token whose body comes a byte at a time.
  std::vector<int> held;
  for (int i = 0; i < kObsMaxConnections; ++i) {
    held.push_back(connect_to(port));
    const std::string bytes = head("Authorization: Bearer " + token() + "\r\n");
    ASSERT_EQ(::send(held.back(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  ASSERT_TRUE(eventually([&] { return ingest->open_connections.served() == kObsMaxConnections; }));
  // Every served place taken: a ninth offer with the token is closed
  // unanswered, a request without it still answered from its head.
  EXPECT_EQ(talk(port, head("Authorization: Bearer " + token() + "\r\n")), "");
  EXPECT_EQ(status_line(talk(port, head(""))), "HTTP/1.1 401 Unauthorized");
  for (const int fd : held) {
    const auto trickled = testing::trickle_until_closed(fd, std::chrono::milliseconds(20));
    EXPECT_TRUE(trickled.closed) << "a trickled body is let go at the body's limit";
    EXPECT_EQ(trickled.answer, "");
    ::close(fd);
  }
  ASSERT_TRUE(eventually([&] { return ingest->open_connections.open() == 0; }));

  // Without the right token the answer comes from the head: the rest of the
  // body is never sent, and not waited for.
  ingest->timings.request_body = std::chrono::seconds(120);
  for (const std::string auth : {"", "Authorization: Bearer 00\r\n"}) {
    const int fd = connect_to(port);
    const std::string bytes = head(auth);
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    EXPECT_EQ(status_line(read_to_close(fd)), "HTTP/1.1 401 Unauthorized") << auth;
    ::close(fd);
  }
  EXPECT_TRUE(eventually([&] { return ingest->open_connections.open() == 0; }));
}

// Invariant: however many local callers hold connections without the right
// token, and however they hold them, requests with the token, whole at once,
// are answered: at least 95 % with 16, 64 (as many as the head places) and
// 640 (ten times the head places) such holders. The holders take the ways an
// attacker would: offers' heads trickled a byte every 50 ms or every second,
// connections opened and never written to, a head sent but for its end and
// opened again every 100 ms, and whole offers' heads without a token or with
// a wrong one whose body never comes (answered from the head, and sent again
// at once). The requests are both kinds that carry the token: a PATCH,
// answered from its head, and an offer, which passes its head to a served
// place and is answered once its body is in.
TEST_F(WhipEndpoint, TokenlessHoldersLeaveOBSItsRequests) {
  constexpr int kMostHolders = 640;
  if (const auto files = testing::raise_open_file_limit(); files < 2 * kMostHolders + 256)
    GTEST_SKIP() << "the process may open " << files << " files, too few for " << kMostHolders << " holders";
  const std::uint16_t port = start();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string never_ends = "POST /whip HTTP/1.1\r\n" + host + "X-Padding: " + std::string(4000, 'a');
  const auto without_body = [&](const std::string& auth) {
    return "POST /whip HTTP/1.1\r\n" + host + auth + "Content-Length: 4000\r\n\r\nv=0";
  };
  const std::string patch = "PATCH /whip/x HTTP/1.1\r\n" + host + "Authorization: Bearer " + token() + "\r\n\r\n";
  const auto ways = testing::head_holding_ways(never_ends, without_body, "00");

  for (const auto& way : ways) {
    for (const int holders : {16, 64, kMostHolders}) {
      testing::HeadHolders holding(port, holders, way.pattern);
      ASSERT_TRUE(eventually([&] {
        return holding.holding() &&
               (!way.stays ||
                ingest->open_connections.open() >= std::min<std::size_t>(static_cast<std::size_t>(holders), kObsHeadPlaces));
      })) << way.name << ", " << holders << ": open " << ingest->open_connections.open() << ", reopened "
          << holding.reopened();
      // Where places are contested, the requests come once every holder has
      // had a connection closed and opened again, on average.
      const bool contested = holders > static_cast<int>(kObsHeadPlaces) || !way.stays || way.pattern.reopen_every;
      ASSERT_TRUE(!contested || eventually([&] { return holding.reopened() >= holders; }))
          << way.name << ", " << holders << ": reopened " << holding.reopened();
      constexpr int kRequests = 40;
      int answered = 0;
      for (int i = 0; i < kRequests; ++i) {
        const bool answer = i % 2 == 0 ? status_line(talk(port, patch)) == "HTTP/1.1 405 Method Not Allowed"
                                        : body_of(post(port, "\xff\xfe")) == "the offer is not text";
        answered += answer ? 1 : 0;
      }
      EXPECT_GE(answered * 100, kRequests * 95) << way.name << ", " << holders << " holders: " << answered << " of "
                                                << kRequests << " answered; holders reopened " << holding.reopened();
      EXPECT_EQ(holding.failed(), 0) << way.name << ", " << holders << ": holders that could not connect hold nothing";
    }
  }
}

// Invariant: however many connections come, and however their callers give
// them up, the endpoint starts no thread past its fixed set of
// kObsConnectionThreads: at 10 and 100 times the places of its gate, callers that close at
// once, after half a head or with a reset, and callers that hold half a
// head until the endpoint lets them go (the oldest pushed out by newcomers,
// the last at the head's limit).
TEST_F(WhipEndpoint, FloodsOfConnectionsStartNoThreadPastItsFixedSet) {
  ingest->timings.request_head = std::chrono::milliseconds(300);
  const std::uint16_t port = start();
  constexpr int kPlaces = kObsHeadPlaces + kObsMaxConnections;
  const std::string half = "POST /whip HTTP/1.1\r\nContent-Le";
  const std::size_t before = testing::process_thread_starts();
  int connections = 0;
  for (const int times : {10, 100}) {
    connections += 2 * times * kPlaces;
    ASSERT_TRUE(testing::abandon_connections(port, times * kPlaces, half)) << times;
    ASSERT_TRUE(testing::hold_half_heads_until_closed(port, times * kPlaces, half, 2 * kPlaces)) << times;
    ASSERT_TRUE(eventually([&] { return ingest->open_connections.open() == 0; })) << times;
    const std::size_t started = testing::process_thread_starts() - before;
    RecordProperty("threads_started_" + std::to_string(times), std::to_string(started));
    EXPECT_LE(started, static_cast<std::size_t>(kObsConnectionThreads))
        << started << " threads started for " << connections << " connections";
    EXPECT_TRUE(talk(port, "GET /whip HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n")
                    .starts_with("HTTP/1.1 ")) << times;
  }
}

TEST_F(WhipEndpoint, StartsShareOnePortAndMoveWhenTheSavedOneIsTaken) {
  // Another program holds the saved port.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t length = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &length);
  const std::uint16_t taken = ntohs(a.sin_port);
  const std::string hex(64, 'b');
  write_plain(dir / "obs-whip.json", obs_settings_text({taken, hex, true}));

  std::vector<std::future<core::Expected<std::uint16_t, std::string>>> starts;
  for (int i = 0; i < 4; ++i) starts.push_back(std::async(std::launch::async, [&] { return start_obs_endpoint(ingest); }));
  std::set<std::uint16_t> ports;
  for (auto& s : starts) ports.insert(s.get().value());
  ASSERT_EQ(ports.size(), 1u);
  const std::uint16_t port = *ports.begin();
  EXPECT_NE(port, taken);
  EXPECT_EQ(read_all(dir / "obs-whip.json"), obs_settings_text({port, hex, true}));
  auto info = describe_obs_endpoint(ingest);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->moved);
  EXPECT_EQ(info->token, hex);
  ::close(holder);
}

TEST_F(WhipEndpoint, WaitsEndByStopOrDeadline) {
  std::atomic<bool> stop{false};
  auto timed_out = wait_for_obs_stream(ingest, std::chrono::milliseconds(300), stop);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), kObsNotConnected);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.store(true);
  });
  const auto began = std::chrono::steady_clock::now();
  auto cancelled = wait_for_obs_stream(ingest, std::chrono::seconds(600), stop);
  stopper.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), kObsWaitCancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  EXPECT_EQ(ingest->waiting_consumers.load(), 0u);

  // A cancel signal: one given before the wait began does not count; one
  // during it ends it, though the connect turn is long.
  ingest->timings.connect_tick = std::chrono::milliseconds(60'000);
  stop.store(false);
  auto cancel = std::make_shared<ObsNotifier>();
  cancel->notify_all();
  auto waiting = std::async(std::launch::async,
                            [&] { return wait_for_obs_stream(ingest, std::chrono::seconds(600), stop, cancel); });
  ASSERT_TRUE(eventually([&] { return ingest->waiting_consumers.load() == 1; }));
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  cancel->notify_all();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "woken by the signal";
  EXPECT_EQ(waiting.get().error(), kObsWaitCancelled);
  EXPECT_EQ(ingest->waiting_consumers.load(), 0u);
}

TEST_F(WhipEndpoint, StartUpRejectionsAndTheirAnnouncement) {
  // Never connected: start-up opens no port.
  run_obs_startup(ingest);
  EXPECT_FALSE(ingest->endpoint_port.has_value());
  const std::uint16_t port = start();
  // A wrong token is announced only while a share waits for OBS.
  const std::string wrong = "POST /whip HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nAuthorization: Bearer 00\r\n\r\n";
  EXPECT_EQ(status_line(talk(port, wrong)), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(seen_events(), std::vector<std::string>{});
  EXPECT_EQ(recent_obs_rejection(*ingest), "token");
  std::atomic<bool> stop{false};
  auto waiting = std::async(std::launch::async, [&] { return wait_for_obs_stream(ingest, std::chrono::seconds(60), stop); });
  ASSERT_TRUE(eventually([&] { return ingest->waiting_consumers.load() == 1; }));
  EXPECT_EQ(status_line(talk(port, wrong)), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(seen_events(), std::vector<std::string>{"token"});
  stop.store(true);
  EXPECT_EQ(waiting.get().error(), kObsWaitCancelled);
  // The reason is shown for a while, then null.
  ingest->timings.rejection_shown = std::chrono::milliseconds(100);
  EXPECT_TRUE(eventually([&] { return !recent_obs_rejection(*ingest).has_value(); }));

  // Once OBS has connected, the next run starts the endpoint on its own, on the same port.
  (void)update_obs_settings(*ingest, [](ObsSettings& settings) { settings.used = true; });
  auto next_run = std::make_shared<ObsIngestShared>();
  next_run->env = ingest->env;
  next_run->timings.startup_delay = std::chrono::milliseconds(0);
  run_obs_startup(next_run);
  ASSERT_TRUE(next_run->endpoint_port.has_value());
  EXPECT_NE(*next_run->endpoint_port, port) << "the first run still listens there";
  EXPECT_TRUE(next_run->moved.load());
}

TEST_F(WhipEndpoint, AiortcStreamsIntoAShareAndASecondOneIsBusy) {
  const std::uint16_t port = start();
  std::atomic<bool> stop{false};
  auto waiting = std::async(std::launch::async, [&] { return wait_for_obs_stream(ingest, std::chrono::seconds(60), stop); });
  ASSERT_TRUE(eventually([&] { return ingest->waiting_consumers.load() == 1; }));
  testing::PipedChild obs = publish(port);
  ASSERT_EQ(obs.line("status"), "201");
  const auto location = obs.line("location");
  ASSERT_TRUE(location && location->starts_with("/whip/") && location->size() == 6 + 32) << location.value_or("");
  // Only loopback candidates are offered to OBS.
  int candidates = 0;
  for (auto address = obs.line("candidate"); address && *address != "end"; address = obs.line("candidate")) {
    EXPECT_TRUE(*address == "127.0.0.1" || *address == "::1") << *address;
    ++candidates;
  }
  EXPECT_GT(candidates, 0);

  auto fed = waiting.get();
  ASSERT_TRUE(fed) << fed.error();
  EXPECT_EQ(fed->first_frame.width, 320);
  EXPECT_EQ(fed->first_frame.height, 240);
  EXPECT_TRUE(fed->audio_track.has_value());
  EXPECT_TRUE(fed->frames->next_frame(std::chrono::seconds(5)).has_value());
  EXPECT_TRUE(load_obs_settings(*ingest).used);
  EXPECT_NE(read_all(dir / "obs-whip.json").find("\"used\":true"), std::string::npos);
  auto info = describe_obs_endpoint(ingest);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->connected);
  EXPECT_EQ(info->rejected, std::nullopt);

  // A second OBS while the stream is claimed.
  testing::PipedChild second = publish(port);
  EXPECT_EQ(second.line("status"), "409");
  EXPECT_EQ(seen_events(), std::vector<std::string>{}) << "no share waits, so busy is not announced";
  EXPECT_EQ(recent_obs_rejection(*ingest), "busy");

  // Released, the stream is parked and the next share claims it at once.
  fed->claim.release();
  auto again = wait_for_obs_stream(ingest, std::chrono::seconds(10), stop);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->claim.stream()->id, location->substr(6));
  again->claim.release();

}

TEST_F(WhipEndpoint, AKilledPublisherEndsTheShare) {
  const std::uint16_t port = start();
  testing::PipedChild obs = publish(port);
  ASSERT_EQ(obs.line("status"), "201");
  auto capture = std::make_shared<native_video::ScreenCaptureState>();
  native_video::FirstFrameSender first;
  auto first_result = first.get_future();
  std::atomic<int> frames{0};
  native_video::ObsShareTimings timings;
  timings.no_picture = std::chrono::milliseconds(2000);
  auto sound = native_video::make_obs_sound_channel();
  std::thread share([&, ends = std::move(sound.ends)]() mutable {
    native_video::share_from_obs(
        ingest, 160, 160, [&](const media_bindings::I420Frame& frame, std::int64_t) {
          EXPECT_EQ(frame.width, 160);
          EXPECT_EQ(frame.height, 120);
          ++frames;
          return true;
        },
        capture, std::move(first), std::move(ends), timings);
  });
  ASSERT_EQ(first_result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(first_result.get());
  EXPECT_TRUE(sound.handle.start_result.get()) << "OBS sends its tone";
  EXPECT_TRUE(eventually([&] { return sound.handle.frames.try_receive().has_value(); }));
  ASSERT_TRUE(eventually([&] { return frames.load() > 5; }));
  obs.kill();
  share.join();  // pictures stopped: the stream is ended and the share with it
  EXPECT_TRUE(capture->capture_failed.load());
  EXPECT_FALSE(obs_stream_connected(*ingest));
}

TEST_F(WhipEndpoint, AClosedTrackEndsTheShareAtOnce) {
  const std::uint16_t port = start();
  testing::PipedChild obs = publish(port);
  ASSERT_EQ(obs.line("status"), "201");
  auto log = std::make_shared<core::CapturingLogSink>();
  core::process_logger().configure(core::LogFilter::from_env_value("info"), {log, core::make_stderr_log_sink()});
  auto capture = std::make_shared<native_video::ScreenCaptureState>();
  native_video::FirstFrameSender first;
  auto first_result = first.get_future();
  std::atomic<int> frames{0};
  // Long waits: only the track's end can stop the share soon.
  native_video::ObsShareTimings timings;
  timings.picture_wait = std::chrono::milliseconds(120'000);
  timings.no_picture = std::chrono::milliseconds(120'000);
  std::thread share([&] {
    native_video::share_from_obs(
        ingest, 320, 240, [&](const media_bindings::I420Frame&, std::int64_t) { return ++frames, true; }, capture,
        std::move(first), std::nullopt, timings);
  });
  ASSERT_EQ(first_result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ASSERT_TRUE(first_result.get());
  ASSERT_TRUE(eventually([&] { return frames.load() > 3; }));
  ObsStreamPtr stream;
  {
    std::lock_guard lock(ingest->stream_lock);
    stream = ingest->current_stream;
  }
  // The connection closes under the share: its video track ends with it.
  stream->handlers->state_on.store(false);
  stream->peer_connection->Close();
  const auto closed_at = std::chrono::steady_clock::now();
  share.join();
  EXPECT_LT(std::chrono::steady_clock::now() - closed_at, std::chrono::seconds(30));
  EXPECT_TRUE(capture->capture_failed.load());
  EXPECT_TRUE(stream->ended.load() && stream->closed.load());
  core::process_logger().configure(core::LogFilter(), {core::make_stderr_log_sink()});
  int track_ended = 0;
  for (const auto& record : log->records()) {
    if (record.message != "obs picture stopped; ending the stream") continue;
    for (const auto& field : record.fields) track_ended += field.name == "why" && field.value == "track ended";
  }
  EXPECT_EQ(track_ended, 1);
}

TEST_F(WhipEndpoint, SoundOnlyIsNoVideoAndTheStreamIsClosed) {
  ingest->timings.video_track = std::chrono::milliseconds(1000);
  const std::uint16_t port = start();
  testing::PipedChild obs = publish(port, {"--no-video"});
  EXPECT_EQ(obs.line("status"), "406") << "an offer without video is refused before any WebRTC work";
  EXPECT_EQ(seen_events(), std::vector<std::string>{"codec"});

  // A stream whose video never comes: the wait gives up and closes it.
  testing::PipedChild still = publish(port, {"--still"});
  ASSERT_EQ(still.line("status"), "201");
  ObsStreamPtr stream;
  {
    std::lock_guard lock(ingest->stream_lock);
    stream = ingest->current_stream;
    std::lock_guard video(stream->video_lock);
    stream->video_track.reset();  // as if OBS had sent sound only
  }
  stream->handlers->tracks_on.store(false);
  std::atomic<bool> stop{false};
  // Cancelled while it waits for the video track: the stream is parked, still connected.
  auto cancel = std::make_shared<ObsNotifier>();
  ingest->timings.video_track = std::chrono::milliseconds(60'000);
  ingest->timings.video_tick = std::chrono::milliseconds(60'000);
  auto waiting = std::async(std::launch::async,
                            [&] { return wait_for_obs_stream(ingest, std::chrono::seconds(10), stop, cancel); });
  ASSERT_TRUE(eventually([&] { return stream->claimed.load(); }));
  cancel->notify_all();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "woken by the signal";
  EXPECT_EQ(waiting.get().error(), kObsWaitCancelled);
  EXPECT_FALSE(stream->claimed.load() || stream->ended.load());
  EXPECT_TRUE(obs_stream_connected(*ingest));

  ingest->timings.video_track = std::chrono::milliseconds(1000);
  ingest->timings.video_tick = std::chrono::milliseconds(100);
  auto fed = wait_for_obs_stream(ingest, std::chrono::seconds(10), stop);
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error(), kObsNoVideo);
  EXPECT_TRUE(stream->ended.load() && stream->closed.load());
  std::lock_guard lock(ingest->stream_lock);
  EXPECT_EQ(ingest->current_stream, nullptr);
}

TEST_F(WhipEndpoint, DeleteBeforeTheFirstPictureEndsTheWait) {
  const std::uint16_t port = start();
  testing::PipedChild obs = publish(port, {"--still", "--delete"});
  ASSERT_EQ(obs.line("status"), "201");
  ASSERT_TRUE(obs.line("location"));
  std::atomic<bool> stop{false};
  auto waiting = std::async(std::launch::async, [&] { return wait_for_obs_stream(ingest, std::chrono::seconds(60), stop); });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(ingest->stream_lock);
    return ingest->current_stream && ingest->current_stream->claimed.load();
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  obs.close_stdin();
  EXPECT_EQ(obs.line("deleted"), "200");
  auto fed = waiting.get();
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error(), kObsStoppedEarly);
  EXPECT_FALSE(obs_stream_connected(*ingest));
  std::lock_guard lock(ingest->stream_lock);
  EXPECT_EQ(ingest->current_stream, nullptr) << "the released claim removed the ended stream";
}

} // namespace
} // namespace vorn

// Each test's endpoint keeps its accept loop, and the kit's threads of its
// stream factory, until the process ends, as the host's does. Static teardown
// at exit would run under those threads (it crashed there after every test had
// passed), so the binary ends at once after flushing its output.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  std::fflush(nullptr);
  std::_Exit(result);
}
