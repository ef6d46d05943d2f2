// Two devices of a call in one process, each with its own direct layer,
// registry and kit peer connections, on a veth pair of the test's own
// namespace and a private Xvfb:
// - voice: begin (offer), begin with the offer (answer), apply, late
//   candidates both ways; both report "connecting" then "connected", the lane
//   digests agree, and a tone sent by one arrives at the other through the
//   frame cryptors;
// - shares: the offerer lists its screens (no OBS) and cameras through the
//   source command, shares the Xvfb screen (colour bars) and a scripted
//   camera; the peer reads pictures of both through the frame command; a
//   camera gone quiet fails its share;
//   closing the voice session closes both shares, one "closed" each;
// - a screen shared with its sound: a tone in it crosses the screen-sound
//   lane's cryptors and plays from the peer's call audio on its sound card;
// - aiortc answers a voice offer (its answer signed with PyNaCl): ICE and
//   DTLS connect, and what it decodes is not the tone (the frames are encrypted).

#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "call_devices.h"
#include "child_process.h"

namespace vorn::peerweave::testing {
namespace {

namespace mb = media_bindings;
using namespace std::chrono_literals;
using vorn::testing::spawn_process;
using vorn::testing::stop_process;

// A tone (440 Hz unless told) into an audio source, 10 ms at a time, until stopped.
class Tone {
 public:
  explicit Tone(mb::NativeAudioSource& microphone, std::uint32_t channels = 1, double hertz = 440.0)
      : microphone_(microphone), thread_([this, channels, hertz] {
          std::vector<std::int16_t> frame(480 * channels);
          std::size_t n = 0;
          while (sending_) {
            for (std::size_t i = 0; i < frame.size(); i += channels) {
              const auto s = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * hertz * static_cast<double>(n++) / 48000.0));
              for (std::uint32_t c = 0; c < channels; ++c) frame[i + c] = s;
            }
            if (!microphone_.capture_frame(frame, channels)) break;
          }
        }) {}
  ~Tone() { stop(); }
  void stop() {
    sending_ = false;
    microphone_.clear_buffer();
    if (thread_.joinable()) thread_.join();
  }

 private:
  mb::NativeAudioSource& microphone_;
  std::atomic<bool> sending_{true};
  std::thread thread_;
};

class CallKit : public ::testing::Test {
 protected:
  core::Runtime runtime_{core::RuntimeConfig{4}};
  core::SteadyClock clock_;
  std::unique_ptr<Device> a_ = std::make_unique<Device>(std::string(kAccountA), "device-a", std::string(kAccountB),
                                                        "device-b", 1, 2, runtime_, clock_);
  std::unique_ptr<Device> b_ = std::make_unique<Device>(std::string(kAccountB), "device-b", std::string(kAccountA),
                                                        "device-a", 2, 1, runtime_, clock_);

  // The devices own the registries their environments point to, so the
  // runtime's tasks (route quality walks the registry) end before them.
  ~CallKit() override {
    for (Device* device : {a_.get(), b_.get()}) {
      for (const auto& session : device->registry.snapshot()) {
        if (session) close_call_media(device->env, session->id);
      }
    }
    runtime_.shutdown();
    a_.reset();
    b_.reset();
  }
};

TEST_F(CallKit, TwoDevicesTalkEncrypted) {
  Tone tone(*a_->microphone);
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

  tone.stop();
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
      45s);  // the first pictures of a share are encoded and decoded in software, slow under load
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
  // Sources are listed for the voice call, not for a share.
  EXPECT_EQ(a_->invoke("peerweave_call_media_screen_sources", {{"id", screen.offerer_id}, {"kind", "screen"}}).text(),
            kCallMediaUnavailable);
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
  // One screen capture at a time: a second share is refused with the capture's text.
  auto second = run(runtime_, call_media_begin(a_->env, a_->request(std::nullopt, std::make_shared<Events>(),
                                                                    Screen{voice.offerer_id, VideoKind::screen,
                                                                           screen_source})));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "screen capture is already in use");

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

  // A camera that goes quiet for more than 3 s fails its share; the call goes on.
  a_->cameras->set_sends_pictures("video0", false);
  ASSERT_TRUE(wait_until([&] { return camera.offerer_events->last_state_is("closed"); }, 10s));
  auto camera_states = camera.offerer_events->states();
  EXPECT_EQ(camera_states.at(camera_states.size() - 2), "failed");
  EXPECT_TRUE(a_->registry.find(voice.offerer_id, std::nullopt));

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

