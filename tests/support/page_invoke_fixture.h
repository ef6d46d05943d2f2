#pragma once

// A real shell around the embedded page, for suites that invoke commands as
// the page does: the application's context and access table, the bodies the
// suite registers behind a command dispatcher on a two-thread runtime, and one
// window per label, each loading the main window's page. Everything lives for
// the process, as in the host; the web engine keeps its data under private
// XDG directories, which a suite may remove when it ends.
//
// A suite derives from `PageInvokeTest` and calls `start_page_host` from its
// own SetUpTestSuite; the objects are shared by every suite of the binary that
// derives from it, one started after the other.

#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/detached_tasks.h"
#include "app/main_window.h"
#include "app/managed_state.h"
#include "app_context/access_table.h"
#include "app_context/app_config.h"
#include "app_context/embedded_assets.h"
#include "bridge/command_bodies.h"
#include "bridge/command_dispatcher.h"
#include "bridge/shell_bridge.h"
#include "denoise/state.h"
#include "temp_dir.h"
#include "vorn/core/runtime.h"
#include "vorn/shell/app.h"
#include "webview_pump.h"

namespace vorn::testing {

struct PageHostSetup {
  // Labels of the windows to open, in order; each loads the main window's page.
  std::vector<std::string> windows{"main"};
  // Whether the native denoise manager is held as managed state.
  bool denoise_state = true;
  // Registers the bodies under test. `data_dir` is a private directory the
  // bodies may keep their files in (it is not created here).
  std::function<void(CommandBodies& bodies, core::Runtime& runtime, const std::filesystem::path& data_dir)>
      register_bodies;
  // Adjusts the shell before it is built, after the fixture's own settings
  // (a suite may replace the access check or install the shell hooks).
  std::function<void(shell::AppBuilder& builder, core::Runtime& runtime)> adjust_builder;
};

class PageInvokeTest : public ::testing::Test {
 protected:
  // Fatal failures end the calling SetUpTestSuite's set-up.
  static void start_page_host(const PageHostSetup& setup) {
    xdg_ = new TempDir();
    for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
      ::setenv(name, (xdg_->path() / name).c_str(), 1);
    }
    built_ = std::make_shared<BuiltContext>();
    auto context = generate_context(std::make_unique<AssetTable>(embedded_asset_table()));
    ASSERT_TRUE(context.has_value());
    built_->context = std::make_unique<const AppContext>(std::move(context).value());
    built_->access = std::make_unique<const AccessTable>(build_application_access_table());
    runtime_ = new core::Runtime(core::RuntimeConfig{2});
    tasks_ = new DetachedTasks(*runtime_);
    bodies_ = new CommandBodies();
    if (setup.register_bodies) {
      setup.register_bodies(*bodies_, *runtime_, data_dir());
      if (::testing::Test::HasFatalFailure()) return;
    }
    auto dispatcher = std::make_shared<const CommandDispatcher>(
        *bodies_, [tasks = tasks_](std::function<void()> job) { tasks->spawn(std::move(job)); });

    shell::AppBuilder builder;
    if (setup.denoise_state) builder.manage(std::make_shared<NativeDenoiseManager>());
    builder.assets(make_app_asset_handler(built_));
    builder.access_check(make_access_check(built_));
    builder.invoke_handler(make_invoke_handler(dispatcher, holds_managed_state));
    if (setup.adjust_builder) setup.adjust_builder(builder, *runtime_);
    auto app = builder.build();
    ASSERT_TRUE(app.ok()) << app.error();
    app_ = new shell::App(app.value());
    auto config = main_window_config(built_->context->config, WindowFrame::vorn);
    ASSERT_TRUE(config.ok());
    for (const auto& label : setup.windows) {
      auto window = *config;
      window.label = label;
      ASSERT_TRUE(app_->create_window(window).ok()) << label;
    }
    for (const auto& label : setup.windows) {
      auto webview = app_->webview(label);
      ASSERT_TRUE(webview.has_value()) << label;
      WebKitWebView* view = webview->native();
      if (!wait_page_loaded(view)) {
        // Seen once in many runs on a loaded machine: a second window's first
        // load never finished within the guard. Said, then loaded once more,
        // so that the suite tests its commands rather than that load.
        const char* uri = webkit_web_view_get_uri(view);
        std::cerr << "[page host] " << label << ": first load unfinished after the guard (address "
                  << (uri != nullptr ? uri : "none") << ", loading " << webkit_web_view_is_loading(view)
                  << ", progress " << webkit_web_view_get_estimated_load_progress(view) << ")\n";
        ASSERT_NE(uri, nullptr) << label << ": the window never began its load";
        webkit_web_view_reload(view);
        ASSERT_TRUE(wait_page_loaded(view)) << label;
      }
    }
  }

  // Removes the private XDG directories; the rest stays for the process.
  static void remove_page_host_files() {
    delete xdg_;
    xdg_ = nullptr;
  }

  static WebKitWebView* page(const std::string& label = "main") { return app_->webview(label)->native(); }

  // Invokes `command` from the page of `label`: {"ok": value} or {"error": text}.
  static nlohmann::json invoke(const std::string& command, const nlohmann::json& args = nlohmann::json::object(),
                               const std::string& label = "main") {
    return invoke_from_page(page(label), command, args);
  }

  static std::filesystem::path data_dir() { return xdg_->path() / "data"; }

  static inline TempDir* xdg_ = nullptr;
  static inline std::shared_ptr<BuiltContext> built_;
  static inline core::Runtime* runtime_ = nullptr;
  static inline DetachedTasks* tasks_ = nullptr;
  static inline CommandBodies* bodies_ = nullptr;
  static inline shell::App* app_ = nullptr;
};

} // namespace vorn::testing
