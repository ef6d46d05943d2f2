// The generation rule of the voice session manager: which joins and leaves
// win, and how a join gives up, on a manual clock with a room connector the
// test holds.

#include <future>

#include <gtest/gtest.h>
#include <vorn/core/clock.h>
#include <vorn/core/runtime.h>

#include "voice/native_voice/manager.h"
#include "voice_harness.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using voice_test::EventLog;
using voice_test::Json;
using voice_test::state_is;

// A connect that waits until the test lets it go, or until the join gives
// it up (as our room client's connect does), then fails with `error`.
// Its state is shared with the connect itself: the blocking pool may still be
// returning from one after the test let it go and dropped the connector.
class HeldConnector {
 public:
  explicit HeldConnector(std::string error) : state_(std::make_shared<State>(std::move(error))) {}
  // Ends a connect still waiting when a test stops early at a failed ASSERT. The connector is a
  // local of the test, so this runs before the fixture shuts its runtime down.
  ~HeldConnector() { release(); }
  RoomConnector connector() {
    // Captures the shared state by value and not `this`, so the returned function may outlive the
    // HeldConnector.
    return [state = state_](const std::string&, const std::string&, const livekit_room::RoomOptions& options)
               -> core::Expected<livekit_room::RoomPtr, std::string> {
      // A promise takes one value and throws on a second, so a HeldConnector serves a single
      // connect.
      state->entered.set_value();
      {
        // If the stop was requested before this line, the callback runs at once inside the
        // constructor, so an early give-up is not lost. The inner scope ends the callback's
        // registration before the function returns, and its destructor waits for a callback still
        // running on another thread.
        std::stop_callback give_up(options.abandon, [state] {
          // Stored before the release, so that a connect woken by the give-up already has
          // `abandoned` set when the join ends and the test reads it.
          state->abandoned.store(true);
          state->let_go();
        });
        // Waits without a time limit: only `release()` or the stop request ends it.
        state->released.wait();
      }
      return core::unexpected(state->error);
    };
  }
  // Waiting does not consume the future, so a repeated call still answers true once the connect
  // was entered.
  bool entered(std::chrono::seconds timeout) {
    return state_->entered_future.wait_for(timeout) == std::future_status::ready;
  }
  void release() { state_->let_go(); }
  // Whether the join gave the connect up.
  bool abandoned() const { return state_->abandoned.load(); }

 private:
  // Held by the HeldConnector and by each connect function made from it; the last holder frees it.
  struct State {
    explicit State(std::string e) : error(std::move(e)) {}
    void let_go() {
      // The stop callback and `release()` can both arrive, from different threads. The exchange
      // lets only the first set the promise, as a second `set_value` would throw.
      if (!released_flag.exchange(true)) release.set_value();
    }
    std::atomic<bool> abandoned{false};
    std::string error;
    std::promise<void> entered;
    // Must stay below `entered`: members are initialised in the order of declaration, and this
    // takes its future from that promise. The same holds for `released` and `release`.
    std::future<void> entered_future = entered.get_future();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> released_flag{false};
  };
  std::shared_ptr<State> state_;
};

class GenerationTest : public ::testing::Test {
 protected:
  // The phase log runs on the real steady clock, while the joins get the manual `clock_`;
  // advancing the latter leaves the phase times alone.
  GenerationTest() : runtime_(core::RuntimeConfig{4}), phase_([] { return std::chrono::steady_clock::now(); },
                                                              log_.breadcrumbs()) {}
  // Stops the tasks before any member goes. `manager_` and `phase_` are declared after `runtime_`
  // and so destroyed before it, while a task could still be using them.
  ~GenerationTest() override { runtime_.shutdown(); }

  // The context carries raw pointers to the fixture's runtime and phase log, so it must not be
  // used after the fixture. Contexts share the clock and the event log, but each gets a new fake
  // sound host.
  VoiceContext context(RoomConnector connect) {
    VoiceContext c;
    c.runtime = &runtime_;
    c.host = std::make_shared<audio::FakeHost>();
    c.emitter = log_.emitter();
    c.clock = clock_;
    c.phase = &phase_;
    c.connect = std::move(connect);
    return c;
  }
  // The connectors in these tests ignore the URL, so nothing is dialled. The token is a
  // recognisable word that a test can search the breadcrumbs for.
  static NativeVoiceJoinOptions options(std::uint64_t generation) {
    NativeVoiceJoinOptions o;
    o.generation = generation;
    o.url = "ws://127.0.0.1:9";
    o.token = "secret-token";
    return o;
  }
  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    // The 30 s are real time and bound a stuck task, whatever the manual clock shows. The result
    // is nested: the outer layer is empty on a timeout, the inner one tells whether the task
    // delivered a value.
    auto result = runtime_.spawn(std::move(task)).wait_for(30s);
    EXPECT_TRUE(result && *result);
    return std::move(**result);
  }

  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  EventLog log_;
  core::Runtime runtime_;
  VoicePhaseLog phase_;
  NativeVoiceManager manager_;
};

