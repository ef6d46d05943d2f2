// Malformed invokes are each answered with a clear error and disturb nothing else.

#include <gtest/gtest.h>

#include "harness.h"

namespace vorn::shell::testing {
namespace {

struct BadInvoke {
  const char* name;
  const char* body;      // the message as the bridge receives it
  const char* expected;  // the error the page gets (a prefix)
};

class BadInputTest : public ::testing::TestWithParam<BadInvoke> {};

TEST_P(BadInputTest, IsAnsweredWithAnErrorAndTheNextInvokeStillWorks) {
  auto& h = Harness::get();
  ASSERT_TRUE(h.wait_ready("main"));
  const auto& c = GetParam();
  auto answer = h.raw_invoke("main", nlohmann::json(c.body).dump());
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->contains("error")) << answer->dump();
  EXPECT_TRUE((*answer)["error"].get<std::string>().starts_with(c.expected)) << (*answer)["error"];
  auto after = h.eval("main", "return await __VORN__.core.invoke('echo', { still: 'fine' });");
  EXPECT_EQ(after, (nlohmann::json{{"still", "fine"}}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadInputTest,
    ::testing::Values(BadInvoke{"no_command", R"({"payload":{}})", "Invoke names no command"},
                      BadInvoke{"empty_command", R"({"cmd":"","payload":{}})", "Invoke names no command"},
                      BadInvoke{"command_not_text", R"({"cmd":42})", "Invoke names no command"},
                      BadInvoke{"not_json", R"({"cmd":"echo","payload":)", "Invoke payload is not JSON"},
                      BadInvoke{"not_an_object", R"(["echo"])", "Invoke message must be a JSON object"},
                      // The page API's own message form is read by a shorter way; these
                      // texts look like it at their ends and must still be read whole.
                      BadInvoke{"text_after_the_payload", R"({"cmd":"echo","payload":{}}})", "Invoke payload is not JSON"},
                      BadInvoke{"member_after_the_payload", R"({"cmd":"echo","payload":{},"cmd":"nope"})",
                                "Command nope not found"},
                      BadInvoke{"payload_not_json", R"({"cmd":"echo","payload":{"a":}})", "Invoke payload is not JSON"},
                      BadInvoke{"escaped_command", R"({"cmd":"no\u0070e","payload":{}})", "Command nope not found"},
                      BadInvoke{"bad_base64", R"({"cmd":"echo_bytes","bytes":"@@@"})", "Invoke bytes are not valid Base64"},
                      BadInvoke{"unknown", R"({"cmd":"nope"})", "Command nope not found"},
                      BadInvoke{"unknown_plugin", R"({"cmd":"plugin:nope|x"})", "Command plugin:nope|x not found"},
                      BadInvoke{"refused", R"({"cmd":"forbidden_cmd"})", "Command forbidden_cmd not allowed by ACL"},
                      BadInvoke{"dropped", R"({"cmd":"drop"})", "Command drop ended without an answer"},
                      BadInvoke{"bad_event", R"({"cmd":"plugin:event|emit","payload":{"event":"no spaces","payload":1}})",
                                "Event name must be non-empty"}),
    [](const ::testing::TestParamInfo<BadInvoke>& info) { return std::string(info.param.name); });

TEST(BadInputTest, ASecondAnswerIsRefusedAndThePageKeepsTheFirst) {
  auto& h = Harness::get();
  ASSERT_TRUE(h.wait_ready("main"));
  auto answer = h.eval("main", "return await __VORN__.core.invoke('twice');");
  EXPECT_EQ(answer, nlohmann::json(1));
  EXPECT_EQ(h.second_reply_error(), "The reply of this invoke was already sent");
}

TEST(BadInputTest, PageEventCallsWithBadNamesAreRejected) {
  auto& h = Harness::get();
  ASSERT_TRUE(h.wait_ready("main"));
  auto answer = h.eval("main", R"JS(
    const outcome = async (promise) => { try { await promise; return 'ok'; } catch (error) { return String(error); } };
    return [await outcome(__VORN__.event.listen('bad name', () => {})),
            await outcome(__VORN__.event.emit('bad.name', 1)),
            await outcome(__VORN__.event.listen('good-name', () => {}))];
  )JS");
  const std::string text = "Event name must be non-empty and include only letters, digits, '-', '/', ':' and '_'";
  EXPECT_EQ(answer, (nlohmann::json{text, text, "ok"}));
}

} // namespace
} // namespace vorn::shell::testing
