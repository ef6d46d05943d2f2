#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_context/access_table.h"
#include "app_context/permission_sets.h"
#include "bridge/command_declarations.h"
#include "bridge/command_lookup.h"

namespace vorn {
namespace {

const AccessTable& table() {
  static const AccessTable built = build_application_access_table();
  return built;
}

bool allowed(std::string_view key, std::string_view window, bool remote = false) {
  return table().check(key, window, window, CallerOrigin{remote, remote ? "https://example.com/" : ""})
      .has_value();
}

TEST(AccessTable, IsTotal) {
  // Every key grants at least one window, and every dispatched command is granted somewhere.
  for (const auto& [key, entries] : table().allowed()) EXPECT_FALSE(entries.empty()) << key;
  for (const auto& decl : kCommandDeclarations) {
    EXPECT_TRUE(table().allowed().contains(decl.name)) << decl.name;
  }
}

struct Row {
  const char* key;
  // main, chat-popout-1, Chat-popout-1, studio, youtube-player-x, twitch-chat, remote page in main
  bool expected[7];
};

TEST(AccessTable, MatrixOfLabelsAndKeys) {
  const std::vector<Row> rows = {
      {"ptt_bind", {true, true, false, true, false, false, false}},
      {"native_voice_join", {true, true, false, true, false, false, false}},
      {"start_screen_publish", {true, true, false, true, false, false, false}},
      {"get_mnemonic_device_key", {true, true, false, true, false, false, false}},
      {"get_apple_music_user_token", {true, true, false, true, false, false, false}},
      {"get_secure_refresh_token", {true, true, false, true, false, false, false}},
      {"set_secure_refresh_token", {true, true, false, true, false, false, false}},
      {"clear_secure_refresh_token", {true, true, false, true, false, false, false}},
      {"get_or_init_token_mirror_key", {true, true, false, true, false, false, false}},
      {"peerweave_store_read", {true, false, false, false, false, false, false}},
      {"peerweave_tor_open", {true, false, false, false, false, false, false}},
      {"peerweave_beacon_service_read", {true, true, false, false, false, false, false}},
      {"youtube_player_snapshot", {false, false, false, false, true, false, false}},
      {"plugin:window|set_size", {true, true, false, true, false, false, false}},
      {"plugin:updater|check", {true, false, false, false, false, false, false}},
      {"plugin:window|set_title", {false, false, false, false, false, false, false}},
      {"plugin:fs|read_dir", {false, false, false, false, false, false, false}},
      {"no_such_command", {false, false, false, false, false, false, false}},
  };
  const char* labels[6] = {"main", "chat-popout-1", "Chat-popout-1", "studio", "youtube-player-x",
                           "twitch-chat"};
  for (const auto& row : rows) {
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(allowed(row.key, labels[i]), row.expected[i]) << row.key << " from " << labels[i];
    }
    EXPECT_EQ(allowed(row.key, "main", true), row.expected[6]) << row.key << " from a remote page";
  }
}

TEST(AccessTable, LabelPatternsMatchWholeLabels) {
  EXPECT_TRUE(allowed("ptt_bind", "chat-popout-"));
  EXPECT_FALSE(allowed("ptt_bind", "chat-popout"));
  EXPECT_FALSE(allowed("ptt_bind", "main2"));
  EXPECT_FALSE(allowed("ptt_bind", "Main"));
  EXPECT_TRUE(allowed("peerweave_beacon_service_read", "portal-popout-vorn-voice-hud"));
  EXPECT_TRUE(label_matches("a*b*c", "a/x.b.c"));
  EXPECT_FALSE(label_matches("a*b", "a/x.bc"));
}

TEST(AccessTable, RefusalNamesTheKeyAsInvoked) {
  const auto refused = table().check("peerweave_tor_open", "chat-popout-1", "chat-popout-1", {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Command peerweave_tor_open not allowed by ACL");
}

TEST(AccessTable, AdmittedNamesWithoutARoutineReachDispatch) {
  for (const char* name : {"screen_self_preview_size", "screen_share_audio_level",
                           "screen_share_voice_health", "start_screen_publish",
                           "stop_screen_publish", "switch_screen_source"}) {
    for (const char* label : {"main", "chat-popout-1", "dm-popout-x", "portal-popout-y", "studio"}) {
      EXPECT_TRUE(allowed(name, label)) << name << " from " << label;
    }
    EXPECT_FALSE(find_command(name).has_value()) << name;  // answered "not found"
  }
}

TEST(AccessTable, FileSystemScopeIsTheSecurityFolder) {
  const GlobalScope* fs = table().global_scope("fs");
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->allow.size(), 2u);
  EXPECT_EQ(fs->allow[0]["path"], "$APPDATA/vorn/security/*");
  EXPECT_EQ(fs->allow[1]["path"], "$APPDATA/vorn/security");
  EXPECT_TRUE(fs->deny.empty());
  EXPECT_EQ(table().global_scope("shell"), nullptr);
}

TEST(PermissionSets, ManifestHasTheNamedPermissions) {
  EXPECT_EQ(app_permissions().size(), 21u);
  EXPECT_EQ(app_permission_sets().size(), 5u);
  ASSERT_NE(find_permission("allow-vorn-app-commands"), nullptr);
  EXPECT_EQ(find_permission("allow-vorn-app-commands")->allow.size(), 197u);
  EXPECT_EQ(find_permission("peerweave-direct")->allow.size(), 24u);
}

} // namespace
} // namespace vorn
