// The voice key engine: push-to-talk bracketing, toggles, the status record,
// the session kind, the emitter's held time on a hand-driven clock and the
// watchdog's passes with a scripted probe.

#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>

#include <gtest/gtest.h>

#include "desktop/global_keys/engine.h"
#include "recorder.h"
#include "scoped_env.h"

namespace vorn::global_keys {
namespace {

using namespace std::chrono_literals;

// An engine of its own with a hand-driven clock and a recording sink. Engines
// live for the process: their threads never end.
struct Fixture {
  std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>();
  VoiceKeys* keys = new VoiceKeys(clock);
  EventRecorder* recorder = new EventRecorder();
  Fixture() {
    keys->remember_sink(recorder->sink());
    EXPECT_TRUE(keys->ensure_threads(nullptr));
  }
};

TEST(VoiceKeysEngine, TwoSourcesMakeOnePressAndOneReleaseTimedFromTheFirst) {
  Fixture f;
  f.keys->set_ptt_key_state(1, true, "x11");  // A down
  ASSERT_EQ(f.recorder->wait_for(1).size(), 1u);
  f.clock->advance(1250ms);
  f.keys->set_ptt_key_state(2, true, "x11");   // B down
  f.keys->set_ptt_key_state(1, false, "x11");  // A up
  f.keys->set_ptt_key_state(2, false, "x11");  // B up
  f.keys->set_ptt_key_state(4, false, "x11");  // never held: nothing
  auto events = f.recorder->wait_for(2);
  std::this_thread::sleep_for(100ms);  // room for a stray third event
  events = f.recorder->take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "ptt://press");
  EXPECT_EQ(events[0].second.dump(), R"({"source":"x11"})");
  EXPECT_EQ(events[1].first, "ptt://release");
  EXPECT_EQ(events[1].second.dump(), R"({"source":"x11","held_ms":1250})");
}

TEST(VoiceKeysEngine, PortalTogglesNeedABindingAndAGeneration) {
  Fixture f;
  auto& state = f.keys->state();
  f.keys->send_portal_toggle(0, "portal");  // generation 0
  state.toggle_keys[1].store(kPortalToggleKey + 1);
  state.toggle_generation.store(7);
  f.keys->send_portal_toggle(0, "portal");  // mute not bound
  f.keys->send_portal_toggle(3, "portal");  // no such toggle
  f.keys->send_portal_toggle(1, "portal");
  auto events = f.recorder->wait_for(1);
  std::this_thread::sleep_for(100ms);
  events = f.recorder->take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "hotkey://toggle");
  EXPECT_EQ(events[0].second.dump(), R"({"action":"deafen","source":"portal","generation":7})");
}

// A portal repeating a held toggle's activation: a down within 1.5 s of the
// last counts once; one after that, or after an up, counts again.
TEST(VoiceKeysEngine, APortalToggleRepeatedWithinOneAndAHalfSecondsCountsOnce) {
  Fixture f;
  auto& state = f.keys->state();
  state.toggle_keys[0].store(kPortalToggleKey);
  state.toggle_generation.store(3);
  f.keys->portal_toggle_activation(0, true, "portal");  // counts
  f.clock->advance(1499ms);
  f.keys->portal_toggle_activation(0, true, "portal");  // a repeat: the window starts again from here
  f.clock->advance(1499ms);
  f.keys->portal_toggle_activation(0, true, "portal");  // still a repeat
  f.clock->advance(1500ms);
  f.keys->portal_toggle_activation(0, true, "portal");  // counts
  f.keys->portal_toggle_activation(0, false, "portal");
  f.keys->portal_toggle_activation(0, true, "portal");  // after an up: counts
  f.keys->portal_toggle_activation(3, true, "portal");  // no such toggle
  f.keys->set_ptt_key_state(1, true, "x11");             // marks the end: queued after them all
  const auto events = f.recorder->wait_for(4);
  ASSERT_EQ(events.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i].first, "hotkey://toggle");
    EXPECT_EQ(events[i].second.dump(), R"({"action":"mute","source":"portal","generation":3})");
  }
  EXPECT_EQ(events[3].first, "ptt://press");
}

