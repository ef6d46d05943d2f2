// The registered command bodies answered through the dispatcher, with a real
// data directory in a temporary folder and a real async runtime.

#include <chrono>
#include <cstdlib>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vorn/core/files.h"
#include "../support/temp_dir.h"
#include "bridge/command_dispatcher.h"
#include "app/command_registry.h"
#include "app/startup_prefs.h"
#include "vorn/core/runtime.h"
#include "memory_keychain.h"

namespace vorn {
namespace {

// A guard against a lost answer, not a measure.
constexpr auto kAnswerGuard = std::chrono::seconds(30);
constexpr const char* kAccount = "01234567-89ab-4def-8123-456789abcdef";
constexpr const char* kMainOnly = "Account secrets are only available in the main window";
constexpr const char* kMnemonic =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";

class LabelSite final : public CallSite {
 public:
  explicit LabelSite(std::string label) : label_(std::move(label)) {}
  bool calling_window_qualifies() const override { return true; }
  bool has_managed_state(ManagedState) const override { return true; }
  std::string window_label() const override { return label_; }

 private:
  std::string label_;
};

using vorn::testing::MemoryKeychain;

class CommandRegistry : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process-wide crash records resolve their directory from here on first use.
    xdg_ = new testing::TempDir();
    ::setenv("XDG_DATA_HOME", xdg_->path().c_str(), 1);
    runtime_ = new core::Runtime(core::RuntimeConfig{2});
  }

  void SetUp() override {
    std::filesystem::create_directories(home() / "Downloads");
    std::filesystem::create_directories(home() / "Music");
    frame_store_ = std::make_unique<WindowFrameStore>(core::DirResult(data_dir()));
    CommandDeps deps;
    deps.app_data_dir = [dir = data_dir()] { return core::DirResult(dir); };
    deps.runtime = runtime_;
    deps.frame_store = frame_store_.get();
    deps.keychain = std::make_shared<MemoryKeychain>();
    deps.env = [home = home().string()](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "HOME") return home;
      return std::nullopt;
    };
    ASSERT_TRUE(register_command_bodies(bodies_, deps).has_value());
  }

  [[nodiscard]] std::filesystem::path data_dir() const { return temp_.path() / "data"; }
  [[nodiscard]] std::filesystem::path home() const { return temp_.path() / "home"; }

  // One invoke from `window`, answered now or by a task: runs tasks inline.
  CommandAnswer invoke(const std::string& name, CommandPayload payload = nlohmann::json::object(),
                       const std::string& window = "main") {
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    auto answer = promise->get_future();
    CommandCall call{{name, std::move(payload), {}, std::make_shared<LabelSite>(window)},
                     Reply([promise](CommandAnswer a) { promise->set_value(std::move(a)); }),
                     std::nullopt};
    EXPECT_TRUE(dispatcher_.dispatch(std::move(call))) << name;
    if (answer.wait_for(kAnswerGuard) != std::future_status::ready) {
      return CommandAnswer::error("<no answer>");
    }
    return answer.get();
  }

  static inline testing::TempDir* xdg_ = nullptr;
  static inline core::Runtime* runtime_ = nullptr;
  testing::TempDir temp_;
  std::unique_ptr<WindowFrameStore> frame_store_;
  CommandBodies bodies_;
  CommandDispatcher dispatcher_{bodies_, [](std::function<void()> job) { job(); }};
};

struct Case {
  std::string command;
  nlohmann::json args;
  std::string window;
  // The answer as the page gets it: an error as a JSON string, a value as its
  // JSON text. A leading '~' checks only that the answer is a value of this type.
  std::string expected;
  bool error = false;
};

[[nodiscard]] std::string type_of(const std::string& json_text) {
  return nlohmann::json::parse(json_text).type_name();
}

