// The update-guard commands invoked by the embedded pages of a real shell:
// the main page reports a policy and a release document, a pop-out is
// refused, and a pop-out hears the service-changed event when the main page
// publishes.

#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge/command_bodies.h"
#include "bridge/command_tasks.h"
#include "page_invoke_fixture.h"
#include "peerweave/update_guard/beacon.h"
#include "peerweave/update_guard/commands.h"
#include "vorn/shell/app.h"

namespace vorn {
namespace {

class GuardBridge : public testing::PageInvokeTest {
 protected:
  static void SetUpTestSuite() {
    auto slot = std::make_shared<AppHandleSlot>();
    testing::PageHostSetup setup;
    setup.windows = {"main", "dm-popout-1"};
    setup.register_bodies = [slot](CommandBodies& bodies, core::Runtime& runtime, const std::filesystem::path&) {
      ASSERT_TRUE(register_update_guard_commands(bodies, UpdateGuardCommandDeps{&runtime, slot}));
    };
    setup.adjust_builder = [slot](shell::AppBuilder& builder, core::Runtime&) {
      builder.on_setup([slot](shell::App& app) -> shell::Result<void> {
        slot->set(app);
        return {};
      });
    };
    start_page_host(setup);
  }

  static void TearDownTestSuite() { remove_page_host_files(); }

  static nlohmann::json invoke_from(const std::string& label, const std::string& command, const nlohmann::json& args) {
    return invoke(command, args, label);
  }
};

TEST_F(GuardBridge, TheMainPageReportsAndIsAnsweredWithNullOrTheRefusal) {
  EXPECT_EQ(invoke_from("main", "peerweave_update_policy", {{"mode", "normal"}, {"localNetworkPaused", nullptr}}),
            (nlohmann::json{{"ok", nullptr}}));
  EXPECT_EQ(invoke_from("main", "peerweave_update_policy", {{"localNetworkPaused", false}}),
            (nlohmann::json{{"ok", nullptr}}));
  const nlohmann::json refusal = {{"error", std::string(peerweave::kGuardRefusal)}};
  EXPECT_EQ(invoke_from("main", "peerweave_update_policy", nlohmann::json::object()), refusal);
  EXPECT_EQ(invoke_from("main", "peerweave_update_policy", {{"beaconState", {{"chain", 1}}}}), refusal);
  EXPECT_EQ(invoke_from("main", "peerweave_update_policy", {{"mode", "normal"}, {"localNetworkPaused", true}}), refusal);
  EXPECT_EQ(invoke_from("main", "peerweave_update_authorize", {{"authorization", {{"version", 1}}}}), refusal);
  EXPECT_EQ(refusal["error"].get<std::string>().size(), 42u);
  // A wrong argument type is the bridge's argument error, not the guard's.
  const auto wrong = invoke_from("main", "peerweave_update_policy", {{"localNetworkPaused", "yes"}});
  ASSERT_TRUE(wrong.contains("error"));
  EXPECT_NE(wrong, refusal);
}

TEST_F(GuardBridge, APopOutIsRefusedAndHearsTheMainPagePublish) {
  const auto policy = invoke_from("dm-popout-1", "peerweave_update_policy", {{"mode", "normal"}});
  ASSERT_TRUE(policy.contains("error")) << policy.dump();
  const auto authorize = invoke_from("dm-popout-1", "peerweave_update_authorize", {{"authorization", 1}});
  ASSERT_TRUE(authorize.contains("error")) << authorize.dump();

  ASSERT_TRUE(testing::call_in_page(page("dm-popout-1"),
                                    "window.__changed = 0; await window.__VORN__.event.listen("
                                    "'vorn-peerweave-service-changed', () => { window.__changed++; }); return true;"));
  EXPECT_EQ(invoke_from("main", "peerweave_beacon_service_publish",
                        {{"mode", "normal"}, {"beacon", {{"b", 1}}}, {"ready", true}}),
            (nlohmann::json{{"ok", nullptr}}));
  std::optional<nlohmann::json> changed;
  for (int attempt = 0; attempt < 200 && !(changed && *changed == 1); ++attempt) {
    changed = testing::call_in_page(page("dm-popout-1"), "return window.__changed;");
  }
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, 1);
  EXPECT_EQ(invoke_from("dm-popout-1", "peerweave_beacon_service_read", nlohmann::json::object()),
            (nlohmann::json{{"ok", {{"mode", "normal"}, {"beacon", {{"b", 1}}}, {"ready", true}}}}));
}

} // namespace
} // namespace vorn
