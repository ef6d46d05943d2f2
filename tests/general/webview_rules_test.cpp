// The decisions of the webview management commands that need no window: the
// memory target, the application bundle of an executable path and which
// labels are the user's pop-outs.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "general/webview_management.h"

namespace vorn {
namespace {

TEST(WebviewRules, MemoryTargetFollowsModeFocusAndTray) {
  struct Case {
    std::string mode;
    bool focused;
    bool tray_hidden;
    std::optional<bool> effective_low;  // none: refused
  };
  const std::vector<Case> cases = {
      {"low", true, false, true},         {"low", false, true, true},
      {"normal", false, false, false},    {"normal", true, true, false},
      {"automatic", false, false, true},  {"automatic", true, false, false},
      {"automatic", false, true, false},  {"Low", false, false, std::nullopt},
      {"", false, false, std::nullopt},   {"automatic ", false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto answer = memory_target_override(c.mode, c.focused, c.tray_hidden);
    const std::string where = c.mode + " focused=" + std::to_string(c.focused) + " tray=" + std::to_string(c.tray_hidden);
    if (!c.effective_low) {
      ASSERT_FALSE(answer) << where;
      EXPECT_EQ(answer.error(), "mode must be automatic, normal, or low") << where;
      continue;
    }
    ASSERT_TRUE(answer) << where;
    EXPECT_EQ(answer->mode, c.mode) << where;
    EXPECT_EQ(answer->effective_low, *c.effective_low) << where;
    EXPECT_EQ(core::json_encode(*answer).dump(),
              std::string(R"({"mode":")") + c.mode + R"(","effective_low":)" + (*c.effective_low ? "true" : "false") +
                  "}");
  }
}

TEST(WebviewRules, AppBundleIsTheNearestAppNamedAncestor) {
  struct Case {
    std::string path;
    std::optional<std::string> bundle;
  };
  const std::vector<Case> cases = {
      {"/Applications/Chat.APP/Contents/MacOS/vorn", "/Applications/Chat.APP"},
      {"/usr/bin/vorn-desktop", std::nullopt},
      {"/opt/.app/vorn", std::nullopt},  // nothing before the dot
      {"/opt/Outer.app/Inner.app/bin/vorn", "/opt/Outer.app/Inner.app"},
      {"/opt/x.apps/vorn", std::nullopt},
      {"/opt/x.ap/vorn", std::nullopt},
      {"/opt/tool.app", "/opt/tool.app"},  // the path itself counts
      // A backslash is no separator here, but the answer shows it as "/".
      {"/opt/a\\b.app/vorn", "/opt/a/b.app"},
  };
  for (const auto& c : cases) EXPECT_EQ(app_bundle_path(c.path), c.bundle) << c.path;
}

TEST(WebviewRules, UserPopoutsAreDmChatAndPortalButNotTheHostHuds) {
  struct Case {
    const char* label;
    bool user_popout;
  };
  const std::vector<Case> cases = {
      {"dm-popout-42", true},
      {"chat-popout-", true},
      {"portal-popout-gallery", true},
      {"portal-popout-vorn-voice-hud", false},
      {"portal-popout-vorn-", false},
      {"main", false},
      {"stream-pip-viewer", false},
      {"DM-popout-1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_user_popout_label(c.label), c.user_popout) << c.label;
}

} // namespace
} // namespace vorn
