// The radio title watch against a real ICY server on loopback: titles arrive
// once per change, lost connections report null and are retried on the
// back-off schedule, streams without metadata end quietly, and the refusal of
// loopback targets that a page must not reach.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <vorn/core/clock.h>
#include <vorn/core/runtime.h>

#include "local_services/radio_watch.h"
#include "temp_dir.h"

// The stream host of the stop test. The lookups of this one name are
// answered here, with the loopback address, and counted: a name lookup is the
// first thing a connection sends out, before any socket is opened.
constexpr const char* kCountedName = "radio-stop.test";

std::atomic<std::size_t>& counted_lookups() {
  static std::atomic<std::size_t> lookups{0};
  return lookups;
}

// Takes the place of the C library's for the whole test binary (libcurl's
// resolver thread calls it); every other name goes on to the real one.
extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** found) noexcept {
  using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  if (node != nullptr && std::strcmp(node, kCountedName) == 0) {
    counted_lookups().fetch_add(1);
    addrinfo numeric = hints != nullptr ? *hints : addrinfo{};
    numeric.ai_family = AF_INET;
    numeric.ai_flags |= AI_NUMERICHOST;
    return real("127.0.0.1", service, &numeric, found);
  }
  return real(node, service, hints, found);
}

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

// The watch reads its clock just before it queues a connection on the
// blocking pool, with no look at its stop flag in between: a reading shows
// the connection job is on its way.
class CountingClock final : public core::Clock {
 public:
  [[nodiscard]] time_point now() const override {
    readings_.fetch_add(1);
    return inner_.now();
  }
  [[nodiscard]] boost::asio::awaitable<void> sleep_until(time_point deadline) override {
    return inner_.sleep_until(deadline);
  }
  [[nodiscard]] std::size_t readings() const { return readings_.load(); }

 private:
  core::ManualClock inner_;
  mutable std::atomic<std::size_t> readings_{0};
};

// A loopback listener that accepts and at once closes, counting every
// connection made to it (also those still waiting in its queue at the end).
class ConnectionCounter {
 public:
  ConnectionCounter() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, SOMAXCONN) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
      ADD_FAILURE() << "the counting listener did not start";
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!done_) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) take_waiting();
      }
    });
  }
  ~ConnectionCounter() {
    finish();
    ::close(listener_);
  }
  [[nodiscard]] std::string url() const {
    return "http://" + std::string(kCountedName) + ":" + std::to_string(port_) + "/titles";
  }
  [[nodiscard]] std::size_t count() const { return count_.load(); }
  // With what still waits in the queue counted too.
  [[nodiscard]] std::size_t settled() {
    take_waiting();
    return count_.load();
  }
  // Stops accepting in the background and counts what still waits.
  std::size_t finish() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    take_waiting();
    return count_.load();
  }

 private:
  void take_waiting() {
    for (int fd; (fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      count_.fetch_add(1);
      ::close(fd);
    }
  }
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> done_{false};
  std::atomic<std::size_t> count_{0};
  std::thread thread_;
};

boost::asio::awaitable<void> on_pool(core::Runtime& runtime, std::function<void()> job) {
  auto pending = runtime.run_blocking(std::move(job));
  co_await std::move(pending);
}

// Once a watch is stopped (by stop, or by the start that replaces it) it
// makes no new connection, nor even looks its host up, whatever it had
// queued: cycle after cycle with the connection job queued behind a slow one
// on the only pool thread, and stopped before the watch even ran. A watch
// left running still connects.
TEST(RadioWatchStop, AStoppedWatchNeverConnectsWhateverItHadQueued) {
  core::Runtime runtime{core::RuntimeConfig{.worker_threads = 2, .max_blocking_threads = 1}};
  ConnectionCounter counter;
  auto clock = std::make_shared<CountingClock>();
  IcyWatchSlot slot;
  IcyWatchOptions options;
  options.clock = clock;
  options.allow_private_targets = true;
  const auto quiet = [](const Title&) {};
  const std::size_t lookups_before = counted_lookups().load();

  std::promise<void> release;
  std::atomic<bool> slow_running{false};
  std::function<void()> slow = [&slow_running, gate = release.get_future().share()] {
    slow_running = true;
    gate.wait();
  };
  auto slow_task = runtime.spawn(on_pool(runtime, std::move(slow)));
  ASSERT_TRUE(wait_until([&] { return slow_running.load(); }));

  enum class Way { stop_once_queued, stop_at_once, replaced_once_queued };
  constexpr int kCycles = 60;
  for (int i = 0; i < kCycles; ++i) {
    const Way way = static_cast<Way>(i % 3);
    const std::size_t before = clock->readings();
    ASSERT_TRUE(slot.start(runtime, counter.url(), quiet, options));
    if (way != Way::stop_at_once) {
      ASSERT_TRUE(wait_until([&] { return clock->readings() > before; }));
    }
    if (way == Way::replaced_once_queued) continue;  // the next start stops it
    ASSERT_TRUE(slot.stop());
  }
  ASSERT_TRUE(slot.stop());

  release.set_value();
  // One pool thread, first come first served: once this job ran, every
  // connection job queued before it has ended.
  auto drained = runtime.spawn(on_pool(runtime, [] {}));
  ASSERT_TRUE(drained.wait_for(kGuard).has_value());
  EXPECT_EQ(counted_lookups().load() - lookups_before, 0u) << "stopped watches looked their host up";
  EXPECT_EQ(counter.settled(), 0u) << "stopped watches connected";

  ASSERT_TRUE(slot.start(runtime, counter.url(), quiet, options));
  EXPECT_TRUE(wait_until([&] { return counter.count() > 0; })) << "a running watch connects";
  EXPECT_GT(counted_lookups().load() - lookups_before, 0u);
  ASSERT_TRUE(slot.stop());
  (void)counter.finish();
}

} // namespace
} // namespace vorn
