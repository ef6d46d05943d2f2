// A real host killed with SIGSEGV, then the next start played in this
// process over the dead host's directories: the start-up crash capture
// classifies the previous run, and the page of a real shell asks
// `previous_crash` through the host's command bridge.
//
// This builds the one shell application this process may have.

#include <signal.h>
#include <sys/wait.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vorn/core/files.h"
#include "app/managed_state.h"
#include "app_context/app_config.h"
#include "app_context/embedded_assets.h"
#include "app_context/access_table.h"
#include "bridge/command_bodies.h"
#include "bridge/command_dispatcher.h"
#include "crash_report/session.h"
#include "records/session_marker.h"
#include "host_process.h"
#include "app/command_registry.h"
#include "app/crash_startup.h"
#include "app/detached_tasks.h"
#include "app/main_window.h"
#include "denoise/state.h"
#include "bridge/shell_bridge.h"
#include "scoped_env.h"
#include "test_support.h"
#include "vorn/core/runtime.h"
#include "vorn/shell/app.h"
#include "vorn/shell/paths.h"
#include "webview_pump.h"
#include "app/window_frame.h"

namespace vorn {
namespace {

using testing::HostProcess;
using testing::read_all;
using testing::ScopedEnv;
using testing::TempDir;
using testing::wait_until;

[[nodiscard]] core::DirResult shell_app_data_dir() {
  auto dir = shell::PathResolver().app_data_dir();
  if (!dir) return core::unexpected(dir.error());
  return dir.value();
}

// The host's bridge in a shell of this process. Everything lives until the
// process ends, as in the host.
struct BridgeShell {
  std::shared_ptr<BuiltContext> built = std::make_shared<BuiltContext>();
  core::Runtime* runtime = nullptr;
  DetachedTasks* tasks = nullptr;
  WindowFrameStore* frame_store = nullptr;
  CommandBodies* bodies = nullptr;
  std::optional<shell::App> app;
};

// Builds the shell with the real command bodies and waits for the main page.
void start_bridge_shell(BridgeShell& shell_out) {
  auto context = generate_context(std::make_unique<AssetTable>(embedded_asset_table()));
  ASSERT_TRUE(context.has_value());
  shell_out.built->context = std::make_unique<const AppContext>(std::move(context).value());
  shell_out.built->access = std::make_unique<const AccessTable>(build_application_access_table());
  shell_out.runtime = new core::Runtime(core::RuntimeConfig{2});
  shell_out.tasks = new DetachedTasks(*shell_out.runtime);
  shell_out.frame_store = new WindowFrameStore(shell_app_data_dir());
  shell_out.bodies = new CommandBodies();
  CommandDeps deps;
  deps.app_data_dir = shell_app_data_dir;
  deps.runtime = shell_out.runtime;
  deps.frame_store = shell_out.frame_store;
  auto registered = register_command_bodies(*shell_out.bodies, deps);
  ASSERT_TRUE(registered.has_value()) << registered.error();
  DetachedTasks* tasks = shell_out.tasks;
  auto dispatcher = std::make_shared<const CommandDispatcher>(
      *shell_out.bodies, [tasks](std::function<void()> job) { tasks->spawn(std::move(job)); },
      [tasks](std::function<void()> job) { tasks->spawn_blocking(std::move(job)); });

  shell::AppBuilder builder;
  builder.manage(std::make_shared<NativeDenoiseManager>());
  builder.assets(make_app_asset_handler(shell_out.built));
  builder.access_check(make_access_check(shell_out.built));
  builder.invoke_handler(make_invoke_handler(dispatcher, holds_managed_state));
  auto app = builder.build();
  ASSERT_TRUE(app.ok()) << app.error();
  shell_out.app.emplace(app.value());
  auto config = main_window_config(shell_out.built->context->config, WindowFrame::vorn);
  ASSERT_TRUE(config.ok());
  ASSERT_TRUE(shell_out.app->create_window(*config).ok());
  auto webview = shell_out.app->webview("main");
  ASSERT_TRUE(webview.has_value());
  ASSERT_TRUE(testing::wait_page_loaded(webview->native()));
}

// Invokes `command` from the main page: {"ok": value} or {"error": text}.
TEST(HostCrashBridge, PreviousCrashThroughTheBridgeAnswersTheRecordOfAHostKilledBySigsegv) {
  TempDir root;
  const auto data = root.path() / "data" / "chat.vorn.desktop";
  const auto marker = [&] { return parse_session_marker(read_all(data / kSessionMarkerFileName)); };
  const auto crumbs = [&] { return read_all(data / ".vorn-breadcrumbs.txt"); };

  std::optional<SessionMarker> crashed;
  {
    HostProcess host(root.path());
    ASSERT_TRUE(wait_until([&] {
      const auto m = marker();
      return m && m->pid == static_cast<std::uint32_t>(host.pid());
    })) << read_all(root.path() / "host.log");
    // Killed once its fatal-signal capture can write this run's record.
    ASSERT_TRUE(wait_until([&] { return crumbs().find("fatal signal handler: armed") != std::string::npos; }))
        << crumbs();
    crashed = marker();
    const int status = host.end_with(SIGSEGV);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
  }
  ASSERT_TRUE(crashed.has_value());

  // The next start, in this process, over the dead host's directories.
  const std::string data_home = (root.path() / "data").string();
  const std::string config_home = (root.path() / "config").string();
  const std::string cache_home = (root.path() / "cache").string();
  const std::string runtime_dir = (root.path() / "runtime").string();
  ScopedEnv data_env("XDG_DATA_HOME", data_home.c_str());
  ScopedEnv config_env("XDG_CONFIG_HOME", config_home.c_str());
  ScopedEnv cache_env("XDG_CACHE_HOME", cache_home.c_str());
  ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime_dir.c_str());
  static_cast<void>(arm_crash_capture(kAppVersion, false));
  // The classification claimed this run's session over the dead one.
  const auto claimed = marker();
  ASSERT_TRUE(claimed.has_value()) << crumbs();
  EXPECT_NE(claimed->session_id, crashed->session_id);

  // Never freed: the shell lives until the process ends.
  auto* bridge = new BridgeShell();
  ASSERT_NO_FATAL_FAILURE(start_bridge_shell(*bridge));
  const auto answer = testing::invoke_from_page(bridge->app->webview("main")->native(), "previous_crash");
  ASSERT_TRUE(answer.contains("ok") && answer["ok"].is_object()) << answer.dump() << "\n" << crumbs();
  const auto& record = answer["ok"];
  EXPECT_EQ(record["kind"], "crash");
  EXPECT_EQ(record["session_id"], crashed->session_id);
  EXPECT_EQ(record["started_at"], crashed->started_at);
  EXPECT_EQ(record["reason"], "the app hit an internal error and stopped");
  EXPECT_EQ(record["panicked"], false);
  EXPECT_EQ(record["unclean_streak"], 1);
  EXPECT_EQ(read_all(data / kUncleanStreakFileName), "1");
}

} // namespace
} // namespace vorn