TEST_F(GenerationTest, RefusedJoinsAndStaleCallsChangeNothing) {
  // There is no connector, since every join here has to be refused before it would connect.
  const auto ctx = context(nullptr);
  EXPECT_EQ(run(manager_.join(ctx, options(0))).error(), "invalid voice generation");
  EXPECT_EQ(manager_.status().generation, 0U);

  // A leave with no session still moves the generation past its own.
  EXPECT_TRUE(run(manager_.leave(ctx, 5)));
  EXPECT_EQ(manager_.status().generation, 6U);
  // 5 is the generation that was left and 6 is the current one, but without a session both are
  // refused.
  for (std::uint64_t g : {5U, 6U}) {
    EXPECT_EQ(manager_.set_devices(ctx, g, "x", std::nullopt).first, NativeVoiceManager::DevicesResult::refused);
    EXPECT_FALSE(manager_.play_clip(g, {}, 1, 1.0F));
  }

  struct Case {
    std::uint64_t generation;
    const char* error;
  };
  // A join needs a generation above the current one: with 6 current, 3 is older and 6 is merely
  // equal, so both are refused.
  for (const auto& c : {Case{3, "voice join superseded or cancelled"}, Case{6, "voice join superseded or cancelled"}}) {
    EXPECT_EQ(run(manager_.join(ctx, options(c.generation))).error(), c.error) << c.generation;
  }
  // A refused join must not move the generation, or it could shut out a valid join that follows.
  EXPECT_EQ(manager_.status().generation, 6U);
  EXPECT_TRUE(log_.events().empty()) << "refused joins emit nothing";
  const auto status = manager_.status();
  EXPECT_FALSE(status.active || status.connected || status.muted || status.deafened);
}

TEST_F(GenerationTest, ANewerJoinCancelsOneStillConnecting) {
  HeldConnector held("unreachable");
  // Spawned and not passed to `run`, which would block here while the connect is held.
  auto first = runtime_.spawn(manager_.join(context(held.connector()), options(1)));
  // Makes sure the first join is inside its connect, so that the second cancels a connect in
  // progress and not a join that has yet to start.
  ASSERT_TRUE(held.entered(10s));
  auto second = run(manager_.join(context([](const std::string&, const std::string&, const livekit_room::RoomOptions&)
                                              -> core::Expected<livekit_room::RoomPtr, std::string> {
                                    return core::unexpected(std::string("refused"));
                                  }),
                                  options(2)));
  // Nobody calls `release()` in this test: the first join can end in time only because the newer
  // one gave its connect up.
  auto older = first.wait_for(10s);
  ASSERT_TRUE(older && *older);
  EXPECT_EQ(older->value().error(), "voice join cancelled");
  EXPECT_TRUE(held.abandoned()) << "the cancelled join left its connect running";
  EXPECT_TRUE(log_.wait_line("torn down gen=1", 1s));
  const auto lines = log_.lines();
  EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& l) { return l.ends_with("cancelled during connect"); }));

  // The newer one went on to its own connect, whose failure it reports.
  EXPECT_EQ(second.error(), "connect: refused");
  auto error = log_.wait_event([](const Json& e) { return e.value("type", "") == "error"; }, 1s);
  ASSERT_TRUE(error);
  EXPECT_EQ((*error)["generation"], 2);
  EXPECT_EQ((*error)["kind"], "room");
  auto disconnected = log_.wait_event(state_is("disconnected"), 1s);
  ASSERT_TRUE(disconnected);
  EXPECT_EQ((*disconnected)["reason"], "JoinFailure");
  // No token in any breadcrumb.
  for (const auto& line : log_.lines()) EXPECT_EQ(line.find("secret-token"), std::string::npos) << line;
}

TEST_F(GenerationTest, AServerThatNeverAnswersTimesOutAfterTwentySeconds) {
  HeldConnector held("never");
  auto join = runtime_.spawn(manager_.join(context(held.connector()), options(3)));
  ASSERT_TRUE(held.entered(10s));
  // The join must already be sleeping on the manual clock, since time advanced earlier might not
  // count towards its deadline. The loop itself is bounded by the real clock, because the manual
  // one stands still.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (clock_->sleeper_count() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  clock_->advance(19s);
  // Waits 200 ms of real time, to give a join that wrongly woke at 19 s the chance to finish and
  // be noticed.
  EXPECT_FALSE(join.wait_for(200ms)) << "19 s is not yet the deadline";
  // 19 s + 1 s reaches the 20 s limit exactly, which is enough to end the join.
  clock_->advance(1s);
  auto result = join.wait_for(10s);
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(result->value().error(), "connect timed out after 20s");
  EXPECT_TRUE(held.abandoned()) << "the timed-out join left its connect running";
  const auto events = log_.events();
  // An ASSERT, because the lines below index the three events: connecting, the error,
  // disconnected.
  ASSERT_EQ(events.size(), 3U);
  EXPECT_EQ(events[0]["state"], "connecting");
  EXPECT_EQ(events[1]["message"], "connect timed out after 20s");
  EXPECT_EQ(events[2]["state"], "disconnected");
  EXPECT_EQ(events[2]["reason"], "JoinFailure");
  EXPECT_TRUE(log_.wait_line("torn down gen=3", 1s));
}

} // namespace
} // namespace vorn
