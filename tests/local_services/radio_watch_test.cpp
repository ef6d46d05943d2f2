// The radio title watch against a real ICY server on loopback: titles arrive
// once per change, lost connections report null and are retried on the
// back-off schedule, streams without metadata end quietly, and the refusal of
// loopback targets that a page must not reach.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include <vorn/core/clock.h>
#include <vorn/core/runtime.h>

#include "local_services/radio_watch.h"
#include "temp_dir.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using Title = std::optional<std::string>;

// Guards against a watch that never gets there; never a measure.
constexpr auto kGuard = 30s;

bool wait_until(const std::function<bool()>& done, std::chrono::steady_clock::duration guard = kGuard) {
  const auto end = std::chrono::steady_clock::now() + guard;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// tests/local_services/icy_server.py, stopped by its pid.
class IcyServer {
 public:
  IcyServer() {
    const std::string script = std::string(std::getenv("VORN_SOURCE_DIR")) + "/tests/local_services/icy_server.py";
    const std::string port_file = (dir_ / "port").string();
    const std::string log_file = (dir_ / "requests").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The full path as argv[0]: Python finds its home from it, not from a PATH that names another Python first.
      ::execl("/usr/bin/python3", "/usr/bin/python3", script.c_str(), port_file.c_str(), log_file.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (!wait_until([&] { return std::filesystem::exists(dir_ / "port"); })) {
      ADD_FAILURE() << "the ICY server did not start";
      return;
    }
    port_ = std::stoi(testing::read_all(dir_ / "port"));
  }
  ~IcyServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  [[nodiscard]] std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  [[nodiscard]] std::size_t requests() const {
    const std::string log = testing::read_all(dir_ / "requests");
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
  }

 private:
  testing::TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

class Recorder {
 public:
  IcyTitleSink sink() {
    return [this](const Title& t) {
      std::lock_guard lock(mutex_);
      seen_.push_back(t);
    };
  }
  std::vector<Title> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::size_t count() { return seen().size(); }

 private:
  std::mutex mutex_;
  std::vector<Title> seen_;
};

class RadioWatch : public ::testing::Test {
 protected:
  core::Runtime runtime_{core::RuntimeConfig{2}};
  IcyServer server_;
  Recorder recorder_;
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  IcyWatchSlot slot_;

  IcyWatchOptions loopback_allowed() {
    IcyWatchOptions options;
    options.clock = clock_;
    options.allow_private_targets = true;
    return options;
  }
};

TEST_F(RadioWatch, ReportsEachTitleChangeOnceAndNothingAfterStop) {
  ASSERT_TRUE(slot_.start(runtime_, "  " + server_.url("/redirect") + "\n", recorder_.sink(), loopback_allowed()));
  ASSERT_TRUE(wait_until([&] { return recorder_.count() >= 2; }));
  ASSERT_TRUE(slot_.stop());
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(recorder_.seen(), (std::vector<Title>{"Alpha", "Bob's song"}));
  EXPECT_TRUE(slot_.stop()) << "stopping with no watch answers null";
}

// A SHOUTcast-style server's "ICY 200 OK" stands for an HTTP status line;
// any other ICY status is a failure like any answer outside 200-299.
TEST_F(RadioWatch, IcyStatusLinesOfShoutcastServers) {
  ASSERT_TRUE(slot_.start(runtime_, server_.url("/shoutcast"), recorder_.sink(), loopback_allowed()));
  ASSERT_TRUE(wait_until([&] { return recorder_.count() >= 2; }));
  ASSERT_TRUE(slot_.stop());
  EXPECT_EQ(recorder_.seen(), (std::vector<Title>{"Alpha", "Bob's song"}));

  Recorder refused;
  ASSERT_TRUE(slot_.start(runtime_, server_.url("/icy-refused"), refused.sink(), loopback_allowed()));
  ASSERT_TRUE(wait_until([&] { return refused.count() == 1 && clock_->sleeper_count() == 1; }));
  EXPECT_EQ(refused.seen(), (std::vector<Title>{std::nullopt}));
  ASSERT_TRUE(slot_.stop());
}

TEST_F(RadioWatch, ALostConnectionReportsNullAndReconnects) {
  ASSERT_TRUE(slot_.start(runtime_, server_.url("/closes"), recorder_.sink(), loopback_allowed()));
  ASSERT_TRUE(wait_until([&] { return recorder_.count() == 2 && clock_->sleeper_count() == 1; }));
  clock_->advance(3s);
  // The first title of every connection is reported, even the same one again.
  ASSERT_TRUE(wait_until([&] { return recorder_.count() == 4; }));
  EXPECT_EQ(recorder_.seen(), (std::vector<Title>{"Gone", std::nullopt, "Gone", std::nullopt}));
}

TEST_F(RadioWatch, AStreamWithoutMetadataEndsQuietly) {
  ASSERT_TRUE(slot_.start(runtime_, server_.url("/nometa"), recorder_.sink(), loopback_allowed()));
  ASSERT_TRUE(wait_until([&] { return server_.requests() == 1; }));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(recorder_.count(), 0u);
  EXPECT_EQ(clock_->sleeper_count(), 0u);
  EXPECT_EQ(server_.requests(), 1u);
}

// A page must not point the reader at loopback: every attempt fails before a
// byte is sent, and the failures follow the back-off to the end.
TEST_F(RadioWatch, RefusedTargetsBackOffThreeSixTwelveTwentyFourThenEnd) {
  IcyWatchOptions options;
  options.clock = clock_;
  ASSERT_TRUE(slot_.start(runtime_, server_.url("/titles"), recorder_.sink(), options));
  std::size_t before = 0;
  for (const auto wait : {3s, 6s, 12s, 24s}) {
    ASSERT_TRUE(wait_until([&] { return recorder_.count() == before + 1 && clock_->sleeper_count() == 1; }));
    clock_->advance(wait - 1ms);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(recorder_.count(), before + 1) << "woke before " << wait.count() << " s";
    clock_->advance(1ms);
    ++before;
  }
  ASSERT_TRUE(wait_until([&] { return recorder_.count() == 5; }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(clock_->sleeper_count(), 0u) << "the fifth failure ends the watch";
  EXPECT_EQ(recorder_.seen(), std::vector<Title>(5, std::nullopt));
  EXPECT_EQ(server_.requests(), 0u);
}

TEST_F(RadioWatch, BlankUrlsAndOtherSchemesAreRefused) {
  EXPECT_EQ(slot_.start(runtime_, " \t\u3000", recorder_.sink(), loopback_allowed()).error(), "empty stream url");
  // The command takes any other text; the reader fetches only http(s).
  ASSERT_TRUE(slot_.start(runtime_, "file:///etc/passwd", recorder_.sink(), loopback_allowed()));
  ASSERT_TRUE(wait_until([&] { return recorder_.count() == 1 && clock_->sleeper_count() == 1; }));
  EXPECT_EQ(recorder_.seen(), std::vector<Title>{std::nullopt});
}

TEST_F(RadioWatch, ASecondStartStopsTheFirst) {
  ASSERT_TRUE(slot_.start(runtime_, server_.url("/closes"), recorder_.sink(), loopback_allowed()));
  ASSERT_TRUE(wait_until([&] { return recorder_.count() == 2 && clock_->sleeper_count() == 1; }));
  Recorder second;
  ASSERT_TRUE(slot_.start(runtime_, server_.url("/titles"), second.sink(), loopback_allowed()));
  clock_->advance(60s);
  ASSERT_TRUE(wait_until([&] { return second.count() == 2; }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(recorder_.count(), 2u);
  ASSERT_TRUE(slot_.stop());
}

} // namespace
} // namespace vorn
