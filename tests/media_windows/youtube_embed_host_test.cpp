// The loopback YouTube page host, driven with curl and raw sockets.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "media_windows/youtube_embed_host.h"
#include "loopback_client.h"
#include "process_figures.h"
#include "thread_starts.h"

namespace vorn {
namespace {

constexpr std::string_view kOrigin = "vorn-app://localhost";

const EmbedHostOptions& test_options() {
  static const EmbedHostOptions options{.shell_origin_host = "no-such-host.invalid",
                                        .app_origin = std::string(kOrigin),
                                        .read_limit = std::chrono::milliseconds(1500),
                                        .max_connections = 4,
                                        .accept_backoff_max = std::chrono::milliseconds(1000),
                                        .send_limit = std::chrono::milliseconds(1000)};
  return options;
}

// The page address of the process's host (started on first use).
std::string page_url() {
  const auto url = youtube_embed_host_url(test_options());
  EXPECT_TRUE(url) << url.error();
  return url ? url.value() : std::string();
}

std::uint16_t port_of(const std::string& url) {
  const auto colon = url.rfind(':');
  return static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1)));
}

// Runs curl; answers "<code>" then the response head and body it printed.
std::string run_curl(const std::string& arguments) {
  const std::string command = "curl -s -i --max-time 20 -w '\\n%{http_code}' " + arguments;
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  std::array<char, 4096> buffer{};
  std::size_t got = 0;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), got);
  ::pclose(pipe);
  return out;
}

std::string status_of(const std::string& curl_out) { return curl_out.substr(curl_out.rfind('\n') + 1); }

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// Everything the peer sends until it closes (or 20 s pass).
std::string read_to_end(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) return out + "<timeout>";
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(got));
  }
}

TEST(YoutubeEmbedHostTest, AddressIsStableAndLoopbackWhenOriginHostDoesNotResolve) {
  const std::string first = page_url();
  EXPECT_EQ(first, "http://127.0.0.1:" + std::to_string(port_of(first)) + "/youtube-player");
  EXPECT_EQ(page_url(), first);
  EXPECT_FALSE(embed_origin_host_usable("no-such-host.invalid", 80));
}

TEST(YoutubeEmbedHostTest, AnswersByHostMethodAndPath) {
  const std::string url = page_url();
  const std::string base = url.substr(0, url.size() - kEmbedPlayerPath.size());
  const std::string good = status_of(run_curl("'" + url + "?x=1'"));
  EXPECT_EQ(good, "200");
  const std::string page = run_curl("'" + url + "'");
  EXPECT_NE(page.find("Content-Security-Policy: frame-ancestors vorn-app://localhost\r\n"), std::string::npos);
  EXPECT_NE(page.find("Connection: close\r\n"), std::string::npos);
  EXPECT_NE(page.find("var APP_ORIGIN = \"vorn-app://localhost\";"), std::string::npos);
  EXPECT_EQ(page.find("\"*\""), std::string::npos);

  const auto wrong_host = run_curl("-H 'Host: localhost:" + std::to_string(port_of(url)) + "' '" + url + "'");
  EXPECT_EQ(status_of(wrong_host), "403");
  EXPECT_NE(wrong_host.find("\r\n\r\nforbidden"), std::string::npos);
  EXPECT_EQ(status_of(run_curl("-X POST '" + url + "'")), "405");
  EXPECT_EQ(status_of(run_curl("'" + base + "/youtube-player/'")), "404");
  EXPECT_EQ(status_of(run_curl("'" + base + "/other'")), "404");
}

