// Feed fetch and link snapshots against nginx over TLS with a throw-away
// authority; the outside names are mapped onto loopback through libcurl's
// resolve and connect-to lists.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "media_windows/feed_fetch.h"
#include "media_windows/link_snapshot.h"
#include "tls_nginx.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using testing::free_loopback_port;
using Clock = std::chrono::steady_clock;

constexpr const char* kNames[] = {"feeds.test", "other.test", "archiveofourown.org", "sub.archiveofourown.org",
                                  "fanlore.org"};

// A server certificate for the test names, signed by the test authority.
bool make_named_certificate(const fs::path& dir) {
  std::string san = "subjectAltName=IP:127.0.0.1";
  for (const char* name : kNames) san += std::string(",DNS:") + name;
  const std::string command = "(cd '" + dir.string() +
                              "' && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                              "-keyout named.key -out named.csr -subj '/CN=feeds.test' && printf '" +
                              san + "\\n' > named.ext && openssl x509 -req -in named.csr -CA ca.pem -CAkey ca.key "
                              "-CAcreateserial -out named.pem -days 2 -extfile named.ext) >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A listener that accepts and never answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 8);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

class FetchServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::path(::testing::TempDir()) / ("mw-fetch-" + std::to_string(::getpid())));
    fs::create_directories(*dir_);
    ASSERT_TRUE(testing::make_test_ca(*dir_, "Media Windows Test CA"));
    ASSERT_TRUE(make_named_certificate(*dir_));
    const fs::path www = *dir_ / "www";
    write_file(www / "feed.xml", "<rss><channel><title>Feed</title></channel></rss>");
    write_file(www / "latin1.xml", std::string("<rss>caf\xe9 na\xefve</rss>"));
    write_file(www / "exact4m", std::string(kFeedBodyCap, 'a'));
    write_file(www / "over4m", std::string(kFeedBodyCap + 1, 'a'));
    write_file(www / "works" / "exact1m", std::string(kLinkSnapshotBodyCap, 'b'));
    write_file(www / "works" / "over1m", std::string(kLinkSnapshotBodyCap + 1, 'b'));
    write_file(www / "works" / "latin1", std::string("caf\xe9"));
    // Metadata early, chapters after half a megabyte, then far more than the cap.
    write_file(www / "works" / "long-work", "<head></head><dl class=\"work meta group\">meta</dl>" +
                                                std::string(500'000, 'x') + "<div id=\"chapters\">" +
                                                std::string(3'000'000, 'y'));
    write_file(www / "works" / "slow", std::string(200'000, 's'));
    write_file(www / "slow.xml", std::string(200'000, 's'));
    write_file(www / "works" / "hop" / "0", "landed");
    write_file(www / "w" / "api.php", "{\"ok\":true}");

    port_ = free_loopback_port();
    const std::string d = dir_->string();
    std::string redirects;
    for (int n = 1; n <= 6; ++n) {
      const std::string host = n % 2 == 0 ? "feeds.test" : "other.test";
      redirects += " location = /chain" + std::to_string(n) + " { return 302 https://" + host + ":" +
                   std::to_string(port_) + (n == 1 ? "/feed.xml" : "/chain" + std::to_string(n - 1)) + "; }\n";
      redirects += " location = /works/hop/" + std::to_string(n) + " { return 302 /works/hop/" +
                   std::to_string(n - 1) + "; }\n";
    }
    std::ofstream conf(*dir_ / "nginx.conf");
    conf << "daemon off; master_process off; pid " << d << "/nginx.pid; error_log " << d << "/error.log;\n"
         << "events {}\nhttp {\n access_log off; absolute_redirect off; default_type application/octet-stream;\n"
         << " client_body_temp_path " << d << "/cb; proxy_temp_path " << d << "/p; fastcgi_temp_path " << d
         << "/f; uwsgi_temp_path " << d << "/u; scgi_temp_path " << d << "/s;\n"
         << " server { listen 127.0.0.1:" << port_ << " ssl; ssl_certificate " << d
         << "/named.pem; ssl_certificate_key " << d << "/named.key; root " << d << "/www;\n"
         << redirects
         << " location = /missing.xml { return 404; }\n"
         << " location = /not-modified.xml { return 304; }\n"
         << " location = /to-private.xml { return 302 https://private.test:" << port_ << "/feed.xml; }\n"
         << " location = /to-ftp.xml { return 302 ftp://feeds.test/feed.xml; }\n"
         << " location = /slow.xml { limit_rate 1k; }\n"
         << " location = /works/slow { limit_rate 1k; }\n"
         << " location = /works/echo { default_type text/plain; return 200 "
            "\"$http_user_agent|$http_accept|$http_cookie\"; }\n"
         << " location = /w/api.php { default_type text/plain; return 200 \"$http_user_agent|$http_accept|$http_cookie\"; }\n"
         << " location = /works/missing { return 404; }\n"
         << " location = /works/to-http { return 302 http://archiveofourown.org/works/hop/0; }\n"
         << " location = /works/to-sub { return 302 https://sub.archiveofourown.org/works/hop/0; }\n"
         << " location = /works/to-private { return 302 https://private.test/works/hop/0; }\n"
         << " location = /works/to-self-private { return 302 https://archiveofourown.org:9/works/hop/0; }\n"
         << " }\n}\n";
    conf.close();
    nginx_ = new testing::NginxProcess();
    ASSERT_TRUE(nginx_->start(*dir_, *dir_ / "nginx.conf", port_));
  }

  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
    fs::remove_all(*dir_);
    delete dir_;
  }

  // Names mapped to the server; private.test to an address of the local network.
  static FetchNetwork network() {
    FetchNetwork n;
    n.address_policy = DownloadAddressPolicy::allow_loopback;
    n.ca_file = (*dir_ / "ca.pem").string();
    const std::string port = std::to_string(port_);
    for (const char* name : kNames) {
      n.resolve.push_back(std::string(name) + ":" + port + ":127.0.0.1");
      n.connect_to.push_back(std::string(name) + ":443:127.0.0.1:" + port);
    }
    n.resolve.push_back("private.test:" + port + ":192.168.77.1");
    n.resolve.push_back("private.test:443:10.255.0.1");
    return n;
  }

  static std::string feed(const std::string& path) { return "https://feeds.test:" + std::to_string(port_) + path; }

  static inline fs::path* dir_ = nullptr;
  static inline testing::NginxProcess* nginx_ = nullptr;
  static inline std::uint16_t port_ = 0;
};

TEST_F(FetchServer, FeedAnswersBodyOrErrorText) {
  struct Case {
    std::string url;
    std::string want;  // the text, or the error's start
    bool ok;
  };
  const Case cases[] = {
      {"  " + feed("/feed.xml") + "\n", "<rss><channel><title>Feed</title></channel></rss>", true},
      {"HTTPS://feeds.test:" + std::to_string(port_) + "/feed.xml", "<rss><channel>", true},
      {feed("/latin1.xml"), "<rss>caf\xEF\xBF\xBD na\xEF\xBF\xBDve</rss>", true},
      {feed("/chain5"), "<rss><channel>", true},
      {feed("/chain6"), "feed request failed: ", false},
      {feed("/missing.xml"), "feed request failed with status 404 Not Found", false},
      {feed("/not-modified.xml"), "feed request failed with status 304 Not Modified", false},
      {feed("/over4m"), "feed response is too large", false},
      {feed("/to-ftp.xml"), "feed request failed: ", false},
      {"ftp://feeds.test/feed.xml", "feed url must be http or https", false},
      {"http://[::1", "invalid feed url", false},
      {"", "invalid feed url", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto got = fetch_feed_text(c.url, network());
    ASSERT_EQ(got.has_value(), c.ok) << (got ? std::string() : got.error());
    if (c.ok) {
      EXPECT_TRUE(got.value().starts_with(c.want));
    } else {
      EXPECT_TRUE(got.error().starts_with(c.want)) << got.error();
    }
  }
  const auto exact = fetch_feed_text(feed("/exact4m"), network());
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact.value().size(), kFeedBodyCap);
}

TEST_F(FetchServer, FeedRefusesLocalAddressesAfterResolutionAndOnRedirects) {
  FetchNetwork product = network();
  product.address_policy = DownloadAddressPolicy::public_only;
  const auto loopback = fetch_feed_text(feed("/feed.xml"), product);
  ASSERT_FALSE(loopback);
  EXPECT_TRUE(loopback.error().starts_with("feed request failed: ")) << loopback.error();

  // The redirect names a private address: refused before any packet is sent, so no time-out.
  const auto start = Clock::now();
  const auto redirected = fetch_feed_text(feed("/to-private.xml"), network());
  ASSERT_FALSE(redirected);
  EXPECT_TRUE(redirected.error().starts_with("feed request failed: ")) << redirected.error();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(8));
}

TEST_F(FetchServer, FeedTimeLimitCoversHeadAndBody) {
  SilentListener silent;
  FetchNetwork n = network();
  n.resolve.push_back("silent.test:" + std::to_string(silent.port()) + ":127.0.0.1");
  const auto head = fetch_feed_text("http://silent.test:" + std::to_string(silent.port()) + "/feed", n);
  ASSERT_FALSE(head);
  EXPECT_TRUE(head.error().starts_with("feed request failed: ")) << head.error();

  const auto body = fetch_feed_text(feed("/slow.xml"), network());
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().starts_with("failed reading feed: ")) << body.error();
}

