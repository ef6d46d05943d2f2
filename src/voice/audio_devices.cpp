/*
 * Finds the sound devices of an audio host, turns a saved device id into one of them and picks the
 * stream format to open it with. The full path runs through open_voice_device: the saved id is
 * resolved, falling back to the host's default, a format is chosen, and if that fails the daemon
 * PCMs are tried in turn. The device list for display uses the same enumeration and the same ids
 * as the lookup. No state is kept between calls, so the host is asked afresh. Formats taken from
 * advertised ranges run at 48 kHz, while a device's own default config can carry another rate.
 */
#include "voice/audio_devices.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <vorn/core/log.h>

#include "voice/device_id.h"
#include "voice/voice_event.h"

namespace vorn {

namespace {

using audio::ConfigRange;
using audio::Direction;
using audio::SampleFormat;
using audio::StreamConfig;

// Compared exactly, case included, with the part of a device name before its first colon, so
// entries carry no arguments.
constexpr std::array<std::string_view, 11> kPluginNames = {"oss",      "jack",     "pulse",      "upmix",
                                                           "default",  "lavrate",  "pipewire",   "vdownmix",
                                                           "speexrate", "sysdefault", "samplerate"};
// Order matters: open_voice_device takes the first one that yields a config.
constexpr std::array<std::string_view, 2> kDaemonPcms = {"pipewire", "pulse"};
constexpr std::array<std::string_view, 5> kSoundLibraryPrefixes = {"libasound", "libpipewire", "libspa", "libpulse",
                                                                   "libjack"};

bool covers_48k(const ConfigRange& range) { return range.min_rate <= 48000 && range.max_rate >= 48000; }

// I8 and U8 are left out on purpose of this shared test; choose_voice_config admits them
// separately, for input only.
bool playable(SampleFormat format) {
  return format == SampleFormat::I16 || format == SampleFormat::I32 || format == SampleFormat::U16 ||
         format == SampleFormat::F32 || format == SampleFormat::F64;
}

// Precondition: covers_48k(range) holds. The rate is set without looking at the range's limits.
StreamConfig at_48k(const ConfigRange& range) { return StreamConfig{range.channels, 48000, range.buffer, range.format}; }

} // namespace

// One character outside the hex digits, such as a colon or dash, makes the id an ordinary device
// id, and so does a length under 32.
bool is_browser_path_id(std::string_view id) {
  return id.size() >= 32 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// A false result guarantees that the optional holds a value; resolve_device dereferences it on
// that ground.
bool means_default_device(const std::optional<std::string>& id) {
  return !id || id->empty() || *id == "default" || is_browser_path_id(*id);
}

// "sysdefault:CARD=PCH" is cut to "sysdefault" and matches; "hw:0,0" is cut to "hw" and does not.
// Without a colon, find gives npos and the whole name is compared.
bool is_plugin_name(std::string_view name) {
  const std::string_view base = name.substr(0, name.find(':'));
  return std::find(kPluginNames.begin(), kPluginNames.end(), base) != kPluginNames.end();
}

std::string_view kind_word(Direction direction) { return direction == Direction::input ? "microphone" : "speakers"; }

// An empty result stands for the default device. The fallback counts only when preferred is empty:
// preferred "default" with fallback "hw:1" gives an empty result, not "hw:1".
std::string normalize_device_id(std::string_view preferred, const std::optional<std::string>& fallback) {
  std::string taken = !preferred.empty() ? std::string(preferred) : fallback.value_or("");
  if (taken.empty() || taken == "default" || is_browser_path_id(taken)) return {};
  return taken;
}

// A host that cannot list its devices gives an empty result, the same as one that has none. A
// device whose query for this direction fails or returns no ranges is dropped, so callers cannot
// tell it from an absent one.
std::vector<audio::DevicePtr> devices_of(const audio::Host& host, Direction direction) {
  std::vector<audio::DevicePtr> out;
  auto devices = host.devices();
  if (!devices) return out;
  for (auto& device : *devices) {
    auto ranges = device->supported_configs(direction);
    if (ranges && !ranges->empty()) out.push_back(device);
  }
  return out;
}

// An id that matches nothing is not an error: it is logged and the default is used. The result can
// be null when the host has no default, so callers check it.
audio::DevicePtr resolve_device(const audio::Host& host, const std::optional<std::string>& saved_id,
                                Direction direction) {
  if (means_default_device(saved_id)) {
    if (saved_id && is_browser_path_id(*saved_id)) {
      VORN_INFO(kVoiceLogTarget, "native voice: saved device id is from the browser path, using default",
                {"device_id", *saved_id});
    }
    return host.default_device(direction);
  }
  // Only devices with configs for this direction are searched, so the id of an output-only device
  // ends at the default input.
  for (auto& device : devices_of(host, direction)) {
    if (DeviceId::names(*saved_id, device->name())) return device;
  }
  VORN_WARN(kVoiceLogTarget, "native voice: device not found, using default", {"device_id", *saved_id});
  return host.default_device(direction);
}

std::uint16_t output_channel_cap(std::string_view device_name) { return is_plugin_name(device_name) ? 2 : 8; }

VoiceDeviceList list_audio_devices(const audio::Host& host) {
  VoiceDeviceList list;
  const auto default_input = host.default_device(Direction::input);
  const auto default_output = host.default_device(Direction::output);
  // The default is recognised by name. The empty name stands for no default, and the pointer test
  // at each push_back keeps a device with an empty name from being marked by it.
  const std::string input_name = default_input ? default_input->name() : std::string();
  const std::string output_name = default_output ? default_output->name() : std::string();
  // Distinct names have distinct ids, so a repeated id is a repeated name.
  auto listed = [](const std::vector<VoiceAudioDevice>& records, const std::string& id) {
    return std::any_of(records.begin(), records.end(), [&](const auto& r) { return r.id == id; });
  };
  for (const auto& device : devices_of(host, Direction::input)) {
    const std::string name = device->name();
    std::string id = DeviceId::of_name(name).text();
    if (listed(list.inputs, id)) continue;
    list.inputs.push_back({std::move(id), device_label(name), default_input && name == input_name, 0});
  }
  for (const auto& device : devices_of(host, Direction::output)) {
    const std::string name = device->name();
    std::string id = DeviceId::of_name(name).text();
    if (listed(list.outputs, id)) continue;
    // Stays 0 when neither a range nor a default config can be had.
    std::uint16_t channels = 0;
    if (is_plugin_name(name)) {
      channels = 2;
    } else {
      auto ranges = device->supported_configs(Direction::output);
      // With no range of 8 channels or fewer this gives the smallest larger count, so a device
      // offering only 16 is listed with 16; the default config below is clamped to 8.
      if (auto picked = pick_output_range(ranges ? *ranges : std::vector<ConfigRange>{}, 8)) {
        channels = picked->channels;
      } else if (auto fallback = device->default_config(Direction::output)) {
        channels = std::min<std::uint16_t>(fallback->channels, 8);
      }
    }
    list.outputs.push_back({std::move(id), device_label(name), default_output && name == output_name, channels});
  }
  return list;
}

// F32 at 48 kHz wins wherever it stands in the list, then the first I16, then the device's
// default. Output accepts exactly 2 channels here, input any non-zero count. An output offering
// only 8-channel F32 therefore ends at its default config.
core::Expected<StreamConfig, std::string> choose_voice_config(const audio::Device& device, Direction direction) {
  auto ranges = device.supported_configs(direction);
  if (ranges) {
    const ConfigRange* remembered = nullptr;
    for (const auto& range : *ranges) {
      if (!covers_48k(range)) continue;
      const bool channels_ok = direction == Direction::output ? range.channels == 2 : range.channels != 0;
      if (!channels_ok) continue;
      if (range.format == SampleFormat::F32) return at_48k(range);
      if (range.format == SampleFormat::I16 && remembered == nullptr) remembered = &range;
    }
    if (remembered != nullptr) return at_48k(*remembered);
  }
  // The default is returned as it is, so its rate may be 44100 and its channel count other than 2;
  // callers must read both from the result.
  auto fallback = device.default_config(direction);
  if (!fallback) {
    return core::unexpected(std::string(direction == Direction::input ? "default input config: "
                                                                      : "default output config: ") +
                            fallback.error());
  }
  const bool usable = playable(fallback->format) ||
                      (direction == Direction::input &&
                       (fallback->format == SampleFormat::I8 || fallback->format == SampleFormat::U8));
  if (!usable) {
    return core::unexpected("unsupported audio sample format: " + std::string(audio::format_name(fallback->format)));
  }
  return *fallback;
}

// Channel count is settled first, format second: the largest count up to max_channels, else the
// smallest above it. With counts 2, 6 and 16, a maximum of 8 gives 6, and a maximum of 1 gives 2.
// Ranges with 0 channels match neither branch.
std::optional<StreamConfig> pick_output_range(const std::vector<ConfigRange>& ranges, std::uint16_t max_channels) {
  std::vector<const ConfigRange*> kept;
  for (const auto& range : ranges) {
    if (covers_48k(range) && playable(range.format)) kept.push_back(&range);
  }
  std::optional<std::uint16_t> below;
  std::optional<std::uint16_t> above;
  for (const auto* range : kept) {
    if (range->channels >= 1 && range->channels <= max_channels) {
      below = std::max<std::uint16_t>(below.value_or(0), range->channels);
    } else if (range->channels > max_channels) {
      above = std::min<std::uint16_t>(above.value_or(UINT16_MAX), range->channels);
    }
  }
  const auto channels = below ? below : above;
  if (!channels) return std::nullopt;
  auto rank = [](SampleFormat format) { return format == SampleFormat::F32 ? 0 : format == SampleFormat::I16 ? 1 : 2; };
  const ConfigRange* best = nullptr;
  // The strict comparison keeps the earliest range among equal formats. A match always exists,
  // because the count was taken from this same list, so best is not null afterwards.
  for (const auto* range : kept) {
    if (range->channels != *channels) continue;
    if (best == nullptr || rank(range->format) < rank(best->format)) best = range;
  }
  return at_48k(*best);
}

// The default config must already be at 48000 and within max_channels, since nothing here adapts
// it; a 44100 default gives none.
std::optional<StreamConfig> choose_output_config(const audio::Device& device, std::uint16_t max_channels) {
  auto ranges = device.supported_configs(Direction::output);
  if (auto picked = pick_output_range(ranges ? *ranges : std::vector<ConfigRange>{}, max_channels)) return picked;
  auto fallback = device.default_config(Direction::output);
  if (fallback && fallback->rate == 48000 && playable(fallback->format) && fallback->channels <= max_channels) {
    return *fallback;
  }
  return std::nullopt;
}

// Expects text laid out like /proc/self/maps. A library mapped in several segments appears on
// several lines but is returned once, in order of first appearance.
std::vector<std::string> mapped_sound_libraries(std::string_view maps_text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < maps_text.size()) {
    std::size_t end = maps_text.find('\n', start);
    if (end == std::string_view::npos) end = maps_text.size();
    std::string_view line = maps_text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end + 1;
    // Anonymous mappings and entries like [heap] have no path and are skipped. Since the path
    // starts with a slash, the search for the last one below always succeeds.
    const std::size_t at = line.find(" /");
    if (at == std::string_view::npos) continue;
    const std::string_view path = line.substr(at + 1);
    const std::string_view component = path.substr(path.rfind('/') + 1);
    const bool sound = std::any_of(kSoundLibraryPrefixes.begin(), kSoundLibraryPrefixes.end(),
                                   [&](std::string_view prefix) { return component.starts_with(prefix); });
    if (sound && std::find(out.begin(), out.end(), component) == out.end()) out.emplace_back(component);
  }
  return out;
}

// When the resolved device has a usable config, nothing is written to phase. Otherwise the error
// joins one reason for each device tried.
core::Expected<OpenedDevice, std::string> open_voice_device(const audio::Host& host,
                                                            const std::optional<std::string>& saved_id,
                                                            Direction direction, std::uint64_t generation,
                                                            VoicePhaseLog& phase, const std::filesystem::path& maps) {
  const auto device = resolve_device(host, saved_id, direction);
  if (!device) return core::unexpected(fmt::format("no {} found", kind_word(direction)));
  auto config = choose_voice_config(*device, direction);
  if (config) return OpenedDevice{device, *config};

  // The notes reach the page and the breadcrumbs as text: the device is
  // named by its id there, which is its name whenever that is readable.
  const std::string name = device->name();
  const std::string shown = DeviceId::of_name(name).text();
  std::vector<std::string> notes{fmt::format("{}: {}", shown, config.error())};
  phase.breadcrumb(generation, fmt::format("{} {} unusable, trying the daemon PCMs: {}", kind_word(direction), shown,
                                           notes.front()));
  // Diagnostic only: an unreadable maps file is passed over and does not affect which device is
  // opened.
  if (std::ifstream file(maps); file) {
    std::stringstream text;
    text << file.rdbuf();
    const auto libraries = mapped_sound_libraries(text.str());
    if (!libraries.empty()) phase.breadcrumb(generation, fmt::format("sound libraries mapped: {}", fmt::join(libraries, " ")));
  }
  const auto candidates = devices_of(host, direction);
  for (std::string_view daemon : kDaemonPcms) {
    // This device has just failed and its reason is already in the notes.
    if (name == daemon) continue;
    const auto found = std::find_if(candidates.begin(), candidates.end(),
                                    [&](const auto& candidate) { return candidate->name() == daemon; });
    if (found == candidates.end()) {
      notes.push_back(fmt::format("{}: absent or not openable", daemon));
      continue;
    }
    auto daemon_config = choose_voice_config(**found, direction);
    if (daemon_config) {
      phase.breadcrumb(generation, fmt::format("{}: using {}", kind_word(direction), daemon));
      return OpenedDevice{*found, *daemon_config};
    }
    notes.push_back(fmt::format("{}: {}", daemon, daemon_config.error()));
  }
  return core::unexpected(fmt::format("{}", fmt::join(notes, "; ")));
}

} // namespace vorn
