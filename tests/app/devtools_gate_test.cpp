#include "app/devtools_gate.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "vorn/core/log.h"

namespace vorn {
namespace {

using testing::TempDir;
using testing::write_plain;

struct FakeWebview final : DevtoolsWebview {
  void set_developer_extras(bool enabled) override { extras.push_back(enabled); }
  void show_inspector() override { ++inspectors; }
  std::vector<bool> extras;
  int inspectors = 0;
};

class DevtoolsGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::process_logger().configure(core::LogFilter{}, {log_});
  }
  void TearDown() override { core::process_logger().configure(core::LogFilter{}, {}); }

  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& r : log_->records()) out.push_back(r.message);
    return out;
  }
  ApplyToAllWebviews apply_to(std::vector<FakeWebview*> views) {
    return [views](bool enabled) {
      for (auto* v : views) v->set_developer_extras(enabled);
    };
  }

  TempDir temp_;
  std::shared_ptr<core::CapturingLogSink> log_ = std::make_shared<core::CapturingLogSink>();
  DevtoolsGate gate_;
};

TEST_F(DevtoolsGateTest, MarkerMustBeARegularFile) {
  const auto dir = temp_.path();
  struct Case {
    const char* name;
    std::function<void()> make;
    bool unlocks;
  };
  const Case cases[] = {
      {"no marker", [] {}, false},
      {"directory", [&] { std::filesystem::create_directory(dir / "enable-devtools"); }, false},
      {"dangling link", [&] { std::filesystem::create_symlink(dir / "nowhere", dir / "enable-devtools"); }, false},
      {"link to a file", [&] {
         write_plain(dir / "target", "");
         std::filesystem::create_symlink(dir / "target", dir / "enable-devtools");
       }, true},
      {"empty file", [&] { write_plain(dir / "enable-devtools", ""); }, true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir / "enable-devtools");
    c.make();
    log_->clear();
    DevtoolsGate gate;
    gate.init(dir);
    EXPECT_EQ(gate.effective(), c.unlocks) << c.name;
    EXPECT_EQ(messages(), c.unlocks ? std::vector<std::string>{"DevTools unlocked by the enable-devtools file"}
                                    : std::vector<std::string>{})
        << c.name;
  }
  DevtoolsGate unresolved;
  unresolved.init(std::nullopt);
  EXPECT_FALSE(unresolved.effective());
}

TEST_F(DevtoolsGateTest, ShutGateOpensNothing) {
  gate_.init(temp_.path());
  FakeWebview view;
  EXPECT_FALSE(gate_.open_devtools(view));
  gate_.on_webview_created(view);
  EXPECT_TRUE(view.extras.empty());
  EXPECT_EQ(view.inspectors, 0);
}

TEST_F(DevtoolsGateTest, MarkerKeepsTheGateOpenWhateverTheAccessSetting) {
  write_plain(temp_.path() / "enable-devtools", "");
  gate_.init(temp_.path());
  FakeWebview view;
  EXPECT_TRUE(gate_.open_devtools(view));
  EXPECT_EQ(view.extras, std::vector<bool>{true});
  EXPECT_EQ(view.inspectors, 1);
  log_->clear();
  FakeWebview other;
  EXPECT_TRUE(gate_.set_devtools_access(false, apply_to({&view, &other})));
  EXPECT_TRUE(other.extras.empty());
  EXPECT_TRUE(messages().empty());
}

TEST_F(DevtoolsGateTest, AccessChangesApplyToEveryWebviewOnce) {
  gate_.init(temp_.path());
  FakeWebview a, b;
  EXPECT_TRUE(gate_.set_devtools_access(true, apply_to({&a, &b})));
  EXPECT_TRUE(gate_.set_devtools_access(true, apply_to({&a, &b})));
  EXPECT_EQ(a.extras, std::vector<bool>{true});
  EXPECT_EQ(b.extras, std::vector<bool>{true});

  FakeWebview created_later;
  gate_.on_webview_created(created_later);
  EXPECT_EQ(created_later.extras, std::vector<bool>{true});

  EXPECT_FALSE(gate_.set_devtools_access(false, apply_to({&a, &b})));
  EXPECT_EQ(a.extras, (std::vector<bool>{true, false}));
  const auto records = log_->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "DevTools access changed");
  ASSERT_EQ(records[1].fields.size(), 1u);
  EXPECT_EQ(records[1].fields[0].name, "allowed");
  EXPECT_EQ(records[1].fields[0].value, "false");
  EXPECT_FALSE(gate_.open_devtools(a));
}

} // namespace
} // namespace vorn
