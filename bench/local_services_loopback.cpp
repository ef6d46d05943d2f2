// The loopback services' costs on this machine:
// - HlsSegment/direct and HlsSegment/proxied: one 256 KiB segment fetched
//   from a TLS nginx directly, and through the HLS proxy from the same nginx.
//   The proxy keeps its upstream connections, so its overhead per segment
//   (goal: at most 1 ms) is proxied minus direct/kept:1; direct/kept:0 shows
//   what a new upstream connection per segment costs.
// - PlaylistRewrite: playlist bytes rewritten per second (goal: > 100 MB/s).
// - IcyTitle: ICY metadata blocks (4,080 bytes, the largest) searched for
//   their title per second, for a block of apostrophes followed by white
//   space, the longest search (goal: > 50 MB/s, as for an ordinary title).
// - StreamDeckState: `wrk` for 3 s with 4 connections (half the bridge's cap) against the bridge's
//   /v1/state and against nginx serving a static file beside it; the counters
//   are wrk's median and 99th percentile latency in microseconds.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "child_process.h"
#include "local_services/hls_proxy.h"
#include "local_services/radio_title.h"
#include "local_services/streamdeck_bridge.h"
#include "temp_dir.h"
#include "tls_nginx.h"

namespace {

namespace fs = std::filesystem;
using namespace vorn;

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// One client; `keep` reuses its connection from fetch to fetch, as the
// proxy does upstream; otherwise every fetch opens a connection of its own,
// as a player does to the proxy (which closes each one).
class Client {
 public:
  Client(std::string resolve, std::string ca, bool keep) : resolve_(std::move(resolve)), ca_(std::move(ca)), keep_(keep) {
    if (!resolve_.empty()) hosts_ = curl_slist_append(nullptr, resolve_.c_str());
  }
  ~Client() {
    if (curl_ != nullptr) curl_easy_cleanup(curl_);
    curl_slist_free_all(hosts_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool fetch(const std::string& url) {
    if (curl_ == nullptr) curl_ = curl_easy_init();
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, discard);
    if (hosts_ != nullptr) curl_easy_setopt(curl_, CURLOPT_RESOLVE, hosts_);
    if (!ca_.empty()) curl_easy_setopt(curl_, CURLOPT_CAINFO, ca_.c_str());
    if (!keep_) curl_easy_setopt(curl_, CURLOPT_FORBID_REUSE, 1L);
    const CURLcode code = curl_easy_perform(curl_);
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    if (!keep_) {
      curl_easy_cleanup(curl_);
      curl_ = nullptr;
    }
    return code == CURLE_OK && status == 200;
  }

 private:
  std::string resolve_;
  std::string ca_;
  bool keep_;
  curl_slist* hosts_ = nullptr;
  CURL* curl_ = nullptr;
};

// One nginx (TLS, the service's host name, a test CA) for the whole run.
struct Upstream {
  testing::TempDir dir;
  testing::NginxProcess nginx;
  std::uint16_t port = 0;
  std::uint16_t plain_port = 0;  // the static file beside the Stream Deck bridge
  std::unique_ptr<HlsProxy> proxy;
  bool ready = false;

