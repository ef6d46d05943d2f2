// The real streams: ALSA's `pulse` PCM over a headless PulseAudio with null
// sinks, the voice commands through the command bridge, and recordings of the
// sinks checked with numpy.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <future>

#include <vorn/audio_host/audio_host.h>

#include "bridge/command_dispatcher.h"
#include "pulse_fixture.h"
#include "voice/audio_devices.h"
#include "voice/commands.h"
#include "voice/oneshot_sounds.h"
#include "voice/separate_outputs.h"
#include "voice/stream_callbacks.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using testing::PulseServer;
using testing::Recording;

class Site final : public CallSite {
 public:
  bool calling_window_qualifies() const override { return true; }
  bool has_managed_state(ManagedState) const override { return true; }
  std::string window_label() const override { return "main"; }
};

constexpr std::string_view kRawBytePcm = "vorn_sink_b_\xff\xfe";

class VoicePulse : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new PulseServer();
    // A PCM of our own for the second sink, read by ALSA on its first use.
    // A second PCM for the same sink whose name holds bytes that are not
    // UTF-8: ALSA names are plain bytes, PulseAudio's sink names are not.
    std::ofstream(server_->dir() / "home" / ".asoundrc")
        << "pcm.vorn_sink_b {\n  type pulse\n  device sink_b\n  hint {\n    show on\n"
           "    description \"Test sink B\"\n  }\n}\n"
        << "pcm.\"" << kRawBytePcm << "\" {\n  type pulse\n  device sink_b\n  hint {\n    show on\n"
           "    description \"Test sink B, raw name\"\n  }\n}\n";
    bodies_ = new CommandBodies();
    session_stops_ = new std::vector<SessionStop>();
    auto stopper = [](std::uint64_t generation, const std::optional<std::vector<std::uint32_t>>& ids) {
      session_stops_->push_back({generation, ids});
    };
    ASSERT_TRUE(register_voice_commands(*bodies_, VoiceCommandDeps{nullptr, audio::alsa_host(), {}, stopper}));
  }
  static void TearDownTestSuite() {
    oneshot_registry().stop(std::nullopt);
    std::this_thread::sleep_for(300ms);
    delete bodies_;
    delete session_stops_;
    delete server_;
  }
  void SetUp() override { ASSERT_TRUE(server_->ok()) << "PulseAudio did not start"; }

  static CommandAnswer invoke(const std::string& name, const CommandPayload& payload) {
    CommandDispatcher dispatcher(*bodies_, [](std::function<void()> job) { job(); });
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    auto answer = promise->get_future();
    CommandCall call{{name, payload, {}, std::make_shared<Site>()},
                     Reply([promise](CommandAnswer a) { promise->set_value(std::move(a)); }),
                     std::nullopt};
    EXPECT_TRUE(dispatcher.dispatch(std::move(call))) << name;
    if (answer.wait_for(30s) != std::future_status::ready) return CommandAnswer::error("<no answer>");
    return answer.get();
  }

  // What reached the session's stopper: the generation and the ids.
  using SessionStop = std::pair<std::uint64_t, std::optional<std::vector<std::uint32_t>>>;
  static inline std::vector<SessionStop>* session_stops_ = nullptr;
  static inline PulseServer* server_ = nullptr;
  static inline CommandBodies* bodies_ = nullptr;
};

std::vector<std::uint8_t> clip_bytes(std::uint64_t generation, float volume, std::uint32_t id, const std::string& device,
                                     const std::vector<std::int16_t>& samples) {
  std::vector<std::uint8_t> out(16);
  std::memcpy(out.data(), &generation, 8);
  std::memcpy(out.data() + 8, &volume, 4);
  std::memcpy(out.data() + 12, &id, 4);
  if (generation == 0) {
    const auto n = static_cast<std::uint32_t>(device.size());
    out.resize(20);
    std::memcpy(out.data() + 16, &n, 4);
    out.insert(out.end(), device.begin(), device.end());
    out.resize(20 + (device.size() + 3) / 4 * 4);
  }
  const auto* raw = reinterpret_cast<const std::uint8_t*>(samples.data());
  out.insert(out.end(), raw, raw + samples.size() * 2);
  return out;
}

