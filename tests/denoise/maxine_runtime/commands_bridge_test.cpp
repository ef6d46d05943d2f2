// The Maxine runtime commands invoked by the embedded page of a real shell
// window, with the installer's gate open against nginx on 127.0.0.1.

#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge/command_bodies.h"
#include "bridge/command_tasks.h"
#include "denoise/maxine_runtime/commands.h"
#include "maxine_test_support.h"
#include "page_invoke_fixture.h"
#include "vorn/shell/app.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// One release server and one page host serve the whole suite, so tests share the same page and
// data directory. What a test may rely on is the reset in SetUp: no runtime directory and an empty
// list of heard errors.
class MaxineCommands : public testing::PageInvokeTest {
 protected:
  static void SetUpTestSuite() {
    server_ = new maxine_testing::ReleaseServer();
    const auto sums = nlohmann::json::parse(maxine_testing::run(
        "python3 " + maxine_testing::zip_tool() + " release " + server_->release_dir().string()));
    // The url is a bare file name, so the installer has to resolve it itself. Digest and size come
    // from the script that made the zips, which keeps the manifest in step with the files on disk.
    auto entry = [&](const std::string& file) {
      return nlohmann::json{{"url", file}, {"sha256", sums[file]["sha256"]}, {"size", sums[file]["size"]}};
    };
    nlohmann::json models;
    for (const std::string arch : {"turing", "ampere", "ada", "blackwell"}) models[arch] = entry("model-" + arch + ".zip");
    std::ofstream(server_->release_dir() / "manifest.json")
        << nlohmann::json{{"sdk_version", "2.1.0"},
                          {"core", entry("core-win-x64.zip")},
                          {"effect", entry("effect-dereverb-denoiser-win-x64.zip")},
                          {"models", models}}
               .dump();

    // Shared by the command dependencies and the setup hook below. The commands hold the slot from
    // registration on, and the app is put into it when the shell runs the hook.
    auto slot = std::make_shared<AppHandleSlot>();
    testing::PageHostSetup setup;
    setup.register_bodies = [slot](CommandBodies& bodies, core::Runtime& runtime, const fs::path& data_dir) {
      MaxineRuntimeCommandDeps deps;
      deps.app_data_dir = [data_dir]() -> core::DirResult { return data_dir; };
      deps.runtime = &runtime;
      deps.app = slot;
      deps.settings.release_origin = server_->origin();
      deps.settings.ca_file = server_->ca_file();
      deps.settings.install_on_this_platform = true;
      // A fatal assertion returns from this lambda alone, so a failed registration is recorded but
      // does not stop the rest of the suite setup.
      ASSERT_TRUE(register_maxine_runtime_commands(bodies, deps));
    };
    setup.adjust_builder = [slot](shell::AppBuilder& builder, core::Runtime&) {
      builder.on_setup([slot](shell::App& app) -> shell::Result<void> {
        slot->set(app);
        return {};
      });
    };
    start_page_host(setup);
    // The listener is added once for the suite. It looks up window.__maxineErrors on every event,
    // so SetUp can swap in a fresh array without listening again.
    ASSERT_TRUE(testing::call_in_page(page(), "window.__maxineErrors = []; await window.__VORN__.event.listen("
                                              "'maxine-download-error', (e) => { window.__maxineErrors.push(e.payload); });"
                                              " return true;"));
  }
  static void TearDownTestSuite() {
    remove_page_host_files();
    delete server_;
  }
  void SetUp() override {
    std::error_code ignored;
    fs::remove_all(runtime_dir(), ignored);
    ASSERT_TRUE(testing::call_in_page(page(), "window.__maxineErrors = []; return true;"));
  }

  static fs::path runtime_dir() { return data_dir() / "maxine-runtime"; }
  // Events reach the page separately from a command's reply, so this asks again until enough have
  // arrived, giving up after 200 calls. The result may hold fewer or more than asked for, so
  // callers compare the content or size themselves. It is null if no call returned a value.
  static nlohmann::json errors_heard(std::size_t at_least) {
    std::optional<nlohmann::json> errors;
    for (int attempt = 0; attempt < 200 && !(errors && errors->size() >= at_least); ++attempt) {
      errors = testing::call_in_page(page(), "return window.__maxineErrors;");
    }
    return errors.value_or(nlohmann::json());
  }

