/*
 * Checks the event order, exit codes and wake-ups of the event loop, and what its proxy does with
 * payloads. Each test has a scenario that runs in a child process and reports lines; the test in
 * the parent compares those lines, the exit code or the error output. In the scenarios that run
 * the loop, a callback sees the events and steers the loop through the mode it sets. Events from
 * other threads come in through copies of the proxy.
 */
#include "vorn/window_system/event_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.h"
#include "loop_event_text.h"

namespace vorn::window_system {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::run_scenario;

// The first pass: Poll, what was queued before running, then Init; with a
// redraw id queued the pass ends QueueDrained, Redraw, RedrawsDone.
WS_SCENARIO(first_pass_order) {
  EventLoop loop = create_event_loop();
  auto proxy = loop.create_proxy();
  (void)proxy.send_user_event(1);
  (void)proxy.send_user_event(2);
  (void)loop.window_target().redraw_sender().send(42);
  // The mode is left alone until RedrawsDone, so the first pass runs to its end; Exit{3} then
  // leads to LoopEnding and exit status 3.
  run_event_loop(std::move(loop), [&report](LoopEvent event, const EventLoopWindowTarget&, LoopMode& mode) {
    report.line(describe(event));
    if (std::holds_alternative<loop_event::RedrawsDone>(event)) mode = loop_mode::Exit{3};
  });
}

TEST(EventLoop, FirstPassDeliversQueuedEventsBetweenPollAndInit) {
  auto child = run_scenario("first_pass_order");
  EXPECT_TRUE(child.exited) << child.error_output;
  EXPECT_EQ(child.exit_code, 3);
  EXPECT_THAT(child.lines, ElementsAre("PassStarted(Poll)", "UserEvent(1)", "UserEvent(2)",
                                       "PassStarted(Init)", "QueueDrained", "Redraw(42)",
                                       "RedrawsDone", "LoopEnding"));
}

// Exit set while events are queued ends the loop without delivering them; a
// code set during LoopEnding does not change the exit status.
WS_SCENARIO(exit_with_queued_events) {
  EventLoop loop = create_event_loop();
  auto proxy = loop.create_proxy();
  // Six events are queued but only 0 is delivered: it sets Exit{3}, so 1 to 5 are dropped. The
  // Exit{9} set during LoopEnding comes too late to replace the 3.
  for (int i = 0; i < 6; ++i) (void)proxy.send_user_event(i);
  run_event_loop(std::move(loop), [&report](LoopEvent event, const EventLoopWindowTarget&, LoopMode& mode) {
    report.line(describe(event));
    if (std::holds_alternative<loop_event::UserEvent>(event)) mode = loop_mode::Exit{3};
    if (std::holds_alternative<loop_event::LoopEnding>(event)) mode = loop_mode::Exit{9};
  });
}

TEST(EventLoop, ExitWithQueuedEventsDropsThemAndKeepsTheCode) {
  auto child = run_scenario("exit_with_queued_events");
  EXPECT_TRUE(child.exited) << child.error_output;
  EXPECT_EQ(child.exit_code, 3);
  EXPECT_THAT(child.lines, ElementsAre("PassStarted(Poll)", "UserEvent(0)", "LoopEnding"));
}

// A waiting loop wakes for a user event from another thread; the pass starts
// with WaitCancelled without a deadline. A deadline in the past starts the pass
// at once with DeadlineReached.
WS_SCENARIO(wait_and_deadline) {
  EventLoop loop = create_event_loop();
  auto proxy = loop.create_proxy();
  std::thread sender;
  // Phase 0 is the first pass and is not reported, phase 1 waits for the sender, and phase 2 is
  // the pass with the past deadline. The phase changes only at RedrawsDone, after the report
  // check, so the first reported line is the start of the next pass.
  int phase = 0;
  run_event_loop(std::move(loop), [&](LoopEvent event, const EventLoopWindowTarget&, LoopMode& mode) {
    if (phase > 0) report.line(describe(event));
    if (phase == 0 && std::holds_alternative<loop_event::RedrawsDone>(event)) {
      phase = 1;
      mode = loop_mode::Wait{};
      // The thread outlives this call of the callback, so it holds its own copy of the proxy. The
      // delay of 50 ms gives the loop time to enter its wait before the event is sent.
      sender = std::thread([proxy] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        (void)proxy.send_user_event(7);
      });
      sender.detach();
    } else if (phase == 1 && std::holds_alternative<loop_event::RedrawsDone>(event)) {
      phase = 2;
      mode = loop_mode::WaitUntil{std::chrono::steady_clock::now() - std::chrono::seconds(1)};
    } else if (phase == 2 && std::holds_alternative<loop_event::RedrawsDone>(event)) {
      mode = loop_mode::Exit{0};
    }
  });
}

