// Device choice on the scripted host: resolution of saved ids, the listing,
// configuration rules and the fallback to the sound servers' PCMs.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <cstring>
#include <map>
#include <set>

#include <vorn/audio_host/fake_host.h>

#include "bridge/command_binder.h"
#include "temp_dir.h"
#include "voice/audio_devices.h"
#include "voice/oneshot_sounds.h"
#include "voice/separate_outputs.h"

namespace vorn {
namespace {

using audio::ConfigRange;
using audio::Direction;
using audio::FakeDevice;
using audio::FakeHost;
using audio::SampleFormat;
using audio::StreamConfig;

// The empty fourth field and the F32 default are the same in the calls that omit the format, so
// those ranges differ in channel count and rates alone.
ConfigRange range(std::uint16_t channels, std::uint32_t min_rate, std::uint32_t max_rate,
                  SampleFormat format = SampleFormat::F32) {
  return ConfigRange{channels, min_rate, max_rate, std::nullopt, format};
}

// Both directions accept two channels at rates that include 48000 Hz, but no default configuration
// is set. The shared pointer lets tests compare the object a lookup returns with the one they
// listed, which is stricter than comparing names.
std::shared_ptr<FakeDevice> stereo_device(const std::string& name) {
  auto device = std::make_shared<FakeDevice>(name);
  device->input_ranges = std::vector<ConfigRange>{range(2, 8000, 96000)};
  device->output_ranges = std::vector<ConfigRange>{range(2, 8000, 96000)};
  return device;
}

// Scripted host plus the log lines its phase log emits. The log's sink captures this, so a Host
// must stay where it was constructed: in a copy or a moved object the sink would still write to
// the first one's breadcrumbs.
struct Host {
  FakeHost host;
  std::vector<std::string> breadcrumbs;
  // The clock returns the same instant on every call, so elapsed times in the expected lines are
  // always +0ms. breadcrumbs is declared above because the sink appends to it; members are built
  // in declaration order and destroyed in reverse.
  VoicePhaseLog phase{[] { return std::chrono::steady_clock::time_point{}; },
                      [this](std::string_view line) { breadcrumbs.emplace_back(line); }};
  Host() {
    host.default_input = stereo_device("default");
    // One object is the default for both directions and also heads the list, so a fresh Host lists
    // three devices. The counts and index offsets in the tests build on that.
    host.default_output = host.default_input;
    host.devices_listed = {host.default_input, stereo_device("pulse"), stereo_device("Speakers")};
  }
};

TEST(AudioDevices, ResolutionOfSavedIds) {
  Host h;
  // An absent id, an empty one, "default" and 64 hex digits all mean no specific device. They must
  // yield the default without walking the device list, which the enumeration counter proves after
  // the loop.
  for (const std::optional<std::string>& id : {std::optional<std::string>(), std::optional<std::string>(""),
                                               std::optional<std::string>("default"),
                                               std::optional<std::string>(std::string(64, 'a'))}) {
    EXPECT_EQ(resolve_device(h.host, id, Direction::output)->name(), "default");
  }
  EXPECT_EQ(h.host.enumerations, 0) << "no specific device needs no enumeration";
  // One 'g' among 64 characters is not a hex digit, so the string counts as a device name. It
  // costs one enumeration, matches nothing and ends at the default device.
  std::string near_hex(64, 'a');
  near_hex[10] = 'g';
  EXPECT_EQ(resolve_device(h.host, near_hex, Direction::output)->name(), "default");
  EXPECT_EQ(h.host.enumerations, 1);
  // 31 hex digits are still an ordinary name, while the 32-character lookalike in the id test
  // below needs an escaped id. Comparing with the pointer shows that the listed device itself came
  // back.
  auto named = std::make_shared<FakeDevice>(std::string(31, 'b'));
  named->output_ranges = std::vector<ConfigRange>{range(2, 48000, 48000)};
  h.host.devices_listed.push_back(named);
  EXPECT_EQ(resolve_device(h.host, std::string(31, 'b'), Direction::output), named);
  EXPECT_EQ(resolve_device(h.host, std::string("Speakers"), Direction::output)->name(), "Speakers");
  // Names match by exact case, so the lower-case spelling falls back to the default.
  EXPECT_EQ(resolve_device(h.host, std::string("speakers"), Direction::output)->name(), "default");

  // The second argument is used when the id is empty. An id of "default" gives the empty id even
  // with a name beside it, and 40 upper-case hex digits are dropped as well.
  EXPECT_EQ(normalize_device_id("", std::string("Speakers")), "Speakers");
  EXPECT_EQ(normalize_device_id("default", std::string("Speakers")), "");
  EXPECT_EQ(normalize_device_id(std::string(40, 'F'), std::nullopt), "");
}

TEST(AudioDevices, ListingChannelsAndDefaults) {
  Host h;
  auto many = std::make_shared<FakeDevice>("hw:surround");
  // Of 1, 2, 6 and 10 channels the listing reports 6, the largest count within the cap of 8. The
  // device below that has just 10 is reported with 10, since nothing smaller exists.
  many->output_ranges = std::vector<ConfigRange>{range(1, 48000, 48000), range(2, 48000, 48000),
                                                 range(6, 48000, 48000), range(10, 8000, 192000)};
  auto ten = std::make_shared<FakeDevice>("hw:ten");
  ten->output_ranges = std::vector<ConfigRange>{range(10, 48000, 48000)};
  auto twelve = std::make_shared<FakeDevice>("hw:twelve");
  // The range stops at 44100 Hz, so no 48 kHz range can supply the count. The listing shows 8,
  // which is the default configuration's 12 held to the cap.
  twelve->output_ranges = std::vector<ConfigRange>{range(12, 44100, 44100)};
  twelve->default_output = StreamConfig{12, 44100, std::nullopt, SampleFormat::F32};
  auto pulse_sub = std::make_shared<FakeDevice>("pulse:sink");
  // Six channels are offered here too, yet the listing shows 2, because a name starting with
  // "pulse:" has the lower cap. The next device shares just the letters, without the colon, and
  // keeps its 6.
  pulse_sub->output_ranges = std::vector<ConfigRange>{range(6, 48000, 48000)};
  auto pulsexyz = std::make_shared<FakeDevice>("pulsexyz");
  pulsexyz->output_ranges = std::vector<ConfigRange>{range(6, 48000, 48000)};
  h.host.devices_listed.insert(h.host.devices_listed.end(),
                               {many, ten, twelve, pulse_sub, pulsexyz, stereo_device("pulse")});
  const auto list = list_audio_devices(h.host);
  // Keyed by id so the checks do not depend on list order. A missing id would make operator[]
  // insert an empty entry, so a wrong count then shows up as a failed comparison and not as a
  // crash.
  std::map<std::string, VoiceAudioDevice> outputs;
  for (const auto& device : list.outputs) outputs.emplace(device.id, device);
  // Three devices from Host plus six added here make nine, less the repeated name.
  EXPECT_EQ(list.outputs.size(), 8U) << "the second \"pulse\" is dropped";
  EXPECT_EQ(outputs["hw:surround"].channels, 6);
  EXPECT_EQ(outputs["hw:ten"].channels, 10);
  EXPECT_EQ(outputs["hw:twelve"].channels, 8);
  EXPECT_EQ(outputs["pulse:sink"].channels, 2);
  EXPECT_EQ(outputs["pulsexyz"].channels, 6);
  EXPECT_TRUE(outputs["default"].is_default);
  EXPECT_FALSE(outputs["pulse"].is_default);
  // The five hand-made devices have output ranges and no input ranges, so the inputs are the three
  // from Host. Inputs are listed with 0 channels.
  EXPECT_EQ(list.inputs.size(), 3U);
  EXPECT_EQ(list.inputs.front().channels, 0);

  // A failed enumeration gives two empty lists, not an error, and the default device is not listed
  // on its own either.
  h.host.enumeration_fails = true;
  const auto empty = list_audio_devices(h.host);
  EXPECT_TRUE(empty.inputs.empty() && empty.outputs.empty());
}

// A standalone clip's bytes naming `device`, without samples.
std::vector<std::uint8_t> clip_naming(const std::string& device) {
  // Layout: 16 zero bytes, the name's length in 4 bytes at offset 16, then the name, zero-padded
  // to a multiple of 4. A 5-byte name takes (5 + 3) / 4 * 4 = 8 bytes, so the result has 28. The
  // length field holds 5, not the padded 8.
  std::vector<std::uint8_t> out(20, 0);
  const auto n = static_cast<std::uint32_t>(device.size());
  std::memcpy(out.data() + 16, &n, 4);
  out.insert(out.end(), device.begin(), device.end());
  out.resize(20 + (device.size() + 3) / 4 * 4);
  return out;
}

// Every device the host lists can be chosen, as input, as output and as a
// clip's device, by the id the page got for it, whatever bytes its name
// holds; a name the page can carry is its own id, as saved settings expect.
TEST(AudioDevices, EveryListedDeviceIsSelectableByItsId) {
  // own_id says whether the id must equal the name byte for byte; otherwise it must be one of the
  // "%raw" forms.
  struct Case {
    std::string what;
    std::string name;
    bool own_id;
  };
  // The escaped id is "%raw:" and 3 bytes for the 0xFF: 504 more make 512.
  const std::string at_limit = "\xff" + std::string(504, 'a');
  // Order matters: the literal checks after the loop pick entries 5, 6, 11, 14 and 15 by position,
  // so a new case belongs at the end.
  const std::vector<Case> cases = {
      {"ascii", "hw:CARD=PCH,DEV=0", true},
      {"latin", "Lautsprecher K\xc3\xbc" "che", true},
      {"non-latin", "\xd0\x9a\xd0\xbe\xd0\xbb\xd0\xbe\xd0\xbd\xd0\xba\xd0\xb8 "
                    "\xe3\x82\xb9\xe3\x83\x94 \xf0\x9f\x98\x80", true},
      {"percent in a valid name", "50%FF", true},
      {"long valid name", std::string(5120, 'x'), true},
      {"latin-1 byte", "caf\xe9", false},
      {"lone 0xFF", "hw:\xff", false},
      {"lone continuation byte", "\x80sink", false},
      {"truncated sequence", "sink\xe3\x82", false},
      {"overlong slash", "a\xc0\xaf" "b", false},
      {"overlong three-byte form", "\xe0\x80\xaf", false},
      {"overlong NUL", "hw:0\xc0\x80x", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"past U+10FFFF", "\xf4\x90\x80\x80", false},
      {"control byte beside an invalid one", "\x01\xff", false},
      {"looks like the escaped id of hw:0xFF", "%raw:hw:%FF", false},
      {"looks like a digest id", "%raw#00", false},
      {"empty", "", false},
      {"browser-path lookalike", std::string(32, 'a'), false},
      {"invalid, escaped id at 512 bytes", at_limit, false},
      {"invalid, one past", at_limit + "a", false},
      {"invalid, 10x past", std::string(5120, '\xff'), false},
      {"invalid, 100x past", std::string(51200, '\xfe'), false},
  };
  Host h;
  // Taken before the cases are appended, so case i sits at first + i in both lists. This relies on
  // the listing keeping host order and dropping none of these names.
  const std::size_t first = h.host.devices_listed.size();
  std::vector<std::shared_ptr<FakeDevice>> devices;
  for (const auto& c : cases) {
    devices.push_back(stereo_device(c.name));
    h.host.devices_listed.push_back(devices.back());
  }
  // What the page gets: the command's JSON answer.
  const auto answer = binder_detail::to_answer_of(list_audio_devices(h.host));
  // JSON text has to be valid UTF-8, so raw bytes from these names could not pass through as they
  // are. Stopping here avoids parsing an error text as a list.
  ASSERT_FALSE(answer.is_error()) << answer.text().substr(0, 200);
  const auto list = nlohmann::json::parse(answer.text());
  ASSERT_EQ(list["outputs"].size(), first + cases.size());
  ASSERT_EQ(list["inputs"].size(), first + cases.size());
  std::set<std::string> ids;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string id = list["outputs"][first + i]["id"];
    EXPECT_EQ(list["inputs"][first + i]["id"], id);
    EXPECT_TRUE(ids.insert(id).second) << "two devices share the id " << id.substr(0, 80);
    if (c.own_id) {
      EXPECT_EQ(id, c.name);
      EXPECT_EQ(list["outputs"][first + i]["label"], c.name);
    } else {
      EXPECT_TRUE(id.starts_with("%raw")) << id.substr(0, 80);
      // Escaping alone cannot meet this for the last three cases. One byte past the limit would
      // need 513 bytes, and 5120 bytes of 0xFF would need 5 + 3 * 5120 = 15365, so they need a
      // shorter id that still resolves.
      EXPECT_LE(id.size(), 512U);
      EXPECT_EQ(id.find('\0'), std::string::npos);
    }
    // Compared by pointer, since a silent fallback to the default device would also return
    // something usable.
    EXPECT_EQ(resolve_device(h.host, id, Direction::output), devices[i]);
    EXPECT_EQ(resolve_device(h.host, id, Direction::input), devices[i]);
    // A separate output routed to that id opens on that device.
    const auto streams = devices[i]->streams().size();
    // The reply is read straight after the call, so it must be filled in by the time the call
    // returns. The stream count, taken just before, then has to grow by exactly one on this
    // device, which rules out an open on another one.
    auto reply = std::make_shared<RouteReply>();
    run_route_stream(h.host, normalize_device_id(id, std::nullopt), std::make_shared<std::atomic<bool>>(true), reply);
    EXPECT_TRUE(reply->value && std::holds_alternative<std::shared_ptr<RouteShared>>(*reply->value));
    EXPECT_EQ(devices[i]->streams().size(), streams + 1);
    // The one id above 512 bytes is the long valid name, which is its own id; it is left out of
    // the clip check.
    if (id.size() <= 512) {
      const auto bytes = clip_naming(id);
      auto clip = parse_clip(bytes);
      ASSERT_TRUE(clip) << clip.error();
      EXPECT_EQ(clip->device_id, id);
    }
  }
  // Readable ASCII stays as it is and the byte 0xE9 becomes a percent sign with two upper-case hex
  // digits.
  EXPECT_EQ(list["outputs"][first + 5]["id"], "%raw:caf%E9");
  EXPECT_EQ(list["outputs"][first + 6]["id"], "%raw:hw:%FF");
  // The percent sign is itself escaped as %25. Without that, a device literally named
  // "%raw:hw:%FF" would share its id with the one named "hw:" plus the byte 0xFF.
  EXPECT_EQ(list["outputs"][first + 15]["id"], "%raw:%25raw:hw:%25FF");
  EXPECT_EQ(list["outputs"][first + 14]["id"], "%raw:%01%FF");
  // The label shows one U+FFFD for each of the two invalid bytes. Different names can therefore
  // look alike, which is why lookups go by id.
  EXPECT_EQ(list["outputs"][first + 11]["label"], "hw:0\xef\xbf\xbd\xef\xbf\xbdx") << "display text only";

