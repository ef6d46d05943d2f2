// The application scheme inside a real web view: a page of the asset table,
// served through the host's own handler with its page policy, runs the
// scripts whose hashes the build recorded and nothing else, while inline
// styles apply. The web engine's storage stays under the application's own
// directories.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_context/app_config.h"
#include "app/main_window.h"
#include "bridge/shell_bridge.h"
#include "packed_table.h"
#include "temp_dir.h"
#include "vorn/shell/app.h"
#include "webview_pump.h"

namespace vorn {
namespace {


// The hashed script records policy violations, then sets the title; the
// second script's hash is dropped from the table, the third script is
// inserted at run time and was never hashed.
constexpr char kPage[] = R"(<!doctype html><html><head><title>start</title>
<style>#probe { width: 37px; }</style>
</head><body><div id="probe" style="height: 23px"></div>
<script src="/assets/app.js"></script>
<script>
window.violations = [];
document.addEventListener('securitypolicyviolation', e => window.violations.push(e.violatedDirective));
document.title = 'hashed';
const injected = document.createElement('script');
injected.textContent = "document.title += '+injected';";
document.body.appendChild(injected);
</script>
<script>document.title += '+unhashed';</script>
</body></html>
)";
constexpr char kScriptFile[] = "window.fromFile = true;\n";
constexpr char kUnhashedScript[] = "document.title += '+unhashed';";

using TempDir = vorn::testing::TempDir;

using testing::pump_until;

// The test page packed by the packer itself; the hash of the second inline
// script is then removed, as if the build had never seen that script.
AssetTable policy_fixture_table() {
  auto packed = asset_pack::pack_files(testing::source_files({
      {"/index.html", kPage},
      {"/assets/app.js", kScriptFile},
  }));
  EXPECT_TRUE(packed) << packed.error();
  auto bundle = std::move(packed).value();
  for (auto& page : bundle.pages) {
    if (page.key != "/index.html") continue;
    EXPECT_EQ(page.inline_script_hashes.size(), 2u);
    const auto unhashed = asset_pack::policy_hash_of(kUnhashedScript);
    std::erase(page.inline_script_hashes, unhashed);
    EXPECT_EQ(page.inline_script_hashes.size(), 1u);
  }
  return testing::table_from_packed(std::move(bundle));
}

class PagePolicyInWebKit : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A fresh HOME whose XDG folders are the usual ones below it, so that a
    // folder the engine picked by itself would show up there. The host runs
    // under the program name "Vorn".
    home_ = new TempDir();
    ::setenv("HOME", home_->path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_->path() / ".local/share").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home_->path() / ".cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_->path() / ".config").c_str(), 1);
    g_set_prgname("Vorn");

    built_ = std::make_shared<BuiltContext>();
    auto context = generate_context(std::make_unique<AssetTable>(policy_fixture_table()));
    ASSERT_TRUE(context.has_value());
    built_->context = std::make_unique<const AppContext>(std::move(context).value());
    ASSERT_TRUE(built_->context->config.app.security.content_security_policy.has_value());

    shell::AppBuilder builder;
    builder.assets(make_app_asset_handler(built_));
    auto app = builder.build();
    ASSERT_TRUE(app.ok()) << app.error();
    app_ = new shell::App(app.value());
    auto config = main_window_config(built_->context->config, WindowFrame::vorn);
    ASSERT_TRUE(config.ok());
    ASSERT_TRUE(app_->create_window(*config).ok());
    auto webview = app_->webview("main");
    ASSERT_TRUE(webview.has_value());
    ASSERT_TRUE(testing::wait_page_loaded(webview->native()));
  }

  static void TearDownTestSuite() {
    delete home_;
    home_ = nullptr;
  }

  static nlohmann::json evaluate(const std::string& body) {
    const auto result = testing::start_in_page(app_->webview("main")->native(), body);
    if (!pump_until([&] { return result->done; })) return {{"error", "<no answer>"}};
    return result->value.value_or(nlohmann::json{{"error", "<not JSON>"}});
  }

  static inline TempDir* home_ = nullptr;
  // The rest lives for the process, as in the host.
  static inline std::shared_ptr<BuiltContext> built_;
  static inline shell::App* app_ = nullptr;
};

TEST_F(PagePolicyInWebKit, RunsOnlyHashedScriptsAndAppliesInlineStyles) {
  // Violation reports are dispatched as tasks: wait until both refusals are in.
  nlohmann::json page;
  ASSERT_TRUE(pump_until([&] {
    page = evaluate(
        "return { title: document.title, fromFile: window.fromFile === true,"
        " violations: window.violations || [],"
        " width: getComputedStyle(document.getElementById('probe')).width,"
        " height: getComputedStyle(document.getElementById('probe')).height };");
    return page.contains("violations") && page["violations"].size() >= 2;
  })) << page.dump();
  EXPECT_EQ(page["title"], "hashed");
  EXPECT_TRUE(page["fromFile"].get<bool>());
  for (const auto& directive : page["violations"]) {
    EXPECT_TRUE(directive.get<std::string>().starts_with("script-src")) << directive;
  }
  EXPECT_EQ(page["width"], "37px");
  EXPECT_EQ(page["height"], "23px");
}

TEST_F(PagePolicyInWebKit, KeepsTheEngineStorageInTheApplicationDirectories) {
  const auto stored = evaluate("localStorage.setItem('probe', 'kept'); return localStorage.getItem('probe');");
  ASSERT_EQ(stored, "kept");
  const auto& home = home_->path();
  EXPECT_FALSE(std::filesystem::exists(home / ".local/share/Vorn"));
  EXPECT_FALSE(std::filesystem::exists(home / ".cache/Vorn"));
  EXPECT_TRUE(std::filesystem::exists(home / ".local/share/chat.vorn.desktop"));
}

} // namespace
} // namespace vorn
