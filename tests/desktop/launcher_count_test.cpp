// The libunity launcher count and progress against stand-in libraries that
// write down each call: the load order, the seven entry points, the running
// check at every request and the one entry kept for the run.

#include <dlfcn.h>

#include <string>

#include <gtest/gtest.h>

#include "vorn/window_system/launcher.h"

namespace vorn {
namespace {

using window_system::ProgressBarState;
using window_system::ProgressState;
using window_system::UnityLauncherState;

class LauncherCount : public ::testing::Test {
 protected:
  LauncherCount() {
    handle_ = ::dlopen(FAKE_UNITY_9, RTLD_NOW | RTLD_LOCAL);
    calls_ = reinterpret_cast<const char* (*)()>(::dlsym(handle_, "fake_unity_calls"));
    reset_ = reinterpret_cast<void (*)()>(::dlsym(handle_, "fake_unity_reset"));
    running_ = static_cast<int*>(::dlsym(handle_, "fake_unity_running"));
    reset_();
    *running_ = 1;
    state_.library_names = {"/nonexistent/libunity.so.4", FAKE_UNITY_6, FAKE_UNITY_9};
  }
  ~LauncherCount() override { ::dlclose(handle_); }

  std::string take_calls() {
    std::string calls = calls_();
    reset_();
    return calls;
  }

  void* handle_ = nullptr;
  const char* (*calls_)() = nullptr;
  void (*reset_)() = nullptr;
  int* running_ = nullptr;
  UnityLauncherState state_;
};

TEST_F(LauncherCount, TheFirstCompleteLibraryInOrderIsUsedOnce) {
  // No name yet: loaded and asked whether Unity runs, but no entry.
  window_system::update_launcher_count(state_, 4, std::nullopt);
  EXPECT_EQ(take_calls(), "inspector;running?;");
  ASSERT_TRUE(state_.unity_library.has_value());
  EXPECT_EQ(::dlsym(state_.unity_library->handle, "fake_unity_calls"), reinterpret_cast<void*>(calls_));

  window_system::update_launcher_count(state_, -3, "chat.vorn.desktop.desktop");
  EXPECT_EQ(take_calls(), "running?;entry(chat.vorn.desktop.desktop);count(-3);count_visible(1);");
  window_system::update_launcher_count(state_, std::nullopt, "other.desktop");
  EXPECT_EQ(take_calls(), "running?;count(0);count_visible(0);");
  EXPECT_EQ(state_.desktop_file_name, "other.desktop");
}

TEST_F(LauncherCount, ProgressIsCappedAndVisibilityFollowsTheState) {
  const struct {
    ProgressBarState request;
    std::string calls;
  } cases[] = {
      {{250, "a.desktop", ProgressState::Normal}, "inspector;running?;entry(a.desktop);progress(1.00);progress_visible(1);"},
      {{37, std::nullopt, std::nullopt}, "running?;progress(0.37);"},
      {{0, std::nullopt, ProgressState::Paused}, "running?;progress(0.00);progress_visible(1);"},
      {{std::nullopt, std::nullopt, ProgressState::None}, "running?;progress_visible(0);"},
  };
  for (const auto& c : cases) {
    window_system::update_launcher_progress(state_, c.request);
    EXPECT_EQ(take_calls(), c.calls);
  }
}

TEST_F(LauncherCount, NothingReachesTheEntryWhileUnityIsNotRunning) {
  window_system::update_launcher_count(state_, 1, "a.desktop");
  (void)take_calls();
  *running_ = 0;
  window_system::update_launcher_count(state_, 2, "b.desktop");
  EXPECT_EQ(take_calls(), "running?;");
  *running_ = 1;
  window_system::update_launcher_count(state_, 3, std::nullopt);
  EXPECT_EQ(take_calls(), "running?;count(3);count_visible(1);");
}

TEST_F(LauncherCount, ANameWithNulIsTheEmptyCString) {
  window_system::update_launcher_count(state_, 1, std::string("a\0b.desktop", 11));
  EXPECT_EQ(take_calls(), "inspector;running?;entry();count(1);count_visible(1);");
}

TEST_F(LauncherCount, WithoutAnyLibraryTheLoadIsTriedOnce) {
  UnityLauncherState state;
  state.library_names = {"/nonexistent/libunity.so.4", FAKE_UNITY_6};
  window_system::update_launcher_count(state, 1, "a.desktop");
  EXPECT_TRUE(state.load_attempted);
  EXPECT_FALSE(state.unity_library);
  state.library_names = {FAKE_UNITY_9};  // would load, but the attempt was made
  window_system::update_launcher_count(state, 1, "a.desktop");
  EXPECT_FALSE(state.unity_library);
  EXPECT_EQ(take_calls(), "");
}

} // namespace
} // namespace vorn
