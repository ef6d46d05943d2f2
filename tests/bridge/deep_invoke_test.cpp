// Invokes nested far deeper than any command's arguments, sent by a real page
// through the real shell and the host's command bridge: refused with a binding
// error while the message is read, and the host goes on answering.

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "page_invoke_fixture.h"
#include "voice/commands.h"

namespace vorn {
namespace {

constexpr const char* kJsonArgCommand = "streamdeck_push_snapshot";

// Answers how many arrays the snapshot nests, walking down its first elements.
void answer_snapshot_depth(CommandInvocation& inv) {
  const auto* snapshot = inv.args.get<nlohmann::json>("snapshot");
  std::size_t depth = 0;
  for (const nlohmann::json* at = snapshot; at != nullptr && at->is_array();
       at = at->empty() ? nullptr : &(*at)[0]) {
    ++depth;
  }
  inv.reply.send(CommandAnswer::value(depth));
}

class DeepInvoke : public testing::PageInvokeTest {
 protected:
  static void SetUpTestSuite() {
    testing::PageHostSetup setup;
    setup.register_bodies = [](CommandBodies& bodies, core::Runtime&, const std::filesystem::path&) {
      ASSERT_TRUE(register_voice_commands(bodies, VoiceCommandDeps{}));
      ASSERT_TRUE(bodies.register_body(kJsonArgCommand, answer_snapshot_depth));
    };
    start_page_host(setup);
  }

  static void TearDownTestSuite() { remove_page_host_files(); }

  // Posts `message` (JavaScript that evaluates to the message text) to the
  // host as the page API would, bypassing its own JSON.stringify; the answer
  // object.
  static nlohmann::json post_raw(const std::string& message) { return testing::post_raw_invoke(page(), message); }

  // JavaScript for a message whose snapshot argument nests `depth` arrays.
  static std::string nested_message(std::size_t depth, bool command_first = true) {
    const std::string n = std::to_string(depth);
    const std::string payload = "'\"payload\":{\"snapshot\":' + '['.repeat(" + n + ") + ']'.repeat(" + n + ") + '}'";
    const std::string cmd = std::string("'\"cmd\":\"") + kJsonArgCommand + "\"'";
    return command_first ? "'{' + " + cmd + " + ',' + " + payload + " + '}'"
                         : "'{' + " + payload + " + ',' + " + cmd + " + '}'";
  }

};

TEST_F(DeepInvoke, TooDeepPayloadsAreRefusedWhileReadAndTheHostGoesOn) {
  const std::string refused =
      std::string("invalid args `snapshot` for command `") + kJsonArgCommand + "`: recursion limit exceeded";
  struct Case {
    std::size_t depth;
    bool command_first;
    nlohmann::json expected;
  };
  const Case cases[] = {
      {127, true, {{"value", 127}}},  // with the payload object: 128 levels, the limit
      {128, true, {{"error", refused}}},
      {100'000, true, {{"error", refused}}},
      {100'000, false, {{"error", "Invoke payload is nested too deeply: recursion limit exceeded"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(post_raw(nested_message(c.depth, c.command_first)), c.expected) << c.depth;
    // Still up and answering.
    const auto after = testing::invoke_from_page(page(), "native_voice_capability");
    ASSERT_TRUE(after.contains("ok")) << after.dump();
  }
}

TEST_F(DeepInvoke, ThePageApiStillBindsA127DeepArgument) {
  const std::string body =
      "let v = []; for (let i = 1; i < 127; i++) v = [v];"
      "return await window.__VORN__.core.invoke('" + std::string(kJsonArgCommand) + "', { snapshot: v });";
  EXPECT_EQ(testing::call_in_page(page(), body), nlohmann::json(127));
}

} // namespace
} // namespace vorn