const char* kArchive = "https://archiveofourown.org";

TEST_F(FetchServer, SnapshotStatusFinalAddressAndBody) {
  struct Case {
    std::string url;
    std::uint16_t status;
    std::string final_url;
    std::string body;
  };
  const std::string a = kArchive;
  const Case cases[] = {
      {"  " + a + "/works/hop/0 ", 200, a + "/works/hop/0", "landed"},
      {a + ":443/works/hop/4", 200, a + "/works/hop/0", "landed"},
      // The fifth redirect is the answer itself.
      {a + "/works/hop/5", 302, a + "/works/hop/1", ""},
      {a + "/works/to-http", 302, a + "/works/to-http", ""},
      {a + "/works/to-sub", 302, a + "/works/to-sub", ""},
      {a + "/works/missing", 404, a + "/works/missing", ""},
      {a + "/works/latin1", 200, a + "/works/latin1", "caf\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto got = fetch_link_snapshot(c.url, 5000, std::nullopt, network());
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got.value(), (LinkSnapshot{c.status, c.final_url, c.body}));
  }
  const auto exact = fetch_link_snapshot(a + "/works/exact1m", 5000, std::nullopt, network());
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact.value().body.size(), kLinkSnapshotBodyCap);
  const auto over = fetch_link_snapshot(a + "/works/over1m", 5000, std::nullopt, network());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "page is too large");

  const auto work = fetch_link_snapshot(a + "/works/long-work", 5000, std::nullopt, network());
  ASSERT_TRUE(work) << work.error();
  EXPECT_EQ(work.value().body, "<head></head><dl class=\"work meta group\">meta</dl>" + std::string(500'000, 'x'));
}

TEST_F(FetchServer, SnapshotHeadersByKind) {
  const auto archive = fetch_link_snapshot(std::string(kArchive) + "/works/echo", 5000, "  Agent/2 (x) ", network());
  ASSERT_TRUE(archive) << archive.error();
  EXPECT_EQ(archive.value().body,
            "Agent/2 (x)|text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8|view_adult=true");
  const auto wiki = fetch_link_snapshot("https://fanlore.org/w/api.php?action=parse&page=X", 5000, "a\tb", network());
  ASSERT_TRUE(wiki) << wiki.error();
  EXPECT_EQ(wiki.value().body, std::string(kLinkSnapshotDefaultUserAgent) + "|application/json|");
}

TEST_F(FetchServer, SnapshotRefusalsAndGuard) {
  const std::string a = kArchive;
  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"", "invalid url"},
      {"http://archiveofourown.org/works/1", "not an AO3, Fanlore or Ko-fi page"},
      {a + ":8443/works/1", "not an AO3, Fanlore or Ko-fi page"},
      {"https://ko-fi.com/", "not an AO3, Fanlore or Ko-fi page"},
      {"https://www.ko-fi.com/someone", "Ko-fi pages are not read on desktop"},
  };
  for (const auto& c : cases) {
    const auto got = fetch_link_snapshot(c.url, 0, std::nullopt, network());
    ASSERT_FALSE(got) << c.url;
    EXPECT_EQ(got.error(), c.error) << c.url;
  }
  FetchNetwork product = network();
  product.address_policy = DownloadAddressPolicy::public_only;
  const auto loopback = fetch_link_snapshot(a + "/works/hop/0", 5000, std::nullopt, product);
  ASSERT_FALSE(loopback);
  EXPECT_TRUE(loopback.error().starts_with("request failed: ")) << loopback.error();
}

TEST_F(FetchServer, SnapshotTimeLimitIsClampedAndCoversHeadAndBody) {
  SilentListener silent;
  FetchNetwork n = network();
  n.connect_to = {"fanlore.org:443:127.0.0.1:" + std::to_string(silent.port())};
  const auto start = Clock::now();
  const auto head = fetch_link_snapshot("https://fanlore.org/w/api.php", 0, std::nullopt, n);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(head);
  EXPECT_TRUE(head.error().starts_with("request failed: ")) << head.error();
  EXPECT_GE(took, std::chrono::milliseconds(900));

  const auto body = fetch_link_snapshot(std::string(kArchive) + "/works/slow", 1000, std::nullopt, network());
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().starts_with("failed reading page: ")) << body.error();
}

} // namespace
} // namespace vorn
