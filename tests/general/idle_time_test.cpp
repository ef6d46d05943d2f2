#include "general/idle_time.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "general_test_support.h"

namespace vorn {
namespace {

using general_testing::env_of;

TEST(IdleTime, NullWithoutAReachableDisplay) {
  EXPECT_EQ(get_idle_seconds(env_of({})), std::nullopt);
  EXPECT_EQ(get_idle_seconds(env_of({{"DISPLAY", ""}})), std::nullopt);
  EXPECT_EQ(get_idle_seconds(env_of({{"DISPLAY", ":64999"}})), std::nullopt);
}

// A private Xvfb server, stopped by its pid.
class Xvfb {
 public:
  explicit Xvfb(int number) : number_(number) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("Xvfb", "Xvfb", (":" + std::to_string(number)).c_str(), "-nolisten", "tcp", "-screen", "0",
               "320x240x24", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Xvfb() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  [[nodiscard]] std::string display() const { return ":" + std::to_string(number_); }

 private:
  int number_;
  pid_t pid_ = -1;
};

TEST(IdleTime, AnswersSecondsOnARealServer) {
  if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
  const int number = 200 + static_cast<int>(::getpid() % 500);
  Xvfb server(number);
  auto env = env_of({{"DISPLAY", server.display()}});
  std::optional<std::uint64_t> idle;
  // Poll until the server accepts connections; it never takes long.
  for (int attempt = 0; attempt < 500 && !idle; ++attempt) {
    idle = get_idle_seconds(env);
    if (!idle) ::usleep(20'000);
  }
  ASSERT_TRUE(idle) << "Xvfb on " << server.display() << " never answered";
  EXPECT_LT(*idle, 3600u);
}

} // namespace
} // namespace vorn