void check(const Case& c, const CommandAnswer& answer) {
  const std::string where = c.command + " " + c.args.dump() + " from " + c.window;
  ASSERT_EQ(answer.is_error(), c.error) << where << ": " << answer.text();
  if (c.error) {
    EXPECT_EQ(answer.text(), c.expected) << where;
  } else if (c.expected.starts_with("~")) {
    EXPECT_EQ(type_of(answer.text()), c.expected.substr(1)) << where << ": " << answer.text();
  } else {
    EXPECT_EQ(answer.text(), c.expected) << where;
  }
}

TEST_F(CommandRegistry, EachRegisteredCommandAnswersThroughTheDispatcher) {
  const nlohmann::json none = nlohmann::json::object();
  const std::string downloads = (home() / "Downloads").string();
  const std::string music = (home() / "Music").string();
  const std::string records = "peerweave/" + std::string(64, 'a') + "/records/";
  const std::vector<Case> cases = {
      // Window frame
      {"get_window_frame", none, "main", "\"vorn\""},
      {"set_window_frame", {{"frame", "system"}}, "main", "null"},
      {"get_window_frame", none, "main", "\"system\""},
      {"get_launch_window_frame", none, "main", "\"system\""},
      {"set_window_frame", {{"frame", "native"}}, "main",
       "invalid args `frame` for command `set_window_frame`: unknown variant `native`, expected `vorn` or `system`",
       true},
      // Start-up preferences
      {"get_startup_prefs", none, "main", R"({"start_minimized":false,"close_quits":false})"},
      {"set_startup_prefs", {{"prefs", {{"close_quits", true}}}}, "main", "null"},
      {"get_startup_prefs", none, "main", R"({"start_minimized":false,"close_quits":true})"},
      {"set_startup_prefs", {{"prefs", {{"close_quits", "yes"}}}}, "main",
       "invalid args `prefs` for command `set_startup_prefs`: invalid type: string \"yes\", expected a boolean",
       true},
      // Voice rejoin snapshot
      {"voice_update_rejoin_save", {{"snapshot", "call-1"}}, "main", "null"},
      {"voice_update_rejoin_take", none, "main", "\"call-1\""},
      {"voice_update_rejoin_take", none, "main", "null"},
      {"voice_update_rejoin_save", {{"snapshot", "call-1"}}, "chat-popout-1",
       "only the main window keeps the call to rejoin", true},
      // Previous run and exit intent
      {"previous_crash", none, "main", "null"},
      {"dismiss_crash_report", none, "main", "null"},
      {"mark_exit_intent", {{"kind", "user-quit"}}, "main", "null"},
      {"clear_exit_intent", none, "main", "null"},
      {"mark_exit_intent", none, "main",
       "invalid args `kind` for command `mark_exit_intent`: command mark_exit_intent missing required key kind", true},
      // Application lists
      {"list_blocked_apps", none, "main", "[]"},
      {"add_blocked_app", {{"exeName", "Game.EXE"}, {"displayName", "Game"}}, "main",
       R"([{"exe_name":"game.exe","display_name":"Game"}])"},
      {"list_blocked_apps", none, "main", R"([{"exe_name":"game.exe","display_name":"Game"}])"},
      {"remove_blocked_app", {{"exeName", "game.exe"}}, "main", "[]"},
      {"remove_blocked_app", {{"exeName", "game.exe"}}, "main", "That app is not blocked", true},
      {"add_registered_app", {{"exeName", "game.exe"}, {"displayName", "Game"}}, "main",
       R"([{"exe_name":"game.exe","display_name":"Game"}])"},
      {"add_registered_app", {{"exeName", "notes.txt"}, {"displayName", "Notes"}}, "main",
       "Pick a Windows .exe file", true},
      {"list_registered_apps", none, "main", R"([{"exe_name":"game.exe","display_name":"Game"}])"},
      {"remove_registered_app", {{"exeName", "none.exe"}}, "main", "That app is not registered", true},
      // Game detection
      {"get_running_games", none, "main", "~array"},
      {"release_game_scan_cache", none, "main", "null"},
      {"detect_foreground_game", none, "main", "null"},
      {"steam_is_installed", none, "main", "false"},
      // Download folders
      {"download_default_directory", none, "main", nlohmann::json(downloads).dump()},
      {"download_approve_folder", {{"path", downloads}}, "main", nlohmann::json(downloads).dump()},
      {"download_approve_folder", {{"path", "relative"}}, "main", "relative is not a folder", true},
      {"download_adopt_saved_folder", {{"path", music}}, "main", "true"},
      {"download_adopt_saved_folder", {{"path", music}}, "main", "false"},
      {"download_adopt_saved_folder", {{"path", 7}}, "main",
       "invalid args `path` for command `download_adopt_saved_folder`: invalid type: integer `7`, expected a string",
       true},
      // System figures
      {"get_system_stats", none, "main", "~object"},
      {"get_platform_info", none, "main", "~object"},
      {"read_system_specs", none, "main", "~object"},
      {"read_system_stats", none, "main", "~object"},
      {"linux_renderer_cpu", none, "main", "null"},
      // Without a display in its environment the idle time is unknown.
      {"get_idle_seconds", none, "main", "null"},
      // Identity keys and launch id: the main window only
      {"generate_vorn_key", none, "main", "~object"},
      {"generate_vorn_key", none, "chat-popout-1", kMainOnly, true},
      {"derive_keypair", {{"mnemonicWords", kMnemonic}}, "main", "~object"},
      {"derive_keypair", {{"mnemonicWords", kMnemonic}}, "chat-popout-1", kMainOnly, true},
      {"derive_keypair", {{"mnemonicWords", "not words"}}, "main",
       "Invalid mnemonic: mnemonic contains an unknown word (word 0)", true},
      {"peerweave_native_launch_id", none, "main", "~string"},
      {"peerweave_native_launch_id", none, "studio", kMainOnly, true},
      // Record store
      {"peerweave_store_claim", {{"kind", "central"}, {"accountId", kAccount}}, "main", "~number"},
      {"peerweave_store_claim", {{"kind", "central"}, {"accountId", "Nope"}}, "main", "Invalid account id", true},
      {"peerweave_store_claim", {{"kind", "central"}, {"accountId", kAccount}}, "chat-popout-1", kMainOnly, true},
      {"peerweave_store_list",
       {{"kind", "central"}, {"accountId", kAccount}, {"prefix", records}, {"limit", 10}}, "main",
       R"({"paths":[]})"},
      {"peerweave_store_list",
       {{"kind", "central"}, {"accountId", kAccount}, {"prefix", ""}, {"limit", 10}}, "main",
       "peerweave store path is invalid", true},
      {"peerweave_store_list", {{"kind", "central"}, {"accountId", kAccount}, {"prefix", ""}}, "main",
       "invalid args `limit` for command `peerweave_store_list`: command peerweave_store_list missing required key "
       "limit",
       true},
      {"peerweave_store_free_space", {{"kind", "central"}, {"accountId", kAccount}}, "main", "~number"},
      {"peerweave_store_erase", {{"kind", "central"}, {"accountId", kAccount}}, "main", "null"},
      {"peerweave_store_erase", {{"kind", "elsewhere"}, {"accountId", kAccount}}, "main", "Unknown account scope",
       true},
      {"peerweave_store_remove",
       {{"kind", "central"}, {"accountId", kAccount}, {"path", "a/b"}, {"epoch", 1}}, "studio", kMainOnly, true},
      {"peerweave_store_read", {{"kind", "central"}, {"accountId", kAccount}, {"path", "a/b"}}, "studio", kMainOnly,
       true},
      {"peerweave_store_read_together",
       {{"kind", "central"}, {"accountId", kAccount}, {"journal", "j"}, {"revision", "r"}, {"paths", {"a"}}},
       "studio", kMainOnly, true},
      {"peerweave_store_scan_together",
       {{"kind", "central"}, {"accountId", kAccount}, {"journal", "j"}, {"revision", "r"}, {"prefix", ""},
        {"limit", 1}},
       "studio", kMainOnly, true},
      {"peerweave_store_write", none, "studio", kMainOnly, true},
      // Account secrets
      {"peerweave_account_secret_set",
       {{"kind", "central"}, {"accountId", kAccount}, {"name", "store"}, {"value", "s3cret"}}, "main", "false"},
      {"peerweave_account_secret_get", {{"kind", "central"}, {"accountId", kAccount}, {"name", "store"}}, "main",
       "\"s3cret\""},
      {"peerweave_account_secret_backend", {{"kind", "central"}, {"accountId", kAccount}}, "main", "~string"},
      {"peerweave_account_secret_delete", {{"kind", "central"}, {"accountId", kAccount}, {"name", "store"}},
       "main", "null"},
      {"peerweave_account_secret_get", {{"kind", "central"}, {"accountId", kAccount}, {"name", "store"}}, "main",
       "null"},
      {"peerweave_account_secret_get", {{"kind", "central"}, {"accountId", kAccount}, {"name", "tor"}}, "main",
       "This key is not available to the webview", true},
      {"peerweave_account_secret_clear", {{"kind", "central"}, {"accountId", kAccount}}, "main", "null"},
      {"peerweave_account_secret_clear", {{"kind", "central"}, {"accountId", kAccount}}, "chat-popout-1",
       kMainOnly, true},
  };
  for (const auto& c : cases) {
    check(c, invoke(c.command, c.args, c.window));
  }
}

