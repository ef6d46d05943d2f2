// The release check and the resumable download against nginx over TLS with a
// test certificate authority: real Range, If-Range, ETag and Last-Modified.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>
#include <vorn/updater/check.h>
#include <vorn/updater/download.h>

#include "tls_nginx.h"

namespace vorn::updater {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

class Nginx : public ::testing::Test {
 protected:
  void SetUp() override {
    if (sh("command -v nginx") != 0) GTEST_SKIP() << "nginx is not installed";
    dir_ = fs::path(::testing::TempDir()) / ("nginx-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "www/linux/x86_64");
    fs::create_directories(dir_ / "www/desktop");
    const std::string d = dir_.string();
    ASSERT_TRUE(testing::make_test_ca(dir_, "vorn-test-ca"));
    package_ = std::string(2000, '\0');
    for (std::size_t i = 0; i < package_.size(); ++i) package_[i] = static_cast<char>((i * 13) % 251);
    std::ofstream(dir_ / "www/pkg.bin", std::ios::binary) << package_;
    port_ = testing::free_loopback_port();
    std::ofstream conf(dir_ / "nginx.conf");
    conf << "daemon off; master_process off; pid " << d << "/nginx.pid; error_log " << d << "/error.log;\n"
         << "events {}\nhttp {\n"
         << " log_format r '$request_uri|$http_range|$http_if_range|$status';\n"
         << " access_log " << d << "/access.log r;\n"
         << " client_body_temp_path " << d << "/cb; proxy_temp_path " << d << "/p; fastcgi_temp_path " << d << "/f;"
         << " uwsgi_temp_path " << d << "/u; scgi_temp_path " << d << "/s;\n"
         << " types { application/json json; }\n default_type application/octet-stream;\n"
         << " server { listen 127.0.0.1:" << port_ << " ssl; ssl_certificate " << d << "/server.pem;"
         << " ssl_certificate_key " << d << "/server.key; root " << d << "/www;\n"
         << "  location /slow/ { alias " << d << "/www/; limit_rate_after 1000; limit_rate 1; }\n"
         << " }\n}\n";
    conf.close();
    ASSERT_TRUE(nginx_.start(dir_, dir_ / "nginx.conf", port_)) << read_file(dir_ / "error.log");
  }
  void TearDown() override {
    nginx_.stop(SIGTERM);
    fs::remove_all(dir_);
  }
  [[nodiscard]] std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  [[nodiscard]] std::vector<std::string> access_log() const {
    std::vector<std::string> out;
    std::istringstream in(read_file(dir_ / "access.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // What a failed download saw and what nginx served, for the failure's message.
  [[nodiscard]] std::string story(const std::vector<json>& events) const {
    std::string out = "\nevents:";
    for (const auto& e : events) out += "\n  " + e.dump();
    out += "\nnginx:";
    for (const auto& line : access_log()) out += "\n  " + line;
    return out;
  }
  void trust_test_ca(core::HttpRequest& request) const { request.ca_file = (dir_ / "ca.pem").string(); }

  fs::path dir_;
  testing::NginxProcess nginx_;
  std::uint16_t port_ = 0;
  std::string package_;
};

TEST_F(Nginx, ChecksATemplatedEndpointOverTls) {
  const json release = {{"version", "1.3.0"},
                        {"platforms",
                         {{"linux-x86_64", {{"url", url("/pkg.bin")}, {"signature", "c2ln"}}},
                          {"linux-x86_64-deb", {{"url", url("/other")}, {"signature", "x"}}}}}};
  std::ofstream(dir_ / "www/linux/x86_64/1.2.0+7") << release.dump();
  Config config;
  config.pubkey = "x";
  UpdaterBuilder builder(config, core::parse_semantic_version("1.2.0+7").value());
  ASSERT_TRUE(builder.endpoints({*core::parse_url(url("/{{target}}/{{arch}}/{{current_version}}?kind={{bundle_type}}"))}));
  builder.bundle(BundleKind::AppImage);
  builder.executable_path("/opt/App.AppImage");
  builder.client_hook([this](core::HttpRequest& r) { trust_test_ca(r); });
  builder.timeout(std::chrono::seconds(60));  // a fault fails the test rather than hanging it
  const auto found = builder.build().value().check();
  ASSERT_TRUE(found) << found.error().display();
  ASSERT_TRUE(found.value());
  EXPECT_EQ(found.value()->download_url.text(), url("/pkg.bin"));
  EXPECT_EQ(found.value()->raw_json, release);
  // nginx writes a request's line when it ends, which may be after the answer arrived.
  std::vector<std::string> log;
  for (int i = 0; i < 200 && log.empty(); ++i) {
    log = access_log();
    if (log.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "/linux/x86_64/1.2.0%2B7?kind=appimage|-|-|200");

  // Without the test authority the certificate is refused: a transport failure.
  UpdaterBuilder untrusted(config, core::parse_semantic_version("1.2.0+7").value());
  ASSERT_TRUE(untrusted.endpoints({*core::parse_url(url("/desktop/latest.json"))}));
  untrusted.executable_path("/opt/App.AppImage");
  untrusted.timeout(std::chrono::seconds(60));
  EXPECT_EQ(untrusted.build().value().check().error().kind, ErrorKind::HttpClient);
}

TEST_F(Nginx, ResumesWithRealRangesAndRestartsWhenTheFileChanges) {
  Update update;
  update.version = "1.3.0";
  update.download_url = *core::parse_url(url("/slow/pkg.bin"));
  std::atomic<std::uint64_t> generation{3};
  std::vector<json> events;
  int pauses = 0;
  DownloadJob job;
  job.package = &update;
  job.generation = &generation;
  job.started_generation = 3;
  job.on_event = [&](const nlohmann::ordered_json& e) { events.push_back(json::parse(e.dump())); };
  job.sleep = [&](std::chrono::milliseconds) { ++pauses; };
  // One byte a second after the first thousand: every gap is a stall.
  job.limits.chunk_wait = 700ms;
  job.adjust_request = [this](core::HttpRequest& r) { trust_test_ca(r); };
  const auto bytes = download_update_resumable(job);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(bytes.value(), package_);
  // nginx logs a request when it ends, and notices an abandoned, rate-limited
  // one only at its next write: wait for every attempt's line, in any order.
  std::vector<std::string> log;
  for (int i = 0; i < 300; ++i) {
    log = access_log();
    if (static_cast<int>(log.size()) >= pauses + 1) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(pauses + 1, static_cast<int>(log.size())) << story(events);
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& line) {
              return line.starts_with("/slow/pkg.bin|-|-|");
            }),
            1);
  for (const auto& line : log) {
    if (line.starts_with("/slow/pkg.bin|-|-|")) continue;
    // A range from where the last attempt stopped, guarded by the ETag, answered 206.
    EXPECT_TRUE(line.starts_with("/slow/pkg.bin|bytes=")) << line;
    EXPECT_NE(line.find("-|\\x22"), std::string::npos) << line;  // nginx escapes the ETag's quotes
    EXPECT_TRUE(line.ends_with("|206")) << line;
  }

  // The file is replaced during the pause: If-Range no longer matches, nginx
  // sends the whole new file, and the download starts over with it.
  events.clear();
  const std::string replacement(900, 'r');
  bool replaced_once = false;
  job.sleep = [&](std::chrono::milliseconds) {
    if (std::exchange(replaced_once, true)) return;
    std::this_thread::sleep_for(1100ms);  // a later modification time
    std::ofstream(dir_ / "www/pkg.bin", std::ios::binary | std::ios::trunc) << replacement;
  };
  const auto replaced = download_update_resumable(job);
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(replaced.value(), replacement) << story(events);
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const json& e) { return e["event"] == "Started"; }), 2);
}

} // namespace
} // namespace vorn::updater
