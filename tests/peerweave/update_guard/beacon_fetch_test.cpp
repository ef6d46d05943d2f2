// The beacon fetch against a local HTTPS server whose test CA only this
// client trusts.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "guard_test_support.h"
#include "peerweave/update_guard/beacon.h"
#include "peerweave/update_guard/beacon_http.h"

namespace vorn::peerweave {
namespace {

using namespace guard_test;
namespace fs = std::filesystem;

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

class BeaconFetchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("guard-https-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    const std::string d = dir_.string();
    run("cd " + d +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem"
        " -days 2 -subj /CN=guard-test-ca >/dev/null 2>&1"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr"
        " -subj /CN=localhost >/dev/null 2>&1"
        " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > ext.cnf"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2"
        " -extfile ext.cnf >/dev/null 2>&1");
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      // The full path as argv[0]: Python finds its home from it, not from a PATH that names another Python first.
      ::execl("/usr/bin/python3", "/usr/bin/python3", VORN_BEACON_SERVER, (d + "/server.pem").c_str(),
              (d + "/server.key").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    FILE* reader = ::fdopen(out[0], "r");
    char line[32] = {};
    ASSERT_NE(std::fgets(line, sizeof(line), reader), nullptr);
    port_ = std::stoi(line);
    origin_ = "https://localhost:" + std::to_string(port_);
  }
  static void TearDownTestSuite() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  BeaconFetchOptions options() const {
    BeaconFetchOptions o;
    o.compiled_locations = json::array({origin_ + "/beacons/latest.json"}).dump();
    o.root_text = root_text(0);
    o.ca_file = (dir_ / "ca.pem").string();
    return o;
  }
  core::Expected<BeaconFetchResult, std::string> fetch(const std::string& url, const std::string& method = "GET",
                                                       std::optional<json> state = std::nullopt) {
    return fetch_beacon("main", url, method, state, permits_, options());
  }
  std::string error_of(const std::string& url, const std::string& method = "GET") {
    auto result = fetch(url, method);
    return result ? std::string("ok") : result.error();
  }

  core::Semaphore permits_{kBeaconRequestPermits};
  static inline fs::path dir_;
  static inline pid_t pid_ = -1;
  static inline int port_ = 0;
  static inline std::string origin_;
};

TEST_F(BeaconFetchTest, FetchesALocationAndItsChainDocuments) {
  auto result = fetch(origin_ + "/beacons/latest.json");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result.value().status, 200);
  EXPECT_EQ(json::parse(result.value().body)["accept"], "application/json");
  EXPECT_TRUE(result.value().date);
  EXPECT_EQ(result.value().url, origin_ + "/beacons/latest.json");
  EXPECT_EQ(beacon_fetch_result_json(result.value()).begin().key(), "body");

