// Two devices of a call in one process, each with its own direct layer,
// registry and kit peer connections, on a veth pair of the test's own
// namespace and a private Xvfb:
// - voice: begin (offer), begin with the offer (answer), apply, late
//   candidates both ways; both report "connecting" then "connected", the lane
//   digests agree, and a tone sent by one arrives at the other through the
//   frame cryptors;
// - shares: the offerer lists its screens (no OBS) and cameras through the
//   source command, shares the Xvfb screen (colour bars) and a scripted
//   camera; the peer reads pictures of both through the frame command;
//   closing the voice session closes both shares, one "closed" each.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include <vorn/core/clock.h>
#include <vorn/core/hex.h>
#include <vorn/core/runtime.h>
#include <vorn/media_bindings/audio.h>

#include "child_process.h"
#include "command_site.h"
#include "fake_v4l2.h"
#include "peerweave/calls/call_kit/kit_call_media.h"
#include "peerweave/calls/call_media/call_negotiation.h"
#include "peerweave/calls/call_media/commands.h"
#include "peerweave/direct/direct_layer.h"
#include "direct_test_support.h"

namespace vorn::peerweave::testing {
namespace {

namespace mb = media_bindings;
using namespace std::chrono_literals;
using vorn::testing::spawn_process;
using vorn::testing::stop_process;

const std::string kCallId = "00112233445566778899aabbccddeeff";
const std::string kMediaKey = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";

struct Received {
  std::mutex mutex;
  std::vector<std::int16_t> samples;
};

// What one session's `events` channel carried.
struct Events {
  std::mutex mutex;
  std::vector<nlohmann::json> events;

  std::vector<nlohmann::json> of_type(std::string_view type) {
    std::lock_guard lock(mutex);
    std::vector<nlohmann::json> out;
    for (const auto& e : events) {
      if (e["type"] == type) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (const auto& e : of_type("state")) out.push_back(e["state"]);
    return out;
  }
  bool last_state_is(std::string_view state) {
    auto all = states();
    return !all.empty() && all.back() == state;
  }
};

struct Device {
  Device(std::string account, std::string device, std::string peer_account, std::string peer_device, int seed,
         int peer_seed, core::Runtime& runtime, core::Clock& clock)
      : layer({}) {
    DirectConfigureRequest request{"main", account, device, Mode::fallback,
                                   {{peer_account, peer_device, core::to_lower_hex(key_from(peer_seed).public_key())}},
                                   {}};
    EXPECT_TRUE(layer.configure(request));
    cameras->add_device("video0", linux_camera::testing::simple_camera("Desk Camera"));
    KitCallMediaOptions options;
    options.microphone = microphone;
    options.play_remote = [this](mb::MediaTrack track) {
      listener = std::thread([this, track = std::move(track)] {
        mb::NativeAudioStream stream(track, 48000, 1, 50);
        while (!stop) {
          auto frame = stream.next_frame(100ms);
          if (!frame) continue;
          std::lock_guard lock(received.mutex);
          received.samples.insert(received.samples.end(), frame->data.begin(), frame->data.end());
        }
      });
    };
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
  std::shared_ptr<linux_camera::testing::FakeV4l2> cameras = std::make_shared<linux_camera::testing::FakeV4l2>();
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
  auto task = runtime.spawn(std::move(operation));
  auto result = task.wait_for(20s);
  if (!result || !*result) throw std::runtime_error("task did not finish");
  return std::move(**result);
}

template <typename F>
bool wait_until(F condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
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
void connect(core::Runtime& runtime, Device& a, Device& b, Leg& leg, std::optional<Screen> a_screen = std::nullopt,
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

class CallKit : public ::testing::Test {
 protected:
  core::Runtime runtime_{core::RuntimeConfig{4}};
  core::SteadyClock clock_;
  std::unique_ptr<Device> a_ = std::make_unique<Device>(std::string(kAccountA), "device-a", std::string(kAccountB),
                                                        "device-b", 1, 2, runtime_, clock_);
  std::unique_ptr<Device> b_ = std::make_unique<Device>(std::string(kAccountB), "device-b", std::string(kAccountA),
                                                        "device-a", 2, 1, runtime_, clock_);

  ~CallKit() override {
    a_.reset();
    b_.reset();
    runtime_.shutdown();
  }
};

TEST_F(CallKit, TwoDevicesTalkEncrypted) {
  std::atomic<bool> sending{true};
  std::thread tone([&] {
    std::vector<std::int16_t> frame(480);
    std::size_t n = 0;
    while (sending) {
      for (auto& s : frame) s = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440.0 * (n++) / 48000.0));
      if (!a_->microphone->capture_frame(frame, 1)) break;
    }
  });
  Leg voice;
  connect(runtime_, *a_, *b_, voice);

  // A tone crosses: energy, and about 880 zero crossings a second at 440 Hz.
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(b_->received.mutex);
    return b_->received.samples.size() >= 48000 * 3;
  }, 15s));
  std::vector<std::int16_t> last;
  {
    std::lock_guard lock(b_->received.mutex);
    last.assign(b_->received.samples.end() - 48000, b_->received.samples.end());
  }
  double energy = 0;
  int crossings = 0;
  for (std::size_t i = 1; i < last.size(); ++i) {
    energy += static_cast<double>(last[i]) * last[i];
    if ((last[i - 1] < 0) != (last[i] < 0)) ++crossings;
  }
  EXPECT_GT(std::sqrt(energy / last.size()), 1000.0);
  EXPECT_NEAR(crossings, 880, 120);

