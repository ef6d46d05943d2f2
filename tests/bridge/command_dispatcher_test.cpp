#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/command_registry.h"
#include "bridge/command_dispatcher.h"

namespace vorn {
namespace {

class MainSite : public CallSite {
 public:
  bool calling_window_qualifies() const override { return true; }
  bool has_managed_state(ManagedState) const override { return true; }
  std::string window_label() const override { return "main"; }
};

struct Harness {
  CommandBodies bodies;
  std::vector<std::function<void()>> tasks;
  CommandDispatcher dispatcher{bodies, [this](std::function<void()> task) {
                                 tasks.push_back(std::move(task));
                               }};
  std::vector<CommandAnswer> answers;

  bool invoke(std::string name, CommandPayload payload = nlohmann::json::object()) {
    CommandCall call{{std::move(name), std::move(payload), {}, std::make_shared<MainSite>()},
                     Reply([this](CommandAnswer a) { answers.push_back(std::move(a)); }),
                     std::nullopt};
    return dispatcher.dispatch(std::move(call));
  }
  void run_tasks() {
    auto pending = std::move(tasks);
    tasks.clear();
    for (auto& task : pending) task();
  }
};

TEST(CommandDispatcher, UnknownNamesAreReleasedUnanswered) {
  Harness h;
  EXPECT_FALSE(h.invoke("start_screen_publish"));
  EXPECT_FALSE(h.invoke(""));
  EXPECT_TRUE(h.answers.empty());
  EXPECT_EQ(command_not_found_text("start_screen_publish"), "Command start_screen_publish not found");
}

TEST(CommandDispatcher, ConstantsAnswerFalseWhateverThePayload) {
  Harness h;
  for (const char* name : {"desktop_session_locked", "user_notifications_suppressed",
                           "youtube_player_supported"}) {
    EXPECT_TRUE(h.invoke(name, RawBytes{9}));
  }
  ASSERT_EQ(h.answers.size(), 3u);
  for (const auto& a : h.answers) EXPECT_EQ(a.text(), "false");
}

TEST(CommandDispatcher, CommandsWithoutABodyAnswerNotAvailableAfterBinding) {
  Harness h;
  EXPECT_TRUE(h.invoke("ptt_bind", nlohmann::json{{"codes", {"KeyA"}}}));
  EXPECT_TRUE(h.invoke("ptt_bind", nlohmann::json::object()));
  ASSERT_EQ(h.answers.size(), 2u);
  EXPECT_EQ(h.answers[0].text(), "ptt_bind is not available yet");
  EXPECT_EQ(h.answers[1].text(),
            "invalid args `codes` for command `ptt_bind`: command ptt_bind missing required key codes");
}

TEST(CommandDispatcher, AsynchronousCommandsBindWhenTheirTaskRuns) {
  Harness h;
  EXPECT_TRUE(h.invoke("mic_endpoint_diagnostics", nlohmann::json{{"windowMs", -1}}));
  EXPECT_TRUE(h.invoke("read_system_specs", RawBytes{1}));
  EXPECT_TRUE(h.answers.empty());
  ASSERT_EQ(h.tasks.size(), 2u);
  h.run_tasks();
  ASSERT_EQ(h.answers.size(), 2u);
  EXPECT_EQ(h.answers[0].text(),
            "invalid args `windowMs` for command `mic_endpoint_diagnostics`: invalid value: "
            "integer `-1`, expected u32");
  EXPECT_EQ(h.answers[1].text(), "read_system_specs is not available yet");
}

TEST(CommandDispatcher, RegisteredBodiesReceiveBoundArguments) {
  Harness h;
  ASSERT_TRUE(register_command_bodies(h.bodies, CommandDeps{}));
  // The hybrid query answers through the private-call body, with its arguments.
  const nlohmann::json account{{"accountId", "0f8fad5b-d9cb-469f-a165-70867728950e"}};
  EXPECT_TRUE(h.invoke("peerweave_tor_hybrid_call_supported", account));
  EXPECT_TRUE(h.invoke("peerweave_tor_private_call_supported", account));
  EXPECT_TRUE(h.invoke("peerweave_tor_hybrid_call_supported", nlohmann::json{{"accountId", "a"}}));
  EXPECT_TRUE(h.invoke("compact_shell_heaps", RawBytes{}));
  EXPECT_TRUE(h.invoke("detect_performance_gpu_adapters"));
  ASSERT_EQ(h.answers.size(), 5u);
  EXPECT_EQ(h.answers[0].text(), "true");
  EXPECT_EQ(h.answers[1].text(), "true");
  EXPECT_TRUE(h.answers[2].is_error());
  EXPECT_EQ(h.answers[2].text(), "Invalid account id");
  EXPECT_TRUE(h.answers[3].is_error());
  EXPECT_EQ(h.answers[3].text(), "windows only");
  EXPECT_EQ(h.answers[4].text(), "[]");
}

// Synchronous bodies that do blocking work answer from the blocking pool; the
// others still answer before dispatch returns.
TEST(CommandDispatcher, BlockingSynchronousBodiesRunThroughTheBlockingSpawner) {
  CommandBodies bodies;
  const CommandBody answer_null = [](CommandInvocation& inv) {
    inv.reply.send(CommandAnswer::value(nullptr));
  };
  ASSERT_TRUE(bodies.register_body("get_window_frame", answer_null));
  ASSERT_TRUE(bodies.register_body("shell_alloc_stats", answer_null));
  std::vector<std::function<void()>> blocking;
  CommandDispatcher dispatcher{bodies, [](std::function<void()>) { FAIL() << "not a task"; },
                               [&](std::function<void()> job) { blocking.push_back(std::move(job)); }};
  std::vector<std::string> answers;
  auto invoke = [&](std::string name) {
    CommandCall call{{std::move(name), nlohmann::json::object(), {}, std::make_shared<MainSite>()},
                     Reply([&](CommandAnswer a) { answers.push_back(a.text()); }), std::nullopt};
    return dispatcher.dispatch(std::move(call));
  };
  EXPECT_TRUE(invoke("shell_alloc_stats"));
  EXPECT_EQ(answers, std::vector<std::string>{"null"});
  EXPECT_TRUE(invoke("get_window_frame"));
  EXPECT_EQ(answers.size(), 1u);
  ASSERT_EQ(blocking.size(), 1u);
  blocking.front()();
  EXPECT_EQ(answers, (std::vector<std::string>{"null", "null"}));
}

} // namespace
} // namespace vorn