  EXPECT_EQ(error_of(origin_ + "/beacons/chain/7/keys.json"), "ok");
  EXPECT_EQ(error_of(origin_ + "/beacons/chain/7/activate.json"), "ok");
  for (const char* refused : {"/beacons/chain/07/keys.json", "/beacons/chain/0/keys.json",
                              "/beacons/chain/7/keys.json?x=1", "/beacons/chain/7/other.json",
                              "/beacons/chain/7/x/keys.json", "/other/latest.json"}) {
    EXPECT_EQ(error_of(origin_ + refused), "Beacon location is not configured") << refused;
  }
  EXPECT_EQ(error_of(origin_ + "/beacons/chain/7/keys.json", "HEAD"), "Beacon location is not configured");
  auto head = fetch(origin_ + "/beacons/latest.json", "HEAD");
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(head.value().body, "");
}

TEST_F(BeaconFetchTest, ArgumentAndLocationRules) {
  EXPECT_EQ(fetch_beacon("dm-popout-1", origin_ + "/beacons/latest.json", "GET", std::nullopt, permits_, options())
                .error(),
            "Beacon checks are only available in the main window");
  const std::string base = origin_ + "/beacons/latest.json?";
  EXPECT_EQ(error_of(base + std::string(2048 - base.size(), 'a')), "Beacon location is not configured");
  EXPECT_EQ(error_of(base + std::string(2049 - base.size(), 'a')), "Invalid beacon location");
  EXPECT_EQ(error_of(origin_ + "/beacons/latest.json", "get"), "Invalid beacon method");
  EXPECT_EQ(error_of("not a url"), "Invalid beacon location");
  EXPECT_EQ(error_of("http://localhost:" + std::to_string(port_) + "/beacons/latest.json"),
            "Beacon location is not configured");
  EXPECT_EQ(error_of("https://u@localhost:" + std::to_string(port_) + "/beacons/latest.json"),
            "Beacon location is not configured");
  EXPECT_EQ(error_of(origin_ + "/beacons/latest.json#f"), "Beacon location is not configured");
  // With a beacon state, the chain's mirrors decide; a bad state answers the guard refusal.
  auto bad_state = fetch(origin_ + "/x.json", "GET", json::object());
  EXPECT_EQ(bad_state.error(), kGuardRefusal);
  json empty_state = beacon_state(json::array(), 0);
  EXPECT_EQ(fetch(origin_ + "/x.json", "GET", empty_state).error(), "Beacon location is not configured");

  BeaconFetchOptions bad = options();
  bad.compiled_locations = "{}";
  EXPECT_EQ(fetch_beacon("main", origin_ + "/a", "GET", std::nullopt, permits_, bad).error(),
            "Invalid compiled beacon locations");
  bad.compiled_locations = json(std::vector<std::string>(17, origin_ + "/a")).dump();
  EXPECT_EQ(fetch_beacon("main", origin_ + "/a", "GET", std::nullopt, permits_, bad).error(),
            "Too many compiled beacon locations");
}

TEST_F(BeaconFetchTest, MirrorFromTheBeaconState) {
  json dark = role_document("dark", 1);
  dark["mirrors"] = {origin_ + "/mirror/latest.json"};
  json state = beacon_state(json::array(), 0);
  state["latest"] = {{"dark", sign(dark, "vorn-peerweave-beacon-v1", two_of(0))}};
  auto result = fetch(origin_ + "/mirror/latest.json", "GET", state);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(json::parse(result.value().body)["path"], "/mirror/latest.json");
}

TEST_F(BeaconFetchTest, PermitsAndResponses) {
  std::vector<core::SemaphorePermit> held;
  for (std::size_t i = 0; i < kBeaconRequestPermits; ++i) held.push_back(*permits_.try_acquire());
  EXPECT_EQ(error_of(origin_ + "/beacons/latest.json"), "Beacon request limit reached");
  EXPECT_EQ(error_of(origin_ + "/nowhere.json"), "Beacon location is not configured");
  held.clear();
  EXPECT_EQ(permits_.available(), kBeaconRequestPermits);

  BeaconFetchOptions o = options();
  o.compiled_locations = json::array({origin_ + "/redirect", origin_ + "/beacons/stated-too-large.json",
                                      origin_ + "/beacons/exact.json", origin_ + "/beacons/date129.json",
                                      origin_ + "/beacons/latin1.json", origin_ + "/beacons/missing.json",
                                      origin_ + "/beacons/date-high.json", origin_ + "/beacons/unstated-too-large.json",
                                      "https://127.0.0.1:1/closed.json"})
                             .dump();
  auto get = [&](const std::string& path) { return fetch_beacon("main", path, "GET", std::nullopt, permits_, o); };
  EXPECT_EQ(get(origin_ + "/redirect").error(), "Beacon mirror request refused");
  EXPECT_EQ(get(origin_ + "/beacons/missing.json").error(), "Beacon mirror request refused");
  EXPECT_EQ(get(origin_ + "/beacons/stated-too-large.json").error(), "Beacon response is too large");
  auto exact = get(origin_ + "/beacons/exact.json");
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact.value().body.size(), 65536u);
  auto date = get(origin_ + "/beacons/date129.json");
  ASSERT_TRUE(date) << date.error();
  EXPECT_FALSE(date.value().date);
  auto high = get(origin_ + "/beacons/date-high.json");
  ASSERT_TRUE(high) << high.error();
  EXPECT_FALSE(high.value().date);
  EXPECT_EQ(get(origin_ + "/beacons/unstated-too-large.json").error(), "Beacon response is too large");
  EXPECT_EQ(get(origin_ + "/beacons/latin1.json").error(), "Invalid beacon response encoding");
  EXPECT_EQ(get("https://127.0.0.1:1/closed.json").error(), "Beacon mirror is unavailable");
  auto head = fetch_beacon("main", origin_ + "/beacons/stated-too-large.json", "HEAD", std::nullopt, permits_, o);
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(head.value().body, "");
  // Without the test CA the server is not trusted.
  o.ca_file.reset();
  EXPECT_EQ(get(origin_ + "/beacons/exact.json").error(), "Beacon mirror is unavailable");
  EXPECT_EQ(permits_.available(), kBeaconRequestPermits);
}

} // namespace
} // namespace vorn::peerweave