TEST(EventLoop, WaitWakesForUserEventsAndPastDeadlinesStartAtOnce) {
  auto child = run_scenario("wait_and_deadline");
  EXPECT_TRUE(child.exited) << child.error_output;
  EXPECT_EQ(child.exit_code, 0);
  EXPECT_THAT(child.lines, ElementsAre("PassStarted(WaitCancelled)", "UserEvent(7)", "QueueDrained",
                                       "RedrawsDone", "PassStarted(DeadlineReached)", "QueueDrained",
                                       "RedrawsDone", "LoopEnding"));
}

constexpr int kSendingThreads = 4;
constexpr int kEventsPerThread = 2000;

// Payloads from each of four threads arrive in that thread's sending order.
WS_SCENARIO(four_thread_order) {
  EventLoop loop = create_event_loop();
  auto proxy = loop.create_proxy();
  // `next[t]` is the sequence number expected next from thread t; all start at 0.
  std::array<int, kSendingThreads> next{};
  int received = 0;
  run_event_loop(std::move(loop), [&](LoopEvent event, const EventLoopWindowTarget&, LoopMode& mode) {
    if (std::holds_alternative<loop_event::PassStarted>(event) &&
        std::holds_alternative<pass_cause::Init>(std::get<loop_event::PassStarted>(event).cause)) {
      // The senders start from inside the running loop and are detached, because run_event_loop
      // does not return to a place that could join them. Each captures its own proxy and number by
      // value.
      for (int t = 0; t < kSendingThreads; ++t) {
        std::thread([proxy, t] {
          for (int i = 0; i < kEventsPerThread; ++i) (void)proxy.send_user_event(std::pair<int, int>(t, i));
        }).detach();
      }
    }
    if (auto* user = std::get_if<loop_event::UserEvent>(&event)) {
      auto [thread, seq] = *user->payload.take<std::pair<int, int>>();
      // After a gap the expectation moves on from the number just seen: 0, 1, 3, 4 gives one
      // report, at 3, and not another at 4.
      if (seq != next[thread]) report.line("out of order: thread " + std::to_string(thread));
      next[thread] = seq + 1;
      if (++received == kSendingThreads * kEventsPerThread) {
        report.line("received " + std::to_string(received));
        mode = loop_mode::Exit{0};
        return;
      }
    }
    // LoopEnding still reaches this callback after the last user event, so an Exit that is already
    // set must not be replaced with Wait.
    if (!std::holds_alternative<loop_mode::Exit>(mode)) mode = loop_mode::Wait{};
  });
}

TEST(EventLoopProxy, EventsFromFourThreadsArriveInOrderPerThread) {
  auto child = run_scenario("four_thread_order");
  EXPECT_TRUE(child.exited) << child.error_output;
  EXPECT_EQ(child.exit_code, 0);
  // Exactly one line may arrive, with 4 * 2000 = 8000 events. Any event out of order would add a
  // line and fail the match, and a lost event would keep the loop waiting until the child's time
  // limit.
  EXPECT_THAT(child.lines, ElementsAre("received " + std::to_string(kSendingThreads * kEventsPerThread)));
}