std::vector<std::int16_t> sine(double hz, double seconds, std::int16_t amplitude) {
  std::vector<std::int16_t> out;
  const auto frames = static_cast<std::size_t>(seconds * 48000);
  for (std::size_t i = 0; i < frames; ++i) {
    const auto s = static_cast<std::int16_t>(std::lround(amplitude * std::sin(2 * M_PI * hz * i / 48000.0)));
    out.push_back(s);
    out.push_back(s);
  }
  return out;
}

// Dominant frequency of the middle of the loud part of a recording, and its
// level (full scale 1.0): the median RMS of its loud 10 ms frames, which a
// few frames a loaded sound server dropped or cut short do not move.
std::pair<double, double> analyse(const std::filesystem::path& file) {
  const std::string script =
      "import numpy as np,sys\n"
      "x=np.fromfile(sys.argv[1],dtype='<i2').astype(float)/32768\n"
      "l=x[0::2]\n"
      "if len(l)<4800: print('0 0'); sys.exit()\n"
      "e=np.convolve(l*l,np.ones(4800)/4800,'valid'); loud=np.nonzero(e>0.5*e.max())[0]\n"
      "c=(loud[0]+loud[-1])//2+2400; w=l[max(0,c-12000):c+12000]\n"
      "f=np.abs(np.fft.rfft(w*np.hanning(len(w)))); hz=np.argmax(f)*48000/len(w)\n"
      "r=np.sqrt(np.mean(l[:len(l)//480*480].reshape(-1,480)**2,axis=1))\n"
      "print(hz, np.median(r[r>0.5*r.max()]) if r.max()>0 else 0)\n";
  const auto script_file = file.parent_path() / "analyse.py";
  std::ofstream(script_file) << script;
  const std::string command = "/usr/bin/python3 '" + script_file.string() + "' '" + file.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  double hz = 0, rms = 0;
  if (pipe != nullptr) {
    if (std::fscanf(pipe, "%lf %lf", &hz, &rms) != 2) hz = rms = 0;
    ::pclose(pipe);
  }
  return {hz, rms};
}

TEST_F(VoicePulse, ListingShowsTheSoundServerPcms) {
  const auto answer = invoke("native_voice_list_devices", nlohmann::json::object());
  ASSERT_FALSE(answer.is_error()) << answer.text();
  const auto list = nlohmann::json::parse(answer.text());
  bool pulse = false;
  for (const auto& device : list["outputs"]) {
    if (device["id"] == "pulse") {
      pulse = true;
      EXPECT_EQ(device["channels"], 2);
      EXPECT_EQ(device["is_default"], false);
    }
    if (device["id"] == "default") EXPECT_EQ(device["is_default"], true);
  }
  EXPECT_TRUE(pulse) << answer.text();
  EXPECT_NE(answer.text().find(R"({"id":"pulse","label":"pulse","is_default":false,"channels":2})"), std::string::npos)
      << "keys in record order";
  bool pulse_input = false;
  for (const auto& device : list["inputs"]) pulse_input = pulse_input || device["id"] == "pulse";
  EXPECT_TRUE(pulse_input);
}

