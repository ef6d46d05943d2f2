#include <chrono>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "peerweave/account/store_commands.h"
#include "peerweave/account/store_task.h"
#include "store_test_support.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using test::bytes_of;
using test::record_path;
using test::space_base;

constexpr const char* kMainOnly = "Account secrets are only available in the main window";
constexpr const char* kInvalid = "peerweave store path is invalid";

class StoreCommands : public ::testing::Test {
 protected:
  StoreCommands() : runtime_(core::RuntimeConfig{2, 4}), id_(test::fresh_account_id()) {
    const auto root = temp_.path() / "data";
    context_ = {&runtime_, [root] { return core::Expected<std::filesystem::path, std::string>(root); }};
    no_root_ = {&runtime_, [] {
                  return core::Expected<std::filesystem::path, std::string>(
                      core::unexpected(std::string("the data directory is unknown")));
                }};
  }
  ~StoreCommands() override {
    runtime_.shutdown();
    tasks_.clear();
  }

  // Task handles are kept until the runtime has shut down: a handle dropped
  // while its finished coroutine is still unwinding on a worker frees the
  // task's cancellation signal under it.
  template <typename T>
  core::Expected<T, std::string> run(boost::asio::awaitable<core::Expected<T, std::string>> call) {
    auto task = std::make_shared<core::Task<core::Expected<T, std::string>>>(runtime_.spawn(std::move(call)));
    tasks_.push_back(task);
    auto outcome = task->wait_for(30s);
    if (!outcome || !*outcome) return core::unexpected(std::string("the call did not finish"));
    return std::move(**outcome);
  }

  StoreBytes write_frame(std::uint64_t epoch, const std::string& path, std::string_view body) {
    StoreBytes frame = bytes_of("VPS1");
    for (int i = 0; i < 8; ++i) frame.push_back(static_cast<std::uint8_t>(epoch >> (8 * i)));
    for (std::string_view text : {std::string_view("central"), std::string_view(id_), std::string_view(path)}) {
      frame.push_back(static_cast<std::uint8_t>(text.size()));
      frame.push_back(static_cast<std::uint8_t>(text.size() >> 8));
      frame.insert(frame.end(), text.begin(), text.end());
    }
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
  }

  test::TempDir temp_;
  core::Runtime runtime_;
  std::string id_;
  StoreCommandContext context_;
  StoreCommandContext no_root_;
  std::vector<std::shared_ptr<void>> tasks_;
};

TEST_F(StoreCommands, EveryCommandRefusesOtherWindowsFirst) {
  for (const char* window : {"Main", "chat-popout-1"}) {
    EXPECT_EQ(run(peerweave_store_erase_body(context_, window, "x", "y")).error(), kMainOnly);
    EXPECT_EQ(run(peerweave_store_free_space_body(context_, window, "x", "y")).error(), kMainOnly);
    EXPECT_EQ(run(peerweave_store_remove_body(context_, window, "x", "y", "bad", 0)).error(), kMainOnly);
    EXPECT_EQ(run(peerweave_store_claim_body(context_, window, "x", "y")).error(), kMainOnly);
    EXPECT_EQ(run(peerweave_store_read_body(context_, window, "x", "y", "bad")).error(), kMainOnly);
    EXPECT_EQ(run(peerweave_store_list_body(context_, window, "x", "y", "bad", std::nullopt, 0)).error(), kMainOnly);
    EXPECT_EQ(run(peerweave_store_write_body(context_, window, StoreBytes{})).error(), kMainOnly);
    EXPECT_EQ(run(peerweave_store_scan_together_body(context_, window, "x", "y", "j", "r", "p", std::nullopt, 0))
                  .error(), kMainOnly);
    EXPECT_EQ(run(peerweave_store_read_together_body(context_, window, "x", "y", "j", "r", {})).error(), kMainOnly);
  }
}

TEST_F(StoreCommands, ChecksComeInTheirOrder) {
  EXPECT_EQ(run(peerweave_store_erase_body(context_, "main", "service", "beacon-v1")).error(),
            "Service trust is not account data");
  EXPECT_EQ(run(peerweave_store_erase_body(context_, "main", "service", "")).error(),
            "Service trust is not account data");
  EXPECT_EQ(run(peerweave_store_erase_body(context_, "main", "Service", "beacon-v1")).error(),
            "Unknown account scope");
  EXPECT_TRUE(run(peerweave_store_free_space_body(context_, "main", "service", "beacon-v1")).has_value());
  // The path comes before the account pair and the root.
  EXPECT_EQ(run(peerweave_store_read_body(no_root_, "main", "central", "BAD", "x")).error(), kInvalid);
  EXPECT_EQ(run(peerweave_store_remove_body(no_root_, "main", "central", "BAD", "x", 1)).error(), kInvalid);
  EXPECT_EQ(run(peerweave_store_list_body(no_root_, "main", "central", id_, "x", std::nullopt, 5)).error(), kInvalid);
  // The scan checks nothing before the root.
  EXPECT_EQ(run(peerweave_store_scan_together_body(no_root_, "main", "central", id_, "j", "r", "x", std::nullopt, 5))
                .error(), "the data directory is unknown");
  // A decoded write frame with a bad path fails before the root.
  EXPECT_EQ(run(peerweave_store_write_body(no_root_, "main", write_frame(1, "bad", "b"))).error(), kInvalid);
  EXPECT_EQ(run(peerweave_store_read_body(context_, "main", "central", "BAD", record_path('a', {'1'}))).error(),
            "Invalid account id");
  EXPECT_EQ(run(peerweave_store_claim_body(context_, "main", "central", "0F1E2D3C-4b5a-4697-8877-665544332211"))
                .error(), "Invalid account id");
}

