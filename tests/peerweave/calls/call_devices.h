#pragma once

// One device of a call for the call media tests: its own direct layer
// admitting the peer, registry, kit peer connections (a stand-in microphone
// and screen sound, a scripted camera; its peer's voice collected here, or
// the call's own audio played on a scripted sound card) and the call media
// commands behind a dispatcher; and `connect`, which brings one session on
// each of two such devices to "connected" as the page would.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <vorn/core/clock.h>
#include <vorn/core/hex.h>
#include <vorn/core/runtime.h>
#include <vorn/media_bindings/audio.h>

#include "command_site.h"
#include "voice_harness.h"
#include "fake_v4l2.h"
#include "peerweave/calls/call_kit/kit_call_media.h"
#include "peerweave/calls/call_media/call_negotiation.h"
#include "peerweave/calls/call_media/commands.h"
#include "peerweave/direct/direct_layer.h"
#include "direct_test_support.h"
#include "call_test_waits.h"
#include "recorded_events.h"

namespace vorn::peerweave::testing {

namespace mb = media_bindings;
using namespace std::chrono_literals;

inline const std::string kCallId = "00112233445566778899aabbccddeeff";
inline const std::string kMediaKey = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";

struct Received {
  std::mutex mutex;
  std::vector<std::int16_t> samples;
};

// What a track carries, mono at 48 kHz, into `into` until `stop`.
inline std::thread record_track(mb::MediaTrack track, Received& into, const std::atomic<bool>& stop) {
  return std::thread([&into, &stop, track = std::move(track)] {
    mb::NativeAudioStream stream(track, 48000, 1, 50);
    while (!stop) {
      auto frame = stream.next_frame(100ms);
      if (!frame) continue;
      std::lock_guard lock(into.mutex);
      into.samples.insert(into.samples.end(), frame->data.begin(), frame->data.end());
    }
  });
}

// What one session's `events` channel carried.
using Events = RecordedEvents;

struct Device {
  Device(std::string account, std::string device, std::string peer_account, std::string peer_device, int seed,
         int peer_seed, core::Runtime& runtime, core::Clock& clock, bool loopback = false,
         bool plays_on_sound_card = false)
      : layer({}) {
    DirectConfigureRequest request{"main", account, device, Mode::fallback,
                                   {{peer_account, peer_device, core::to_lower_hex(key_from(peer_seed).public_key())}},
                                   {}};
    EXPECT_TRUE(layer.configure(request));
    cameras->add_device("video0", linux_camera::testing::simple_camera("Desk Camera"));
    KitCallMediaOptions options;
    // Only the loopback networks take part, for peers on this machine outside a namespace.
    options.factory.loopback_networks_only = loopback;
    options.microphone = microphone;
    if (plays_on_sound_card) {
      sound_card = std::make_unique<voice_test::ScriptedSoundCard>();
      options.audio_thread = [host = sound_card->host] {
        PeerAudioThreadConfig config;
        config.emitter = [](std::string_view, const std::string&) -> core::Expected<void, std::string> { return {}; };
        config.host = host;
        return config;
      };
    } else {
      options.play_remote = [this](mb::MediaTrack track) { listener = record_track(std::move(track), received, stop); };
    }
    options.screen_sound = [this]() -> CallResult<CallScreenSound> { return CallScreenSound{screen_sound, nullptr}; };
    options.runtime = &runtime;
    options.cameras = cameras;
    kit = std::make_shared<KitCallMediaKit>(std::move(options));
    env.registry = &registry;
    env.layer = &layer;
    env.clock = &clock;
    env.runtime = &runtime;
    env.kit = kit.get();
    env.endpoint_key = [seed](std::string) -> boost::asio::awaitable<SignalResult<SigningKey>> {
      co_return key_from(seed);
    };
    PeerweaveCallMediaCommandDeps deps;
    deps.runtime = &runtime;
    deps.kit = kit;
    deps.registry = &registry;
    deps.layer = &layer;
    deps.clock = &clock;
    deps.endpoint_key = env.endpoint_key;
    EXPECT_TRUE(register_peerweave_call_media_commands(bodies, deps));
    dispatcher = std::make_unique<CommandDispatcher>(
        bodies, [&runtime](std::function<void()> task) { boost::asio::post(runtime.executor(), std::move(task)); });
    this->account = std::move(account);
    this->peer_account = std::move(peer_account);
    this->peer_device = std::move(peer_device);
  }
  ~Device() {
    stop = true;
    if (listener.joinable()) listener.join();
  }