TEST(VoiceKeysEmitter, HeldTimeAndToggleActions) {
  auto clock = std::make_shared<core::ManualClock>();
  VoiceKeyEmitter emitter(clock);
  auto release = emitter.handle({VoiceKeyEvent::Kind::release, 0, 0, "x11"});
  ASSERT_TRUE(release);
  EXPECT_EQ(release->second.dump(), R"({"source":"x11","held_ms":0})");
  (void)emitter.handle({VoiceKeyEvent::Kind::press, 0, 0, "portal"});
  clock->advance(1250ms + 999us);
  release = emitter.handle({VoiceKeyEvent::Kind::release, 0, 0, "portal"});
  EXPECT_EQ(release->second.dump(), R"({"source":"portal","held_ms":1250})");
  EXPECT_FALSE(emitter.handle({VoiceKeyEvent::Kind::toggle, 3, 1, "x11"}));
  auto toggle = emitter.handle({VoiceKeyEvent::Kind::toggle, 2, 9, "x11"});
  EXPECT_EQ(toggle->first, "hotkey://toggle");
  EXPECT_EQ(toggle->second.dump(), R"({"action":"screenShare","source":"x11","generation":9})");
}

TEST(VoiceKeysStatus, FirstStatusFollowsTheSessionKind) {
  {
    vorn::testing::ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
    vorn::testing::ScopedEnv type("XDG_SESSION_TYPE", "x11");
    VoiceKeys keys;
    EXPECT_EQ(to_json(keys.status()).dump(), R"({"backend":"x11","access":"granted","portal":null})");
  }
  {
    vorn::testing::ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
    VoiceKeys keys;
    EXPECT_EQ(to_json(keys.status()).dump(),
              R"({"backend":"portal","access":"granted","portal":{"state":"checking","canConfigure":false,)"
              R"("triggers":{"ptt":null,"mute":null,"deafen":null,"screenShare":null}}})");
  }
}

TEST(VoiceKeysStatus, SessionKind) {
  struct Case {
    const char* wayland_display;
    const char* session_type;
    bool wayland;
  };
  const Case cases[] = {
      {"wayland-0", nullptr, true},  {"", "x11", false},     {nullptr, "wayland", true},
      {nullptr, "Wayland", false},   {"", "wayland", true},  {nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    vorn::testing::ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland_display);
    vorn::testing::ScopedEnv type("XDG_SESSION_TYPE", c.session_type);
    EXPECT_EQ(desktop_session_kind(), c.wayland)
        << (c.wayland_display ? c.wayland_display : "-") << " " << (c.session_type ? c.session_type : "-");
  }
}

TEST(VoiceKeysStatus, OperationsChangeTheRecordAndEmitOnlyChanges) {
  vorn::testing::ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
  auto* recorder = new EventRecorder();
  VoiceKeys keys;
  keys.status_portal_ready(2);  // before the sink is known: recorded, not emitted
  keys.remember_sink(recorder->sink());
  keys.status_binding();
  const TriggerList all = {{"push-to-talk", "F5"}, {"toggle-deafen", "CTRL+d"}, {"other", "X"}};
  keys.status_bound(all);
  keys.status_bound(all);  // no change: nothing emitted
  EXPECT_EQ(keys.status().portal->triggers.deafen, "CTRL+d");
  keys.status_triggers_changed({{"push-to-talk", "F6"}});
  EXPECT_EQ(keys.status().portal->triggers.deafen, "CTRL+d");
  EXPECT_EQ(keys.status().portal->triggers.ptt, "F6");
  EXPECT_EQ(keys.status().portal->state, "bound");
  keys.status_bound({{"push-to-talk", "F6"}});
  EXPECT_EQ(keys.status().portal->triggers.deafen, std::nullopt);
  keys.status_declined();
  keys.status_no_portal();
  auto events = recorder->take();
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[0].second["portal"]["state"], "binding");
  EXPECT_EQ(events[0].second["portal"]["canConfigure"], true);
  EXPECT_EQ(events[1].second["portal"]["triggers"].dump(),
            R"({"ptt":"F5","mute":null,"deafen":"CTRL+d","screenShare":null})");
  EXPECT_EQ(events[4].second["portal"]["state"], "declined");
  EXPECT_EQ(events[5].second.dump(), R"({"backend":"none","access":"granted","portal":null})");
  for (const auto& e : events) EXPECT_EQ(e.first, "global-keys://status");
}

