#include "app/startup_env.h"

#include <gtest/gtest.h>

namespace vorn {
namespace {

TEST(StartupEnvDirs, XdgVariablesMustBeAbsoluteUtf8) {
  struct Case {
    EnvVars vars;
    std::optional<std::filesystem::path> data;
    std::optional<std::filesystem::path> config;
  };
  const Case cases[] = {
      {{{"XDG_DATA_HOME", "/d"}, {"XDG_CONFIG_HOME", "/c"}, {"HOME", "/h"}},
       "/d/chat.vorn.desktop", "/c/chat.vorn.desktop"},
      {{{"XDG_DATA_HOME", "rel/d"}, {"XDG_CONFIG_HOME", "./c"}, {"HOME", "/h"}},
       "/h/.local/share/chat.vorn.desktop", "/h/.config/chat.vorn.desktop"},
      {{{"XDG_DATA_HOME", "/d\xff"}, {"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}},
       "/h/.local/share/chat.vorn.desktop", "/h/.config/chat.vorn.desktop"},
      {{{"XDG_DATA_HOME", "rel"}}, std::nullopt, std::nullopt},
      {{{"HOME", "/h\xfe"}}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const MapEnv env(c.vars);
    EXPECT_EQ(startup_app_data_dir(env), c.data);
    EXPECT_EQ(startup_app_config_dir(env), c.config);
  }
}

} // namespace
} // namespace vorn
