#pragma once

// Which device a saved choice means, which stream configuration is used on
// it, and the device list the web interface shows. Voice devices run at
// 48 kHz; a voice device without a usable configuration falls back to the
// sound servers' own PCMs, "pipewire" then "pulse", leaving the reasons in
// the voice breadcrumbs.
//
// Enumeration opens every PCM, so these calls block; nothing is cached.
//
// Thread-safety: no state of its own; callable from several threads.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vorn/audio_host/audio_host.h>
#include <vorn/core/expected.h>

#include "voice/voice_phase.h"
#include "voice/voice_records.h"

namespace vorn {

// Device ids are those of device_id.h: the device's name when the page can
// carry it as it is, an escaped form otherwise; a saved id selects the device
// whose name gives that id, or, naming none, the default device.
//
// An id naming no specific device: absent, empty, "default", or 32 or more
// hexadecimal digits (the web interface's own device ids).
[[nodiscard]] bool means_default_device(const std::optional<std::string>& id);
[[nodiscard]] bool is_browser_path_id(std::string_view id);
[[nodiscard]] bool is_plugin_name(std::string_view name);
[[nodiscard]] std::string_view kind_word(audio::Direction direction);

[[nodiscard]] std::string normalize_device_id(std::string_view preferred, const std::optional<std::string>& fallback);
[[nodiscard]] audio::DevicePtr resolve_device(const audio::Host& host, const std::optional<std::string>& saved_id,
                                              audio::Direction direction);
// The devices that list at least one configuration of the direction.
[[nodiscard]] std::vector<audio::DevicePtr> devices_of(const audio::Host& host, audio::Direction direction);
[[nodiscard]] VoiceDeviceList list_audio_devices(const audio::Host& host);
[[nodiscard]] std::uint16_t output_channel_cap(std::string_view device_name);
[[nodiscard]] core::Expected<audio::StreamConfig, std::string> choose_voice_config(const audio::Device& device,
                                                                                   audio::Direction direction);
[[nodiscard]] std::optional<audio::StreamConfig> pick_output_range(const std::vector<audio::ConfigRange>& ranges,
                                                                   std::uint16_t max_channels);
[[nodiscard]] std::optional<audio::StreamConfig> choose_output_config(const audio::Device& device,
                                                                      std::uint16_t max_channels);

struct OpenedDevice {
  audio::DevicePtr device;
  audio::StreamConfig config;
};

// `maps` is the process's memory map file (breadcrumb of the sound libraries).
[[nodiscard]] core::Expected<OpenedDevice, std::string> open_voice_device(
    const audio::Host& host, const std::optional<std::string>& saved_id, audio::Direction direction,
    std::uint64_t generation, VoicePhaseLog& phase, const std::filesystem::path& maps = "/proc/self/maps");

// The sound libraries mapped into the process, each once, in order.
[[nodiscard]] std::vector<std::string> mapped_sound_libraries(std::string_view maps_text);

} // namespace vorn