// A probe that answers from a script, one answer per call.
struct ScriptedProbe {
  std::deque<std::uint8_t> answers;
  KeyProbe probe() {
    return [this](std::uint32_t) {
      if (answers.empty()) return kProbeUnknown;
      auto a = answers.front();
      answers.pop_front();
      return a;
    };
  }
};

TEST(VoiceKeysWatchdog, ReleasesOnlyKeysSeenDownThenUpFourTimes) {
  struct Case {
    const char* name;
    std::uint32_t key;
    std::deque<std::uint8_t> script;
    int release_at_pass;  // 0: never
  };
  const Case cases[] = {
      {"four up after down", 55, {1, 0, 0, 0, 0}, 5},
      {"three up then down", 55, {1, 0, 0, 0, 1, 0, 0, 0}, 0},
      {"three up then down, then four up", 55, {1, 0, 0, 0, 1, 0, 0, 0, 0}, 9},
      {"never seen down", 55, {0, 0, 0, 0, 0, 0}, 0},
      {"always unknown", 55, {2, 2, 2, 2, 2, 2, 2, 2}, 0},
      {"unknown resets the count", 55, {1, 0, 0, 2, 0, 0, 0}, 0},
      {"key code 0", 0, {}, 1},
  };
  for (const auto& c : cases) {
    VoiceKeyState state;
    state.ptt_keys[0].store(c.key);
    state.ptt_held.store(1);
    ScriptedProbe probe{c.script};
    WatchdogPass pass;
    int released_at = 0;
    const int passes = static_cast<int>(c.script.size()) + 1;
    for (int i = 1; i <= passes && released_at == 0; ++i) {
      if (pass.poll(state, probe.probe())) released_at = i;
    }
    EXPECT_EQ(released_at, c.release_at_pass) << c.name;
    if (c.release_at_pass != 0) {
      EXPECT_EQ(state.ptt_held.load(), 0u) << c.name;
      EXPECT_EQ(state.ptt_confirmed.load(), 0u) << c.name;
    }
  }
}

TEST(VoiceKeysWatchdog, AStaleKeyAmongOthersLeavesWithoutARelease) {
  VoiceKeyState state;
  state.ptt_keys[0].store(55);
  state.ptt_keys[1].store(56);
  state.ptt_held.store(3 | kPortalPttBit);
  WatchdogPass pass;
  // Key 55 goes stale; key 56 and the portal stay held.
  std::deque<std::uint8_t> script = {1, 1, 0, 1, 0, 1, 0, 1, 0, 1};
  ScriptedProbe probe{script};
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(pass.poll(state, probe.probe()));
  EXPECT_EQ(state.ptt_held.load(), 2u | kPortalPttBit);
}

TEST(VoiceKeysWatchdog, ThreadReleasesAStaleKeyWithSourceWatchdog) {
  auto* keys = new VoiceKeys();
  auto* recorder = new EventRecorder();
  keys->remember_sink(recorder->sink());
  auto* answers = new std::atomic<std::uint8_t>(kProbeDown);
  ASSERT_TRUE(keys->ensure_threads([answers](std::uint32_t) { return answers->load(); }));
  keys->state().ptt_keys[0].store(55);
  keys->set_ptt_key_state(1, true, "x11");
  ASSERT_EQ(recorder->wait_for(1).size(), 1u);
  // Seen down at least once, then up.
  std::this_thread::sleep_for(200ms);
  answers->store(kProbeUp);
  auto events = recorder->wait_for(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].first, "ptt://release");
  EXPECT_EQ(events[1].second["source"], "watchdog");
  EXPECT_EQ(keys->state().ptt_held.load(), 0u);
}

} // namespace
} // namespace vorn::global_keys
