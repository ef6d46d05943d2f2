// Plugins, managed state, child webviews and the page-load, navigation and new-window hooks.

#include <gtest/gtest.h>

#include "harness.h"

namespace vorn::shell::testing {
namespace {

class HooksTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(h.wait_ready("main")); }
  Harness& h = Harness::get();
};

TEST_F(HooksTest, PluginIsSetUpAnswersItsCommandsAndInjectsItsScriptAfterTheApi) {
  EXPECT_TRUE(h.plugin_setup_ran());
  auto answer = h.eval("main", R"JS(
    'use strict';
    let replaced = 'no';
    try { window.__VORN__.core = {}; replaced = 'yes'; } catch (error) { replaced = 'refused'; }
    return { hello: await __VORN__.core.invoke('plugin:test|hello'), sawApi: window.testPluginSawApi,
             wrapper: __VORN__.testPlugin.ok, replaced, coreStill: typeof __VORN__.core.invoke,
             missing: await __VORN__.core.invoke('plugin:test|nope').catch((error) => error) };
  )JS");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["hello"], (nlohmann::json{{"plugin", "test"}, {"window", "main"}}));
  EXPECT_EQ((*answer)["sawApi"], "object");
  EXPECT_EQ((*answer)["wrapper"], true);
  EXPECT_EQ((*answer)["replaced"], "refused");
  EXPECT_EQ((*answer)["coreStill"], "function");
  EXPECT_EQ((*answer)["missing"], "Command plugin:test|nope not found");
  EXPECT_NE(std::find(h.created_webviews().begin(), h.created_webviews().end(), "main"), h.created_webviews().end());
}

TEST_F(HooksTest, ManagedStateIsReachedByTypeFromCommands) {
  EXPECT_EQ(h.eval("main", "return await __VORN__.core.invoke('count');"), nlohmann::json(42));
  EXPECT_EQ(h.app().try_state<Counter>()->value, 42);
  EXPECT_FALSE(h.app().manage(std::make_shared<Counter>()));  // one value per type
  EXPECT_EQ(h.app().try_state<std::string>(), nullptr);
}

TEST_F(HooksTest, PageLoadHookSeesStartAndFinishOfEachWebview) {
  ASSERT_TRUE(h.wait_ready("other"));
  auto seen = [&](const std::string& label, PageLoadEvent::Kind kind) {
    return std::any_of(h.page_loads().begin(), h.page_loads().end(), [&](const Harness::PageLoad& load) {
      return load.label == label && load.kind == kind && load.url == "vorn-app://localhost/harness.html";
    });
  };
  ASSERT_TRUE(h.pump_until([&] { return seen("other", PageLoadEvent::Kind::finished); }));
  EXPECT_TRUE(seen("main", PageLoadEvent::Kind::started));
  EXPECT_TRUE(seen("other", PageLoadEvent::Kind::started));
}

TEST_F(HooksTest, NavigationHookCanRefuseAndNewWindowHookCanDeny) {
  auto opened = h.eval("main", R"JS(
    const popup = window.open('https://example.invalid/popup', '_blank');
    location.href = 'vorn-app://localhost/refused-nav';
    await new Promise((resolve) => setTimeout(resolve, 100));
    return { popup: popup === null, here: location.pathname };
  )JS");
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)["popup"], true);
  EXPECT_EQ((*opened)["here"], "/harness.html");
  ASSERT_TRUE(h.pump_until([&] { return !h.new_windows().empty(); }));
  EXPECT_EQ(h.new_windows().back(), "https://example.invalid/popup");
  EXPECT_NE(std::find(h.navigations().begin(), h.navigations().end(), "vorn-app://localhost/refused-nav"),
            h.navigations().end());
  EXPECT_EQ(h.app().webview("main")->url(), "vorn-app://localhost/harness.html");
}

TEST_F(HooksTest, ChildWebviewHasItsOwnLabelAndItsWindowsLabel) {
  WindowConfig config;
  config.label = "child";
  config.url = "harness.html";
  config.x = 10;
  config.y = 10;
  config.width = 100;
  config.height = 80;
  auto child = h.app().create_child_webview("main", config);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(child->window_label(), "main");
  ASSERT_TRUE(h.wait_ready("child"));
  h.invokes().clear();
  ASSERT_TRUE(h.eval("child", "await __VORN__.core.invoke('echo', {});"));
  ASSERT_FALSE(h.invokes().empty());
  EXPECT_EQ(h.invokes().back().webview_label, "child");
  EXPECT_EQ(h.invokes().back().window_label, "main");

  auto duplicate = h.app().create_child_webview("main", config);
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error(), "A window or webview labelled child already exists");
  EXPECT_FALSE(h.app().create_child_webview("no-such-window", WindowConfig{}));

  ASSERT_TRUE(child->close());
  EXPECT_FALSE(h.app().webview("child"));
  EXPECT_TRUE(h.app().webview("main"));
}

} // namespace
} // namespace vorn::shell::testing
