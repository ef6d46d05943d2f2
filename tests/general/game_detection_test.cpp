#include "general/game_detection.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <vorn/core/clock.h>
#include <vorn/core/json_record.h>

#include "general/game_scan_cache.h"
#include "general_test_support.h"

namespace vorn {
namespace {

using general_testing::env_of;
using general_testing::put_file;
using general_testing::TempDir;

// A child process running a renamed copy of `sleep`, killed on destruction.
class RenamedSleeper {
 public:
  RenamedSleeper(const std::filesystem::path& dir, const std::string& name) {
    auto exe = dir / name;
    std::filesystem::copy_file("/bin/sleep", exe);
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(exe.c_str(), name.c_str(), "300", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~RenamedSleeper() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// A fake /proc whose processes have the given command names.
void fake_proc(const std::filesystem::path& root, const std::vector<std::string>& comms) {
  int pid = 100;
  for (const auto& comm : comms) put_file(root / std::to_string(pid++) / "comm", comm + "\n");
  put_file(root / "self" / "comm", "ignored\n");
}

TEST(GameDetection, FindsASpawnedRenamedProcess) {
  TempDir dir;
  core::ManualClock clock;
  GameScanCache cache(clock);
  AppDataDir data = dir / "data";
  ASSERT_TRUE(add_registered_app(data, "C:\\Games\\Game.EXE", "My Game", cache));
  RenamedSleeper game(dir.path(), "game.exe");
  // The child needs a moment to exec; poll the scan rather than sleeping.
  std::vector<RegisteredApp> games;
  for (int attempt = 0; attempt < 200 && games.empty(); ++attempt) {
    release_game_scan_cache(cache);
    games = get_running_games(data, "/proc", cache);
    if (games.empty()) ::usleep(10'000);
  }
  EXPECT_EQ(games, (std::vector<RegisteredApp>{{"game.exe", "My Game"}}));
  EXPECT_EQ(core::json_encode(games).dump(), R"([{"exe_name":"game.exe","display_name":"My Game"}])");

  ASSERT_TRUE(add_blocked_app(data, "game.exe", "Blocked", cache));
  EXPECT_TRUE(get_running_games(data, "/proc", cache).empty());
}

TEST(GameDetection, ScanRules) {
  const std::vector<RegisteredApp> registered = {
      {"game.exe", "Game"}, {"a.exe", "Foo"}, {"b.exe", "Foo"}, {"both.exe", "Both"}, {"game.exe", "Later"}};
  const std::vector<BlockedApp> blocked = {{"both.exe", "Both"}};
  EXPECT_TRUE(scan_running_games({"game.exe", "x"}, {}, blocked).empty());
  EXPECT_EQ(scan_running_games({"Game.EXE", "game.exe", "a.exe", "b.exe", "both.exe", "bash"}, registered, blocked),
            (std::vector<RegisteredApp>{{"game.exe", "Later"}, {"a.exe", "Foo"}}));
  EXPECT_EQ(scan_running_games({"\xFFgame.exe"}, {{"\xEF\xBF\xBDgame.exe", "Lossy"}}, {}),
            (std::vector<RegisteredApp>{{"\xEF\xBF\xBDgame.exe", "Lossy"}}));
}

TEST(GameDetection, CacheAnswersForTenSecondsUntilReleased) {
  TempDir dir;
  core::ManualClock clock;
  GameScanCache cache(clock);
  AppDataDir data = dir / "data";
  auto proc = dir / "proc";
  ASSERT_TRUE(add_registered_app(data, "game.exe", "Game", cache));
  fake_proc(proc, {"game.exe", "bash"});
  EXPECT_EQ(get_running_games(data, proc, cache).size(), 1u);

  std::filesystem::remove_all(proc);
  fake_proc(proc, {"bash"});
  clock.advance(std::chrono::milliseconds(9999));
  EXPECT_EQ(get_running_games(data, proc, cache).size(), 1u) << "still cached";
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(get_running_games(data, proc, cache).empty()) << "10 s old: scanned again";

  std::filesystem::remove_all(proc);
  fake_proc(proc, {"game.exe"});
  EXPECT_TRUE(get_running_games(data, proc, cache).empty()) << "cached";
  ASSERT_TRUE(add_registered_app(data, "other.exe", "Other", cache));
  EXPECT_EQ(get_running_games(data, proc, cache).size(), 1u) << "a list change released the cache";
}

TEST(GameDetection, LongCommandNamesUseTheExecutableName) {
  TempDir dir;
  auto proc = dir / "proc";
  put_file(proc / "7" / "comm", "averylonggamena\n");
  put_file(proc / "7" / "cmdline", std::string("C:/x/averylonggamename.exe\0arg\0", 31));
  put_file(proc / "8" / "comm", "short.exe\n");
  auto names = running_process_names(proc);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"averylonggamename.exe", "short.exe"}));
  EXPECT_TRUE(running_process_names(dir / "missing").empty());
}

TEST(GameDetection, FixedAnswers) {
  EXPECT_EQ(core::json_encode(detect_foreground_game()).dump(), "null");
  ForegroundGame shape{7, "t", "g.exe", "G", true, false, std::nullopt};
  EXPECT_EQ(core::json_encode(shape).dump(),
            R"({"hwnd":7,"title":"t","exeName":"g.exe","displayName":"G","isFullscreen":true,"knownGame":false,"steamAppId":null})");
}

TEST(GameDetection, SteamIsInstalled) {
  TempDir dir;
  auto home = dir / "home";
  std::filesystem::create_directories(home);
  EXPECT_FALSE(steam_is_installed(env_of({})));
  EXPECT_FALSE(steam_is_installed(env_of({{"HOME", home.string()}, {"PATH", (dir / "bin").string()}})));
  std::filesystem::create_directories(home / ".steam");
  EXPECT_TRUE(steam_is_installed(env_of({{"HOME", home.string()}})));
  put_file(dir / "bin" / "steam", "");
  EXPECT_TRUE(steam_is_installed(env_of({{"PATH", "/nonexistent:" + (dir / "bin").string()}})));

  // An empty PATH piece means the working directory.
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir / "bin");
  bool found = steam_is_installed(env_of({{"PATH", "/nonexistent:"}}));
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(found);
}

} // namespace
} // namespace vorn
