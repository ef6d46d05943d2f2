// The real host started twice on a private session bus: the second start
// hands its link to the first and ends without a window of its own.

#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "host_process.h"
#include "temp_dir.h"

namespace vorn::testing {
namespace {

constexpr const char* kSecret = "SECRETCODE42";

std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A session bus of the test's own, so that no other host on a shared bus takes part.
class PrivateBus {
 public:
  PrivateBus() {
    std::istringstream lines(shell_output("dbus-daemon --session --fork --print-address=1 --print-pid=1"));
    std::getline(lines, address_);
    lines >> pid_;
  }
  ~PrivateBus() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  [[nodiscard]] const std::string& address() const { return address_; }

 private:
  std::string address_;
  pid_t pid_ = -1;
};

// How a host is started on the test's bus, its output going to `log_name` under the root.
HostLaunch on_bus(const std::string& bus, std::vector<std::string> args, std::string log_name) {
  return HostLaunch{std::move(args), {"DBUS_SESSION_BUS_ADDRESS=" + bus}, std::move(log_name)};
}

// What the host wrote about itself: its output and its log files.
std::string host_records(const std::filesystem::path& root) {
  std::string all = read_all(root / "first.log") + read_all(root / "second.log");
  const auto app_dir = root / "data" / "chat.vorn.desktop";
  all += read_all(app_dir / ".vorn-breadcrumbs.txt");
  std::error_code ec;
  for (const auto& file : std::filesystem::directory_iterator(app_dir / "logs", ec)) all += read_all(file.path());
  return all;
}

TEST(HostSecondStart, ALinkGivenToASecondStartReachesTheFirstInstanceOnce) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs on the test display";
  TempDir root;
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());

  HostProcess first(root.path(), on_bus(bus.address(), {}, "first.log"));
  ASSERT_TRUE(wait_until([&] { return visible_vorn_windows().size() == 1 || !first.running(); }))
      << read_all(root / "first.log");
  ASSERT_TRUE(first.running()) << read_all(root / "first.log");

  HostProcess second(root.path(),
                     on_bus(bus.address(), {std::string("vorn://invite/abc?code=") + kSecret}, "second.log"));
  const auto status = second.wait_exit();
  ASSERT_TRUE(status.has_value()) << "the second start did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << read_all(root / "second.log");

  ASSERT_TRUE(wait_until([&] { return host_records(root.path()).find("Deep link received") != std::string::npos; }))
      << host_records(root.path());
  const std::string records = host_records(root.path());
  EXPECT_EQ(count_of(records, "Deep link received"), 1U) << records;
  EXPECT_EQ(count_of(records, "Second instance invoked; focusing existing window"), 1U) << records;
  EXPECT_EQ(count_of(records, "Failed to emit deep-link event to frontend"), 0U) << records;
  EXPECT_EQ(records.find(kSecret), std::string::npos) << records;
  EXPECT_EQ(visible_vorn_windows().size(), 1U);
  EXPECT_TRUE(first.running());
  // The hand-over is the second process's own story, not a start of the first.
  const std::string crumbs = read_all(root.path() / "data" / "chat.vorn.desktop" / ".vorn-breadcrumbs.txt");
  EXPECT_EQ(count_of(crumbs, "=== STARTUP ==="), 1U) << crumbs;
  EXPECT_NE(read_all(root.path() / "second.log").find("is already running: handed this start over to it"),
            std::string::npos)
      << read_all(root.path() / "second.log");
}

TEST(HostSecondStart, ALinkGivenToTheFirstStartReachesThePageOnceItIsReady) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs on the test display";
  TempDir root;
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());

  HostProcess first(root.path(),
                    on_bus(bus.address(), {std::string("vorn://invite/first?code=") + kSecret}, "first.log"));
  // Handed on when the page reports ready, so the page has its listeners.
  ASSERT_TRUE(wait_until([&] {
    const std::string records = host_records(root.path());
    return records.find("Deep link received") != std::string::npos &&
           records.find("frontend_ready: handshake received") != std::string::npos;
  })) << host_records(root.path());
  const std::string records = host_records(root.path());
  EXPECT_EQ(count_of(records, "Deep link received"), 1U) << records;
  EXPECT_EQ(count_of(records, "Failed to emit deep-link event to frontend"), 0U) << records;
  EXPECT_NE(records.find("vorn://invite/first"), std::string::npos) << records;
  EXPECT_EQ(records.find(kSecret), std::string::npos) << records;
  EXPECT_TRUE(first.running());
}

} // namespace
} // namespace vorn::testing
