// The update commands and the updater plugin invoked by the embedded pages of
// a real shell: only the main window drives updates, an empty slot answers
// "no downloaded update", resource ids are checked by kind, and the shell
// refuses download_and_install from every window.

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge/command_bodies.h"
#include "bridge/command_tasks.h"
#include "page_invoke_fixture.h"
#include "peerweave/update_guard/beacon.h"
#include "peerweave/update_guard/guard.h"
#include "update/commands.h"
#include "update/plugin.h"
#include "update/state.h"
#include "vorn/shell/app.h"
#include "vorn/shell/resources.h"

namespace vorn {
namespace {

using json = nlohmann::json;

class UpdateBridge : public testing::PageInvokeTest {
 protected:
  static void SetUpTestSuite() {
    auto slot = std::make_shared<AppHandleSlot>();
    testing::PageHostSetup setup;
    setup.windows = {"main", "studio"};
    setup.register_bodies = [slot](CommandBodies& bodies, core::Runtime& runtime, const std::filesystem::path&) {
      ASSERT_TRUE(register_update_commands(bodies, UpdateCommandDeps{&runtime, slot, {}}));
    };
    setup.adjust_builder = [slot](shell::AppBuilder& builder, core::Runtime&) {
      builder.manage(std::make_shared<PendingPackage>());
      builder.manage(std::make_shared<shell::ResourceTables>());
      builder.plugin(make_updater_plugin());
      builder.plugin(shell::resources_plugin());
      builder.on_setup([slot](shell::App& app) -> shell::Result<void> {
        slot->set(app);
        return {};
      });
    };
    start_page_host(setup);
  }

  static void TearDownTestSuite() { remove_page_host_files(); }
};

TEST_F(UpdateBridge, OnlyTheMainWindowDrivesTheGuardedRoad) {
  EXPECT_EQ(invoke("update_download", {{"onEvent", "__VORN_CHANNEL__:1"}}, "studio"),
            (json{{"error", "rejected: update unavailable"}}));
  EXPECT_EQ(invoke("update_install_downloaded", json::object(), "studio"),
            (json{{"error", "rejected: update unavailable"}}));
  EXPECT_EQ(invoke("update_install_downloaded", json::object(), "main"), (json{{"error", "no downloaded update"}}));
  EXPECT_EQ(invoke("update_install_downloaded", json::object(), "main"), (json{{"error", "no downloaded update"}}));
  EXPECT_EQ(invoke("relaunch_after_update", json::object(), "main"),
            (json{{"error", "relaunch_after_update is only for macOS"}}));
  // The local network pause is on: the guard refuses before any request.
  ASSERT_TRUE(peerweave::process_update_guard().set_local_network_pause(true));
  EXPECT_EQ(invoke("update_download", {{"onEvent", "__VORN_CHANNEL__:1"}}, "main"),
            (json{{"error", std::string(peerweave::kGuardRefusal)}}));
  EXPECT_EQ(invoke("peerweave_update_check", json::object(), "main"),
            (json{{"error", std::string(peerweave::kGuardRefusal)}}));
  EXPECT_EQ(invoke("peerweave_update_check", json::object(), "studio"),
            (json{{"error", "Command peerweave_update_check not allowed by ACL"}}));
  ASSERT_TRUE(peerweave::process_update_guard().set_local_network_pause(false));
}

TEST_F(UpdateBridge, PluginResourceIdsAndTheRefusedCombinedCommand) {
  EXPECT_EQ(invoke("plugin:updater|install", {{"updateRid", 7}, {"bytesRid", 8}}, "main"),
            (json{{"error", "The resource id 7 is invalid."}}));
  EXPECT_EQ(invoke("plugin:resources|close", {{"rid", 9}}, "main"), (json{{"error", "The resource id 9 is invalid."}}));
  const auto bad_restart =
      invoke("plugin:updater|install", {{"updateRid", 7}, {"bytesRid", 8}, {"restartAfterInstall", "yes"}}, "main");
  ASSERT_TRUE(bad_restart.contains("error"));
  EXPECT_NE(bad_restart["error"], "The resource id 7 is invalid.");
  for (const char* label : {"main", "studio"}) {
    const auto combined = invoke("plugin:updater|download_and_install", {{"rid", 1}, {"onEvent", "x"}}, label);
    ASSERT_TRUE(combined.contains("error")) << label;
    EXPECT_EQ(combined["error"].get<std::string>().find("resource id"), std::string::npos) << combined.dump();
  }
  const auto from_studio = invoke("plugin:updater|check", json::object(), "studio");
  ASSERT_TRUE(from_studio.contains("error"));
}

} // namespace
} // namespace vorn
