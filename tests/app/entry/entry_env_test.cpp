#include <clocale>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "entry_temp.h"
#include "app/entry_env.h"
#include "app/run.h"
#include "vorn/core/worker_count.h"

namespace vorn {
namespace {

using testing::TempDir;
using testing::ScopedEnv;
using testing::write_plain;

TEST(WorkerCountStep, WritesTheClampedDefaultOnlyWhenTheVariableIsAbsent) {
  struct Case {
    std::optional<std::string> before;
    std::string expected;
  };
  const std::string fallback = core::default_worker_count_text(core::available_processors());
  const std::vector<Case> cases = {
      {std::nullopt, fallback},
      {"", ""},    // present but empty counts as set
      {"3", "3"},
      {"999", "999"},
  };
  for (const auto& c : cases) {
    ScopedEnv env(core::kWorkerThreadsEnv, c.before);
    EXPECT_EQ(core::ensure_worker_count_env(), !c.before.has_value());
    const char* after = std::getenv(core::kWorkerThreadsEnv);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after, c.expected) << "before: " << c.before.value_or("<unset>");
  }
  const int written = std::stoi(fallback);
  EXPECT_GE(written, 2);
  EXPECT_LE(written, 8);
}

TEST(GstRegistryStep, PointsTheRegistryIntoTheCacheOnlyUnderAnAppImage) {
  struct Case {
    const char* name;
    EnvVars vars;
    bool make_succeeds;
    std::optional<std::string> registry;  // expected GST_REGISTRY afterwards
    std::optional<std::string> made;      // directory asked for
  };
  const std::vector<Case> cases = {
      {"home fallback", {{"APPIMAGE", "/a.AppImage"}, {"HOME", "/home/u"}}, true,
       "/home/u/.cache/chat.vorn.desktop/gstreamer-registry.bin", "/home/u/.cache/chat.vorn.desktop"},
      {"xdg cache wins", {{"APPIMAGE", ""}, {"HOME", "/home/u"}, {"XDG_CACHE_HOME", "/c"}}, true,
       "/c/chat.vorn.desktop/gstreamer-registry.bin", "/c/chat.vorn.desktop"},
      {"not an AppImage", {{"HOME", "/home/u"}}, true, std::nullopt, std::nullopt},
      {"already set", {{"APPIMAGE", "/a"}, {"HOME", "/home/u"}, {"GST_REGISTRY", "/mine.bin"}}, true,
       "/mine.bin", std::nullopt},
      {"no base", {{"APPIMAGE", "/a"}}, true, std::nullopt, std::nullopt},
      {"directory refused", {{"APPIMAGE", "/a"}, {"HOME", "/home/u"}}, false, std::nullopt,
       "/home/u/.cache/chat.vorn.desktop"},
  };
  for (const auto& c : cases) {
    MapEnv env(c.vars);
    std::optional<std::string> made;
    const bool set = apply_gst_registry(env, [&](const std::filesystem::path& dir) {
      made = dir.string();
      return c.make_succeeds;
    });
    EXPECT_EQ(env.get("GST_REGISTRY"), c.registry) << c.name;
    EXPECT_EQ(made, c.made) << c.name;
    EXPECT_EQ(set, c.registry.has_value() && !c.vars.contains("GST_REGISTRY")) << c.name;
  }
}

TEST(GstRegistryStep, CreatesTheCacheDirectoryOnDisk) {
  TempDir home;
  MapEnv env({{"APPIMAGE", "/a"}, {"HOME", home.path().string()}});
  ASSERT_TRUE(apply_gst_registry(env));
  const auto dir = home.path() / ".cache" / "chat.vorn.desktop";
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_EQ(env.get("GST_REGISTRY"), (dir / "gstreamer-registry.bin").string());
}

TEST(WebkitSandboxStep, TurnsTheSandboxOffOnlyWhenAppArmorSaysExactlyOne) {
  struct Case {
    std::optional<std::string> file;  // nullopt: no such file
    EnvVars vars;
    bool switched;
  };
  const EnvVars appimage = {{"APPIMAGE", "/a"}};
  const std::vector<Case> cases = {
      {"1\n", appimage, true},
      {"  1 \n", appimage, true},
      {"0\n", appimage, false},
      {"", appimage, false},
      {"11\n", appimage, false},
      {std::nullopt, appimage, false},
      {"1\n", {}, false},  // not an AppImage
      {"1\n", {{"APPIMAGE", "/a"}, {"WEBKIT_FORCE_SANDBOX", ""}}, false},
      {"1\n", {{"APPIMAGE", "/a"}, {"WEBKIT_FORCE_SANDBOX", "1"}}, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto file = dir.path() / "apparmor_restrict_unprivileged_userns";
    if (c.file) write_plain(file, *c.file);
    MapEnv env(c.vars);
    std::string written;
    const bool set = apply_webkit_sandbox_switch(env, file, [&](std::string_view text) { written += text; });
    const std::string label = c.file.value_or("<missing>");
    EXPECT_EQ(set, c.switched) << label;
    if (c.switched) {
      EXPECT_EQ(env.get("WEBKIT_FORCE_SANDBOX"), "0") << label;
      EXPECT_EQ(written, kAppArmorSandboxNotice) << label;
    } else {
      EXPECT_EQ(env.get("WEBKIT_FORCE_SANDBOX"),
                c.vars.contains("WEBKIT_FORCE_SANDBOX")
                    ? std::optional<std::string>(c.vars.at("WEBKIT_FORCE_SANDBOX"))
                    : std::nullopt)
          << label;
      EXPECT_EQ(written, "") << label;
    }
  }
}

TEST(AutostartLaunch, MatchesOnlyTheExactSwitchAnywhereInTheArguments) {
  struct Case {
    std::vector<std::string> args;
    bool expected;
  };
  const std::vector<Case> cases = {
      {{"/usr/bin/vorn-desktop"}, false},
      {{"/usr/bin/vorn-desktop", "--vorn-autostart"}, true},
      {{"/usr/bin/vorn-desktop", "vorn://x", "--vorn-autostart"}, true},
      {{"--vorn-autostart"}, true},  // the program path counts too
      {{"/usr/bin/vorn-desktop", "--vorn-autostart=1"}, false},
      {{"/usr/bin/vorn-desktop", "--VORN-AUTOSTART"}, false},
      {{"/usr/bin/vorn-desktop", "--vorn-autostar"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_autostart_launch(c.args), c.expected) << ::testing::PrintToString(c.args);
  }
}

TEST(NumericLocale, IsCWhateverTheUserLocaleSaysAndTheReplacedOneIsReported) {
  struct Case {
    std::optional<std::string> lc_numeric;
    std::optional<std::string> previous;
  };
  const std::vector<Case> cases = {
      {"C.UTF-8", "C.UTF-8"},
      {"C", std::nullopt},
      {"POSIX", std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv all("LC_ALL", std::nullopt);
    ScopedEnv numeric("LC_NUMERIC", c.lc_numeric);
    EXPECT_EQ(fix_numeric_locale(), c.previous) << *c.lc_numeric;
    EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
  }
  std::setlocale(LC_ALL, "C");
}

} // namespace
} // namespace vorn
