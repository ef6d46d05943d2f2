// The opener worker: one link at a time, in order, each answered once; a full
// queue refuses at once; links still waiting at the end get an error.

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mini_browser/open_externally.h"
#include "mini_browser/opener_worker.h"

namespace vorn {
namespace {

TEST(OpenerWorker, OpensOneLinkAtATimeInOrderAndRefusesWhenFull) {
  std::mutex lock;
  std::vector<std::string> opened;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::promise<void> gate;
  std::shared_future<void> open_gate = gate.get_future().share();
  std::atomic<bool> saw_inputs{false};
  auto open = [&](const std::string& url, const core::ChildEnvInputs& inputs,
                  const shell::App*) -> OpenerWorker::Outcome {
    saw_inputs = inputs.host_forced_gdk_backend;
    const int now = ++running;
    most = std::max(most.load(), now);
    open_gate.wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    {
      std::lock_guard guard(lock);
      opened.push_back(url);
    }
    --running;
    if (url.ends_with("refused")) return core::unexpected(std::string("no opener took the link"));
    return std::string("xdg-open");
  };
  auto inputs = [] {
    core::ChildEnvInputs in;
    in.host_forced_gdk_backend = true;
    return in;
  };
  std::vector<std::promise<OpenerWorker::Outcome>> answers(4);
  {
    OpenerWorker worker(inputs, open, 3);
    for (int i = 0; i < 4; ++i) {
      const std::string url = "https://example.org/" + std::to_string(i) + (i == 2 ? "refused" : "");
      ASSERT_TRUE(worker.submit(url, [&answers, i](OpenerWorker::Outcome o) { answers[i].set_value(std::move(o)); }))
          << i;
      while (i == 0 && running.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One in hand and three waiting: the fifth is refused without an answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(worker.submit("https://example.org/late", [](OpenerWorker::Outcome) { FAIL() << "answered"; }));
    gate.set_value();
    for (auto& answer : answers) answer.get_future().wait();
  }
  EXPECT_EQ(most.load(), 1);
  EXPECT_TRUE(saw_inputs.load());
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.org/0", "https://example.org/1",
                                              "https://example.org/2refused", "https://example.org/3"}));
}

TEST(OpenerWorker, LinksStillWaitingWhenItEndsAreAnsweredWithAnError) {
  std::promise<void> gate;
  std::shared_future<void> open_gate = gate.get_future().share();
  std::promise<OpenerWorker::Outcome> second;
  std::thread release;
  {
    OpenerWorker worker({}, [&](const std::string&, const core::ChildEnvInputs&,
                                const shell::App*) -> OpenerWorker::Outcome {
      open_gate.wait();
      return std::string("gio");
    });
    ASSERT_TRUE(worker.submit("https://a.example/", [](OpenerWorker::Outcome) {}));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(worker.submit("https://b.example/", [&](OpenerWorker::Outcome o) { second.set_value(std::move(o)); }));
    release = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      gate.set_value();
    });
  }
  release.join();
  auto outcome = second.get_future().get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "the application is closing");
}

TEST(OpenerWorker, OnlyCleanWebLinksAndAllowedSteamLinksMayBeOpened) {
  struct Case {
    std::string url;
    bool ok;
  };
  const Case cases[] = {
      {"https://example.org/a", true},
      {"HTTP://example.org", true},
      {"http://", true},
      {"https://example.org/a b", false},
      {"https://example.org/" + std::string(4096, 'a'), false},
      {"ftp://example.org/", false},
      {"javascript:alert(1)", false},
      {"steam://run/440", true},
      {"STEAM://Store/440/", true},
      {"steam://run/44x", false},
      {"steam://run", false},
      {"steam://joinlobby/440/123", true},
      {"steam://joinlobby/440/123/456", true},
      {"steam://joinlobby/440", false},
      {"steam://joinlobby/440//1", false},
      {"steam://connect/1.2.3.4:27015/pass_word", true},
      {"steam://connect/[::1]:27015", true},
      {"steam://connect/host/pa ss", false},
      {"steam://connect/host/p@ss", false},
      {"steam://openurl/https://store.steampowered.com/app/440", true},
      {"steam://openurl/https://steamcommunity.com/id/x", true},
      {"steam://openurl/https://evil.example/store.steampowered.com/", false},
      {"steam://install/440", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_openable_link(c.url), c.ok) << c.url;
  EXPECT_FALSE(is_openable_link(std::string("https://example.org/") + "\xc2\xa0"));
  EXPECT_FALSE(is_openable_link(std::string("https://example.org/") + "\xc2\x85"));
  EXPECT_FALSE(is_openable_link(std::string("https://example.org/") + "\xe3\x80\x80"));
  EXPECT_FALSE(is_openable_link("https://example.org/\t"));
}

TEST(PopupThrottle, OnePopupAWholeSecondApart) {
  core::ManualClock clock;
  PopupThrottle throttle(clock);
  EXPECT_TRUE(throttle.pass());
  clock.advance(std::chrono::milliseconds(999));
  EXPECT_FALSE(throttle.pass()) << "less than a whole second";
  // A refused pop-up does not move the noted time.
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(throttle.pass());
  EXPECT_FALSE(throttle.pass());
  clock.advance(std::chrono::seconds(5));
  EXPECT_TRUE(throttle.pass());
}

}  // namespace
}  // namespace vorn