TEST_F(CommandRegistry, DerivesTheKeyThatGenerationAnnounced) {
  auto generated = invoke("generate_vorn_key");
  ASSERT_FALSE(generated.is_error()) << generated.text();
  const auto identity = nlohmann::json::parse(generated.text());
  auto derived = invoke("derive_keypair", nlohmann::json{{"mnemonicWords", identity["mnemonic"]}});
  ASSERT_FALSE(derived.is_error()) << derived.text();
  EXPECT_EQ(nlohmann::json::parse(derived.text())["public_key_hex"], identity["public_key_hex"]);
}

TEST_F(CommandRegistry, StoreWriteTakesTheRawRequestBody) {
  // A body that does not decode is the store's error, not a binding error.
  auto answer = invoke("peerweave_store_write", RawBytes{1, 2, 3});
  ASSERT_TRUE(answer.is_error());
  EXPECT_FALSE(answer.text().starts_with("invalid args")) << answer.text();
  EXPECT_NE(answer.text(), "peerweave_store_write is not available yet");
}

TEST_F(CommandRegistry, RegisteredCommandsLeaveTheMissingList) {
  CommandBodies before;
  const auto missing_before = before.missing_bodies();
  const auto missing_after = bodies_.missing_bodies();

  std::cout << "missing bodies (" << missing_after.size() << "):";
  for (auto name : missing_after) std::cout << ' ' << name;
  std::cout << '\n';

  EXPECT_LT(missing_after.size(), missing_before.size());
  for (const char* name :
       {"get_window_frame", "set_window_frame", "get_launch_window_frame", "get_startup_prefs", "set_startup_prefs",
        "voice_update_rejoin_save", "voice_update_rejoin_take", "previous_crash", "dismiss_crash_report",
        "clear_exit_intent", "mark_exit_intent", "list_blocked_apps", "get_running_games",
        "download_approve_folder", "get_system_stats", "read_system_specs", "generate_vorn_key", "derive_keypair",
        "peerweave_native_launch_id", "peerweave_store_claim", "peerweave_store_write",
        "peerweave_account_secret_set"}) {
    EXPECT_EQ(std::find(missing_after.begin(), missing_after.end(), name), missing_after.end()) << name;
  }
  // A second registration of the same bodies is refused, not doubled.
  EXPECT_FALSE(register_command_bodies(bodies_, CommandDeps{}).has_value());
}

} // namespace
} // namespace vorn