  // Ids that name no device, among them the cheapest ways around the
  // escape (another spelling of a byte, a NUL, an escaped valid name), fall
  // back to the default device, as an unknown id always did.
  auto zero = stereo_device("hw:0");
  h.host.devices_listed.push_back(zero);
  // The explicit length 6 keeps the NUL and the x after it. Built from a plain literal, the string
  // would end at "hw:0" and match the device just added.
  for (const std::string& id : std::vector<std::string>{"%raw:hw:%ff", "%raw:hw:%F", "%raw:hw:%FFF", "%raw:hw:0%00x",
                                                        "%raw:hw:0", "%raw:Speakers", "%raw:default",
                                                        std::string("hw:0\0x", 6), "%raw#", "%raw#00"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(resolve_device(h.host, id, Direction::output)->name(), "default");
  }
  EXPECT_EQ(resolve_device(h.host, std::string("hw:0"), Direction::output), zero);
}

TEST(AudioDevices, ConfigurationRules) {
  FakeDevice device("odd");
  // A voice output takes neither one nor six channels, so the choice falls through to the
  // two-channel default configuration below, at its own 44100 Hz.
  device.output_ranges = std::vector<ConfigRange>{range(1, 48000, 48000), range(6, 48000, 48000)};
  device.default_output = StreamConfig{2, 44100, std::nullopt, SampleFormat::I16};
  auto voice = choose_voice_config(device, Direction::output);
  ASSERT_TRUE(voice);
  EXPECT_EQ(voice->rate, 44100U) << "the voice device's last resort keeps its own rate";
  // An empty list and a missing one are distinct states: here the device reports no ranges, while
  // the reset further down leaves it with no list at all. Both lead to the default configuration.
  device.output_ranges = std::vector<ConfigRange>{};
  EXPECT_FALSE(choose_output_config(device, 8)) << "a 44.1 kHz default is refused for an output";

  // Both ranges offer two channels at 48 kHz, so the format decides: F32 wins although I16 is
  // listed first.
  device.output_ranges = std::vector<ConfigRange>{range(2, 48000, 48000, SampleFormat::I16),
                                                  range(2, 8000, 48000, SampleFormat::F32)};
  EXPECT_EQ(choose_voice_config(device, Direction::output)->format, SampleFormat::F32);
  device.output_ranges.reset();
  device.default_output = StreamConfig{2, 48000, std::nullopt, SampleFormat::U32};
  EXPECT_EQ(choose_voice_config(device, Direction::output).error(), "unsupported audio sample format: U32");
  device.default_output.reset();
  // A result of 0 from rfind with position 0 means the error starts with this prefix; the rest of
  // the text is left open.
  EXPECT_EQ(choose_voice_config(device, Direction::output).error().rfind("default output config: ", 0), 0U);

  FakeDevice mic("mic");
  // A range with zero channels is skipped, and six channels are accepted for a microphone although
  // the voice output above refused them.
  mic.input_ranges = std::vector<ConfigRange>{range(0, 48000, 48000), range(6, 48000, 48000, SampleFormat::I16)};
  EXPECT_EQ(choose_voice_config(mic, Direction::input)->channels, 6);

  EXPECT_EQ(output_channel_cap("pulse"), 2);
  EXPECT_EQ(output_channel_cap("hw:0"), 8);
  const std::vector<ConfigRange> only_six = {range(6, 48000, 48000, SampleFormat::I32)};
  EXPECT_EQ(pick_output_range(only_six, output_channel_cap("hw:0"))->channels, 6);
  EXPECT_EQ(pick_output_range(only_six, 2)->channels, 6) << "the smallest count above the cap";
  // U8 is not an accepted sample format, so there is no pick even though channels and rate fit.
  EXPECT_FALSE(pick_output_range({range(2, 48000, 48000, SampleFormat::U8)}, 2));
}

TEST(AudioDevices, BrokenDeviceFallsBackToTheDaemonPcmsInOrder) {
  Host h;
  auto broken = std::make_shared<FakeDevice>("hw:broken");
  // Each of the three devices fails for its own reason: this one has no 48 kHz range, the other
  // two have six channels. None has a default configuration to fall back on.
  broken->output_ranges = std::vector<ConfigRange>{range(2, 44100, 44100)};
  auto pipewire = std::make_shared<FakeDevice>("pipewire");
  pipewire->output_ranges = std::vector<ConfigRange>{range(6, 48000, 48000)};
  auto pulse = std::make_shared<FakeDevice>("pulse");
  pulse->output_ranges = std::vector<ConfigRange>{range(6, 48000, 48000)};
  h.host.devices_listed = {broken, pipewire, pulse};
  testing::TempDir temp;
  const auto& maps_dir = temp.path();
  {
    // The inner scope closes the stream, so the text is on disk before the call below reads it.
    // The lines cover a carriage return, a library that is not a sound library, and a second
    // mapping of the first one, which must be reported once.
    std::ofstream maps(maps_dir / "maps");
    maps << "7f00-7f01 r-xp 0 08:01 1 /usr/lib/x86_64-linux-gnu/libasound.so.2.0.0\r\n"
         << "7f01-7f02 r-xp 0 08:01 1 /usr/lib/x86_64-linux-gnu/libc.so.6\n"
         << "7f02-7f03 r-xp 0 08:01 1 /usr/lib/x86_64-linux-gnu/libpulse.so.0\n"
         << "7f03-7f04 r--p 0 08:01 1 /usr/lib/x86_64-linux-gnu/libasound.so.2.0.0\n";
  }
  auto opened = open_voice_device(h.host, std::string("hw:broken"), Direction::output, 9, h.phase, maps_dir / "maps");
  ASSERT_FALSE(opened);
  // The error joins the attempts in the order they were made: the requested device, then pipewire,
  // then pulse. The host's default device is not among them.
  EXPECT_EQ(opened.error(),
            "hw:broken: default output config: no default configuration; pipewire: default output config: no "
            "default configuration; pulse: default output config: no default configuration");
  const std::vector<std::string> crumbs = {
      "native voice: speakers hw:broken unusable, trying the daemon PCMs: hw:broken: default output config: no "
      "default configuration gen=9 +0ms",
      "native voice: sound libraries mapped: libasound.so.2.0.0 libpulse.so.0 gen=9 +0ms",
  };
  EXPECT_EQ(h.breadcrumbs, crumbs);

  pulse->output_ranges = std::vector<ConfigRange>{range(2, 48000, 48000)};
  h.breadcrumbs.clear();
  // The requested device is itself one of the fallbacks and still unusable, so pulse is taken. The
  // file "none" does not exist, and the open must succeed without it.
  auto rescued = open_voice_device(h.host, std::string("pipewire"), Direction::output, 9, h.phase, maps_dir / "none");
  ASSERT_TRUE(rescued);
  EXPECT_EQ(rescued->device, pulse);
  EXPECT_EQ(h.breadcrumbs.back(), "native voice: speakers: using pulse gen=9 +0ms");

  // With neither fallback listed, the error says they are absent, as opposed to present with an
  // unusable configuration.
  h.host.devices_listed = {broken};
  auto none = open_voice_device(h.host, std::string("hw:broken"), Direction::output, 9, h.phase, maps_dir / "none");
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("; pipewire: absent or not openable; pulse: absent or not openable"), std::string::npos);

  // The texts name a device by its id, which for a name that is not UTF-8
  // is the one the page knows it by, not a lossy rendering.
  auto raw = std::make_shared<FakeDevice>("hw:\xff");
  raw->output_ranges = broken->output_ranges;
  h.host.devices_listed = {raw};
  h.breadcrumbs.clear();
  auto odd = open_voice_device(h.host, std::string("%raw:hw:%FF"), Direction::output, 9, h.phase, maps_dir / "none");
  ASSERT_FALSE(odd);
  EXPECT_TRUE(odd.error().starts_with("%raw:hw:%FF: default output config")) << odd.error();
  // front() on an empty vector is undefined, so the test has to stop here if nothing was logged.
  ASSERT_FALSE(h.breadcrumbs.empty());
  EXPECT_TRUE(h.breadcrumbs.front().starts_with("native voice: speakers %raw:hw:%FF unusable")) << h.breadcrumbs.front();
  // With no id the default device is used, and without one there is nothing to try, so the error
  // is this short text and not a chain of attempts.
  h.host.default_output = nullptr;
  EXPECT_EQ(open_voice_device(h.host, std::nullopt, Direction::output, 9, h.phase).error(), "no speakers found");
}

} // namespace
} // namespace vorn
