// Attenuation where per-application volume cannot work: libpulse hidden (a
// library name that does not exist stands for a system without it), invoked
// from the page of `main`; and no sound server to reach.

#include "page_invoke_fixture.h"
#include "sound_server.h"
#include "voice/attenuation/app_volumes.h"
#include "voice/attenuation/commands.h"
#include "voice/attenuation/service.h"

namespace vorn {
namespace {

constexpr const char* kHiddenLibrary = "libpulse-hidden-by-test.so.0";

class AttenuationWithoutPulse : public testing::PageInvokeTest {
 protected:
  static void SetUpTestSuite() {
    testing::PageHostSetup setup;
    setup.register_bodies = [](CommandBodies& bodies, core::Runtime& runtime, const std::filesystem::path& data_dir) {
      AttenuationCommandDeps deps;
      deps.app_data_dir = [data_dir]() -> core::DirResult { return data_dir; };
      deps.runtime = &runtime;
      attenuation::AttenuationLaunch launch;
      launch.connect = attenuation::pulse_connector(kHiddenLibrary);
      deps.service = std::make_shared<attenuation::AttenuationService>(std::move(launch));
      deps.pulse_library = kHiddenLibrary;
      ASSERT_TRUE(register_attenuation_commands(bodies, deps).has_value());
    };
    start_page_host(setup);
  }
  static void TearDownTestSuite() { remove_page_host_files(); }
};

TEST_F(AttenuationWithoutPulse, CapabilityIsFalseAndAppsAnswersTheLoadError) {
  EXPECT_EQ(invoke("attenuation_capability"), (nlohmann::json{{"ok", {{"supported", false}}}}));
  // Signals before any worker runs are dropped; the commands still answer null.
  EXPECT_EQ(invoke("attenuation_signal", {{"speaking", true}}), (nlohmann::json{{"ok", nullptr}}));
  EXPECT_EQ(invoke("attenuation_end"), (nlohmann::json{{"ok", nullptr}}));
  const auto apps = invoke("attenuation_apps");
  ASSERT_TRUE(apps.contains("error")) << apps.dump();
  EXPECT_EQ(apps["error"].get<std::string>().rfind(std::string("load PulseAudio client: ") + kHiddenLibrary, 0), 0u)
      << apps.dump();
  EXPECT_EQ(invoke("attenuation_configure", {{"config", {{"strength", 0.5}, {"enabled", true}}}}),
            (nlohmann::json{{"ok", nullptr}}));
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "attenuation-journal.json"));
}

TEST(AttenuationWithoutServer, TheBackendErrorReachesTheAppsRequest) {
  testing::TempDir dir;
  ::setenv("PULSE_SERVER", ("unix:" + (dir.path() / "no-server.sock").string()).c_str(), 1);
  auto backend = attenuation::connect_app_volumes(audio::kPulseLibrary);
  ASSERT_FALSE(backend.has_value());
  const std::string error = backend.error();
  EXPECT_TRUE(error == "desktop audio server rejected the connection" || error == "connect to desktop audio") << error;

  attenuation::AttenuationService service;
  auto sender = service.ensure_worker(dir.path());
  ASSERT_TRUE(sender.has_value());
  const auto apps = attenuation::list_attenuation_apps(*sender);
  ASSERT_FALSE(apps.has_value());
  EXPECT_EQ(apps.error(), error);
  service.stop();
  EXPECT_EQ(attenuation::list_attenuation_apps(*sender).error(), "attenuation is not running");
  attenuation::AttenuationService without_data_dir;
  EXPECT_FALSE(without_data_dir.ensure_worker(std::nullopt).has_value()) << "no journal path, no worker";
}

} // namespace
} // namespace vorn
