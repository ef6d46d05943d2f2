// Filter-list loading against a local HTTP server: retries with their lines,
// skipped optional lists, a stalled server, and the disk cache.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "mini_browser/adblock_lists.h"

using namespace vorn::mini_browser;
namespace fs = std::filesystem;

namespace {

// One-request-per-connection HTTP/1.0 server on 127.0.0.1 with fixed answers.
class ListServer {
 public:
  // One canned reply, stored by path in answers_. With the defaults, a two-value initializer such
  // as {200, "text"} is a normal answer, and a third value of true makes the path hang.
  struct Answer {
    int status = 200;
    std::string body;
    bool stall = false;  // accept, read, never answer
  };
  // The port is left zero, so bind() takes a free one and getsockname() reads it back for url().
  // The thread starts last because run() uses fd_. A client may connect as soon as the constructor
  // returns, since listen() already queues connections before the first accept().
  ListServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // Ends run() from outside: shutdown() wakes a blocked accept(), which then fails and lets the
  // loop return. The stalled connections are closed only after join(), because run() appends to
  // stalled_ without a lock.
  ~ListServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    for (int c : stalled_) close(c);
  }
  // The path must begin with a slash, as it is put directly behind the port number.
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  void set(const std::string& path, Answer a) {
    std::lock_guard l(m_);
    answers_[path] = std::move(a);
  }
  // Counts requests for paths without an answer too. Looking up a path nobody asked for inserts it
  // with zero, which is why the method is not const.
  int hits(const std::string& path) {
    std::lock_guard l(m_);
    return hits_[path];
  }

