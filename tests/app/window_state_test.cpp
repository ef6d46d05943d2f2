#include "desktop/window_state.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using testing::read_all;
using testing::TempDir;
using testing::write_plain;

TEST(WindowStateLabels, OnlyTheUsersArrangedWindowsAreSaved) {
  for (const char* label : {"main", "stream-pip-viewer", "theater-popout-viewer", "dm-popout-", "dm-popout-42",
                            "chat-popout-", "chat-popout-7"}) {
    EXPECT_TRUE(is_tracked_window_label(label)) << label;
  }
  for (const char* label : {"", "Main", "main ", "studio", "portal-popout-vorn-voice-hud", "youtube-player-1",
                            "twitch-player", "dm-popout", "stream-pip-viewer-2", "xchat-popout-1"}) {
    EXPECT_FALSE(is_tracked_window_label(label)) << label;
  }
}

TEST(WindowStateFlagsTest, VisibilityIsLeftOutAfterACollapseRestart) {
  EXPECT_EQ(registration_window_state_flags(CollapseRestartWindow::kNone), kAllWindowStateFlags);
  for (auto collapse : {CollapseRestartWindow::kHidden, CollapseRestartWindow::kMinimized}) {
    const auto flags = registration_window_state_flags(collapse);
    EXPECT_TRUE(flags.size && flags.position && flags.maximized);
    EXPECT_FALSE(flags.visible);
  }
}

TEST(WindowStateFile, SavesTrackedWindowsAndKeepsWhatTheFlagsLeaveOut) {
  TempDir temp;
  const auto path = temp.path() / "chat.vorn.desktop" / kWindowStateFileName;
  const WindowStateRecord main_before{1280, 800, 10, 20, false, false};
  ASSERT_TRUE(save_window_states(path, {{"main", main_before}, {"studio", {1, 1, 1, 1, false, true}}},
                                 kAllWindowStateFlags));
  EXPECT_EQ(read_all(path), R"({"main":{"width":1280,"height":800,"x":10,"y":20,"maximized":false,"visible":false}})");

  WindowStateFlags no_visibility = kAllWindowStateFlags;
  no_visibility.visible = false;
  ASSERT_TRUE(save_window_states(path, {{"main", {900, 700, 5, 6, true, true}}, {"dm-popout-1", {300, 400, 0, 0, false, true}}},
                                 no_visibility));
  const auto states = read_window_state_file(path);
  EXPECT_EQ(states.at("main"), (WindowStateRecord{900, 700, 5, 6, true, false}));
  EXPECT_EQ(states.at("dm-popout-1"), (WindowStateRecord{300, 400, 0, 0, false, true}));
  EXPECT_EQ(testing::file_names(path.parent_path()), std::set<std::string>{".window-state.json"});
}

TEST(WindowStateFile, UnreadableFilesRestoreNothing) {
  TempDir temp;
  const auto path = temp.path() / kWindowStateFileName;
  for (const char* bytes : {"", "[]", R"({"main":{"width":-1}})", "{\"main\":{}} x"}) {
    write_plain(path, bytes);
    EXPECT_TRUE(read_window_state_file(path).empty()) << bytes;
  }
  write_plain(path, R"({"main":{"width":10},"studio":{"width":5}})");
  const auto states = read_window_state_file(path);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states.at("main").width, 10u);
}

// A main-thread stand-in: posted closures wait here until the test runs them.
class MainQueue {
 public:
  core::Expected<void, std::string> post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      if (gone_) return core::unexpected(std::string("event loop closed"));
      tasks_.push_back(std::move(task));
    }
    changed_.notify_all();
    return {};
  }
  // Waits (bounded) until `count` tasks are queued.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return tasks_.size() >= count; });
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return tasks_.size();
  }
  void run_all() {
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(mutex_);
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) task();
  }
  void close() {
    std::lock_guard lock(mutex_);
    gone_ = true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> tasks_;
  bool gone_ = false;
};

