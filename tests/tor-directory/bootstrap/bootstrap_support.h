#pragma once

// A directory manager over the fixture network's documents on an injected
// clock: sleeps end at once (after letting other ready work run) and move
// both the monotonic and the wall clock; a fake directory client answers
// requests from the fixtures or as a test says; a circuit manager records
// what it is told.

#include <functional>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "manager/phase_support.h"
#include "vorn/tor_directory/bootstrap.h"

namespace vorn::tor_directory::test {

namespace asio = boost::asio;

// Lets every other ready task run first; true when the caller was cancelled.
inline asio::awaitable<bool> yield_a_while(int rounds) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < rounds; ++i) {
    co_await asio::post(ex, asio::use_awaitable);
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return true;
  }
  co_return false;
}

class VirtualClock final : public core::Clock {
 public:
  explicit VirtualClock(std::shared_ptr<SystemTime> wall) : wall_(std::move(wall)) {}
  time_point now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  asio::awaitable<void> sleep_until(time_point deadline) override {
    if (co_await yield_a_while(40)) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    std::lock_guard lock(mutex_);
    const auto d = deadline > now_ ? deadline - now_ : duration::zero();
    sleeps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    now_ += d;
    *wall_ += d;
  }
  std::vector<std::chrono::milliseconds> sleeps;

 private:
  mutable std::mutex mutex_;
  time_point now_{};
  std::shared_ptr<SystemTime> wall_;
};

class RecordingCircMgr final : public CircMgr {
 public:
  bool netdir_is_sufficient(const netdoc::NetDir&) const override { return true; }
  void note_cache_failed(const std::string& cache) override { failed.push_back(cache); }
  void note_cache_succeeded(const std::string& cache) override { succeeded.push_back(cache); }
  void retire_circuit(const std::string& circuit) override { retired.push_back(circuit); }
  std::vector<std::string> failed, succeeded, retired;
};

class FakeDirClient final : public DirClient {
 public:
  std::function<DirFetchOutcome(const DirRequest&, int serial)> answer;
  std::vector<DirRequest> requests;
  int in_flight = 0;
  int max_in_flight = 0;

  asio::awaitable<DirFetchOutcome> fetch(const DirRequest& request, const netdoc::NetDir*) override {
    requests.push_back(request);
    const int serial = static_cast<int>(requests.size());
    max_in_flight = std::max(max_in_flight, ++in_flight);
    co_await yield_a_while(3);
    --in_flight;
    co_return answer(request, serial);
  }
  asio::awaitable<DirFetchOutcome> fetch_path(const std::string&, std::string_view) override {
    co_return core::unexpected(DirRequestFailure{"no bridges here", {}});
  }
};

inline DirResponse ok(std::string body, int serial, std::string cache = "cacheA") {
  return DirResponse{200, std::move(body), std::nullopt, SourceInfo{std::move(cache), "circ-" + std::to_string(serial)}};
}

class BootstrapTest : public PhaseTest {
 protected:
  void SetUp() override {
    PhaseTest::SetUp();
    client = std::make_shared<FakeDirClient>();
    client->answer = [this](const DirRequest& r, int serial) -> DirFetchOutcome { return fixture_answer(r, serial); };
    clock = std::make_shared<VirtualClock>(now);
    circmgr = std::make_shared<RecordingCircMgr>();
  }

  DirFetchOutcome fixture_answer(const DirRequest& r, int serial) {
    if (std::holds_alternative<DirRequest::Consensus>(r.value)) return ok(consensus1, serial);
    if (std::holds_alternative<DirRequest::AuthCerts>(r.value)) return ok(certs_text, serial);
    return ok(microdescs, serial);
  }

  std::shared_ptr<DirRuntime> make_runtime(bool with_client = true) {
    auto runtime = std::make_shared<DirRuntime>();
    runtime->wall_clock = [clock = now] { return *clock; };
    runtime->clock = clock;
    runtime->spawn = [this](std::string_view, asio::awaitable<void> task) {
      asio::co_spawn(io, std::move(task), asio::detached);
      return true;
    };
    if (with_client) runtime->dir_client = client;
    return runtime;
  }

  std::shared_ptr<DirMgr> make_manager(SharedStore with_store, bool with_client = true,
                                       std::function<void(DirMgrConfig&)> tweak = {}) {
    DirMgrConfig config = *context.config;
    config.cache_dir = cache_;
    if (tweak) tweak(config);
    auto mgr = DirMgr::from_config(config, make_runtime(with_client), std::move(with_store), circmgr);
    EXPECT_TRUE(mgr);
    if (mgr) managers_.push_back(mgr.value());
    return mgr ? mgr.value() : nullptr;
  }

  // Runs the loop until `done` or the step limit.
  bool run_until(const std::function<bool()>& done, int max_steps = 2'000'000) {
    // Waits that no clock will end (a watch, a wake-up) keep the loop from
    // running dry: give up after a stretch with nothing to run.
    int idle = 0;
    for (int i = 0; i < max_steps && !done() && idle < 20; ++i) {
      if (io.stopped()) io.restart();
      if (io.run_one_for(std::chrono::milliseconds(10)) == 0) {
        ++idle;
      } else {
        idle = 0;
      }
    }
    return done();
  }

  template <typename T>
  std::optional<T> run_coroutine(asio::awaitable<T> op, int max_steps = 2'000'000) {
    auto result = std::make_shared<std::optional<T>>();
    auto wrapper = [](asio::awaitable<T> inner, std::shared_ptr<std::optional<T>> out) -> asio::awaitable<void> {
      out->emplace(co_await std::move(inner));
    };
    asio::co_spawn(io, wrapper(std::move(op), result), asio::detached);
    run_until([&] { return result->has_value(); }, max_steps);
    return std::move(*result);
  }

  std::vector<std::string> messages(core::LogLevel at_least = core::LogLevel::trace) const {
    std::vector<std::string> out;
    for (const auto& r : sink_->records()) {
      if (r.level >= at_least) out.push_back(r.message);
    }
    return out;
  }
  void capture(std::string_view filter) {
    core::process_logger().configure(*core::LogFilter::parse(filter), {sink_});
  }

  // Every manager made, kept until the loop below is gone: a test may end
  // with one of its coroutines still waiting there, and destroying that frame
  // touches its manager.
  std::vector<std::shared_ptr<DirMgr>> managers_;
  asio::io_context io;
  std::shared_ptr<FakeDirClient> client;
  std::shared_ptr<VirtualClock> clock;
  std::shared_ptr<RecordingCircMgr> circmgr;
};

} // namespace vorn::tor_directory::test
