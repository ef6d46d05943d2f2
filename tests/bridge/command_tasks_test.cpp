// Asynchronous command bodies on the multi-threaded runtime: a reply racing
// its time-out must decide the answer once, whichever wins.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <vorn/core/clock.h>
#include <vorn/core/runtime.h>
#include <vorn/core/sync.h>

#include "bridge/command_tasks.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTimedOut = "timed out";

// Waits for the one reply, or gives up after `timeout`.
boost::asio::awaitable<core::Expected<int, std::string>> reply_or_time_out(
    std::shared_ptr<core::Clock> clock, core::ReplyReceiver<int> receiver, core::Clock::duration timeout) {
  auto got = co_await core::with_timeout(*clock, timeout, receiver.receive());
  if (!got) co_return core::unexpected(std::string(kTimedOut));
  if (!*got) co_return core::unexpected(std::string(core::reply_error_text(got->error())));
  co_return got->value();
}

struct Answers {
  std::mutex mutex;
  std::vector<std::vector<std::string>> per_round;
  std::atomic<int> total{0};
};

TEST(AnswerTask, AReplyRacingItsTimeOutIsAnsweredExactlyOnce) {
  core::Runtime runtime(core::RuntimeConfig{4});
  auto clock = std::make_shared<core::SteadyClock>();
  constexpr int kRounds = 3000;
  Answers answers;
  answers.per_round.resize(kRounds);
  for (int round = 0; round < kRounds; ++round) {
    auto [sender, receiver] = core::make_reply<int>();
    CommandInvocation inv;
    inv.reply = Reply([&answers, round](CommandAnswer answer) {
      {
        std::lock_guard lock(answers.mutex);
        answers.per_round[round].push_back(answer.is_error() ? answer.text() : answer.json_text());
      }
      ++answers.total;
    });
    // Time-outs from nothing to a few tens of microseconds land on both sides
    // of the reply, which another worker sends at once.
    const auto timeout = std::chrono::microseconds(round % 40);
    answer_task(inv, &runtime, reply_or_time_out(clock, std::move(receiver), timeout), "failed");
    auto shared_sender = std::make_shared<core::ReplySender<int>>(std::move(sender));
    boost::asio::post(runtime.executor(), [shared_sender] { shared_sender->send(7); });
  }
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (answers.total.load() < kRounds && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  // Nothing more arrives late.
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(answers.mutex);
  int replied = 0;
  int timed_out = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto& seen = answers.per_round[round];
    ASSERT_EQ(seen.size(), 1u) << "round " << round;
    if (seen[0] == "7") {
      ++replied;
    } else {
      ASSERT_EQ(seen[0], kTimedOut) << "round " << round;
      ++timed_out;
    }
  }
  EXPECT_EQ(replied + timed_out, kRounds);
  EXPECT_EQ(answers.total.load(), kRounds);
}

// The task's waits resume on one strand, never on two workers at once.
TEST(AnswerTask, TheTaskRunsOnAStrandOfItsOwn) {
  core::Runtime runtime(core::RuntimeConfig{4});
  std::atomic<int> on_strand{-1};
  std::atomic<bool> answered{false};
  CommandInvocation inv;
  inv.reply = Reply([&](CommandAnswer) { answered = true; });
  auto probe = [&]() -> boost::asio::awaitable<core::Expected<int, std::string>> {
    auto executor = co_await boost::asio::this_coro::executor;
    const auto* strand = executor.target<boost::asio::strand<boost::asio::io_context::executor_type>>();
    on_strand = strand != nullptr && strand->running_in_this_thread() ? 1 : 0;
    co_return 1;
  };
  answer_task(inv, &runtime, probe(), "failed");
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!answered && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(answered);
  EXPECT_EQ(on_strand.load(), 1);
}

} // namespace
} // namespace vorn