  Upstream() {
    const fs::path d = dir.path();
    if (!testing::make_test_ca(d, "vorn-bench-ca")) return;
    if (std::system(("cd '" + d.string() +
                     "' && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout host.key -out "
                     "host.csr -subj '/CN=media.mzstatic.com' >/dev/null 2>&1 && printf "
                     "'subjectAltName=DNS:media.mzstatic.com\\n' > host.ext && openssl x509 -req -in host.csr -CA "
                     "ca.pem -CAkey ca.key -CAcreateserial -out host.pem -days 2 -extfile host.ext >/dev/null 2>&1")
                        .c_str()) != 0) {
      return;
    }
    fs::create_directories(d / "www");
    fs::resize_file((std::ofstream(d / "www/seg.ts"), d / "www/seg.ts"), 256 * 1024);
    std::ofstream(d / "www/static.txt") << R"({"ok":true,"state":{"inVoice":true,"muted":false}})";
    port = testing::free_loopback_port();
    do {
      plain_port = testing::free_loopback_port();
    } while (plain_port == port);
    const std::string s = d.string();
    std::ofstream conf(d / "nginx.conf");
    conf << "daemon off; master_process off; pid " << s << "/nginx.pid; error_log " << s << "/error.log;\n"
         << "events {}\nhttp {\n access_log off;\n client_body_temp_path " << s << "/cb; proxy_temp_path " << s
         << "/p; fastcgi_temp_path " << s << "/f; uwsgi_temp_path " << s << "/u; scgi_temp_path " << s << "/s;\n"
         << " types { video/mp2t ts; }\n default_type application/octet-stream;\n"
         << " server { listen 127.0.0.1:" << port << " ssl; ssl_certificate " << s << "/host.pem;"
         << " ssl_certificate_key " << s << "/host.key; root " << s << "/www; }\n"
         << " server { listen 127.0.0.1:" << plain_port << "; root " << s << "/www; }\n}\n";
    conf.close();
    if (!nginx.start(d, d / "nginx.conf", port)) return;
    // A real fetch, not only the port probe: the probe is answered while
    // nginx still tries to bind its other listener.
    Client probe("media.mzstatic.com:" + std::to_string(port) + ":127.0.0.1", (d / "ca.pem").string(), false);
    bool answers = false;
    for (int attempt = 0; attempt < 50 && !answers; ++attempt) {
      answers = probe.fetch("https://media.mzstatic.com:" + std::to_string(port) + "/seg.ts");
      if (!answers) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!answers) return;
    HlsProxyOptions options;
    options.connect_to = "127.0.0.1:" + std::to_string(port);
    options.ca_file = (d / "ca.pem").string();
    proxy = std::make_unique<HlsProxy>(options);
    ready = true;
  }
};

Upstream& upstream() {
  static Upstream instance;
  return instance;
}

// Arg 1: the client keeps its connection (the proxy's upstream side, against
// which the overhead counts); 0: a new connection and TLS handshake each time.
void HlsSegmentDirect(benchmark::State& state) {
  auto& u = upstream();
  if (!u.ready) return state.SkipWithError("nginx did not start");
  const std::string url = "https://media.mzstatic.com:" + std::to_string(u.port) + "/seg.ts";
  Client client("media.mzstatic.com:" + std::to_string(u.port) + ":127.0.0.1", (u.dir.path() / "ca.pem").string(),
                state.range(0) == 1);
  for (auto _ : state) {
    if (!client.fetch(url)) return state.SkipWithError("direct fetch failed");
  }
}
BENCHMARK(HlsSegmentDirect)
    ->Name("HlsSegment/direct")
    ->Arg(1)
    ->Arg(0)
    ->ArgNames({"kept"})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void HlsSegmentProxied(benchmark::State& state) {
  auto& u = upstream();
  if (!u.ready) return state.SkipWithError("nginx did not start");
  const auto url = u.proxy->proxy_url("https://media.mzstatic.com/seg.ts");
  if (!url) return state.SkipWithError(url.error().c_str());
  Client client("", "", false);
  for (auto _ : state) {
    if (!client.fetch(url.value())) return state.SkipWithError("proxied fetch failed");
  }
}
BENCHMARK(HlsSegmentProxied)->Name("HlsSegment/proxied")->Unit(benchmark::kMicrosecond)->UseRealTime();

void PlaylistRewrite(benchmark::State& state) {
  std::string playlist = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:6\n";
  playlist += "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://key\",KEYFORMAT=\"com.apple.streamingkeydelivery\"\n";
  playlist += "#EXT-X-MAP:URI=\"init.mp4\"\n";
  for (int i = 0; playlist.size() < 1'000'000; ++i) {
    playlist += "#EXTINF:6.006,\nsegments/audio-" + std::to_string(i) + ".m4s?token=abcdef0123456789\n";
  }
  const auto upstream_url = validate_media_url("https://media.mzstatic.com/hls/audio/main.m3u8").value();
  const std::string base = "http://127.0.0.1:40000/0123456789abcdef0123456789abcdef";
  for (auto _ : state) benchmark::DoNotOptimize(rewrite_playlist(playlist, upstream_url, base));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * playlist.size()));
}
BENCHMARK(PlaylistRewrite)->Unit(benchmark::kMillisecond);

void IcyTitle(benchmark::State& state) {
  std::string block = "StreamTitle='";
  if (state.range(0) == 0) {
    block += "Artist - Title';StreamUrl='';";
    block.resize(4080, '\0');
  } else {
    while (block.size() < 2040) block += "'x";
    block.resize(4080, ' ');
  }
  for (auto _ : state) benchmark::DoNotOptimize(extract_stream_title(block));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block.size()));
}
BENCHMARK(IcyTitle)->Arg(0)->Arg(1)->ArgNames({"worst"})->Unit(benchmark::kMicrosecond);

// wrk's latency distribution line of a percentile, in microseconds.
double wrk_percentile(const std::string& report, const std::string& percentile) {
  const std::regex line("\\s" + percentile + "%\\s+([0-9.]+)(us|ms|s)");
  std::smatch match;
  if (!std::regex_search(report, match, line)) return -1;
  const double value = std::stod(match[1]);
  return match[2] == "us" ? value : match[2] == "ms" ? value * 1e3 : value * 1e6;
}

void StreamDeckState(benchmark::State& state) {
  auto& u = upstream();
  if (!u.ready) return state.SkipWithError("nginx did not start");
  testing::TempDir data;
  StreamDeckEnv env;
  env.app_data_dir = [path = data.path()]() -> std::optional<fs::path> { return path; };
  env.port = testing::free_loopback_port();
  auto shared = std::make_shared<StreamDeckShared>();
  if (!run_streamdeck_bridge(env, shared)) return state.SkipWithError("bridge did not start");
  (void)streamdeck_push_snapshot(*shared, nlohmann::json{{"inVoice", true}, {"muted", false}, {"deafened", false}});
  std::string token;
  {
    std::lock_guard lock(shared->mutex);
    token = shared->token;
  }
  const bool bridge = state.range(0) == 0;
  const std::string target = bridge ? "http://127.0.0.1:" + std::to_string(env.port) + "/v1/state"
                                    : "http://127.0.0.1:" + std::to_string(u.plain_port) + "/static.txt";
  std::string report;
  for (auto _ : state) {
    report = testing::run_output("wrk -t2 -c4 -d3s --latency -H 'x-vorn-token: " + token + "' " + target + " 2>&1");
  }
  stop_streamdeck_bridge(env, *shared);
  const double median = wrk_percentile(report, "50");
  if (median < 0) return state.SkipWithError(("wrk: " + report.substr(0, 200)).c_str());
  state.counters["median_us"] = median;
  state.counters["p99_us"] = wrk_percentile(report, "99");
}
BENCHMARK(StreamDeckState)->Arg(0)->Arg(1)->ArgNames({"nginx"})->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
