#include <gtest/gtest.h>

#include "harness.h"

namespace vorn::shell::testing {
namespace {

class InvokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(h.wait_ready("main"));
    ASSERT_TRUE(h.wait_ready("other"));
  }
  Harness& h = Harness::get();
};

TEST_F(InvokeTest, PageInvokesACommandAndGetsItsReplyWithTheCallerDescribed) {
  h.invokes().clear();
  ASSERT_TRUE(h.eval("other", R"JS(
    const value = await __VORN__.core.invoke('echo', { list: [1, 'two', null] }, { headers: { 'x-test': 'yes' } });
    await report('echo-result', value);
  )JS"));
  auto reported = h.wait_report("echo-result");
  ASSERT_TRUE(reported);
  EXPECT_EQ(*reported, (nlohmann::json{{"list", {1, "two", nullptr}}}));

  auto echo = std::find_if(h.invokes().begin(), h.invokes().end(), [](const SeenInvoke& seen) { return seen.command == "echo"; });
  ASSERT_NE(echo, h.invokes().end());
  EXPECT_EQ(echo->window_label, "other");
  EXPECT_EQ(echo->webview_label, "other");
  EXPECT_EQ(echo->origin, PageOrigin::local);
  EXPECT_EQ(echo->url, "vorn-app://localhost/harness.html");
  EXPECT_EQ(echo->headers.at("x-test"), "yes");
}

TEST_F(InvokeTest, BytesPayloadAndBytesAnswerRoundTrip) {
  ASSERT_TRUE(h.eval("main", R"JS(
    const sent = new Uint8Array([0, 1, 2, 127, 128, 254, 255]);
    const answer = await __VORN__.core.invoke('echo_bytes', sent);
    await report('bytes-result', Array.from(new Uint8Array(answer)));
    const big = new Uint8Array(100000).map((_, i) => i % 251);
    await report('big-bytes', await __VORN__.core.invoke('echo', big));
  )JS"));
  auto reported = h.wait_report("bytes-result");
  ASSERT_TRUE(reported);
  EXPECT_EQ(*reported, (nlohmann::json{255, 254, 128, 127, 2, 1, 0}));
  auto big = h.wait_report("big-bytes");
  ASSERT_TRUE(big);
  EXPECT_EQ(*big, (nlohmann::json{{"rawSize", 100000}}));
}

TEST_F(InvokeTest, ManyCallsInFlightGetTheirOwnAnswers) {
  auto answer = h.eval("main", R"JS(
    const values = Array.from({ length: 300 }, (_, i) => ({ i, text: 'v' + i }));
    const answers = await Promise.all(values.map((value) => __VORN__.core.invoke('echo', value)));
    return answers.filter((got, i) => got.i !== i || got.text !== 'v' + i).length;
  )JS");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, 0);
}

// Calls made in one turn, with answers whose own text holds line ends, escaped NUL
// characters and characters outside the basic plane, answers written as raw text,
// and refusals among them: each call gets its own.
TEST_F(InvokeTest, CallsMadeTogetherKeepTheirOwnAnswerTexts) {
  auto answer = h.eval("main", R"JS(
    const texts = ['line\nend', 'nul\u0000inside', 'emoji \u{1F600} and \u00e9', '12 34\n5'];
    const calls = [];
    for (let i = 0; i < 40; i++) {
      const text = texts[i % texts.length] + i;
      if (i % 5 === 0) calls.push(__VORN__.core.invoke('echo_text', { text: '{\n  "i" : ' + i + ',\n  "t" : ' + JSON.stringify(text) + '\n}' }));
      else if (i % 7 === 0) calls.push(__VORN__.core.invoke('nope' + i).then(() => 'resolved', (error) => error));
      else calls.push(__VORN__.core.invoke('echo', { i, text }));
    }
    const answers = await Promise.all(calls);
    const wrong = [];
    answers.forEach((got, i) => {
      const text = texts[i % texts.length] + i;
      const ok = i % 5 === 0 ? got.i === i && got.t === text
               : i % 7 === 0 ? got === 'Command nope' + i + ' not found'
               : got.i === i && got.text === text;
      if (!ok) wrong.push(i);
    });
    return wrong;
  )JS");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, nlohmann::json::array());
}

// Calls made after the first of a turn travel together; each gets its answer when
// it comes: while the host handles them, later from another thread, or never.
TEST_F(InvokeTest, CallsThatTravelTogetherAreAnsweredWhenTheirAnswersCome) {
  auto answer = h.eval("main", R"JS(
    const calls = [
      __VORN__.core.invoke('echo', { n: 0 }),
      __VORN__.core.invoke('later', { ms: 100, n: 1 }),
      __VORN__.core.invoke('later', { ms: 0, n: 2 }),
      __VORN__.core.invoke('echo', { n: 3 }),
      __VORN__.core.invoke('drop').then(() => 'resolved', (error) => error),
      __VORN__.core.invoke('later', { ms: 30, n: 5 }),
    ];
    return await Promise.all(calls);
  )JS");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (nlohmann::json{{{"n", 0}},
                                     {{"ms", 100}, {"n", 1}},
                                     {{"ms", 0}, {"n", 2}},
                                     {{"n", 3}},
                                     "Command drop ended without an answer",
                                     {{"ms", 30}, {"n", 5}}}));

  // The same by hand: a batch's reply, then the answer of its waiting call, asked for once.
  auto token = h.invoke_token("main");
  ASSERT_TRUE(token);
  auto by_hand = h.eval("main", "const token = " + nlohmann::json(*token).dump() + R"JS(;
    const handler = window.webkit.messageHandlers.vornInvoke;
    const batch = await handler.postMessage(token + '\n{"cmd":"echo","payload":{"a":1}}\n{"cmd":""}\n' +
                                            '{"cmd":"later","payload":{"ms":20,"n":7}}');
    const wait = batch[2];
    const waited = JSON.parse(await handler.postMessage(token + wait));
    const again = JSON.parse(await handler.postMessage(token + wait));
    return { first: JSON.parse(batch[0]), second: JSON.parse(batch[1]), wait: /^#[0-9]+$/.test(wait), waited, again };
  )JS");
  ASSERT_TRUE(by_hand);
  EXPECT_EQ(*by_hand, (nlohmann::json{{"first", {{"value", {{"a", 1}}}}},
                                      {"second", {{"error", "Invoke names no command"}}},
                                      {"wait", true},
                                      {"waited", {{"value", {{"ms", 20}, {"n", 7}}}}},
                                      {"again", {{"error", "Invoke refused: no call waits under that number"}}}}));
}

TEST_F(InvokeTest, ApplicationSchemeServesTheAssetFunctionsStatusAndHeaders) {
  auto answer = h.eval("main", R"JS(
    const found = await fetch('/harness.html?query=1');
    const missing = await fetch('/nothing-here');
    return { status: found.status, header: found.headers.get('X-Test-Header'),
             type: found.headers.get('Content-Type'), missing: missing.status, body: await missing.text() };
  )JS");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["status"], 200);
  EXPECT_EQ((*answer)["header"], "served");
  EXPECT_EQ((*answer)["type"], "text/html");
  EXPECT_EQ((*answer)["missing"], 404);
  EXPECT_EQ((*answer)["body"], "no such asset");
  auto query = std::find_if(h.asset_requests().begin(), h.asset_requests().end(),
                            [](const AssetRequest& request) { return request.url_tail == "/harness.html?query=1"; });
  ASSERT_NE(query, h.asset_requests().end());
  EXPECT_EQ(query->path, "/harness.html");
  EXPECT_EQ(query->uri, "vorn-app://localhost/harness.html?query=1");
  EXPECT_EQ(query->webview_label, "main");
}

} // namespace
} // namespace vorn::shell::testing