TEST_F(CallKit, AScreenSharedWithItsSoundIsHeardFromThePeersCallAudio) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr);
  // The peer plays its call's audio on a sound card; nothing else sounds there.
  b_ = std::make_unique<Device>(std::string(kAccountB), "device-b", std::string(kAccountA), "device-a", 2, 1, runtime_,
                                clock_, false, true);
  // 660 Hz: not the sound card's microphone tone.
  Tone sound(*a_->screen_sound, 2, 660.0);
  Leg voice;
  connect(runtime_, *a_, *b_, voice);
  ASSERT_FALSE(HasFatalFailure());
  auto screens = a_->invoke("peerweave_call_media_screen_sources", {{"id", voice.offerer_id}, {"kind", "screen"}});
  const auto listed = nlohmann::json::parse(screens.text());
  ASSERT_FALSE(listed.empty()) << screens.text();

  ScreenSource source;
  source.id = listed[0]["id"];
  source.kind = "screen";
  source.width = 640;
  source.height = 360;
  source.fps = 10;
  source.capture_cursor = false;
  source.capture_audio = true;
  Leg screen;
  connect(runtime_, *a_, *b_, screen, Screen{voice.offerer_id, VideoKind::screen, source},
          Screen{voice.answerer_id, VideoKind::screen, std::nullopt});
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(a_->registry.find(screen.offerer_id, std::nullopt)->screen_sound);
  EXPECT_TRUE(b_->registry.find(screen.answerer_id, std::nullopt)->screen_sound);

  // About 1320 zero crossings a second at 660 Hz, loud enough to be the tone.
  const auto heard = [&] {
    const auto last = b_->sound_card->played(1000ms);
    if (last.size() < 48000) return false;
    double energy = 0;
    int crossings = 0;
    for (std::size_t i = 1; i < last.size(); ++i) {
      energy += static_cast<double>(last[i]) * last[i];
      if ((last[i - 1] < 0) != (last[i] < 0)) ++crossings;
    }
    return std::sqrt(energy / static_cast<double>(last.size())) > 0.03 && std::abs(crossings - 1320) < 150;
  };
  EXPECT_TRUE(wait_until(heard, 20s));

  sound.stop();
  close_call_media(a_->env, voice.offerer_id);
  close_call_media(b_->env, voice.answerer_id);
}

// aiortc answers our voice offer; the harness signs its answer with PyNaCl.
// ICE and DTLS connect, but what aiortc decodes is not our tone: the frames
// are encrypted.
TEST_F(CallKit, AnotherStackConnectsButHearsNoTone) {
  Tone tone(*a_->microphone);
  auto events = std::make_shared<Events>();
  auto offered = run(runtime_, call_media_begin(a_->env, a_->request(std::nullopt, events)));
  ASSERT_TRUE(offered) << offered.error();
  vorn::testing::PipedChild peer({"/usr/bin/python3", std::string(VORN_AIORTC_PEER)});
  const std::string request = nlohmann::json{{"offer", offered->description.sdp}}.dump() + "\n";
  ASSERT_TRUE(peer.write(request));
  auto answer_line = peer.line("answer");
  ASSERT_TRUE(answer_line);
  const std::string sdp = nlohmann::json::parse(*answer_line)["sdp"];

  // Signed as device B would sign it, over the lane digest both compute.
  const auto& identity = a_->registry.find(offered->id, std::nullopt)->identity;
  const LinkIdentity sender{identity.peer_account, identity.peer_device, identity.local_account,
                            identity.local_device, identity.session_id, Route::direct};
  const auto signed_answer =
      run_oracle({{{"op", "description"}, {"seed", seed_hex(2)}, {"identity", oracle_identity(sender)},
                   {"kind", "answer"}, {"sdp", sdp}}})[0];
  auto applied = run(runtime_, call_media_apply(a_->env, "main", a_->account, offered->id, std::nullopt,
                                                Description{sdp, signed_answer["fingerprint"],
                                                            signed_answer["signature"]}));
  ASSERT_TRUE(applied) << applied.error();
  ASSERT_TRUE(wait_until([&] { return events->last_state_is("connected"); }, 20s)) << nlohmann::json(events->states());

  auto heard = peer.line("audio");
  ASSERT_TRUE(heard);
  const auto audio = nlohmann::json::parse(*heard);
  EXPECT_GE(audio["frames"].get<int>(), 100) << *heard;  // three seconds of 20 ms frames arrived and decoded
  const double rms = audio["rms"];
  const double crossings = audio["crossings_per_second"];
  const bool our_tone = rms > 1000 && std::abs(crossings - 880) < 120;
  EXPECT_FALSE(our_tone) << *heard;
  tone.stop();
  peer.close_stdin();
  close_call_media(a_->env, offered->id);
}

} // namespace
} // namespace vorn::peerweave::testing