TEST_F(VoicePulse, StandaloneClipRecordsBackAtItsFrequencyAndLevel) {
  // A 0.5 s clip's stream ends about 0.75 s after it was set up, whether or
  // not the sound server started playing it by then.
  const auto started = std::chrono::steady_clock::now();
  auto answer = invoke("native_voice_play_clip", CommandPayload(clip_bytes(0, 0.5F, 21, "", sine(1000, 0.5, 16384))));
  ASSERT_FALSE(answer.is_error()) << answer.text();
  EXPECT_EQ(answer.text(), "null");
  while (!oneshot_registry().ids().empty() && std::chrono::steady_clock::now() - started < 10s) {
    std::this_thread::sleep_for(5ms);
  }
  const double lived = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_GT(lived, 0.70);
  EXPECT_LT(lived, 3.0) << "generous: the machine is shared";

  // PulseAudio takes up to half a second to start a new stream on a null
  // sink, so the recorded clip is long enough to leave a whole second.
  Recording recording("sink_a", server_->dir() / "clip.raw");
  answer = invoke("native_voice_play_clip", CommandPayload(clip_bytes(0, 0.5F, 22, "", sine(1000, 2.5, 16384))));
  ASSERT_FALSE(answer.is_error()) << answer.text();
  for (int i = 0; i < 1000 && !oneshot_registry().ids().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(recording.record_until(recording.seconds() + 2.0));
  recording.stop();
  ASSERT_GT(std::filesystem::file_size(recording.file()), 48000U * 4) << "parec recorded nothing: "
      << [&] {
           std::ifstream log(recording.file().string() + ".log");
           return std::string((std::istreambuf_iterator<char>(log)), {});
         }();
  if (const char* keep = std::getenv("VORN_KEEP_RECORDING")) std::filesystem::copy_file(recording.file(), keep);
  const auto [hz, rms] = analyse(recording.file());
  EXPECT_NEAR(hz, 1000, 10);
  EXPECT_NEAR(rms, 0.25 / std::sqrt(2.0), 0.02) << "0.5 full scale at volume 0.5";
}

TEST_F(VoicePulse, NinthSoundStopsTheFirstAndStopsSelectByIds) {
  const auto samples = sine(440, 3.0, 1000);
  for (std::uint32_t id = 1; id <= 9; ++id) {
    ASSERT_FALSE(invoke("native_voice_play_clip", CommandPayload(clip_bytes(0, 1.0F, id, "", samples))).is_error());
  }
  auto ids = oneshot_registry().ids();
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{2, 3, 4, 5, 6, 7, 8, 9}));
  ASSERT_FALSE(invoke("native_voice_stop_clips", nlohmann::json{{"generation", 0}, {"ids", {7}}}).is_error());
  for (int i = 0; i < 200 && oneshot_registry().ids().size() == 8; ++i) std::this_thread::sleep_for(10ms);
  ids = oneshot_registry().ids();
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{2, 3, 4, 5, 6, 8, 9}));
  ASSERT_FALSE(invoke("native_voice_stop_clips", nlohmann::json{{"generation", 0}, {"ids", nullptr}}).is_error());
  for (int i = 0; i < 300 && !oneshot_registry().ids().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(oneshot_registry().ids().empty());
  EXPECT_TRUE(session_stops_->empty()) << "standalone stops never reach a session";

  // A session's generation goes to the session, and standalone sounds play on.
  ASSERT_FALSE(invoke("native_voice_play_clip", CommandPayload(clip_bytes(0, 1.0F, 4, "", samples))).is_error());
  EXPECT_FALSE(invoke("native_voice_stop_clips", nlohmann::json{{"generation", 42}}).is_error());
  EXPECT_FALSE(invoke("native_voice_stop_clips", nlohmann::json{{"generation", 42}, {"ids", {4, 5}}}).is_error());
  EXPECT_EQ(*session_stops_, (std::vector<SessionStop>{{42, std::nullopt}, {42, std::vector<std::uint32_t>{4, 5}}}));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(oneshot_registry().ids(), std::vector<std::uint32_t>{4});
  oneshot_registry().stop(std::nullopt);
  for (int i = 0; i < 300 && !oneshot_registry().ids().empty(); ++i) std::this_thread::sleep_for(10ms);
}

TEST_F(VoicePulse, ClipTable) {
  struct Case {
    const char* name;
    CommandPayload body;
    const char* error;  // null: played (or nothing to play)
  };
  auto bytes = [](std::vector<std::uint8_t> b) { return CommandPayload(std::move(b)); };
  auto with_n = [](std::uint32_t n, std::size_t total) {
    std::vector<std::uint8_t> out(total, 0);
    std::memcpy(out.data() + 16, &n, 4);
    for (std::size_t i = 20; i < std::min<std::size_t>(total, 20 + n); ++i) out[i] = 'a';
    return out;
  };
  auto bad_utf8 = with_n(4, 24);
  bad_utf8[21] = 0xff;
  const std::vector<Case> cases = {
      {"7 bytes", bytes(std::vector<std::uint8_t>(7, 0)), "malformed clip"},
      {"N = 0", bytes(with_n(0, 20)), nullptr},
      {"N = 512", bytes(with_n(512, 532)), nullptr},
      {"N = 513", bytes(with_n(513, 20 + 516)), "malformed clip"},
      {"N = 5, 30 bytes", bytes(with_n(5, 30)), "malformed clip"},
      {"N = 5, 28 bytes", bytes(with_n(5, 28)), nullptr},
      {"name not UTF-8", bytes(bad_utf8), "malformed clip"},
      {"JSON array with 256", CommandPayload(nlohmann::json::array({0, 0, 0, 0, 0, 0, 0, 256})), "a clip needs binary audio"},
      {"JSON object", CommandPayload(nlohmann::json::object()), "a clip needs binary audio"},
      {"session clip of 18 bytes", bytes(clip_bytes(5, 1, 1, "", {1})), "malformed clip"},
      {"session clip without a session", bytes(clip_bytes(5, 1, 1, "", {1, 2})), "voice session ended"},
  };
  for (const auto& c : cases) {
    const auto answer = invoke("native_voice_play_clip", c.body);
    if (c.error == nullptr) {
      EXPECT_FALSE(answer.is_error()) << c.name << ": " << answer.text();
    } else {
      EXPECT_EQ(answer.text(), c.error) << c.name;
    }
  }

  auto five = with_n(5, 28 + 8);
  five[28] = 0x34;
  five[29] = 0x12;
  auto parsed = parse_clip(five);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->device_id, "aaaaa");
  EXPECT_EQ(parsed->samples.front(), 0x1234) << "samples start at offset 28";
  auto long_clip = parse_clip(with_n(0, 20 + 2'000'000));
  ASSERT_TRUE(long_clip);
  EXPECT_EQ(long_clip->samples.size(), 960'000U) << "10 s of stereo";
  EXPECT_FALSE(long_clip->device_id);
}

