// The HLS proxy: its URL, token, content-type and rewrite rules, and the
// server on loopback in front of a TLS nginx serving an ffmpeg-made stream
// under the music service's host names.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <vorn/core/base64.h>

#include "child_process.h"
#include "local_services/hls_proxy.h"
#include "loopback_client.h"
#include "process_figures.h"
#include "temp_dir.h"
#include "thread_starts.h"
#include "tls_nginx.h"

namespace vorn {
namespace {

// The port of a proxy base, "http://127.0.0.1:PORT/...".
std::uint16_t port_of(const std::string& base) {
  return static_cast<std::uint16_t>(std::stoi(base.substr(17, base.find('/', 17) - 17)));
}

namespace fs = std::filesystem;
using core::whatwg::Url;

// For texts known to parse: the result is unwrapped without a check, so a test of invalid input
// has to call the parser or the validator itself.
Url url_of(std::string_view text) { return core::whatwg::parse(text).value(); }

TEST(HlsProxyRules, ValidateAndDecode) {
  // The first row uses an allowed host, so that the scheme alone can be the reason for its
  // refusal. The bare names mzstatic.com and apple.com are refused although a.mzstatic.com passes,
  // and notapple.com shows that a matching ending without a dot before it is not enough.
  const std::pair<std::string, std::string> refusals[] = {
      {"http://a.mzstatic.com/x.m3u8", "media url must be https"},
      {"https://evil.example/x.m3u8", "media host is not an allowed Apple CDN"},
      {"https://apple.com/x", "media host is not an allowed Apple CDN"},
      {"https://mzstatic.com/x", "media host is not an allowed Apple CDN"},
      {"https://notapple.com/x", "media host is not an allowed Apple CDN"},
      {"https://[::1]/x", "media host is not an allowed Apple CDN"},
      {"not a url", "invalid media url"},
      {"", "invalid media url"},
  };
  for (const auto& [text, error] : refusals) EXPECT_EQ(validate_media_url(text).error(), error) << text;
  // Surrounding spaces are dropped, scheme and host come out in lower case, and port 443
  // disappears because it is the default for https.
  EXPECT_EQ(validate_media_url("  HTTPS://A.MZSTATIC.COM:443/x.m3u8 ").value().href(), "https://a.mzstatic.com/x.m3u8");
  // Unlike mzstatic.com, this host is accepted both by itself and with a subdomain in front.
  EXPECT_TRUE(validate_media_url("https://itunes.apple.com/a"));
  EXPECT_TRUE(validate_media_url("https://x.itunes.apple.com/a"));

  // The é makes the text non-ASCII. It must come back byte for byte and not percent-encoded, since
  // decoding yields the text as it was and leaves parsing to the validation step.
  const std::string token = core::base64url_encode("https://a.mzstatic.com/é?");
  EXPECT_EQ(decode_proxy_path(" " + token + " ").value(), "https://a.mzstatic.com/é?");
  // An empty path is no decoding error. It gives an empty text, which validate_media_url then
  // refuses as "invalid media url"; the request table below relies on this for a path with a query
  // but no token.
  EXPECT_EQ(decode_proxy_path("").value(), "");
  // Padding and the characters + and / do not belong to the unpadded URL alphabet. "QR" carries 12
  // bits for one byte, and its four spare bits are 0001 where they must be zero ("QQ" would be the
  // letter A). The bytes ff fe decode but are not UTF-8, and a single character holds 6 bits, too
  // few for a byte.
  for (const std::string bad : {token + "=", std::string("ab+c"), std::string("ab/c"), std::string("QR"),
                                core::base64url_encode("\xff\xfe"), std::string("a")}) {
    EXPECT_EQ(decode_proxy_path(bad).error(), "invalid proxy path") << bad;
  }
  // Both trailing slashes of the base go before "/v1/" is added, so a base gives the same URL with
  // or without them.
  EXPECT_EQ(proxy_url_for("http://b/s//", url_of("https://a.mzstatic.com/p")),
            "http://b/s/v1/" + core::base64url_encode("https://a.mzstatic.com/p"));
}

TEST(HlsProxyRules, ContentTypes) {
  // The arguments mirror the order of precedence checked below: a usable upstream header wins, and
  // without one the URL's extension or the start of the body decides.
  const auto type = [](std::string_view u, std::optional<std::string> header, std::string_view body = "") {
    return hls_content_type(url_of(u), header, body);
  };
  EXPECT_EQ(type("https://a.mzstatic.com/x", "text/weird"), "text/weird");
  // The control byte makes the header unusable, so the .m3u8 extension settles the type instead.
  EXPECT_EQ(type("https://a.mzstatic.com/x.m3u8", "bad\x01"), "application/vnd.apple.mpegurl");
  EXPECT_EQ(type("https://a.mzstatic.com/x", std::nullopt, "#EXTM3U\n"), "application/vnd.apple.mpegurl");
  // The extension is taken from the path, so the query after it does not hide it.
  EXPECT_EQ(type("https://a.mzstatic.com/x.mp4?q=1", std::nullopt), "video/mp4");
  EXPECT_EQ(type("https://a.mzstatic.com/x.TS", std::nullopt), "video/mp2t");
  EXPECT_EQ(type("https://a.mzstatic.com/x", std::nullopt), "application/octet-stream");
  // A header that is present but empty is passed on as empty. The octet-stream fallback of the
  // line above is for a missing header.
  EXPECT_EQ(type("https://a.mzstatic.com/x", ""), "");
}

TEST(HlsProxyRules, RewritesPlaylists) {
  const Url upstream = url_of("https://a.mzstatic.com/dir/main.m3u8");
  // Builds the expected URL for the base "B". The first check below passes "B/" and still expects
  // this form, as the trailing slash is dropped.
  const auto p = [](std::string_view u) { return "B/v1/" + core::base64url_encode(u); };
  const std::string in =
      "#EXTM3U\r\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\",IV=0x1\r\n"
      "#EXT-X-MAP:URI=\"init.mp4\",X-URI=\"https://evil.example/k\"\r\n"
      "#EXT-X-FOO:URI=unquoted\r\n"
      "  seg1.ts  \r\n"
      "https://evil.example/seg2.ts\r\n"
      "\r\n"
      "#EXT-X-ENDLIST\r\n";
  // CRLF line ends become LF and the spaces around seg1.ts are gone. Quoted URI values and segment
  // lines on allowed hosts turn into proxy URLs after being resolved against /dir/. Addresses on
  // other hosts, the unquoted URI and the blank line keep their text.
  const std::string out = "#EXTM3U\n"
                          "#EXT-X-KEY:METHOD=AES-128,URI=\"" + p("https://a.mzstatic.com/dir/key.bin") + "\",IV=0x1\n"
                          "#EXT-X-MAP:URI=\"" + p("https://a.mzstatic.com/dir/init.mp4") +
                          "\",X-URI=\"https://evil.example/k\"\n"
                          "#EXT-X-FOO:URI=unquoted\n" + p("https://a.mzstatic.com/dir/seg1.ts") + "\n"
                          "https://evil.example/seg2.ts\n\n#EXT-X-ENDLIST\n";
  EXPECT_EQ(rewrite_playlist(in, upstream, "B/"), out);
  // The last input line has no line end, and the output must not gain one.
  EXPECT_EQ(rewrite_playlist("#EXTM3U\nseg.ts", upstream, "B"), "#EXTM3U\n" + p("https://a.mzstatic.com/dir/seg.ts"));
  // Without its closing quote the attribute has no definite end, so the line is left as it is.
  EXPECT_EQ(rewrite_playlist("#X:URI=\"open", upstream, "B"), "#X:URI=\"open");
}

// A two-byte segment line becomes a proxy URL of a hundred bytes and more:
// the rewritten text is held to the limit, at it and one byte short, for
// lines of both the shortcut and the parsed path and for tag attributes.
TEST(HlsProxyRules, RewrittenPlaylistsKeepToTheirLimit) {
  // The long folder name forces the growth. "a" resolves to a URL of 23 + 2000 + 2 = 2025 bytes,
  // which is 2700 characters in base64, before the proxy base is added.
  const Url upstream = url_of("https://a.mzstatic.com/" + std::string(2000, 'd') + "/main.m3u8");
  std::string lines;
  // Three kinds of line take turns: "a" can use the shortcut for plain segment names, "./a" needs
  // the URL parser, and the tag goes through the attribute rewriting.
  for (int i = 0; i < 300; ++i) lines += i % 3 == 0 ? "a\n" : i % 3 == 1 ? "./a\n" : "#X:URI=\"a\"\n";
  // The same growth on one line: a tag of a hundred URI attributes.
  std::string one_line = "#X:";
  for (int i = 0; i < 100; ++i) one_line += "URI=\"a\",";
  for (const std::string& text : {lines, one_line}) {
    const std::string whole = rewrite_playlist(text, upstream, "http://127.0.0.1:1/s");
    // Makes sure the input really grows more than a hundredfold. Otherwise the last check below,
    // whose limit is the size of the input, would prove little.
    ASSERT_GT(whole.size(), 100 * text.size());
    EXPECT_EQ(rewrite_playlist_within(text, upstream, "http://127.0.0.1:1/s", whole.size()), whole);
    // One byte too few must give no result at all, not a playlist that has been cut short.
    EXPECT_EQ(rewrite_playlist_within(text, upstream, "http://127.0.0.1:1/s", whole.size() - 1), std::nullopt);
    EXPECT_EQ(rewrite_playlist_within(text, upstream, "http://127.0.0.1:1/s", text.size()), std::nullopt);
  }
}

// Segment names take a shortcut past the URL parser; every reference must
// still come out exactly as the parser resolves it.
TEST(HlsProxyRules, SegmentLinesResolveAsTheUrlParserDoes) {
  const auto p = [](std::string_view u) { return "B/v1/" + core::base64url_encode(u); };
  // The playlists cover a query and fragment of their own, a port other than the default, an empty
  // path, and a host that is not allowed. Against that last one relative references stay
  // unchanged, while an absolute reference to b.mzstatic.com is still rewritten.
  for (const char* playlist : {"https://a.mzstatic.com/dir/main.m3u8?token=1#f", "https://a.mzstatic.com:8443/m.m3u8",
                               "https://a.mzstatic.com", "https://evil.example/dir/main.m3u8"}) {
    const Url upstream = url_of(playlist);
    for (const char* ref : {"seg.ts", "a/b/seg-1_x~.TS", "a//b.ts", "dir/", "./seg.ts", "a/../seg.ts", ".", "..",
                            "a/.", "/abs.ts", "//other.example/x.ts", "seg%20.ts", "seg .ts", "seg.ts?x=1", "s.m4s?token=ab&x=", "s?", "?q=1", "s?a?b", "s?a=%41", "s?a=b/c",
                            "seg.ts#t", "x:y.ts", "a\\b.ts", "caf\xc3\xa9.ts", "https://b.mzstatic.com/s.ts"}) {
      const auto resolved = core::whatwg::parse(ref, &upstream);
      // A reference that does not parse, has no host or names another host must come back as
      // written. "x:y.ts" is such a case: it reads as a URL with the scheme x and no host.
      const bool proxied = resolved && resolved.value().host && is_allowed_media_host(*resolved.value().host);
      EXPECT_EQ(rewrite_playlist(ref, upstream, "B"), proxied ? p(resolved.value().href()) : std::string(ref))
          << ref << " against " << playlist;
    }
  }
}

TEST(HlsProxyRules, ParsesHeads) {
  // The blank line that ends a head is still to come, so there is no result yet and a caller has
  // to keep reading.
  EXPECT_FALSE(parse_hls_head("GET / HTTP/1.1\r\nHost: a\r\n"));
  // Header names match in either case and with a space before the colon, and the bytes after the
  // blank line do not disturb the result.
  const auto head = parse_hls_head("GET /x HTTP/1.1\r\nHOST: h:1\r\norigin : o\r\n\r\nrest");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->method, "GET");
  EXPECT_EQ(head->target, "/x");
  EXPECT_EQ(head->host, "h:1");
  EXPECT_EQ(head->origin, "o");
}

// An answer without a line end is returned whole, since substr takes npos as "up to the end". A
// connection closed without an answer therefore gives an empty status.
std::string status_of(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
std::string body_of(const std::string& answer) {
  // An answer whose head never ends gives the same empty text as one with an empty body, so tests
  // that care about the difference check the status as well.
  const auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

// Gives each test its own certificate authority, nginx and proxy. The proxy is pointed at nginx
// through connect_to and at the authority through ca_file, so the tests can use the service's host
// names over TLS while the traffic stays on loopback.
class HlsProxyServer : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path d = dir.path();
    ASSERT_TRUE(testing::make_test_ca(d, "vorn-hls-ca"));
    // A server certificate for the service's host names.
    ASSERT_EQ(std::system(("cd '" + d.string() +
                           "' && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout host.key "
                           "-out host.csr -subj '/CN=media.mzstatic.com' >/dev/null 2>&1 && printf "
                           "'subjectAltName=DNS:media.mzstatic.com,DNS:*.itunes.apple.com\\n' > host.ext && openssl x509 "
                           "-req -in host.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out host.pem -days 2 -extfile "
                           "host.ext >/dev/null 2>&1")
                              .c_str()),
              0);
    fs::create_directories(d / "www/hls");
    // At 10 frames a second, a key frame every 10 frames allows a cut each second, which the
    // one-second segments need. A list size of 0 keeps every segment in the playlist. The tests
    // rely on the first segment being called main0.ts.
    ASSERT_EQ(std::system(("ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=size=160x120:rate=10 -f lavfi -i "
                           "sine=frequency=440 -t 3 -c:v libx264 -g 10 -c:a aac -f hls -hls_time 1 -hls_list_size 0 '" +
                           (d / "www/hls/main.m3u8").string() + "'")
                              .c_str()),
              0);
    // The comma expression first creates an empty file and then yields its path, and resize_file
    // extends that file with zeros without writing them out. This file has exactly the largest
    // permitted size, the next one a byte more.
    fs::resize_file((std::ofstream(d / "www/exact.bin"), d / "www/exact.bin"), kHlsMaxBodyBytes);
    fs::resize_file((std::ofstream(d / "www/over.bin"), d / "www/over.bin"), kHlsMaxBodyBytes + 1);
    {
      // Bodies stored compressed, which nginx sends as they are with the
      // compressed length and "Content-Encoding: gzip".
      std::ofstream(d / "www/packed.bin") << std::string(1 << 20, 'z');
      std::ofstream(d / "www/packed.m3u8") << "#EXTM3U\n#" << std::string(1 << 20, 'z') << "\n";
      fs::resize_file((std::ofstream(d / "www/bomb.bin"), d / "www/bomb.bin"), kHlsMaxBodyBytes + 1);
      // The -k option keeps the plain files beside the compressed ones. Only bomb.bin is removed
      // afterwards, so for that name nginx has nothing but the compressed form to serve.
      ASSERT_EQ(std::system(("cd '" + (d / "www").string() + "' && gzip -k packed.bin packed.m3u8 bomb.bin && rm bomb.bin")
                                .c_str()),
                0);
    }
    {
      // A 12 MiB playlist that rewriting leaves as it is: collected whole,
      // then written, and more than loopback's buffers take in.
      std::ofstream long_list(d / "www/long.m3u8");
      long_list << "#EXTM3U\n#" << std::string(12 << 20, 'x') << "\n";
    }
    {
      // 512 kB of one-letter segment lines: rewritten, well past the body limit.
      std::ofstream wide(d / "www/wide.m3u8");
      wide << "#EXTM3U\n";
      for (int i = 0; i < 256 * 1024; ++i) wide << "a\n";
    }
    port = testing::free_loopback_port();
    const std::string s = d.string();
    std::ofstream conf(d / "nginx.conf");
    // nginx runs as a single foreground process and keeps its temporary files in the test's
    // folder, so it needs no system directories. Reaching the playlist takes four redirects from
    // /r4 and five from /r5, one on each side of the proxy's limit. The variable $connection is
    // the serial number of the connection, which shows whether one was reused.
    conf << "daemon off; master_process off; pid " << s << "/nginx.pid; error_log " << s << "/error.log;\n"
         << "events {}\nhttp {\n access_log off; absolute_redirect off;\n"
         << " client_body_temp_path " << s << "/cb; proxy_temp_path " << s << "/p; fastcgi_temp_path " << s << "/f;"
         << " uwsgi_temp_path " << s << "/u; scgi_temp_path " << s << "/s;\n"
         << " types { application/vnd.apple.mpegurl m3u8; video/mp2t ts; }\n default_type application/octet-stream;\n"
         << " gzip_static on;\n"
         << " server { listen 127.0.0.1:" << port << " ssl; ssl_certificate " << s << "/host.pem;"
         << " ssl_certificate_key " << s << "/host.key; root " << s << "/www;\n"
         << "  location = /r1 { return 302 /hls/main.m3u8; }\n"
         << "  location = /r2 { return 302 /r1; }\n  location = /r3 { return 302 /r2; }\n"
         << "  location = /r4 { return 302 /r3; }\n  location = /r5 { return 302 /r4; }\n"
         << "  location = /away { return 302 https://evil.example/x; }\n"
         << "  location = /connection { return 200 \"$connection\"; }\n  keepalive_requests 3;\n"
         << " }\n}\n";
    // Closing writes out what the stream still buffers; nginx must find the complete configuration
    // when it starts on the next line.
    conf.close();
    ASSERT_TRUE(nginx.start(d, d / "nginx.conf", port)) << testing::read_all(d / "error.log");
    HlsProxyOptions options;
    options.connect_to = "127.0.0.1:" + std::to_string(port);
    options.ca_file = (d / "ca.pem").string();
    options.request_wait = std::chrono::seconds(2);
    proxy = std::make_unique<HlsProxy>(options);
  }

  std::string proxied(std::string_view upstream) { return proxy->proxy_url(upstream).value(); }
  // Needs an earlier proxy_url call: the proxy starts its server on the first one, and the base is
  // dereferenced here without a check. The tests get this order by calling proxied first.
  std::uint16_t proxy_port() {
    const std::string base = *proxy->base();
    return port_of(base);
  }
  std::string path_of(const std::string& proxy_url) { return proxy_url.substr(proxy_url.find('/', 7)); }
  // The Host header must be this exact address and port, since the proxy refuses others. Text in
  // extra has to consist of whole header lines with their own CRLF, because the blank line that
  // ends the head follows directly.
  std::string get(const std::string& target, std::string extra = "") {
    return testing::talk(proxy_port(), "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(proxy_port()) +
                                  "\r\n" + extra + "\r\n");
  }

  // Declared first and so destroyed last: the proxy and nginx are gone before the folder with
  // their certificate and data files is.
  testing::TempDir dir;
  testing::NginxProcess nginx;
  std::uint16_t port = 0;
  std::unique_ptr<HlsProxy> proxy;
};

TEST_F(HlsProxyServer, FfmpegPlaysAStreamThroughTheProxy) {
  const std::string playlist_url = proxied("https://media.mzstatic.com/hls/main.m3u8");
  EXPECT_EQ(proxied("https://media.mzstatic.com/hls/main.m3u8"), playlist_url);  // one proxy, one base
  const std::string playlist = body_of(get(path_of(playlist_url)));
  EXPECT_TRUE(playlist.starts_with("#EXTM3U\n")) << playlist;
  EXPECT_NE(playlist.find(*proxy->base() + "/v1/"), std::string::npos) << playlist;
  // The segment's plain name must no longer appear, as it is now inside a base64 token. For the
  // same reason the ffmpeg command below relaxes its checks on segment extensions, which these
  // URLs lack.
  EXPECT_EQ(playlist.find("main0.ts"), std::string::npos);
  // A stalled read fails the test with ffmpeg's log instead of hanging it (it hung once under a full parallel round).
  const std::string log = testing::run_output("timeout -k 5 120 ffmpeg -nostdin -loglevel error -rw_timeout 30000000 "
                                              "-extension_picky 0 -allowed_segment_extensions ALL -i '" + playlist_url +
                                              "' -c copy -f null - 2>&1; echo rc=$?");
  // The shell prints ffmpeg's exit status after its log, so one string carries both the verdict
  // and the explanation. A run stopped by the timeout command ends with a different status, and
  // fails here too.
  EXPECT_NE(log.find("rc=0"), std::string::npos) << log;
}

TEST_F(HlsProxyServer, RequestTable) {
  const std::string ok = path_of(proxied("https://media.mzstatic.com/hls/main.m3u8"));
  const std::string host = "127.0.0.1:" + std::to_string(proxy_port());
  // Keeps everything up to and including "/v1/", secret included, so that the rows below can
  // append a token of their own.
  const std::string prefix = ok.substr(0, ok.find("/v1/") + 4);
  struct Case {
    std::string request;
    std::string status;
    std::string body;
  };
  const auto token = [](std::string_view u) { return core::base64url_encode(u); };
  // The rows also pin where a request is stopped. OPTIONS is answered whatever its path, and a
  // lower-case "get" is refused because methods are case-sensitive. A bare prefix is not found,
  // yet with a query it reaches URL validation. The redirect to a host that is not allowed is
  // reported as status 302 instead of being followed.
  const Case cases[] = {
      {"OPTIONS /any HTTP/1.1\r\nHost: " + host + "\r\n\r\n", "HTTP/1.1 204 No Content", ""},
      {"GET " + ok + " HTTP/1.1\r\nHost: localhost:" + std::to_string(proxy_port()) + "\r\n\r\n",
       "HTTP/1.1 403 Forbidden", "forbidden host"},
      {"GET " + ok + " HTTP/1.1\r\n\r\n", "HTTP/1.1 403 Forbidden", "forbidden host"},
      {"GET " + ok + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: https://evil.example\r\n\r\n",
       "HTTP/1.1 403 Forbidden", "forbidden origin"},
      {"GET " + ok + "?bust=1 HTTP/1.1\r\nHost: " + host + "\r\nOrigin: vorn-app://localhost\r\n\r\n",
       "HTTP/1.1 200 OK", ""},
      {"HEAD " + ok + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", "method"},
      {"get " + ok + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", "method"},
      {"GET /v1/" + token("https://media.mzstatic.com/hls/main.m3u8") + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
       "HTTP/1.1 404 Not Found", "not found"},  // no secret, no proxy
      {"GET " + prefix + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n", "HTTP/1.1 404 Not Found", "not found"},
      {"GET " + prefix + "?x HTTP/1.1\r\nHost: " + host + "\r\n\r\n", "HTTP/1.1 403 Forbidden", "invalid media url"},
      {"GET " + prefix + "ab+c HTTP/1.1\r\nHost: " + host + "\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "invalid proxy path"},
      {"GET " + prefix + token("http://media.mzstatic.com/x") + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
       "HTTP/1.1 403 Forbidden", "media url must be https"},
      {"GET " + prefix + token("https://media.mzstatic.com/none") + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
       "HTTP/1.1 502 Bad Gateway", "upstream status 404"},
      {"GET " + prefix + token("https://media.mzstatic.com/away") + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
       "HTTP/1.1 502 Bad Gateway", "upstream status 302"},
      {"GET " + prefix + token("https://media.mzstatic.com/r4") + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
       "HTTP/1.1 200 OK", ""},
      {"GET " + prefix + token("https://media.mzstatic.com/r5") + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
       "HTTP/1.1 502 Bad Gateway", "upstream fetch failed: too many redirects"},
      {"GET " + prefix + token("https://media.mzstatic.com/over.bin") + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
       "HTTP/1.1 502 Bad Gateway", "upstream body too large"},
      {"GET " + prefix + token("https://media.mzstatic.com/wide.m3u8") + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
       "HTTP/1.1 502 Bad Gateway", "upstream body too large"},
  };
  for (const auto& c : cases) {
    const std::string answer = testing::talk(proxy_port(), c.request);
    EXPECT_EQ(status_of(answer), c.status) << c.request;
    // At most a line of a wrong answer's body is shown: some run to megabytes.
    if (!c.body.empty()) EXPECT_EQ(body_of(answer).substr(0, 256), c.body) << c.request.substr(0, 256);
    // Refusals must carry this header as well, otherwise the app's page could not read the reason
    // for them.
    EXPECT_NE(answer.find("\r\nAccess-Control-Allow-Origin: vorn-app://localhost\r\n"), std::string::npos);
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos);
  }
  const std::string exact = get(prefix + token("https://media.mzstatic.com/exact.bin"));
  EXPECT_EQ(status_of(exact), "HTTP/1.1 200 OK");
  EXPECT_EQ(body_of(exact).size(), kHlsMaxBodyBytes);
  // A relative URI resolves against the URL asked for, not where it redirected.
  const std::string redirected = body_of(get(prefix + token("https://media.mzstatic.com/r1")));
  EXPECT_NE(redirected.find(*proxy->base() + "/v1/" + token("https://media.mzstatic.com/main0.ts")), std::string::npos)
      << redirected;
}

TEST_F(HlsProxyServer, SegmentsArePassedOnAsTheyArrive) {
  // The state is filled in by hand so that fetch_hls_answer can be called directly, without a
  // listening server. The base is made up and matters only as the start of the rewritten URLs.
  HlsProxy::Shared shared;
  shared.options.connect_to = "127.0.0.1:" + std::to_string(port);
  shared.options.ca_file = (dir.path() / "ca.pem").string();
  shared.base = "http://127.0.0.1:1/s";
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  std::string received;
  // The socket has to be drained while the answer is written: 16 MiB is far more than the socket
  // buffers hold, and the fetch below would stall with nobody reading.
  std::thread reader([&] {
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(pair[1], buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<std::size_t>(n));
  });
  const HlsAnswer segment = fetch_hls_answer(url_of("https://media.mzstatic.com/exact.bin"), shared, pair[0]);
  ::close(pair[0]);
  // The reader ends when its read returns 0, which takes the close of the other end just before
  // this; without it the join would wait forever. The received text may be looked at only after
  // the join, since the thread appends to it until then.
  reader.join();
  ::close(pair[1]);
  // A segment goes straight to the socket, so the returned answer carries just the mark that it
  // was sent and no body.
  EXPECT_TRUE(segment.sent);
  EXPECT_TRUE(segment.body.empty());
  EXPECT_TRUE(received.starts_with("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 16777216\r\n"));
  EXPECT_EQ(body_of(received).size(), kHlsMaxBodyBytes);

  // A playlist is collected and rewritten, never passed on raw.
  const HlsAnswer playlist = fetch_hls_answer(url_of("https://media.mzstatic.com/hls/main.m3u8"), shared, -1);
  // The descriptor passed for this fetch was -1. The answer comes back unsent with its body filled
  // in, and writing it is left to the caller.
  EXPECT_FALSE(playlist.sent);
  EXPECT_NE(playlist.body.find("http://127.0.0.1:1/s/v1/"), std::string::npos);
}

// An upstream body sent compressed is passed on decoded, and the answer's
// length is that of what it carries: for a segment (which would otherwise be
// passed on as it arrives, under the compressed length) and for a playlist.
TEST_F(HlsProxyServer, CompressedBodiesArePassedOnDecodedWithTheirOwnLength) {
  const struct {
    const char* upstream;
    std::string body;
  } cases[] = {
      {"https://media.mzstatic.com/packed.bin", std::string(1 << 20, 'z')},
      {"https://media.mzstatic.com/packed.m3u8", "#EXTM3U\n#" + std::string(1 << 20, 'z') + "\n"},
  };
  for (const auto& c : cases) {
    const std::string answer = get(path_of(proxied(c.upstream)));
    ASSERT_EQ(status_of(answer), "HTTP/1.1 200 OK") << c.upstream;
    const std::string head = answer.substr(0, answer.find("\r\n\r\n"));
    // The length must count the decoded bytes: 1048576 for the segment and 1048586 for the
    // playlist, whose tag, # and line end add ten.
    EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n"), std::string::npos)
        << c.upstream << "\n" << head;
    EXPECT_EQ(body_of(answer).size(), c.body.size()) << c.upstream;
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both megabyte-long texts on a
    // mismatch.
    EXPECT_TRUE(body_of(answer) == c.body) << c.upstream;
  }
  // Sent as 16 kB, decoded one byte over the limit.
  const std::string bomb = get(path_of(proxied("https://media.mzstatic.com/bomb.bin")));
  // A 502 also shows that no head had gone out before the decoded size was known, as the status
  // could not have been changed afterwards.
  EXPECT_EQ(status_of(bomb), "HTTP/1.1 502 Bad Gateway");
  EXPECT_EQ(body_of(bomb).substr(0, 256), "upstream body too large");
}

// A caller that stops reading, or reads a byte now and then, holds its slot
// (and the thread serving it) no longer than an answer may take: for an
// answer passed on as it arrives and for one collected first.
TEST_F(HlsProxyServer, CallersThatStopReadingGiveTheirSlotsBack) {
  HlsProxyOptions options;
  options.connect_to = "127.0.0.1:" + std::to_string(port);
  options.ca_file = (dir.path() / "ca.pem").string();
  // One second for a whole answer, so that the wait of up to 20 seconds below leaves ample room on
  // a slow machine.
  options.answer_wait = std::chrono::milliseconds(1'000);
  HlsProxy stalled(options);
  const auto path = [&](std::string_view u) { return path_of(stalled.proxy_url(u).value()); };
  ASSERT_TRUE(stalled.proxy_url("https://media.mzstatic.com/exact.bin"));  // starts it
  const std::string base = stalled.base().value();
  const auto proxy_port = port_of(base);
  std::atomic<bool> done{false};
  std::vector<int> callers;
  std::vector<std::thread> tricklers;
  for (const char* upstream : {"https://media.mzstatic.com/exact.bin", "https://media.mzstatic.com/long.m3u8"}) {
    // Together with the outer loop this makes four callers: for each kind of answer, one that
    // reads nothing and one that trickles.
    for (const bool trickle : {false, true}) {
      const int fd = testing::connect_to(proxy_port, 4096);
      ASSERT_GE(fd, 0);
      const std::string request =
          "GET " + path(upstream) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(proxy_port) + "\r\n\r\n";
      ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
      callers.push_back(fd);
      if (trickle) {
        // Reads about 20 bytes a second, at which pace 16 MiB would take more than nine days. A
        // limit that started afresh with each byte taken would not end such a caller; one on the
        // whole answer does. The descriptor is captured by value because the loop variable is gone
        // by the time the thread uses it.
        tricklers.emplace_back([fd, &done] {
          char byte;
          while (!done && ::recv(fd, &byte, 1, 0) == 1) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        });
      }
    }
  }
  // Waits for a first caller to be served. Without this the next check could pass at once, before
  // the proxy had accepted anyone.
  ASSERT_TRUE(testing::eventually([&] { return stalled.connections() > 0; }));
  EXPECT_TRUE(testing::eventually([&] { return stalled.connections() == 0; }, std::chrono::seconds(20)))
      << stalled.connections() << " callers still served";
  done = true;
  // Shutdown wakes a thread that is blocked in recv, so the joins can finish. The descriptors are
  // closed only after that, since a closed number could be given to another file while a thread
  // still reads from it.
  for (const int fd : callers) ::shutdown(fd, SHUT_RDWR);
  for (auto& t : tricklers) t.join();
  for (const int fd : callers) ::close(fd);
  // The slots are back: a caller that reads is answered in full.
  const std::string answer = testing::talk(
      proxy_port, "GET " + path("https://media.mzstatic.com/long.m3u8") + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                      std::to_string(proxy_port) + "\r\n\r\n");
  EXPECT_EQ(status_of(answer), "HTTP/1.1 200 OK");
  // The ten extra bytes are "#EXTM3U" with its line end (8), the # of the long line and the final
  // line end.
  EXPECT_EQ(body_of(answer).size(), (12u << 20) + 10);
}

// Segment after segment goes over one upstream connection while the
// upstream keeps it open, and over a new one once it closes it.
TEST_F(HlsProxyServer, UpstreamConnectionsAreKept) {
  const std::string connection = path_of(proxied("https://media.mzstatic.com/connection"));
  std::vector<std::string> serials;
  // Each get is a new connection to the proxy, so equal serials mean that the upstream connection
  // outlives the caller it was opened for. With keepalive_requests at 3, the first three answers
  // share a serial and the fourth has another.
  for (int i = 0; i < 4; ++i) {
    const std::string answer = get(connection);
    ASSERT_EQ(status_of(answer), "HTTP/1.1 200 OK") << answer;
    serials.push_back(body_of(answer));
  }
  EXPECT_EQ(serials[0], serials[1]);
  EXPECT_EQ(serials[1], serials[2]);
  EXPECT_NE(serials[2], serials[3]) << "nginx closes a connection after three requests";
}

TEST(HlsProxyLimits, CallersWithholdingTheirHeadGiveTheirSlotsBackEarly) {
  HlsProxyOptions options;
  options.request_wait = std::chrono::seconds(20);
  // Far below the 20 seconds of request_wait, so that the time measured at the end tells which of
  // the two limits let the callers go.
  options.head_wait = std::chrono::milliseconds(600);
  HlsProxy proxy(options);
  ASSERT_TRUE(proxy.proxy_url("https://media.mzstatic.com/hls/main.m3u8"));  // starts it
  const std::string base = proxy.base().value();
  const auto port = port_of(base);
  std::vector<int> held;
  for (int i = 0; i < kHlsMaxConnections; ++i) {
    held.push_back(testing::connect_to(port));
    // Stops in the middle of a header name, so the proxy has a caller that has begun to speak but
    // whose head is not complete.
    const std::string half = "GET / HTTP/1.1\r\nHo";
    ASSERT_EQ(::send(held.back(), half.data(), half.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half.size()));
  }
  ASSERT_TRUE(testing::eventually([&] { return proxy.connections() == kHlsMaxConnections; }));
  const auto begun = std::chrono::steady_clock::now();
  for (const int fd : held) {
    // Callers let go for a late head get no answer, not even an error status, before their
    // connection closes.
    EXPECT_EQ(testing::read_to_close(fd), "");
    ::close(fd);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(10)) << "let go at the head's limit";
  EXPECT_TRUE(testing::eventually([&] { return proxy.connections() == 0; }));
}

TEST(HlsProxyLimits, VanishingCallersAndTheProxysEndLeaveNothingBehind) {
  // Both counts are taken before the proxy exists, and the inner block destroys it before they are
  // compared, so they cover its listener and its threads too.
  const std::size_t fds = testing::own_fd_count();
  const std::size_t threads = testing::own_thread_count();
  {
    HlsProxyOptions options;
    options.head_wait = std::chrono::milliseconds(300);
    HlsProxy proxy(options);
    ASSERT_TRUE(proxy.proxy_url("https://media.mzstatic.com/hls/main.m3u8"));
    const std::string base = proxy.base().value();
    const auto port = port_of(base);
    // Callers that close at once, after half a head, or with a reset: far
    // more than the proxy serves at a time.
    ASSERT_TRUE(testing::abandon_connections(port, 1000, "GET / HTTP/1.1\r\nHo"));
    EXPECT_TRUE(testing::eventually([&] { return proxy.connections() == 0; }));
  }
  // The kernel may need a moment to drop ended threads from the count, hence the repeated check.
  // It asks for "no more than before" rather than equality, since something else in the process
  // may have ended meanwhile.
  EXPECT_TRUE(testing::eventually(
      [&] { return testing::own_fd_count() <= fds && testing::own_thread_count() <= threads; }))
      << testing::own_fd_count() << " descriptors (were " << fds << "), " << testing::own_thread_count()
      << " threads (were " << threads << ")";
}

// Invariant: however many connections come, and however their callers give
// them up, the proxy starts no thread past its fixed set of
// kHlsMaxConnections: at 10 and 100 times that many, callers that close at
// once, after half a head or with a reset, and callers that hold half a head
// until the proxy lets them go (those past the limit at once, the others at
// the head's limit).
TEST(HlsProxyLimits, FloodsOfConnectionsStartNoThreadPastItsFixedSet) {
  HlsProxyOptions options;
  options.head_wait = std::chrono::milliseconds(300);
  HlsProxy proxy(options);
  ASSERT_TRUE(proxy.proxy_url("https://media.mzstatic.com/hls/main.m3u8"));
  const std::string base = proxy.base().value();
  const auto port = port_of(base);
  const std::string half = "GET / HTTP/1.1\r\nHo";
  // Taken after the proxy has started. This is a count of starts, not of threads alive, so a
  // thread that was started and has already ended is still noticed.
  const std::size_t before = testing::process_thread_starts();
  int connections = 0;
  for (const int times : {10, 100}) {
    // Each round opens times * kHlsMaxConnections connections twice, once abandoned and once held.
    // Over both rounds that is 220 times the limit.
    connections += 2 * times * kHlsMaxConnections;
    ASSERT_TRUE(testing::abandon_connections(port, times * kHlsMaxConnections, half)) << times;
    ASSERT_TRUE(testing::hold_half_heads_until_closed(port, times * kHlsMaxConnections, half, 2 * kHlsMaxConnections))
        << times;
    ASSERT_TRUE(testing::eventually([&] { return proxy.connections() == 0; })) << times;
    const std::size_t started = testing::process_thread_starts() - before;
    RecordProperty("threads_started_" + std::to_string(times), std::to_string(started));
    // The starting count is not reset between rounds, so the limit applies to both together: the
    // second round may not start a fresh set of threads.
    EXPECT_LE(started, static_cast<std::size_t>(kHlsMaxConnections))
        << started << " threads started for " << connections << " connections";
    // A wrong Host is enough to show that the proxy still answers after the flood, and it is
    // refused without an upstream, which this test does not have.
    const std::string answer = testing::talk(port, "GET / HTTP/1.1\r\nHost: elsewhere\r\n\r\n");
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 403 Forbidden") << times;
  }
}

TEST_F(HlsProxyServer, SilentAndPiecemealCallers) {
  const std::string ok = path_of(proxied("https://media.mzstatic.com/hls/main.m3u8"));
  // Sends the request line and the Host header half a second apart, so the first read cannot
  // contain the whole head and the proxy has to go on collecting. Decoding as latin-1 accepts
  // every byte value, so the output step cannot fail on the body.
  const std::string answer = testing::run_output(
      "python3 -c \"import socket,time,sys\n"
      "s=socket.create_connection(('127.0.0.1'," + std::to_string(proxy_port()) + "))\n"
      "s.sendall(b'GET " + ok + " HTTP/1.1\\r\\n'); time.sleep(0.5)\n"
      "s.sendall(b'Host: 127.0.0.1:" + std::to_string(proxy_port()) + "\\r\\n\\r\\n')\n"
      "d=b''\n"
      "while True:\n"
      "  c=s.recv(65536)\n"
      "  if not c: break\n"
      "  d+=c\n"
      "sys.stdout.write(d.decode('latin-1'))\"");
  EXPECT_EQ(status_of(answer), "HTTP/1.1 200 OK");
  std::vector<int> held;
  for (int i = 0; i < kHlsMaxConnections; ++i) held.push_back(testing::connect_to(proxy_port()));
  // A connect succeeds as soon as the kernel has queued the connection, so the test waits until
  // the proxy itself counts every slot as taken. Otherwise the extra request below might still
  // find one free.
  ASSERT_TRUE(testing::eventually([&] { return proxy->connections() == kHlsMaxConnections; }));
  EXPECT_EQ(get(ok), "");  // one too many: closed unanswered
  for (const int fd : held) ::close(fd);
  ASSERT_TRUE(testing::eventually([&] { return proxy->connections() == 0; }));
  // After the silent callers have hung up, the same request that was turned away a moment ago is
  // served again.
  EXPECT_EQ(status_of(get(ok)), "HTTP/1.1 200 OK");
}

} // namespace
} // namespace vorn
