#include <gtest/gtest.h>

#include "harness.h"

namespace vorn::shell::testing {
namespace {

TEST(ChannelTest, DeliversThreeMessagesInOrderBeforeTheReply) {
  auto& h = Harness::get();
  ASSERT_TRUE(h.wait_ready("main"));
  ASSERT_TRUE(h.eval("main", R"JS(
    const got = [];
    const channel = new __VORN__.Channel((message) => got.push(message.n));
    const answer = await __VORN__.core.invoke('stream', { onEvent: channel });
    // The reply may overtake nothing: messages were sent before it.
    await new Promise((resolve) => setTimeout(resolve, 0));
    await report('channel', { got, answer });
  )JS"));
  auto reported = h.wait_report("channel");
  ASSERT_TRUE(reported);
  EXPECT_EQ((*reported)["got"], (nlohmann::json{1, 2, 3}));
  EXPECT_EQ((*reported)["answer"], "streamed");
}

TEST(ChannelTest, ACommandWithoutAChannelArgumentAnswersAnError) {
  auto& h = Harness::get();
  ASSERT_TRUE(h.wait_ready("main"));
  auto answer = h.eval("main", R"JS(
    try { await __VORN__.core.invoke('stream', { onEvent: 'plain text' }); return 'resolved'; }
    catch (error) { return error; }
  )JS");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "The argument is not a channel");
}

TEST(ChannelTest, ASendAfterThePageLoadedAgainAnswersAnError) {
  auto& h = Harness::get();
  ASSERT_TRUE(h.wait_ready("other"));
  ASSERT_TRUE(h.eval("other", R"JS(
    const channel = new __VORN__.Channel(() => {});
    return await __VORN__.core.invoke('keep', { onEvent: channel });
  )JS"));
  ASSERT_TRUE(h.kept_channel());
  EXPECT_TRUE(h.kept_channel()->send(nlohmann::json{{"n", 1}}));
  const auto loads = h.page_loads().size();
  auto webview = h.app().webview("other");
  ASSERT_TRUE(webview);
  ASSERT_TRUE(webview->reload());
  ASSERT_TRUE(h.pump_until([&] { return h.page_loads().size() > loads; }));
  auto sent = h.kept_channel()->send(nlohmann::json{{"n", 2}});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "The page of the channel is gone");
  // The next suites find the page loaded again.
  ASSERT_TRUE(h.pump_until([&] {
    for (std::size_t i = loads; i < h.page_loads().size(); ++i) {
      const auto& load = h.page_loads()[i];
      if (load.label == "other" && load.kind == PageLoadEvent::Kind::finished) return true;
    }
    return false;
  }));
  ASSERT_TRUE(h.eval("other", "return 1;"));
}

} // namespace
} // namespace vorn::shell::testing
