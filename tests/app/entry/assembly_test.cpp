#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_context/app_config.h"
#include "app_context/page_scripts.h"
#include "app/big_stack_thread.h"
#include "app/crash_startup.h"
#include "app/detached_tasks.h"
#include "app/main_window.h"
#include "app/shell_plugins.h"
#include "vorn/core/runtime.h"

namespace vorn {
namespace {

// A guard against a hung test, not a measure.
constexpr auto kGuard = std::chrono::seconds(10);

TEST(ShellPlugins, RegisterInOrderWithTheirPageScripts) {
  const auto plugins = startup_plugins();
  ASSERT_EQ(plugins.size(), kShellPluginOrder.size());
  for (std::size_t i = 0; i < plugins.size(); ++i) EXPECT_EQ(plugins[i].name, kShellPluginOrder[i]);
  EXPECT_EQ(plugins.front().name, "single-instance");
  EXPECT_EQ(plugins.back().name, "autostart");

  // Every wrapper of the global script API rides on the plugin of its name;
  // plugins without a wrapper carry no script.
  std::size_t with_script = 0;
  for (const auto& plugin : plugins) {
    std::string expected;
    for (const auto& script : global_script_api()) {
      if (script.plugin == plugin.name) expected = std::string(script.text);
    }
    EXPECT_EQ(plugin.page_script, expected) << plugin.name;
    if (!plugin.page_script.empty()) ++with_script;
    // Of the plugins built so far the deep-link and updater ones answer the page.
    EXPECT_EQ(static_cast<bool>(plugin.invoke), plugin.name == "deep-link" || plugin.name == "updater")
        << plugin.name;
  }
  EXPECT_EQ(with_script, global_script_api().size() - 1);  // all but the core API
}

TEST(MainWindowConfig, IsTheMainRecordHiddenCentredWithDropsAndTheLaunchFrame) {
  const AppConfig config = application_config();
  for (const auto frame : {WindowFrame::vorn, WindowFrame::system}) {
    auto window = main_window_config(config, frame);
    ASSERT_TRUE(window.ok()) << window.error();
    EXPECT_EQ(window->label, "main");
    EXPECT_EQ(window->url, "index.html");
    EXPECT_EQ(window->title, "Vorn");
    EXPECT_EQ(window->width, 1280);
    EXPECT_EQ(window->height, 800);
    EXPECT_EQ(window->min_width, 960);
    EXPECT_EQ(window->min_height, 600);
    EXPECT_TRUE(window->center);
    EXPECT_FALSE(window->visible);
    EXPECT_TRUE(window->drag_drop_enabled);
    EXPECT_EQ(window->background_color, (shell::Rgba{0x0C, 0x14, 0x20, 0xFF}));
    EXPECT_EQ(window->decorations, frame == WindowFrame::system);
  }
}

TEST(MainWindowConfig, FailsWithoutAMainRecord) {
  AppConfig config = application_config();
  for (auto& record : config.app.windows) {
    if (record.label == "main") record.label = "mainly";
  }
  auto window = main_window_config(config, WindowFrame::vorn);
  ASSERT_FALSE(window.ok());
  EXPECT_EQ(window.error(), "missing main window config");
}

TEST(StartupBreadcrumb, CarriesVersionAndSoftwareRendering) {
  EXPECT_EQ(startup_breadcrumb(kAppVersion, false), "=== STARTUP === version=0.9.697 software_rendering=false");
}

TEST(ContextThread, RunsOnAJoinedThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  std::string name;
  bool ran = false;
  auto started = run_on_joined_thread(kContextThreadStackBytes, kContextThreadName, [&] {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    ASSERT_EQ(pthread_attr_getstacksize(&attr, &stack), 0);
    pthread_attr_destroy(&attr);
    char buffer[16] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    name = buffer;
    ran = true;
  });
  ASSERT_TRUE(started.has_value());
  EXPECT_TRUE(ran);  // joined: the work is done when the call returns
  EXPECT_GE(stack, std::size_t{8388608});
  EXPECT_EQ(name, "vorn-gen-ctx");
}

TEST(DetachedTasks, RunEveryJobAndReleaseTheHandlesOnceFinished) {
  core::Runtime runtime(core::RuntimeConfig{2});
  DetachedTasks tasks(runtime);
  constexpr int kJobs = 50;
  std::mutex mutex;
  std::condition_variable done;
  int finished = 0;
  for (int i = 0; i < kJobs; ++i) {
    tasks.spawn([&, i] {
      if (i % 10 == 0) throw std::runtime_error("a failing job ends only its task");
      std::lock_guard lock(mutex);
      ++finished;
      done.notify_all();
    });
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, kGuard, [&] { return finished == kJobs - kJobs / 10; }));
  }
  // The task itself ends a moment after its job; poll until every handle is released.
  const auto deadline = std::chrono::steady_clock::now() + kGuard;
  while (tasks.pending() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(tasks.pending(), 0u);
  runtime.shutdown();
}

} // namespace
} // namespace vorn