// A send after the loop is gone gives the payload back to its sender.
WS_SCENARIO(send_after_loop_dropped) {
  // The proxy lives outside the block so that it outlasts the loop, which is destroyed at the
  // closing brace.
  std::optional<EventLoopProxy> proxy;
  {
    EventLoop loop = create_event_loop();
    proxy = loop.create_proxy();
  }
  // The payload is move-only, so the failed send must hand back the very object it took; reading
  // "kept" from it shows that it was not lost.
  auto sent = proxy->send_user_event(std::make_unique<std::string>("kept"));
  if (sent) {
    report.line("accepted");
  } else if (auto value = sent.error().payload.take<std::unique_ptr<std::string>>()) {
    report.line("closed with " + **value);
  }
  // Returning from a scenario ends the child with 98, so success needs an explicit exit.
  std::exit(0);
}

TEST(EventLoopProxy, SendAfterTheLoopIsGoneReturnsThePayload) {
  auto child = run_scenario("send_after_loop_dropped");
  // A child killed by a signal has exit code -1, so this comparison covers that case as well.
  EXPECT_EQ(child.exit_code, 0) << child.error_output;
  EXPECT_THAT(child.lines, ElementsAre("closed with kept"));
}

// Creation must end the process inside the thread. If it returned, the child would exit with 0 and
// the test below would fail on `exited`.
WS_SCENARIO(create_off_main_thread) {
  std::thread([] { (void)create_event_loop(); }).join();
  std::exit(0);
}

TEST(EventLoop, CreationOffTheMainThreadStopsWithTheWrongThreadMessage) {
  auto child = run_scenario("create_off_main_thread");
  // The time limit would also kill the child by a signal, so the message on stderr is needed to
  // show the real cause.
  EXPECT_FALSE(child.exited);
  EXPECT_THAT(child.error_output,
              HasSubstr("Initializing the event loop outside of the main thread is a significant "
                        "cross-platform compatibility hazard. If you really, absolutely need to "
                        "create an EventLoop on a different thread, please use the "
                        "`EventLoopExtUnix::new_any_thread` function."));
}

// A second process with the same application id becomes a remote instance and
// exits with 0 without any delivery; its activation reaches the first process.
WS_SCENARIO(application_instance) {
  EventLoop loop = create_event_loop(std::string("chat.vorn.WindowSystemTest"));
  auto proxy = loop.create_proxy();
  int inits = 0;
  bool second_done = false;
  run_event_loop(std::move(loop), [&](LoopEvent event, const EventLoopWindowTarget&, LoopMode& mode) {
    if (auto* pass = std::get_if<loop_event::PassStarted>(&event);
        pass != nullptr && std::holds_alternative<pass_cause::Init>(pass->cause)) {
      report.line("Init");
      // The scenario starts itself under the same name, but only on the first Init. The second
      // process must see no Init, or it would start a third one; the second Init here comes from
      // its activation.
      if (++inits == 1) {
        // run_scenario blocks until the second process has ended. It needs its own thread, because
        // the loop must stay free to receive the activation meanwhile.
        std::thread([proxy] {
          auto second = run_scenario("application_instance");
          (void)proxy.send_user_event("second exited " + std::to_string(second.exit_code) + " with " +
                                      std::to_string(second.lines.size()) + " deliveries");
        }).detach();
      }
    }
    if (auto* user = std::get_if<loop_event::UserEvent>(&event)) {
      report.line(*user->payload.get<std::string>());
      second_done = true;
    }
    // The activation and the message about the second process may arrive in either order, so the
    // loop ends only after both. The test therefore looks for the message anywhere among the lines
    // and counts the Inits separately.
    mode = inits == 2 && second_done ? LoopMode(loop_mode::Exit{0}) : LoopMode(loop_mode::Wait{});
  });
}

TEST(EventLoop, SecondInstanceOfAnApplicationIdExitsWithZero) {
  auto child = run_scenario("application_instance");
  EXPECT_EQ(child.exit_code, 0) << child.error_output;
  EXPECT_THAT(child.lines, ::testing::Contains("second exited 0 with 0 deliveries"));
  EXPECT_EQ(std::count(child.lines.begin(), child.lines.end(), "Init"), 2);
}

} // namespace
} // namespace vorn::window_system
