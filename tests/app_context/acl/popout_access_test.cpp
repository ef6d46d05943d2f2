// The access table in front of the registered command bodies, inside a real
// shell: a chat pop-out window may not reach the Peerweave commands even now
// that they have bodies, and the access table's names without a routine are
// answered as unknown commands.

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vorn/core/files.h"
#include "app/command_registry.h"
#include "page_invoke_fixture.h"

namespace vorn {
namespace {

constexpr const char* kPopoutLabel = "chat-popout-1";


class PopoutAccess : public testing::PageInvokeTest {
 protected:
  static void SetUpTestSuite() {
    testing::PageHostSetup setup;
    // The pop-out loads the same page as the main window; only its label differs.
    setup.windows = {kPopoutLabel};
    setup.denoise_state = false;
    setup.register_bodies = [](CommandBodies& bodies, core::Runtime& runtime, const std::filesystem::path& data) {
      // The command bodies keep their data under the private directory.
      frame_store_ = new WindowFrameStore(core::DirResult(data));
      CommandDeps deps;
      deps.app_data_dir = [data] { return core::DirResult(data); };
      deps.runtime = &runtime;
      deps.frame_store = frame_store_;
      ASSERT_TRUE(register_command_bodies(bodies, deps).has_value());
    };
    start_page_host(setup);
  }

  static void TearDownTestSuite() { remove_page_host_files(); }

  // Invokes `command` from the pop-out's page: {"ok": value} or {"error": text}.
  static nlohmann::json invoke(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
    return PageInvokeTest::invoke(command, args, kPopoutLabel);
  }

  static inline WindowFrameStore* frame_store_ = nullptr;
};

TEST_F(PopoutAccess, PeerweaveCommandsAreRefusedBeforeTheirBodies) {
  const nlohmann::json args = {{"kind", "central"}, {"accountId", "01234567-89ab-4def-8123-456789abcdef"}};
  for (const char* command : {"peerweave_store_claim", "peerweave_account_secret_get"}) {
    EXPECT_EQ(invoke(command, args),
              (nlohmann::json{{"error", "Command " + std::string(command) + " not allowed by ACL"}}));
  }
}

TEST_F(PopoutAccess, IdentityKeysAreAdmittedButServeOnlyTheMainWindow) {
  // The access table lets every app window reach these two; the mnemonic is
  // the account's root secret, so the bodies refuse the pop-out themselves.
  const nlohmann::json refused = {{"error", "Account secrets are only available in the main window"}};
  EXPECT_EQ(invoke("generate_vorn_key"), refused);
  EXPECT_EQ(invoke("derive_keypair", {{"mnemonicWords", "abandon abandon abandon abandon abandon abandon abandon "
                                                        "abandon abandon abandon abandon about"}}),
            refused);
}

TEST_F(PopoutAccess, AdmittedNamesWithoutARoutineAreNotFound) {
  for (const char* command : {"screen_self_preview_size", "screen_share_audio_level", "screen_share_voice_health",
                              "start_screen_publish", "stop_screen_publish", "switch_screen_source"}) {
    EXPECT_EQ(invoke(command), (nlohmann::json{{"error", "Command " + std::string(command) + " not found"}}));
  }
}

TEST_F(PopoutAccess, RegisteredBodiesAnswerThePopoutWhereAdmitted) {
  // Admitted for pop-outs and now registered: answered by its body.
  auto answer = invoke("list_blocked_apps");
  EXPECT_EQ(answer, (nlohmann::json{{"ok", nlohmann::json::array()}}));
}

TEST_F(PopoutAccess, TheRefreshTokenIsAdmittedAndTheWrapperAnsweredCommandsAnswer) {
  // Granted to the pop-outs for their sign-in: the access table lets them through
  // (the keyring body belongs to the desktop credentials and answers once built).
  for (const char* command : {"get_secure_refresh_token", "clear_secure_refresh_token"}) {
    const auto answer = invoke(command);
    EXPECT_NE(answer, (nlohmann::json{{"error", "Command " + std::string(command) + " not allowed by ACL"}}))
        << command;
  }
  // Commands whose wrapper carries the body answer null even with nothing running.
  EXPECT_EQ(invoke("attenuation_signal", {{"speaking", true}}), (nlohmann::json{{"ok", nullptr}}));
  EXPECT_EQ(invoke("attenuation_end"), (nlohmann::json{{"ok", nullptr}}));
  EXPECT_EQ(invoke("stop_radio_icy_watch"), (nlohmann::json{{"ok", nullptr}}));
  EXPECT_EQ(invoke("set_vexilor_strength", {{"strength", 0.5}}), (nlohmann::json{{"ok", nullptr}}));
  EXPECT_EQ(invoke("set_input_gate_threshold", {{"rms", -1.0}}), (nlohmann::json{{"ok", nullptr}}));
}

} // namespace
} // namespace vorn