  static inline maxine_testing::ReleaseServer* server_ = nullptr;
};

TEST_F(MaxineCommands, TheProbeAnswersThatStudioModeIsWindowsOnly) {
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(invoke("maxine_probe"), (nlohmann::json{{"error", "Studio mode is Windows-only"}}));
  }
}

TEST_F(MaxineCommands, InstallWithoutAKnownGenerationFindsNoGpu) {
  // A missing arch, a null one and a wrongly capitalised one must be indistinguishable to the
  // page. Each also raises one event, which is why three are expected below.
  const nlohmann::json refusal = {{"error", "no supported GPU"}};
  EXPECT_EQ(invoke("maxine_runtime_install"), refusal);
  EXPECT_EQ(invoke("maxine_runtime_install", {{"arch", nullptr}}), refusal);
  EXPECT_EQ(invoke("maxine_runtime_install", {{"arch", "Ampere"}}), refusal);
  const nlohmann::json event = {{"kind", "no_supported_gpu"}, {"message", "Studio mode is Windows-only"},
                                {"recoverable", false}};
  EXPECT_EQ(errors_heard(3), (nlohmann::json{event, event, event}));
  // Any other type is the bridge's argument error, and the installer never runs.
  const auto wrong = invoke("maxine_runtime_install", {{"arch", 3}});
  ASSERT_TRUE(wrong.contains("error"));
  EXPECT_NE(wrong["error"].get<std::string>().find("arch"), std::string::npos) << wrong;
  EXPECT_EQ(errors_heard(3).size(), 3u);
}

TEST_F(MaxineCommands, RepairNeedsAGenerationOnRecord) {
  const nlohmann::json refusal = {{"error", "repair requires a known arch (no install record and no GPU detected)"}};
  EXPECT_EQ(invoke("maxine_runtime_repair"), refusal);
  // The record exists but its arch is capitalised, so it does not count as a known generation and
  // the answer is the same as with no record.
  testing::write_plain(runtime_dir() / "install.json",
                       R"({"version":"2.1.0","arch":"Ampere","installed_at_unix":1})");
  EXPECT_EQ(invoke("maxine_runtime_repair"), refusal);
}

TEST_F(MaxineCommands, RepairReinstallsTheRecordedGenerationThenStatusAndUninstall) {
  // The record is the sole file present. Repair takes the generation from it and has to download
  // everything else, since there is no core or model to reuse.
  testing::write_plain(runtime_dir() / "install.json", R"({"version":"2.1.0","arch":"ada","installed_at_unix":1})");
  const auto repaired = invoke("maxine_runtime_repair");
  ASSERT_TRUE(repaired.contains("ok")) << repaired;
  EXPECT_EQ(repaired["ok"]["installed"], true);
  EXPECT_EQ(repaired["ok"]["arch"], "ada");
  // The test model packages begin with their generation's name, so this shows that the ada model
  // was chosen out of the four in the manifest.
  EXPECT_TRUE(testing::read_all(runtime_dir() / "models" / "dereverb_denoiser_48k.trtpkg").starts_with("ada"));

  const auto status = invoke("maxine_runtime_status");
  ASSERT_TRUE(status.contains("ok")) << status;
  // Repair must answer with the same object that a later status call reads back, so the page can
  // use either one.
  EXPECT_EQ(status["ok"], repaired["ok"]);
  EXPECT_EQ(invoke("maxine_runtime_uninstall"), (nlohmann::json{{"ok", nullptr}}));
  EXPECT_FALSE(fs::exists(runtime_dir()));
  const auto after = invoke("maxine_runtime_status");
  EXPECT_EQ(after["ok"]["installed"], false);
  // The core path is reported even after the directory is gone, so coreDir tells where the files
  // would be and not that they exist.
  EXPECT_EQ(after["ok"]["coreDir"], (runtime_dir() / "core").string());
}

} // namespace
} // namespace vorn