TEST_F(StoreCommands, ClaimWriteReadListAndBatches) {
  const auto first = run(peerweave_store_claim_body(context_, "main", "central", id_)).value();
  EXPECT_EQ(first, 1u);
  const auto epoch = run(peerweave_store_claim_body(context_, "main", "central", id_)).value();
  EXPECT_EQ(epoch, first + 1);

  const std::string prefix = space_base() + "records/";
  EXPECT_EQ(run(peerweave_store_list_body(context_, "main", "central", id_, prefix, std::nullopt, 10)).value().dump(),
            R"({"paths":[]})");

  const auto a = record_path('a', {'1'});
  const auto b = record_path('a', {'2'});
  EXPECT_TRUE(run(peerweave_store_write_body(context_, "main", write_frame(epoch, a, "raw"))).has_value());
  EXPECT_TRUE(run(peerweave_store_write_body(context_, "main", nlohmann::json(write_frame(epoch, b, "json"))))
                  .has_value());
  EXPECT_TRUE(run(peerweave_store_write_json_text_body(context_, "main",
                                                        nlohmann::json(write_frame(epoch, b, "text")).dump()))
                  .has_value());
  EXPECT_EQ(run(peerweave_store_write_body(context_, "main", write_frame(0, a, "zero"))).error(),
            "peerweave store epoch is stale");
  EXPECT_EQ(run(peerweave_store_read_body(context_, "main", "central", id_, a)).value(), bytes_of("raw"));
  EXPECT_EQ(run(peerweave_store_read_body(context_, "main", "central", id_, b)).value(), bytes_of("text"));

  const auto page = run(peerweave_store_list_body(context_, "main", "central", id_, prefix, std::nullopt, 1)).value();
  EXPECT_EQ(page.dump(), R"({"paths":[")" + a + R"("],"nextCursor":")" + a + R"("})");
  EXPECT_EQ(run(peerweave_store_list_body(context_, "main", "central", id_, prefix, a, 1)).value().dump(),
            R"({"paths":[")" + b + R"("]})");

  EXPECT_EQ(run(peerweave_store_read_together_body(context_, "main", "central", id_, space_base() + "journal",
                                                   space_base() + "revision", {}))
                .value(),
            (StoreBytes{0, 0xff, 0xff, 0xff, 0xff}));
  const auto scan = run(peerweave_store_scan_together_body(context_, "main", "central", id_, space_base() + "journal",
                                                           space_base() + "revision", prefix, std::nullopt, 10))
                        .value();
  EXPECT_EQ(scan[0], 0);
  EXPECT_EQ(scan[5], 2);  // two entries

  EXPECT_TRUE(run(peerweave_store_remove_body(context_, "main", "central", id_, a, epoch)).has_value());
  EXPECT_EQ(run(peerweave_store_read_body(context_, "main", "central", id_, a)).error(), "peerweave-store-absent");
  EXPECT_TRUE(run(peerweave_store_erase_body(context_, "main", "central", id_)).has_value());
  EXPECT_EQ(run(peerweave_store_remove_body(context_, "main", "central", id_, b, epoch)).error(),
            "peerweave store epoch is stale");
}

TEST(StoreTask, SlowCallSummary) {
  EXPECT_FALSE(slow_call_summary("read", 0ns, 0ns, 1999ms));
  EXPECT_EQ(slow_call_summary("read", 2500ms, 0ns, 2600ms).value(),
            "read took 2600ms: 2500ms for a worker, 0ms for the account's files, 100ms in files");
  EXPECT_EQ(slow_call_summary("write", 0ns, 0ns, 2000ms).value(),
            "write took 2000ms: 0ms for a worker, 0ms for the account's files, 2000ms in files");
  EXPECT_EQ(slow_call_summary("list", 3000ms, 0ns, 3010ms).value(),
            "list took 3010ms: 3000ms for a worker, 0ms for the account's files, 10ms in files");
  // Lock wait beyond the run time: no negative file work.
  EXPECT_EQ(slow_call_summary("claim", 1000ms, 5000ms, 2500ms).value(),
            "claim took 2500ms: 1000ms for a worker, 5000ms for the account's files, 0ms in files");
}

TEST(StoreTask, AThrowingOperationAnswersTaskFailed) {
  core::Runtime runtime(core::RuntimeConfig{1, 2});
  auto call = [&]() -> StoreCommandAnswer<int> {
    auto task = run_store_task(runtime, "read", []() -> core::Expected<int, std::string> {
      throw std::runtime_error("boom");
    });
    co_return co_await std::move(task);
  };
  auto task = runtime.spawn(call());
  auto outcome = task.wait_for(30s);
  runtime.shutdown();
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ((*outcome)->error(), "peerweave store task failed");
}

} // namespace
} // namespace vorn
