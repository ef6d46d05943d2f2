#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "peerweave/account/account_scope.h"

namespace vorn {
namespace {

constexpr const char* kUuid = "0f1e2d3c-4b5a-4697-8877-665544332211";

struct ScopeCase {
  std::string kind;
  std::string id;
  const char* error;  // nullptr: accepted
};

TEST(AccountScope, AcceptsOnlyTheTwoShapes) {
  const std::vector<ScopeCase> cases = {
      {"central", kUuid, nullptr},
      {"central", "00000000-0000-0000-0000-000000000000", nullptr},
      {"service", "beacon-v1", nullptr},
      {"central", "0F1E2D3C-4b5a-4697-8877-665544332211", "Invalid account id"},
      {"central", "0f1e2d3c4b5a46978877665544332211", "Invalid account id"},
      {"central", "0f1e2d3c4-b5a-4697-8877-665544332211", "Invalid account id"},
      {"central", "beacon-v1", "Invalid account id"},
      {"central", "", "Invalid account id"},
      {"service", kUuid, "Unknown account scope"},
      {"service", "beacon-v2", "Unknown account scope"},
      {"service", "", "Unknown account scope"},
      {"Central", kUuid, "Unknown account scope"},
      {"centrals", kUuid, "Unknown account scope"},
      {"", "", "Unknown account scope"},
      {"outside", kUuid, "Unknown account scope"},
  };
  for (const auto& c : cases) {
    const auto result = parse_account_scope(c.kind, c.id);
    if (c.error == nullptr) {
      EXPECT_TRUE(result.has_value()) << c.kind << " " << c.id;
    } else {
      ASSERT_FALSE(result.has_value()) << c.kind << " " << c.id;
      EXPECT_EQ(result.error(), c.error) << c.kind << " " << c.id;
    }
  }
}

TEST(AccountScope, OnlyTheMainWindowPasses) {
  EXPECT_TRUE(require_main_window_secrets("main").has_value());
  for (const char* label : {"Main", "main ", "mainx", "chat-popout-1", ""}) {
    const auto result = require_main_window_secrets(label);
    ASSERT_FALSE(result.has_value()) << label;
    EXPECT_EQ(result.error(), "Account secrets are only available in the main window");
  }
}

TEST(AccountScope, LaunchIdIsOneVersion4UuidPerProcess) {
  EXPECT_EQ(peerweave_native_launch_id_body("dm-popout-2").error(),
            "Account secrets are only available in the main window");
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen) {
    threads.emplace_back([&slot] { slot = peerweave_native_launch_id_body("main").value(); });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1u);
  const std::string& id = seen.front();
  EXPECT_TRUE(parse_account_scope("central", id).has_value()) << id;
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
}

} // namespace
} // namespace vorn