TEST_F(VoicePulse, DeviceChoiceOnTheRealHost) {
  const auto host = audio::alsa_host();
  auto opened = open_voice_device(*host, std::string("pulse"), audio::Direction::output, 3, process_voice_phase());
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->config.rate, 48000U);
  EXPECT_EQ(opened->config.channels, 2);
  EXPECT_EQ(opened->config.format, audio::SampleFormat::F32);
  auto config = choose_output_config(*opened->device, output_channel_cap("pulse"));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->channels, 2);
  auto missing = resolve_device(*host, std::string("no-such-pcm"), audio::Direction::output);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->name(), "default");
}

// The page gets an escaped id for a PCM whose name is not UTF-8, and a clip
// sent to that id plays on the PCM's sink.
TEST_F(VoicePulse, PcmWithANameThatIsNotUtf8PlaysByItsListedId) {
  // PulseAudio itself cannot carry such a name: its sink names are refused
  // or rewritten, so the odd bytes can only sit in the ALSA name.
  EXPECT_NE(PulseServer::run("pactl load-module module-null-sink 'sink_name=vorn_\xff\xfe' >/dev/null 2>&1"), 0);

  const auto answer = invoke("native_voice_list_devices", nlohmann::json::object());
  ASSERT_FALSE(answer.is_error()) << answer.text().substr(0, 300);
  const auto list = nlohmann::json::parse(answer.text());
  const std::string expected_id = "%raw:vorn_sink_b_%FF%FE";
  std::optional<nlohmann::json> listed;
  for (const auto& device : list["outputs"]) {
    if (device["id"] == expected_id) listed = device;
  }
  ASSERT_TRUE(listed) << answer.text();
  EXPECT_EQ((*listed)["label"], "vorn_sink_b_\xef\xbf\xbd\xef\xbf\xbd");
  const auto device = resolve_device(*audio::alsa_host(), expected_id, audio::Direction::output);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->name(), kRawBytePcm);

  Recording recording("sink_b", server_->dir() / "raw_name.raw");
  const auto played =
      invoke("native_voice_play_clip", CommandPayload(clip_bytes(0, 0.5F, 31, expected_id, sine(440, 2.5, 16384))));
  ASSERT_FALSE(played.is_error()) << played.text();
  for (int i = 0; i < 1000 && !oneshot_registry().ids().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(recording.record_until(recording.seconds() + 2.0));
  recording.stop();
  const auto [hz, rms] = analyse(recording.file());
  EXPECT_NEAR(hz, 440, 10) << "the clip played on sink B";
  EXPECT_GT(rms, 0.05);
}

