// `native_screen_audio_apps` invoked from the page of `main`, against a
// headless PulseAudio with one detached pacat player.

#include <gtest/gtest.h>
#include <signal.h>

#include "media/linux_share_audio/commands.h"
#include "page_invoke_fixture.h"
#include "sound_server.h"

namespace vorn {
namespace {

using testing::SoundServer;

// Runs the command through a real page call. The sound server, its player and the page host are
// set up once for the suite, with the player started before the command is asked for the apps.
class ShareAudioCommand : public testing::PageInvokeTest {
 protected:
  static void SetUpTestSuite() {
    server_ = new SoundServer();
    ASSERT_TRUE(SoundServer::ok()) << "no sound server";
    player_ = new testing::Player(*server_, "Command Tone", "commandplay");
    testing::PageHostSetup setup;
    // The second window has to exist, so that its refusal is about access and not about an unknown
    // window.
    setup.windows = {"main", "popout"};
    setup.register_bodies = [](CommandBodies& bodies, core::Runtime& runtime, const std::filesystem::path&) {
      ASSERT_TRUE(register_linux_share_audio_commands(bodies, LinuxShareAudioCommandDeps{&runtime, nullptr, {}}));
    };
    start_page_host(setup);
  }
  static void TearDownTestSuite() {
    // The player was built on the server, so it goes first.
    delete player_;
    delete server_;
    remove_page_host_files();
  }
  static inline SoundServer* server_ = nullptr;
  static inline testing::Player* player_ = nullptr;
};

TEST_F(ShareAudioCommand, MainGetsTheAppsAndOthersAreRefused) {
  const auto apps = invoke("native_screen_audio_apps");
  ASSERT_TRUE(apps.contains("ok")) << apps.dump();
  // One player is running, so exactly one entry is expected; an extra one would mean other streams
  // are listed as apps.
  ASSERT_EQ(apps["ok"].size(), 1U) << apps.dump();
  EXPECT_EQ(apps["ok"][0]["name"], "Command Tone");
  EXPECT_TRUE(apps["ok"][0]["id"].get<std::string>().starts_with("app:"));
  EXPECT_EQ(apps["ok"][0].begin().key(), "id");

  // Another window is refused (by the access table before the body's own check).
  const auto refused = invoke("native_screen_audio_apps", nlohmann::json::object(), "popout");
  EXPECT_TRUE(refused.contains("error")) << refused.dump();
}

} // namespace
} // namespace vorn
