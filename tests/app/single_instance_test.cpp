// A second start of the program, handed over through the session bus to the
// running instance (this test process), and what the running instance makes of
// it.

#include <sys/wait.h>

#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "records/breadcrumbs.h"
#include "second_start_app.h"
#include "vorn/shell/single_instance.h"

namespace vorn::testing {
namespace {

// Hands `argv` over as another process would, from a thread of its own (this
// thread must keep the main loop turning to answer).
shell::Result<void> second_start(SecondStartApp& h, const std::vector<std::string>& argv) {
  std::optional<shell::Result<void>> sent;
  std::thread sender([&] { sent.emplace(shell::send_second_start(kTestIdentifier, argv, "/tmp/work")); });
  EXPECT_TRUE(h.pump_until([&] { return sent.has_value(); }));
  sender.join();
  return std::move(*sent);
}

std::string breadcrumbs(const SecondStartApp& h) {
  return read_all(h.root() / "data" / "chat.vorn.desktop" / kBreadcrumbFileName);
}

std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(SingleInstance, SecondStartsAreSortedByTheirArguments) {
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    bool forwarded;  // reached the interface as a deep link
    int shown;
  };
  const Case cases[] = {
      // Shown by the deep-link listener; the second start then finds it visible and only focuses it.
      {"a lone vorn link", {"/usr/bin/vorn-desktop", "vorn://x"}, true, 1},
      {"a flag before the link", {"/usr/bin/vorn-desktop", "--flag", "vorn://x"}, false, 1},
      {"a web address", {"/usr/bin/vorn-desktop", "https://example.com/"}, false, 1},
      {"no arguments", {"/usr/bin/vorn-desktop"}, false, 1},
      {"a duplicate autostart", {"/usr/bin/vorn-desktop", "--vorn-autostart"}, false, 0},
  };
  auto& h = SecondStartApp::get();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    h.reset();
    ASSERT_TRUE(second_start(h, c.argv));
    ASSERT_TRUE(h.settle());
    if (c.forwarded) {
      ASSERT_EQ(h.new_url_events().size(), 1U);
      EXPECT_EQ(h.new_url_events()[0], nlohmann::json::array({"vorn://x"}));
      ASSERT_EQ(h.page_events().size(), 1U);
      EXPECT_EQ(h.page_events()[0], (nlohmann::json{{"event", "deep-link"}, {"payload", "vorn://x"}}));
    } else {
      EXPECT_TRUE(h.new_url_events().empty());
      EXPECT_TRUE(h.page_events().empty());
    }
    EXPECT_EQ(h.shown_count(), c.shown);
  }
}

TEST(SingleInstance, ADuplicateAutostartLeavesOneRecordAndOneBreadcrumb) {
  auto& h = SecondStartApp::get();
  h.reset();
  const std::string before = breadcrumbs(h);
  ASSERT_TRUE(second_start(h, {"/usr/bin/vorn-desktop", "--vorn-autostart"}));
  ASSERT_TRUE(h.settle());
  EXPECT_EQ(records_with(h.log(), "Second instance from autostart while already running; ignored").size(), 1U);
  EXPECT_TRUE(records_with(h.log(), "Second instance invoked; focusing existing window").empty());
  const std::string after = breadcrumbs(h).substr(before.size());
  EXPECT_EQ(count_of(after, "second instance: autostart duplicate ignored"), 1U) << after;
  EXPECT_EQ(h.shown_count(), 0);
}

TEST(SingleInstance, TheLogGetsScrubbedArgumentsAndWorkingDirectory) {
  auto& h = SecondStartApp::get();
  h.reset();
  const std::string home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
  std::optional<shell::Result<void>> sent;
  std::thread sender([&] {
    sent.emplace(shell::send_second_start(kTestIdentifier, {"/usr/bin/vorn-desktop", "--token=SECRET1", "x"},
                                          home + "/projects"));
  });
  ASSERT_TRUE(h.pump_until([&] { return sent.has_value(); }));
  sender.join();
  ASSERT_TRUE(*sent);
  const auto records = records_with(h.log(), "Second instance invoked; focusing existing window");
  ASSERT_EQ(records.size(), 1U);
  std::string fields;
  for (const auto& field : records[0].fields) fields += field.name + "=" + field.value + "\n";
  EXPECT_EQ(fields.find("SECRET1"), std::string::npos) << fields;
  EXPECT_NE(fields.find("--token=<redacted>"), std::string::npos) << fields;
  if (home.size() >= 4) {
    EXPECT_NE(fields.find("cwd=~/projects"), std::string::npos) << fields;
  }
}

TEST(SingleInstance, NoRunningInstanceMeansTheHandOverFails) {
  auto sent = shell::send_second_start("chat.vorn.desktop.nobody", {"/usr/bin/vorn-desktop"}, "/");
  EXPECT_FALSE(sent);
}

TEST(SingleInstance, TheBusAddressFollowsTheIdentifier) {
  const auto address = shell::single_instance_address("chat.vorn.desktop");
  EXPECT_EQ(address.bus_name, "chat.vorn.desktop.SingleInstance");
  EXPECT_EQ(address.object_path, "/chat/vorn/desktop/SingleInstance");
}

// The restart a collapsed engine asks for: the event loop ends and the same
// process starts the program again with its own arguments.
TEST(ShellRestart, TheProgramStartsAgainInTheSameProcessWithItsArguments) {
  std::string out;
  if (FILE* pipe = ::popen(STARTUP_RESTART_HELPER " --keep vorn://x 2>/dev/null", "r")) {
    char buffer[512];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    const int status = ::pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  }
  const auto first = out.find("first pid=");
  const auto again = out.find("restarted pid=");
  ASSERT_NE(first, std::string::npos) << out;
  ASSERT_NE(again, std::string::npos) << out;
  const std::string pid = out.substr(first + 10, out.find('\n', first) - first - 10);
  EXPECT_NE(out.find("restarted pid=" + pid + " args=--keep vorn://x\n"), std::string::npos) << out;
}

} // namespace
} // namespace vorn::testing
