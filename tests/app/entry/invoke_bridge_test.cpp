// The host's command bridge inside a real shell: the embedded page served
// under the configured policy, invokes judged by the application's access
// table and dispatched (synchronous and asynchronous routines) with the
// answers coming back to the page.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "entry_temp.h"
#include "page_invoke_fixture.h"
#include "voice/commands.h"

namespace vorn {
namespace {


class InvokeBridge : public testing::PageInvokeTest {
 protected:
  static void SetUpTestSuite() {
    testing::PageHostSetup setup;
    setup.register_bodies = [](CommandBodies& bodies, core::Runtime&, const std::filesystem::path&) {
      ASSERT_TRUE(register_voice_commands(bodies, VoiceCommandDeps{}));
      // A body whose answer's members are not in key order.
      ASSERT_TRUE(bodies.register_body("get_launch_window_frame", [](CommandInvocation& inv) {
        inv.reply.send(CommandAnswer::ordered(nlohmann::ordered_json{{"zeta", 1}, {"alpha", {{"y", 2}, {"b", 3}}}}));
      }));
    };
    start_page_host(setup);
  }

  static void TearDownTestSuite() { remove_page_host_files(); }
};

TEST_F(InvokeBridge, ServesTheEmbeddedPageWithItsPageApi) {
  auto answer = invoke("plugin:event|emit", {{"event", "vorn_splash_painted"}});
  EXPECT_EQ(answer, (nlohmann::json{{"ok", nullptr}}));
}

TEST_F(InvokeBridge, AnswersEachRoutineKindAndRefusals) {
  struct Case {
    std::string command;
    nlohmann::json expected;
  };
  const std::vector<Case> cases = {
      // synchronous, with a fixed answer
      {"native_voice_capability", nullptr},
      // synchronous, without a body yet
      {"get_window_frame", {{"error", "get_window_frame is not available yet"}}},
      // asynchronous with managed state, answered from a runtime task
      {"collect_crash_report", {{"error", "collect_crash_report is not available yet"}}},
      // not in the access table
      {"no_such_command", {{"error", "Command no_such_command not allowed by ACL"}}},
  };
  for (const auto& c : cases) {
    auto answer = invoke(c.command);
    if (c.expected.is_null()) {
      ASSERT_TRUE(answer.contains("ok")) << c.command << ": " << answer.dump();
      EXPECT_EQ(answer["ok"]["platform"], "linux");
    } else {
      EXPECT_EQ(answer, c.expected) << c.command;
    }
  }
}

TEST_F(InvokeBridge, AnswerMembersReachThePageInTheirOrder) {
  const std::string body =
      "const a = await window.__VORN__.core.invoke('get_launch_window_frame'); return JSON.stringify(a);";
  const auto text = testing::call_in_page(page(), body);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"zeta":1,"alpha":{"y":2,"b":3}})");
}

} // namespace
} // namespace vorn