 private:
  // Serves connections one after another on the server's thread. The path is what lies between the
  // first two spaces: in "GET /l.txt HTTP/1.1" the first space is at 3, so the path starts at 4
  // and reads "/l.txt".
  void run() {
    while (!stop_) {
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      const auto n = read(c, buf, sizeof buf);
      // A failed or empty read gives an empty request. Then find() yields npos, sp + 1 wraps to 0,
      // and the path comes out empty, which is answered like any other unknown path.
      std::string req(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
      const auto sp = req.find(' ');
      const auto path = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
      Answer a{404, "not found", false};
      {
        std::lock_guard l(m_);
        ++hits_[path];
        // The answer is copied, so the lock is free again before the writes and a slow client
        // can't hold up set() or hits().
        if (answers_.count(path)) a = answers_[path];
      }
      if (a.stall) {
        // The socket stays open so that the client sees silence and not an end of stream. The loop
        // goes on to serve other connections meanwhile.
        stalled_.push_back(c);
        continue;
      }
      const std::string head = "HTTP/1.0 " + std::to_string(a.status) + " X\r\nContent-Length: " +
                               std::to_string(a.body.size()) + "\r\n\r\n";
      (void)!write(c, head.data(), head.size());
      (void)!write(c, a.body.data(), a.body.size());
      close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Guards answers_ and hits_, which both the test's thread and run() use.
  std::mutex m_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, int> hits_;
  std::vector<int> stalled_;
};

// A directory that lives as long as the object. The process id keeps parallel test processes
// apart, and the object's address keeps apart the instances alive in one process.
struct TempDir {
  fs::path path = fs::temp_directory_path() / ("vorn-adblock-" + std::to_string(getpid()) + "-" +
                                               std::to_string(reinterpret_cast<std::uintptr_t>(this)));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};

// Short limits that keep the failing downloads quick. The size limit is 1 MiB, so a body of 2 MiB
// is over it, and a server that doesn't answer costs at most about the 1.5 s total.
FetchLimits quick() {
  FetchLimits l;
  l.connect_timeout = std::chrono::milliseconds(2000);
  l.total_timeout = std::chrono::milliseconds(1500);
  l.stall_timeout = std::chrono::milliseconds(1000);
  l.max_bytes = 1 << 20;
  return l;
}

} // namespace

// Three attempts have two pauses between them, hence 3 hits and 2 calls of the pause callback,
// which only counts and so makes the test wait for nothing. The good EasyList doesn't help: with
// one required list missing, no cache file appears.
TEST(AdblockLists, RequiredListFailureRetriesThreeTimesAndWritesNothing) {
  ListServer server;
  server.set("/easylist.txt", {200, "||ads.example^\n"});
  TempDir dir;
  std::ostringstream err;
  ListLoadContext ctx{{{"EasyList", server.url("/easylist.txt"), true},
                       {"EasyPrivacy", server.url("/missing.txt"), true}},
                      curl_fetcher(quick()), system_seconds, &err};
  int pauses = 0;
  const auto r = build_with_retries(dir.path, ctx, BuildRole::load, [&] { ++pauses; });
  ASSERT_FALSE(r.has_value());
  // rfind() from position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(r.error().rfind("EasyPrivacy download failed: download failed: ", 0), 0u) << r.error();
  EXPECT_EQ(pauses, 2);
  EXPECT_EQ(server.hits("/missing.txt"), 3);
  const std::string e = err.str();
  EXPECT_NE(e.find("[Vorn] adblock engine build failed (EasyPrivacy download failed: "), std::string::npos) << e;
  EXPECT_NE(e.find("), retry 1/2\u2026\n"), std::string::npos);
  EXPECT_NE(e.find("), retry 2/2\u2026\n"), std::string::npos);
  EXPECT_NE(e.find("[Vorn] adblock engine failed after retries: EasyPrivacy download failed"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir.path / kAdblockCacheFile));
}

TEST(AdblockLists, OptionalFailuresAreSkippedAndTheCacheRoundTrips) {
  ListServer server;
  // Two rules carry options that are left out (csp and removeparam) and two are cosmetic rules
  // that are left out (the +js scriptlet and the #?# rule). The plain ##.ad rule and the ping rule
  // must not be counted, or the figures expected below would differ.
  server.set("/easylist.txt", {200, "||ads.example^\nnews.example##.ad\n||x.example^$csp=script-src 'none'\n"
                                    "$ping,third-party\n||y.example^$removeparam=utm_id\n"
                                    "news.example##+js(set-constant, ads, false)\nnews.example#?#.y:upward(2)\n"});
  // /regex/ rules whose compiled sum passes the engine's shared budget.
  std::string big;
  // Fifteen pieces of 11 characters make 165, longer than the part of a rule that the log line
  // quotes.
  for (int k = 0; k < 15; ++k) big += k % 2 ? "[0-9]{1000}" : "[a-z]{1000}";
  std::string heavy;
  // The number after the q makes each of the 150 rules different, so they can't be taken for one
  // repeated rule.
  for (int k = 0; k < 150; ++k) heavy += "/" + big + "q" + std::to_string(k) + "/\n";
  server.set("/heavy.txt", {200, heavy});
  server.set("/stall.txt", {200, "", true});
  server.set("/huge.txt", {200, std::string(2 << 20, '!')});
  TempDir dir;
  std::ostringstream err;
  ListLoadContext ctx{{{"EasyList", server.url("/easylist.txt"), true},
                       {"Gone", server.url("/gone.txt"), false},
                       {"Stalled", server.url("/stall.txt"), false},
                       {"Huge", server.url("/huge.txt"), false},
                       {"Heavy", server.url("/heavy.txt"), false}},
                      curl_fetcher(quick()), [] { return std::int64_t{1'700'000'000}; }, &err};
  const auto started = std::chrono::steady_clock::now();
  auto engine = load_filter_lists(dir.path, ctx);
  ASSERT_TRUE(engine.has_value()) << engine.error();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));  // not hung
  const std::string e = err.str();
  EXPECT_NE(e.find("[Vorn] optional adblock list skipped (Gone): download failed: "), std::string::npos) << e;
  EXPECT_NE(e.find("[Vorn] optional adblock list skipped (Stalled): download failed: "), std::string::npos) << e;
  EXPECT_NE(e.find("[Vorn] optional adblock list skipped (Huge): download failed: "), std::string::npos) << e;
  // Rules of options the engine does not apply: said once for their list, with the first of them.
  const std::string left_out =
      "[Vorn] adblock list EasyList: 2 rules left out for options not applied (first: ||x.example^$csp=script-src "
      "'none')\n";
  EXPECT_NE(e.find(left_out), std::string::npos) << e;
  // Searching again from behind the line already found shows that it was written once only.
  EXPECT_EQ(e.find("rules left out for options", e.find(left_out) + left_out.size()), std::string::npos) << e;
  // Scriptlets and procedural rules: said once too, never run.
  const std::string cosmetic_left_out =
      "[Vorn] adblock list EasyList: 2 cosmetic rules left out (scriptlets, procedural or unsafe; first: "
      "news.example##+js(set-constant, ads, false))\n";
  EXPECT_NE(e.find(cosmetic_left_out), std::string::npos) << e;
  EXPECT_EQ(e.find("cosmetic rules left out", e.find(cosmetic_left_out) + cosmetic_left_out.size()), std::string::npos)
      << e;

  const std::string over_budget = "[Vorn] adblock list Heavy: ";
  const auto heavy_line = e.find(over_budget);
  ASSERT_NE(heavy_line, std::string::npos) << e;
  // Starting at heavy_line ties the text to the Heavy list. The quoted beginning is 80 characters
  // long: the opening slash and 79 of the expression.
  EXPECT_NE(e.find(" /regex/ rules left out past the expressions' shared budget (first begins: /" + big.substr(0, 79) + ")\n",
                   heavy_line),
            std::string::npos)
      << e;

  // The stamp is the bare decimal second count from the context's clock, here fixed at 1700000000,
  // with no line end.
  std::ifstream stamp(dir.path / kAdblockStampFile);
  std::string stamp_text((std::istreambuf_iterator<char>(stamp)), {});
  EXPECT_EQ(stamp_text, "1700000000");
  auto cached = load_cached_engine(dir.path);
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->serialize(), engine.value().serialize());
  const auto d = cached->check("https://ads.example/x", "https://site.test/", vorn::content_blocking::RequestType::script);
  EXPECT_TRUE(d && d->matched);
  EXPECT_FALSE(fs::exists(dir.path / "engine.v4.bin.tmp"));

  // A truncated or garbled cache is no cache.
  const auto bytes = engine.value().serialize();
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the next line loads it.
  std::ofstream(dir.path / kAdblockCacheFile, std::ios::binary | std::ios::trunc) << bytes.substr(0, bytes.size() / 2);
  EXPECT_FALSE(load_cached_engine(dir.path).has_value());
  std::ofstream(dir.path / kAdblockCacheFile, std::ios::binary | std::ios::trunc) << "garbage";
  EXPECT_FALSE(load_cached_engine(dir.path).has_value());
  fs::remove(dir.path / kAdblockCacheFile);
  EXPECT_FALSE(load_cached_engine(dir.path).has_value());
}

TEST(AdblockLists, NoCacheIsWrittenWithoutADataDirectory) {
  ListServer server;
  server.set("/l.txt", {200, "||ads.example^\n"});
  TempDir dir;
  // The working directory is moved into an empty folder, so a cache written to a relative path by
  // mistake would show up there.
  const auto cwd = fs::current_path();
  fs::current_path(dir.path);
  ListLoadContext ctx{{{"EasyList", server.url("/l.txt"), true}}, curl_fetcher(quick()), system_seconds, nullptr};
  const auto engine = load_filter_lists(std::nullopt, ctx);
  // Restored before the assertions: a failing ASSERT_TRUE returns at once and would leave the
  // process in a folder that TempDir removes.
  fs::current_path(cwd);
  ASSERT_TRUE(engine.has_value());
  EXPECT_TRUE(fs::is_empty(dir.path));
}

// True means the cache is to be renewed. Seven days are 7 * 86,400 = 604,800 seconds: an age of
// 604,799 is still fresh, and 604,800 is stale.
TEST(AdblockLists, StaleExactlyAtSevenDays) {
  TempDir dir;
  auto stamp = [&](const std::string& text) {
    std::ofstream(dir.path / kAdblockStampFile, std::ios::trunc) << text;
  };
  const std::int64_t t = 1'000'000;
  auto at = [](std::int64_t now) { return [now] { return now; }; };
  EXPECT_TRUE(adblock_cache_stamp(dir.path, at(t)));  // no stamp
  stamp(std::to_string(t));
  EXPECT_FALSE(adblock_cache_stamp(dir.path, at(t + 604'799)));
  EXPECT_TRUE(adblock_cache_stamp(dir.path, at(t + 604'800)));
  EXPECT_FALSE(adblock_cache_stamp(dir.path, at(t - 5)));  // stored time a little in the future: age 0
  EXPECT_FALSE(adblock_cache_stamp(dir.path, at(-1)));     // clock before 1970
  // A stamp written while the clock ran ahead: up to just under a week ahead
  // it counts as age 0; a week or more ahead (the clock set back by a year,
  // or to 1970) the cache's age is unknown, and it is renewed.
  struct Ahead {
    std::int64_t stored;
    std::int64_t now;
    bool stale;
  };
  const std::int64_t year = 365 * 86'400;
  // The last case is stale because a stamp of 1,000,000 read at time 0 is 1,000,000 seconds ahead,
  // more than the 604,800 allowed.
  for (const auto& c : {Ahead{t + 604'799, t, false}, Ahead{t + 604'800, t, true}, Ahead{t + year, t, true},
                        Ahead{2 * year, 0, true}, Ahead{t, 0, true}}) {
    stamp(std::to_string(c.stored));
    EXPECT_EQ(adblock_cache_stamp(dir.path, at(c.now)), c.stale) << c.stored << " at " << c.now;
  }
  // The largest unsigned 64-bit value; one more, in the list below, no longer fits. Both must lead
  // to renewal and not wrap round to a believable age.
  stamp("18446744073709551615");
  EXPECT_TRUE(adblock_cache_stamp(dir.path, at(t)));
  for (const char* bad : {"", "abc", "-5", "18446744073709551616", "12 34"}) {
    stamp(bad);
    EXPECT_TRUE(adblock_cache_stamp(dir.path, at(t))) << bad;
  }
  // Blanks around the number and a plus sign are accepted: this reads as 1,000,000, equal to t, so
  // the age is 0.
  stamp(" +1000000\n");
  EXPECT_FALSE(adblock_cache_stamp(dir.path, at(t)));
}

// "!#include" is fetched from the including list's folder on its server; a
// name that would leave that folder is never asked for.
TEST(AdblockLists, IncludesAreFetchedBesideTheirListOnly) {
  ListServer server;
  server.set("/uAssets/filters/filters.txt",
             {200, "||main.example^\n!#include part-2026.txt\n!#include ../secret.txt\n!#include //evil.example/x.txt\n"});
  server.set("/uAssets/filters/part-2026.txt", {200, "||included.example^\n"});
  // This file really exists on the server, so zero hits show that the name was refused before any
  // request, not that the download failed.
  server.set("/uAssets/secret.txt", {200, "||secret.example^\n"});
  std::ostringstream err;
  ListLoadContext ctx{{{"uBO filters", server.url("/uAssets/filters/filters.txt"), true}}, curl_fetcher(quick()),
                      system_seconds, &err};
  const auto engine = load_filter_lists(std::nullopt, ctx);
  ASSERT_TRUE(engine.has_value()) << engine.error();
  auto blocked = [&](const char* url) {
    const auto d = engine.value().check(url, "https://site.test/", vorn::content_blocking::RequestType::script);
    return d && d->matched;
  };
  EXPECT_TRUE(blocked("https://included.example/a.js"));
  EXPECT_FALSE(blocked("https://secret.example/a.js"));
  EXPECT_EQ(server.hits("/uAssets/filters/part-2026.txt"), 1);
  EXPECT_EQ(server.hits("/uAssets/secret.txt"), 0);
  // The two skipped are the name that climbs with ".." and the one that starts with "//" and would
  // lead to another host.
  EXPECT_EQ(engine.value().stats().lists.at(0).includes_skipped, 2u);
  EXPECT_NE(err.str().find("2 included lists skipped (first: ../secret.txt)"), std::string::npos) << err.str();

  // The query and the list's own file name are dropped before the part's name is added. An address
  // without a path gets the slash it lacks, as the next two cases show.
  EXPECT_EQ(include_url("https://h.example/a/b/list.txt?x=1", "c/d.txt"), "https://h.example/a/b/c/d.txt");
  EXPECT_EQ(include_url("https://h.example", "d.txt"), "https://h.example/d.txt");
  EXPECT_EQ(include_url("https://h.example?list", "d.txt"), "https://h.example/d.txt");
}

// However many parts a list names, and however it names them (one name over
// and over, thousands of names, parts naming parts), one build fetches at
// most kAdblockMaxIncludes parts for it, each address once; the lists beside
// it keep their own budget.
TEST(AdblockLists, IncludesPerListAreBounded) {
  // Requests per address. The fetcher below answers from memory, so the thousands of names cost no
  // network traffic.
  std::map<std::string, int> asked;
  std::string flood = "||main.example^\n";
  for (int i = 0; i < 200; ++i) flood += "!#include same.txt\n";
  for (int i = 0; i < 2000; ++i) flood += "!#include p" + std::to_string(i) + ".txt\n";
  const FetchList fetch = [&](const std::string& url) -> vorn::core::Expected<std::string, std::string> {
    ++asked[url];
    if (url == "https://a.example/l/main.txt") return flood;
    if (url == "https://b.example/l/main.txt") return std::string("!#include own.txt\n");
    if (url == "https://b.example/l/own.txt") return std::string("||own.example^\n");
    // Every part names ten more parts of its own.
    std::string part = "||" + url.substr(url.rfind('/') + 1) + ".example^\n";
    // Each name is built from its parent's, as in n0-p0.txt and then n3-n0-p0.txt, so the parts
    // keep giving new addresses and only the limit ends the fetching.
    for (int i = 0; i < 10; ++i) part += "!#include n" + std::to_string(i) + "-" + url.substr(url.rfind('/') + 1) + "\n";
    return part;
  };
  std::ostringstream err;
  ListLoadContext ctx{{{"A", "https://a.example/l/main.txt", true}, {"B", "https://b.example/l/main.txt", true}},
                      fetch, system_seconds, &err};
  const auto engine = load_filter_lists(std::nullopt, ctx);
  ASSERT_TRUE(engine.has_value()) << engine.error();
  int parts_of_a = 0;
  for (const auto& [url, times] : asked) {
    EXPECT_EQ(times, 1) << url;
    if (url.starts_with("https://a.example/") && url != "https://a.example/l/main.txt") ++parts_of_a;
  }
  // Equality, not just an upper bound: list A offers far more names than the limit, so its budget
  // must be used up in full, with the main list itself not counted.
  EXPECT_EQ(parts_of_a, static_cast<int>(kAdblockMaxIncludes));
  EXPECT_EQ(asked.count("https://b.example/l/own.txt"), 1u);
  const auto blocked = [&](const char* url) {
    const auto d = engine.value().check(url, "https://site.test/", vorn::content_blocking::RequestType::script);
    return d && d->matched;
  };
  // same.txt is named first in A, so it falls within the budget. The rule from own.txt shows that
  // A's flood took nothing from B.
  EXPECT_TRUE(blocked("https://same.txt.example/a.js"));
  EXPECT_TRUE(blocked("https://own.example/a.js"));
}