// The main playback of a voice output on the default device (sink_a) with one
// remote voice fed in real time, and its separate output to vorn_sink_b.
TEST_F(VoicePulse, RoutedVoicePlaysOnTheSecondSinkOnlyUnlessKeptInMain) {
  const auto host = audio::alsa_host();
  auto shared = std::make_shared<VoiceOutputShared>(8, false, false, OutputSide::both, 1, 1, ProcessingOptions{},
                                                    std::map<std::string, float>{});
  auto voices = std::make_shared<IncomingVoices>();
  auto frames = std::make_shared<VoiceFrameQueue>(16);
  {
    IncomingVoice voice;
    voice.frames = frames;
    voice.identity = "alice";
    voice.person = true;
    voices->voices.push_back(std::move(voice));
  }
  auto opened = open_voice_device(*host, std::nullopt, audio::Direction::output, 8, process_voice_phase());
  ASSERT_TRUE(opened) << opened.error();
  auto playback = std::make_shared<PlaybackCallbackState>(
      opened->config.channels, opened->config.rate, nullptr, shared, voices, VoiceReporting{nullptr, nullptr, 8},
      std::make_shared<std::atomic<bool>>(false));
  auto stream = opened->device->build_stream(
      audio::Direction::output, opened->config,
      [playback](const audio::DeviceBuffer& buffer, const audio::StreamTimestamps& at) {
        on_playback_data(*playback, buffer, at);
      },
      [](const audio::StreamError&) {});
  ASSERT_TRUE(stream) << stream.error().text();
  ASSERT_TRUE((*stream)->start());

  std::atomic<bool> feeding{true};
  std::thread feeder([&] {
    const auto tone = sine(1000, 0.01, 16384);
    auto next = std::chrono::steady_clock::now();
    while (feeding) {
      (void)frames->try_push(VoiceFrame{std::chrono::steady_clock::now(), tone});
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
  });
  std::vector<std::string> events;
  std::mutex events_mutex;
  VoiceEventEmitter emitter = [&](std::string_view, const std::string& json) -> core::Expected<void, std::string> {
    std::lock_guard lock(events_mutex);
    events.push_back(json);
    return {};
  };
  {
    std::lock_guard lock(shared->route_mutex);
    shared->routes->allowed = {"alice"};
    shared->routes->routes["alice"] = NativeOutputRoute{"vorn_sink_b", std::nullopt, false};
  }
  ensure_routes_thread(host, emitter, shared);
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(shared->output_mutex);
      if (!shared->slots.empty()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard lock(shared->output_mutex);
    ASSERT_EQ(shared->slots.size(), 1U) << "the separate output did not open";
  }

  // PulseAudio may stall the very first stream of a connection for a moment;
  // the manager then reports the output lost and reopens it a second later.
  // The recordings start once its callbacks run steadily.
  auto steady = [&] {
    std::uint64_t before = 0;
    {
      std::lock_guard lock(shared->output_mutex);
      if (shared->slots.empty()) return false;
      before = shared->slots.front().route->callbacks.load();
    }
    std::this_thread::sleep_for(500ms);
    std::lock_guard lock(shared->output_mutex);
    return !shared->slots.empty() && shared->slots.front().route->callbacks.load() >= before + 40;
  };
  bool running = false;
  for (int i = 0; i < 20 && !running; ++i) running = steady();
  ASSERT_TRUE(running) << "the separate output does not call back";

  auto record_both = [&](const std::string& name) {
    Recording a("sink_a", server_->dir() / (name + "_a.raw"));
    Recording b("sink_b", server_->dir() / (name + "_b.raw"));
    const double a_until = a.seconds() + 3.0;
    const double b_until = b.seconds() + 3.0;
    EXPECT_TRUE(a.record_until(a_until));
    EXPECT_TRUE(b.record_until(b_until));
    a.stop();
    b.stop();
    return std::pair{analyse(a.file()), analyse(b.file())};
  };
  const auto [only_a, only_b] = record_both("routed");
  // Our PCM for sink B is no plugin name, so the route opens it with 8
  // channels; PulseAudio remixes them onto the stereo sink at a lower level.
  EXPECT_NEAR(only_b.first, 1000, 10);
  EXPECT_GT(only_b.second, 0.1) << "sink B carries the voice";
  EXPECT_LT(only_a.second, 0.01) << "the main output does not";

  {
    std::lock_guard lock(shared->route_mutex);
    shared->routes->routes["alice"].keepInMain = true;
    apply_routes(*shared->routes, *shared);
  }
  const auto [both_a, both_b] = record_both("kept");
  EXPECT_NEAR(both_a.first, 1000, 10);
  EXPECT_NEAR(both_a.second, 0.5 / std::sqrt(2.0), 0.03);
  EXPECT_NEAR(both_b.first, 1000, 10);
  EXPECT_NEAR(both_b.second, only_b.second, 0.03);

  feeding = false;
  feeder.join();
  shared->ended = true;
  close_separate_outputs(*shared);
  stream->reset();
  std::lock_guard lock(events_mutex);
  EXPECT_LE(events.size(), 1U) << "at most the one message of a start-up stall";
}

} // namespace
} // namespace vorn