class WindowStateSchedulerTest : public ::testing::Test {
 protected:
  WindowStateSchedulerTest() {
    WindowStateSaveScheduler::Hooks hooks;
    hooks.post_to_main = [this](std::function<void()> task) { return main_.post(std::move(task)); };
    hooks.save_all = [this]() -> core::Expected<void, std::string> {
      ++saves_;
      return {};
    };
    hooks.start_thread = [this](const char* name, std::function<void()> body) {
      ++threads_;
      EXPECT_STREQ(name, "vorn-window-state");
      return start_named_detached_thread(name, std::move(body));
    };
    scheduler_ = WindowStateSaveScheduler::create(clock_, bounds_checked_, std::move(hooks));
  }

  void wait_for_sleeper() {
    for (int i = 0; i < 10000 && clock_.sleeper_count() == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(clock_.sleeper_count(), 1u);
  }

  core::ManualClock clock_;
  std::atomic<bool> bounds_checked_{true};
  MainQueue main_;
  int saves_ = 0;
  std::atomic<int> threads_{0};
  std::shared_ptr<WindowStateSaveScheduler> scheduler_;
};

TEST_F(WindowStateSchedulerTest, BurstOfResizesGivesOneSaveAfterTheDelay) {
  for (int i = 0; i < 10; ++i) {
    scheduler_->schedule();
    clock_.advance(100ms);
  }
  EXPECT_EQ(threads_, 1);
  wait_for_sleeper();
  clock_.advance(400ms);  // 1.4 s after the first event
  EXPECT_EQ(clock_.sleeper_count(), 1u);
  EXPECT_EQ(main_.size(), 0u);

  clock_.advance(100ms);
  ASSERT_TRUE(main_.wait_for(1));
  EXPECT_TRUE(scheduler_->pending());
  scheduler_->schedule();  // still pending: nothing new
  main_.run_all();
  EXPECT_EQ(saves_, 1);
  EXPECT_FALSE(scheduler_->pending());
  EXPECT_EQ(threads_, 1);

  scheduler_->schedule();  // the next event starts the next cycle
  EXPECT_EQ(threads_, 2);
  wait_for_sleeper();
  clock_.advance(kWindowStateSaveDelay);
  ASSERT_TRUE(main_.wait_for(1));
  main_.run_all();
  EXPECT_EQ(saves_, 2);
}

TEST_F(WindowStateSchedulerTest, NothingBeforeTheMainWindowWasSeenOnScreen) {
  bounds_checked_ = false;
  scheduler_->schedule();
  EXPECT_EQ(threads_, 0);
  EXPECT_FALSE(scheduler_->pending());
}

TEST_F(WindowStateSchedulerTest, FailuresClearThePendingFlag) {
  WindowStateSaveScheduler::Hooks hooks;
  hooks.post_to_main = [this](std::function<void()> task) { return main_.post(std::move(task)); };
  hooks.save_all = []() -> core::Expected<void, std::string> { return core::unexpected(std::string("disk full")); };
  hooks.start_thread = [](const char*, std::function<void()>) { return false; };
  auto no_thread = WindowStateSaveScheduler::create(clock_, bounds_checked_, hooks);
  no_thread->schedule();
  EXPECT_FALSE(no_thread->pending());

  hooks.start_thread = {};
  auto failing_save = WindowStateSaveScheduler::create(clock_, bounds_checked_, hooks);
  failing_save->schedule();
  wait_for_sleeper();
  clock_.advance(kWindowStateSaveDelay);
  ASSERT_TRUE(main_.wait_for(1));
  main_.run_all();
  EXPECT_FALSE(failing_save->pending());

  main_.close();
  failing_save->schedule();
  EXPECT_TRUE(failing_save->pending());
  wait_for_sleeper();
  clock_.advance(kWindowStateSaveDelay);
  for (int i = 0; i < 10000 && failing_save->pending(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(failing_save->pending());
}

} // namespace
} // namespace vorn
