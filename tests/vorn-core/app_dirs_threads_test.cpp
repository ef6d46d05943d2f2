/*
 * Checks how per-user directories are resolved from environment variables and how the thread
 * helpers name, size and join their threads. The directory cases use a lookup built from a map, so
 * the real environment plays no part. In the thread cases a thread writes its own kernel name into
 * a local string, which the test compares once that thread is joined.
 */
#include "vorn/core/app_dirs.h"

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "vorn/core/threads.h"

namespace vorn::core {
namespace {

// The lookup owns its map. An absent name gives nullopt, a variable set to nothing an empty
// string; the cases need both.
EnvLookup map_env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(AppDirs, AbsoluteVariablesElseAbsoluteHome) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::optional<std::string> data;
    std::optional<std::string> cache;
  };
  const Case cases[] = {
      {{{"XDG_DATA_HOME", "/d"}, {"XDG_CACHE_HOME", "/c"}, {"HOME", "/h"}}, "/d/chat.vorn.desktop",
       "/c/chat.vorn.desktop"},
      {{{"XDG_DATA_HOME", "rel"}, {"XDG_CACHE_HOME", ""}, {"HOME", "/h"}}, "/h/.local/share/chat.vorn.desktop",
       "/h/.cache/chat.vorn.desktop"},
      {{{"HOME", "relative"}}, std::nullopt, std::nullopt},
      {{}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto env = map_env(c.vars);
    const auto data = app_dir(XdgBase::data, env);
    const auto cache = app_dir(XdgBase::cache, env);
    // Failure becomes nullopt, so one comparison covers both outcomes.
    EXPECT_EQ(data ? std::optional(data.value().string()) : std::nullopt, c.data);
    EXPECT_EQ(cache ? std::optional(cache.value().string()) : std::nullopt, c.cache);
  }
  const auto missing = app_dir(XdgBase::config, map_env({}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Neither XDG_CONFIG_HOME nor HOME names an absolute directory");
}

std::string current_thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(Threads, NamesAreCutToWhatTheKernelKeeps) {
  std::string seen;
  auto thread = start_named_thread("vorn-a-very-long-thread-name", [&] { seen = current_thread_name(); });
  thread.join();
  // Linux keeps 15 characters plus the terminating null.
  EXPECT_EQ(seen, "vorn-a-very-lon");

  std::string joined;
  auto ran = run_on_joined_thread(std::size_t{4} << 20, "vorn-big", [&] { joined = current_thread_name(); });
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(joined, "vorn-big");

  // Started now, joined later: the work has its stack, and ends before the
  // thread is let go.
  std::atomic<bool> release{false};
  std::string later;
  {
    auto started = start_stack_thread(std::size_t{32} << 20, "vorn-later", [&] {
      while (!release.load()) std::this_thread::yield();
      char big[16 << 20];  // twice a default thread's 8 MiB
      std::memset(big, 1, sizeof big);
      later = current_thread_name() + std::to_string(static_cast<int>(big[sizeof big - 1]));
    });
    ASSERT_TRUE(started) << started.error();
    // The handle ends with this scope and joins the thread there, so release must be set first or
    // the join would never return.
    StackThread moved = std::move(started).value();
    // No race: the thread writes here only after it sees release.
    EXPECT_TRUE(later.empty());
    release = true;
  }
  EXPECT_EQ(later, "vorn-later1");

  std::string spawned_on;
  // This spawner runs the task inline, on the test thread.
  auto spawned = spawn_task([&](std::function<void()> task) { spawned_on = "spawner"; task(); }, "vorn-unused",
                            [] {});
  EXPECT_TRUE(spawned);
  EXPECT_EQ(spawned_on, "spawner");
}

} // namespace
} // namespace vorn::core
