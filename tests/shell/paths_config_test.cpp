/*
 * Covers three parts of the shell that are tested here without the harness: the application
 * directories worked out from environment variables, the window record's conversion to and from
 * JSON, and the registrations an application builder refuses. Failures are expected as returned
 * errors, and most checks compare their text.
 */
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "scoped_env.h"
#include "vorn/shell/paths.h"
#include "vorn/shell/window_config.h"

namespace vorn::shell {
namespace {

using vorn::testing::ScopedEnv;

TEST(PathResolverTest, XdgVariablesGiveTheApplicationDirectories) {
  // The variables are set before the resolver is made, so the test holds whether it reads them
  // then or at each call.
  ScopedEnv data("XDG_DATA_HOME", "/x/data");
  ScopedEnv config("XDG_CONFIG_HOME", "/x/config");
  ScopedEnv cache("XDG_CACHE_HOME", "/x/cache");
  PathResolver paths;
  EXPECT_EQ(paths.app_data_dir()->string(), "/x/data/chat.vorn.desktop");
  EXPECT_EQ(paths.app_config_dir()->string(), "/x/config/chat.vorn.desktop");
  EXPECT_EQ(paths.app_cache_dir()->string(), "/x/cache/chat.vorn.desktop");
  EXPECT_EQ(paths.app_log_dir()->string(), "/x/data/chat.vorn.desktop/logs");
}

// Takes the three unusable forms in turn: unset for data, relative for config and empty for cache.
// Each must give the default folder under HOME, for example /home/u/.config for the relative one.
TEST(PathResolverTest, UnsetOrRelativeVariablesFallBackToHome) {
  ScopedEnv home("HOME", "/home/u");
  ScopedEnv data("XDG_DATA_HOME", nullptr);
  ScopedEnv config("XDG_CONFIG_HOME", "relative/config");
  ScopedEnv cache("XDG_CACHE_HOME", "");
  PathResolver paths;
  EXPECT_EQ(paths.app_data_dir()->string(), "/home/u/.local/share/chat.vorn.desktop");
  EXPECT_EQ(paths.app_config_dir()->string(), "/home/u/.config/chat.vorn.desktop");
  EXPECT_EQ(paths.app_cache_dir()->string(), "/home/u/.cache/chat.vorn.desktop");
}

// HOME has to be removed as well, or the data directory would fall back to it as in the test
// above.
TEST(PathResolverTest, NoUsableVariableAndNoHomeIsAnError) {
  ScopedEnv home("HOME", nullptr);
  ScopedEnv data("XDG_DATA_HOME", nullptr);
  auto dir = PathResolver().app_data_dir();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(), "Neither XDG_DATA_HOME nor HOME names an absolute directory");
}

TEST(WindowConfigTest, JsonRoundTripKeepsEveryField) {
  WindowConfig config;
  config.label = "main";
  config.url = "index.html";
  config.title = "Vorn";
  config.width = 1280;
  config.height = 800;
  config.min_width = 960;
  config.min_height = 600;
  config.center = true;
  config.visible = false;
  config.decorations = false;
  config.background_color = Rgba{12, 20, 32, 255};
  nlohmann::json json = config;
  EXPECT_EQ(json["minWidth"], 960);
  EXPECT_EQ(json["backgroundColor"], (nlohmann::json{12, 20, 32, 255}));
  // The position was never set, so its key must be left out entirely, not written as null.
  EXPECT_FALSE(json.contains("x"));
  auto parsed = parse_window_config(json);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*parsed, config);
}

TEST(WindowConfigTest, AbsentKeysKeepDefaultsAndWrongTypesAreErrors) {
  // The JSON keys are in camel case, so alwaysOnTop fills always_on_top; resizable and url are not
  // given and keep their defaults.
  auto parsed = parse_window_config(nlohmann::json{{"label", "studio"}, {"alwaysOnTop", true}});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->label, "studio");
  EXPECT_TRUE(parsed->always_on_top);
  EXPECT_TRUE(parsed->resizable);
  EXPECT_EQ(parsed->url, "index.html");

  // In turn: a string for a number, a colour with two components, a component of 300 where 255 is
  // the highest, and an array in place of the object.
  for (const auto& bad : {nlohmann::json{{"width", "wide"}}, nlohmann::json{{"backgroundColor", {1, 2}}},
                          nlohmann::json{{"backgroundColor", {1, 2, 3, 300}}}, nlohmann::json::array()}) {
    auto refused = parse_window_config(bad);
    EXPECT_FALSE(refused) << bad.dump();
    // The expectation above does not stop the loop, so error() is read only if there is one.
    if (!refused) {
      EXPECT_TRUE(refused.error().starts_with("Invalid window record: ")) << refused.error();
    }
  }
}

} // namespace
} // namespace vorn::shell

#include "vorn/shell/app.h"

namespace vorn::shell {
namespace {

// The registering calls return the builder for chaining, so a refusal shows up only in the result
// of build().
TEST(AppBuilderTest, RefusesDuplicatePluginsAndSchemesItCannotOwn) {
  struct Case {
    const char* name;
    std::function<void(AppBuilder&)> configure;
    const char* error;
  };
  const Case cases[] = {
      {"duplicate plugin", [](AppBuilder& b) { b.plugin(Plugin{"x"}).plugin(Plugin{"x"}); }, "Plugin x is registered twice"},
      {"reserved plugin", [](AppBuilder& b) { b.plugin(Plugin{"event"}); }, "Invalid plugin name \"event\""},
      {"web scheme", [](AppBuilder& b) { b.uri_scheme("https", {}); }, "The URI scheme \"https\" cannot be registered"},
      {"app scheme", [](AppBuilder& b) { b.uri_scheme("vorn-app", {}); }, "The URI scheme \"vorn-app\" cannot be registered"},
      {"twice", [](AppBuilder& b) { b.uri_scheme("studio", {}).uri_scheme("studio", {}); },
       "The URI scheme \"studio\" cannot be registered"},
  };
  // A new builder for each case keeps one case's registrations from causing the next one's error.
  for (const auto& c : cases) {
    AppBuilder builder;
    c.configure(builder);
    auto built = builder.build();
    ASSERT_FALSE(built) << c.name;
    EXPECT_EQ(built.error(), c.error) << c.name;
  }
}

} // namespace
} // namespace vorn::shell