  // Statistics arrive with the route class of a direct call.
  ASSERT_TRUE(wait_until([&] { return !voice.offerer_events->of_type("stats").empty(); }, 5s));
  EXPECT_EQ(voice.offerer_events->of_type("stats").back()["route"], "direct");

  sending = false;
  a_->microphone->clear_buffer();
  tone.join();
  close_call_media(a_->env, voice.offerer_id);
  close_call_media(b_->env, voice.answerer_id);
  EXPECT_EQ(voice.offerer_events->states().back(), "closed");
}

// The header words of a frame image.
std::uint32_t header_word(const RawBytes& image, std::size_t index) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | image[index * 4 + static_cast<std::size_t>(i)];
  return value;
}

// How many of the six saturated bar colours show along the picture's middle row.
int bar_colours(const RawBytes& image) {
  const auto width = header_word(image, 1);
  const auto height = header_word(image, 2);
  const std::uint8_t* row = image.data() + 16 + static_cast<std::size_t>(height / 2) * width * 4;
  const std::array<std::array<bool, 3>, 6> wanted{{{1, 1, 0}, {0, 1, 1}, {0, 1, 0}, {1, 0, 1}, {1, 0, 0}, {0, 0, 1}}};
  int seen = 0;
  for (const auto& colour : wanted) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint8_t* p = row + x * 4;
      bool match = true;
      for (int c = 0; c < 3; ++c) match = match && (colour[c] ? p[c] > 180 : p[c] < 80);
      if (match) {
        ++seen;
        break;
      }
    }
  }
  return seen;
}

// The newest picture of a received share, polled through the frame command
// until `accept` takes one.
template <typename F>
RawBytes read_frame(Device& device, const std::string& id, std::uint32_t width, std::uint32_t height, F accept) {
  RawBytes image;
  wait_until(
      [&] {
        auto answer = device.invoke("peerweave_call_media_screen_frame",
                                    {{"id", id}, {"width", width}, {"height", height}, {"refresh", false}, {"rgba", true}});
        if (answer.form() != CommandAnswer::Form::bytes || answer.body().size() < 16) return false;
        image = answer.body();
        return accept(image);
      },
      20s);
  return image;
}