TEST(YoutubeEmbedHostTest, HeadSplitOverTwoWritesIsAnswered) {
  const std::string url = page_url();
  const int fd = connect_to(port_of(url));
  const std::string first = "GET /youtube-player HTTP/1.1\r\n";
  const std::string second = "Host: 127.0.0.1:" + std::to_string(port_of(url)) + "\r\n\r\n";
  ASSERT_EQ(::send(fd, first.data(), first.size(), MSG_NOSIGNAL), static_cast<ssize_t>(first.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(::send(fd, second.data(), second.size(), MSG_NOSIGNAL), static_cast<ssize_t>(second.size()));
  const std::string answer = read_to_end(fd);
  ::close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 80);
}

TEST(YoutubeEmbedHostTest, IdleConnectionIsClosedUnanswered) {
  const int fd = connect_to(port_of(page_url()));
  EXPECT_EQ(read_to_end(fd), "");
  ::close(fd);
}

TEST(YoutubeEmbedHostTest, ConnectionsBeyondTheCapAreClosed) {
  const std::uint16_t port = port_of(page_url());
  std::vector<int> idle;
  for (std::size_t i = 0; i < test_options().max_connections; ++i) idle.push_back(connect_to(port));
  // Let the host take the idle ones first.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int extra = connect_to(port);
  const std::string request = "GET /youtube-player HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  (void)::send(extra, request.data(), request.size(), MSG_NOSIGNAL);
  EXPECT_EQ(read_to_end(extra), "");
  ::close(extra);
  for (const int fd : idle) {
    EXPECT_EQ(read_to_end(fd), "");
    ::close(fd);
  }
  // With the idle ones gone, requests are served again.
  EXPECT_EQ(status_of(run_curl("'" + page_url() + "'")), "200");
}

// Invariant: however many connections come, and however their callers give
// them up, the host starts no thread past its fixed set of
// `max_connections`: at 10 and 100 times that many, callers that close at
// once, after half a head or with a reset, and callers that hold half a head
// until the host lets them go (those past the cap at once, the others at the
// read limit).
TEST(YoutubeEmbedHostTest, FloodsOfConnectionsStartNoThreadPastItsFixedSet) {
  const std::uint16_t port = port_of(page_url());
  const int places = static_cast<int>(test_options().max_connections);
  const std::string half = "GET /youtube-player HTTP/1.1\r\nHo";
  const std::string request = "GET /youtube-player HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  const std::size_t before = testing::process_thread_starts();
  int connections = 0;
  for (const int times : {10, 100}) {
    connections += 2 * times * places;
    ASSERT_TRUE(testing::abandon_connections(port, times * places, half)) << times;
    ASSERT_TRUE(testing::hold_half_heads_until_closed(port, times * places, half, 2 * places)) << times;
    // Served again once the last connection the host held is let go.
    EXPECT_TRUE(testing::eventually([&] { return testing::talk(port, request).starts_with("HTTP/1.1 200 OK\r\n"); }))
        << times;
    const std::size_t started = testing::process_thread_starts() - before;
    RecordProperty("threads_started_" + std::to_string(times), std::to_string(started));
    EXPECT_LE(started, static_cast<std::size_t>(places))
        << started << " threads started for " << connections << " connections";
  }
}

// The largest send buffer a TCP socket of this network namespace may have.
std::size_t largest_send_buffer() {
  std::ifstream file("/proc/sys/net/ipv4/tcp_wmem");
  std::size_t least = 0, usual = 0, most = 0;
  file >> least >> usual >> most;
  return most;
}

// A connection with the smallest receive buffer that sends a good request and never reads.
int stuck_peer(std::uint16_t port) {
  const int fd = testing::connect_to(port, 1);
  EXPECT_GE(fd, 0);
  const std::string request = "GET /youtube-player HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  return fd;
}

// Peers that send a request and then never read hold their connections no
// longer than the send limit: with ten times the connection cap of them
// hanging on, a reader is answered (as soon as a slot frees) and every
// connection the host took from them is closed, theirs still open. Run where
// the page does not fit into a send buffer (small_send_buffers.sh), else the
// host's write never waits at all.
TEST(YoutubeEmbedHostTest, PeersThatNeverReadAreLetGoAtTheSendLimit) {
  const std::uint16_t port = port_of(page_url());
  const int reader = connect_to(port);
  const std::string request = "GET /youtube-player HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  ASSERT_EQ(::send(reader, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  const std::string whole = read_to_end(reader);
  ::close(reader);
  ASSERT_TRUE(whole.starts_with("HTTP/1.1 200 OK\r\n")) << whole.substr(0, 80);
  if (largest_send_buffer() >= whole.size()) {
    GTEST_SKIP() << "a send buffer here holds the whole " << whole.size() << "-byte answer; run under small_send_buffers.sh";
  }

  const std::size_t fds_before = testing::own_fd_count();
  std::vector<int> stuck;
  for (std::size_t i = 0; i < 10 * test_options().max_connections; ++i) stuck.push_back(stuck_peer(port));
  // Refused while the stuck ones fill every slot; answered once one is let go.
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string answer;
  while (!answer.starts_with("HTTP/1.1 200 OK\r\n") && std::chrono::steady_clock::now() < guard) {
    const int fd = connect_to(port);
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    answer = read_to_end(fd);
    ::close(fd);
    if (answer.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(answer == whole) << "no reader answered while peers that never read hung on: " << answer.substr(0, 80);
  // The host's ends of the stuck connections are closed; only the peers' own remain.
  while (testing::own_fd_count() != fds_before + stuck.size() && std::chrono::steady_clock::now() < guard) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(testing::own_fd_count(), fds_before + stuck.size()) << "the host still holds connections of peers that never read";

  std::size_t partly_sent = 0;
  for (const int fd : stuck) {
    const std::string got = read_to_end(fd);
    ::close(fd);
    EXPECT_FALSE(got.ends_with("<timeout>")) << "a peer that never read was never let go";
    if (!got.empty()) ++partly_sent;
  }
  EXPECT_GT(partly_sent, 0u) << "no stuck peer was being answered";
  EXPECT_EQ(status_of(run_curl("'" + page_url() + "'")), "200");
}

TEST(EmbedRequestTest, JudgedByHostThenMethodThenPath) {
  const std::vector<std::string> allowed = {"vorn.localhost:4000", "127.0.0.1:4000"};
  struct Case {
    std::string request;
    std::uint16_t status;
  };
  const Case cases[] = {
      {"GET /youtube-player HTTP/1.1\r\nHost: 127.0.0.1:4000\r\n\r\n", 200},
      {"GET /youtube-player?q=1 HTTP/1.1\r\nHost: VORN.localhost:4000\r\n\r\n", 200},
      {"GET /youtube-player HTTP/1.1\r\n  HOST  :  127.0.0.1:4000  \r\n\r\n", 200},
      {"GET /youtube-player HTTP/1.1\nX: y\nHost: 127.0.0.1:4000\n\n", 200},
      {"GET /youtube-player HTTP/1.1\r\nHost: LOCALHOST:4000\r\n\r\n", 403},
      {"GET /youtube-player HTTP/1.1\r\nHost: [::1]:4000\r\n\r\n", 403},
      {"GET /youtube-player HTTP/1.1\r\nHost: wrong\r\nHost: 127.0.0.1:4000\r\n\r\n", 403},
      {"GET /youtube-player HTTP/1.1\r\n\r\nHost: 127.0.0.1:4000\r\n\r\n", 403},
      {"DELETE /other HTTP/1.1\r\n\r\n", 403},
      {"DELETE /other HTTP/1.1\r\nHost: 127.0.0.1:4000\r\n\r\n", 405},
      {"get /youtube-player HTTP/1.1\r\nHost: 127.0.0.1:4000\r\n\r\n", 405},
      {"GET /youtube-player/ HTTP/1.1\r\nHost: 127.0.0.1:4000\r\n\r\n", 404},
      {"", 403},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(judge_embed_request(c.request, allowed, "page").status, c.status) << c.request;
  }
  EXPECT_TRUE(embed_request_head_complete("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_FALSE(embed_request_head_complete("GET / HTTP/1.1\r\nHost: x\r\n"));
}

} // namespace
} // namespace vorn