  CallBeginRequest request(std::optional<Description> offer, std::shared_ptr<Events> events,
                           std::optional<Screen> screen = std::nullopt) {
    CallBeginRequest r;
    r.window = "main";
    r.account_id = account;
    r.peer_account = peer_account;
    r.peer_device = peer_device;
    r.call_id = kCallId;
    r.direct_allowed = true;
    r.media_key = kMediaKey;
    r.offer = std::move(offer);
    r.screen = std::move(screen);
    r.events = [events](const std::string& text) {
      std::lock_guard lock(events->mutex);
      events->events.push_back(nlohmann::json::parse(text));
      return true;
    };
    return r;
  }
  CommandAnswer invoke(std::string name, nlohmann::json payload) {
    payload["accountId"] = account;
    return invoke_command(*dispatcher, std::move(name), std::move(payload), "main",
                          std::make_shared<RecordingChannel>(), 10s);
  }

  std::string account;
  std::string peer_account;
  std::string peer_device;
  DirectLayerState layer;
  CallMediaRegistry registry;
  std::shared_ptr<mb::NativeAudioSource> microphone =
      std::make_shared<mb::NativeAudioSource>(mb::AudioSourceOptions{}, 48000, 1, 100);
  // What a screen share asked for its sound sends.
  std::shared_ptr<mb::NativeAudioSource> screen_sound =
      std::make_shared<mb::NativeAudioSource>(mb::AudioSourceOptions{}, 48000, 2, 100);
  std::shared_ptr<linux_camera::testing::FakeV4l2> cameras = std::make_shared<linux_camera::testing::FakeV4l2>();
  // Where the call's own audio plays, when the device plays on one; it outlives the kit.
  std::unique_ptr<voice_test::ScriptedSoundCard> sound_card;
  std::shared_ptr<KitCallMediaKit> kit;
  CallMediaEnv env;
  CommandBodies bodies;
  std::unique_ptr<CommandDispatcher> dispatcher;
  Received received;
  std::atomic<bool> stop{false};
  std::thread listener;
};

template <typename T>
T run(core::Runtime& runtime, boost::asio::awaitable<T> operation) {
  return run_call(runtime, std::move(operation), 20s);
}

// One session on each device, connected.
struct Leg {
  std::string offerer_id;
  std::string answerer_id;
  std::shared_ptr<Events> offerer_events = std::make_shared<Events>();
  std::shared_ptr<Events> answerer_events = std::make_shared<Events>();
};

// Begin, answer, apply, then the late candidates carried across as the page
// would until both report "connected".
inline void connect(core::Runtime& runtime, Device& a, Device& b, Leg& leg, std::optional<Screen> a_screen = std::nullopt,
             std::optional<Screen> b_screen = std::nullopt) {
  auto offered = run(runtime, call_media_begin(a.env, a.request(std::nullopt, leg.offerer_events, a_screen)));
  ASSERT_TRUE(offered) << offered.error();
  auto answered = run(runtime, call_media_begin(b.env, b.request(offered->description, leg.answerer_events, b_screen)));
  ASSERT_TRUE(answered) << answered.error();
  leg.offerer_id = offered->id;
  leg.answerer_id = answered->id;
  auto applied =
      run(runtime, call_media_apply(a.env, "main", a.account, offered->id, std::nullopt, answered->description));
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(a.registry.find(offered->id, std::nullopt)->identity.session_id,
            b.registry.find(answered->id, std::nullopt)->identity.session_id);

  std::size_t forwarded_a = 0;
  std::size_t forwarded_b = 0;
  auto forward = [&](Events& from, std::size_t& forwarded, Device& to, const std::string& to_id) {
    auto batches = from.of_type("candidates");
    for (; forwarded < batches.size(); ++forwarded) {
      auto batch = core::json_bind<CandidateBatch>(batches[forwarded]["batch"]);
      ASSERT_TRUE(batch);
      (void)run(runtime, call_media_candidates(to.env, "main", to.account, to_id, *batch, std::nullopt));
    }
  };
  ASSERT_TRUE(wait_until(
      [&] {
        forward(*leg.offerer_events, forwarded_a, b, leg.answerer_id);
        forward(*leg.answerer_events, forwarded_b, a, leg.offerer_id);
        return leg.offerer_events->last_state_is("connected") && leg.answerer_events->last_state_is("connected");
      },
      20s))
      << leg.offerer_events->states().size() << " " << leg.answerer_events->states().size();
  EXPECT_EQ(leg.offerer_events->states().front(), "connecting");
  EXPECT_EQ(leg.answerer_events->states().front(), "connecting");
}

} // namespace vorn::peerweave::testing