TEST_F(CallKit, ScreenAndCameraSharesReachThePeer) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr);
  pid_t bars = spawn_process(
      {"/usr/bin/python3", std::string(VORN_COLOUR_BARS), "Vorn Call Bars", "1280", "1024"});
  ASSERT_GT(bars, 0);
  Leg voice;
  connect(runtime_, *a_, *b_, voice);
  if (HasFatalFailure()) return stop_process(bars);

  // The sources the voice call may share: screens without OBS, and cameras.
  auto screens = a_->invoke("peerweave_call_media_screen_sources", {{"id", voice.offerer_id}, {"kind", "screen"}});
  ASSERT_EQ(screens.form(), CommandAnswer::Form::json) << screens.text();
  const auto listed = nlohmann::json::parse(screens.text());
  ASSERT_FALSE(listed.empty());
  for (const auto& source : listed) {
    EXPECT_NE(source["kind"], "obs");
    EXPECT_EQ(source["audioSupported"], false);
  }
  EXPECT_EQ(listed[0]["kind"], "screen");
  auto cameras = a_->invoke("peerweave_call_media_screen_sources", {{"id", voice.offerer_id}, {"kind", "camera"}});
  const auto camera_list = nlohmann::json::parse(cameras.text());
  ASSERT_EQ(camera_list.size(), 1U) << cameras.text();
  EXPECT_EQ(camera_list[0]["kind"], "camera");
  EXPECT_EQ(camera_list[0]["title"], "Desk Camera");

  // The screen, one way.
  ScreenSource screen_source;
  screen_source.id = listed[0]["id"];
  screen_source.kind = "screen";
  screen_source.width = 1280;
  screen_source.height = 720;
  screen_source.fps = 15;
  screen_source.capture_cursor = false;
  Leg screen;
  connect(runtime_, *a_, *b_, screen, Screen{voice.offerer_id, VideoKind::screen, screen_source},
          Screen{voice.answerer_id, VideoKind::screen, std::nullopt});
  if (HasFatalFailure()) return stop_process(bars);
  // Only the receiving side has pictures of the share.
  EXPECT_EQ(a_->invoke("peerweave_call_media_screen_frame", {{"id", screen.offerer_id}, {"width", 640},
                                                             {"height", 360}, {"refresh", false}, {"rgba", true}})
                .text(),
            kCallMediaUnavailable);
  auto picture = read_frame(*b_, screen.answerer_id, 640, 360, [](const RawBytes& image) { return bar_colours(image) >= 5; });
  ASSERT_GE(picture.size(), 16U);
  EXPECT_EQ(header_word(picture, 0), 2U);
  const auto width = header_word(picture, 1);
  const auto height = header_word(picture, 2);
  EXPECT_LE(width, 640U);
  EXPECT_LE(height, 360U);
  EXPECT_EQ(width % 2, 0U);
  EXPECT_EQ(picture.size(), 16U + width * height * 4U);
  EXPECT_GE(bar_colours(picture), 5) << width << "x" << height;
  stop_process(bars);

  // The camera, one way, while the screen share runs.
  ScreenSource camera_source;
  camera_source.id = camera_list[0]["id"];
  camera_source.kind = "camera";
  camera_source.width = 640;
  camera_source.height = 360;
  Leg camera;
  connect(runtime_, *a_, *b_, camera, Screen{voice.offerer_id, VideoKind::camera, camera_source},
          Screen{voice.answerer_id, VideoKind::camera, std::nullopt});
  ASSERT_FALSE(HasFatalFailure());
  auto grey = read_frame(*b_, camera.answerer_id, 320, 180, [](const RawBytes&) { return true; });
  ASSERT_GE(grey.size(), 16U);
  EXPECT_EQ(header_word(grey, 1), 320U);
  EXPECT_EQ(header_word(grey, 2), 180U);

  // Closing the voice session closes its shares, each saying "closed" once.
  close_call_media(a_->env, voice.offerer_id);
  for (const auto* leg : {&voice, &screen, &camera}) {
    auto states = leg->offerer_events->states();
    EXPECT_EQ(std::count(states.begin(), states.end(), "closed"), 1);
    EXPECT_EQ(states.back(), "closed");
  }
  EXPECT_FALSE(a_->registry.find(screen.offerer_id, std::nullopt));
  EXPECT_FALSE(a_->registry.find(camera.offerer_id, std::nullopt));
}

} // namespace
} // namespace vorn::peerweave::testing
