/*
 * Starts this same test binary again as a child with the loop switch, gathers everything the child
 * prints, and judges the run by its exit code, by the lines found in that output and by the order
 * of the exit lines.
 */
#include <array>
#include <cstdio>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "loop_scenario.h"

namespace vorn::shell::testing {
namespace {

TEST(EventLoopTest, AppRunsOnTheRealLoopWithProxyClosuresWindowEventsAndExit) {
  std::array<char, 4096> self{};
  // readlink adds no terminating null, so the string below is built from the returned length.
  ssize_t length = readlink("/proc/self/exe", self.data(), self.size() - 1);
  ASSERT_GT(length, 0);
  std::string command = std::string(self.data(), static_cast<std::size_t>(length)) + " " + kLoopScenarioSwitch + " 2>&1";
  FILE* child = popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::string output;
  std::array<char, 512> buffer{};
  while (fgets(buffer.data(), buffer.size(), child) != nullptr) output += buffer.data();
  int status = pclose(child);
  // pclose returns a wait status; WEXITSTATUS has a meaning only once WIFEXITED holds.
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
  EXPECT_NE(output.find("second window shown"), std::string::npos) << output;
  EXPECT_NE(output.find("closure ran on the main thread"), std::string::npos) << output;
  EXPECT_NE(output.find("close requested main"), std::string::npos) << output;
  EXPECT_NE(output.find("destroyed main"), std::string::npos) << output;
  // The exit request is reported before the plugins' exit hooks, the end after them.
  const auto requested = output.find("run event: exit requested with code 0");
  const auto hook = output.find("exit hook ran on the main thread");
  // The newline belongs to the search: without it the text would already match inside "run event:
  // exit requested".
  const auto ended = output.find("run event: exit\n");
  ASSERT_NE(requested, std::string::npos) << output;
  ASSERT_NE(hook, std::string::npos) << output;
  ASSERT_NE(ended, std::string::npos) << output;
  EXPECT_LT(requested, hook);
  EXPECT_LT(hook, ended);
}

} // namespace
} // namespace vorn::shell::testing
