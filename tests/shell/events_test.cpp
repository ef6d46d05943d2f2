#include <gtest/gtest.h>

#include "harness.h"
#include "vorn/shell/event_name.h"

namespace vorn::shell::testing {
namespace {

class EventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(h.wait_ready("main"));
    ASSERT_TRUE(h.wait_ready("other"));
    // Each page records what it hears under "<label>:<event>".
    for (const char* label : {"main", "other"}) {
      ASSERT_TRUE(h.eval(label, "window.label = '" + std::string(label) + "';" + R"JS(
        if (!window.heard) {
          window.heard = [];
          for (const name of ['to-all', 'to-other', 'done', 'page-said']) {
            await __VORN__.event.listen(name, (e) => {
              window.heard.push(name);
              report(label + ':' + name + ':' + window.heard.length, e.payload);
            });
          }
        }
      )JS"));
    }
  }
  Harness& h = Harness::get();
};

TEST_F(EventsTest, HostEventsReachEveryPageOrOnlyTheLabelledOne) {
  ASSERT_TRUE(h.eval("main", "window.heard = [];"));
  ASSERT_TRUE(h.eval("other", "window.heard = [];"));
  ASSERT_TRUE(h.app().emit("to-all", nlohmann::json{{"n", 1}}));
  ASSERT_TRUE(h.app().emit_to("other", "to-other", "only you"));
  ASSERT_TRUE(h.app().emit_to("main", "done", nullptr));

  auto main_all = h.wait_report("main:to-all:1");
  auto other_all = h.wait_report("other:to-all:1");
  auto other_only = h.wait_report("other:to-other:2");
  auto main_done = h.wait_report("main:done:2");
  ASSERT_TRUE(main_all && other_all && other_only && main_done);
  EXPECT_EQ(*main_all, (nlohmann::json{{"n", 1}}));
  EXPECT_EQ(*other_all, (nlohmann::json{{"n", 1}}));
  EXPECT_EQ(*other_only, "only you");
  // "done" came after "to-other" on main's queue, so main would have heard it by now.
  auto heard = h.eval("main", "return window.heard;");
  ASSERT_TRUE(heard);
  EXPECT_EQ(*heard, (nlohmann::json{"to-all", "done"}));
}

TEST_F(EventsTest, OrderedPayloadsReachPagesWithTheirMembersInOrder) {
  for (const char* label : {"main", "other"}) {
    ASSERT_TRUE(h.eval(label, "if (!window.orderedHeard) { window.orderedHeard = true;"
                              " await __VORN__.event.listen('ordered', (e) => report(window.label + ':ordered:' +"
                              " e.payload.n, Object.keys(e.payload.inner).concat(Object.keys(e.payload)))); }"));
  }
  nlohmann::ordered_json payload;
  payload["zeta"] = 1;
  payload["n"] = 1;
  payload["inner"] = nlohmann::ordered_json{{"network", 0}, {"cosmetic", 0}};
  ASSERT_TRUE(h.app().emit_ordered("ordered", payload));
  payload["n"] = 2;
  ASSERT_TRUE(h.app().emit_to_ordered("other", "ordered", payload));
  const nlohmann::json expected{"network", "cosmetic", "zeta", "n", "inner"};
  auto main_keys = h.wait_report("main:ordered:1");
  auto other_keys = h.wait_report("other:ordered:2");
  ASSERT_TRUE(main_keys && other_keys);
  EXPECT_EQ(*main_keys, expected);
  EXPECT_EQ(*other_keys, expected);
  auto refused = h.app().emit_ordered("bad name", nullptr);
  ASSERT_FALSE(refused);
}

TEST_F(EventsTest, PageEmitReachesHostListenersAndOtherPages) {
  h.host_events().clear();
  ASSERT_TRUE(h.eval("other", "window.heard = [];"));
  ASSERT_TRUE(h.eval("main", "window.heard = []; await __VORN__.event.emit('page-said', { from: 'main' });"));
  ASSERT_TRUE(h.pump_until([&] { return !h.host_events().empty(); }));
  EXPECT_EQ(h.host_events()[0].name, "page-said");
  EXPECT_EQ(h.host_events()[0].source_webview, "main");
  EXPECT_EQ(h.host_events()[0].payload, (nlohmann::json{{"from", "main"}}));
  auto other = h.wait_report("other:page-said:1");
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, (nlohmann::json{{"from", "main"}}));
}

TEST(EventNameTest, AllowsOnlyLettersDigitsAndFourMarks) {
  struct Case {
    const char* name;
    bool valid;
  };
  const Case cases[] = {
      {"vorn-window-hidden", true}, {"global-keys://status", true}, {"mini-browser:adblock-ready", true},
      {"vorn_frontend_ready", true}, {"ABC123", true}, {"", false}, {"has space", false},
      {"dot.ted", false}, {"émoji", false}, {"semi;colon", false}, {"new\nline", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_event_name(c.name), c.valid) << c.name;
  }
  auto refused = Harness::get().app().emit("bad name", 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Event name must be non-empty and include only letters, digits, '-', '/', ':' and '_'");
}

} // namespace
} // namespace vorn::shell::testing
