#pragma once

// Conversions between device buffers in any of the ten sample formats and the
// engine's fixed representations (mono 16-bit microphone samples, stereo or
// pre-laid-out floats for playback), and the rule that turns a microphone
// with several channels into one mono signal: a mean of one or two channels,
// or, from three on, one selected channel that is swapped for a louder one
// after 15 silent 100 ms windows.
//
// Thread-safety: plain functions over buffers, called from device callbacks;
// no locks, no allocation beyond growing the caller's buffers.

#include <cstdint>
#include <span>
#include <vector>

#include <vorn/audio_host/audio_host.h>

namespace vorn {

struct InputChannelSelector {
  InputChannelSelector(std::uint64_t channel_count, std::uint64_t window)
      : energies(channel_count == 0 ? 1 : channel_count, 0.0),
        channels(channel_count == 0 ? 1 : channel_count),
        window_length(window == 0 ? 1 : window) {}

  bool switch_reported = false;
  std::uint64_t switch_channel = 0;
  std::vector<double> energies;
  std::uint64_t channels;
  std::uint64_t selected = 0;
  std::uint64_t window_length;
  std::uint64_t frames_in_window = 0;
  std::uint32_t silent_windows = 0;
};

void convert_input_buffer(const audio::DeviceBuffer& buffer, InputChannelSelector& selector,
                          std::vector<std::int32_t>& scratch, std::vector<std::int16_t>& output);
void select_input_channel(InputChannelSelector& selector, std::span<const std::int32_t> samples,
                          std::vector<std::int16_t>& output);

// Main playback: stereo pairs laid out for the device's channels.
void write_stereo_to_device(const audio::DeviceBuffer& buffer, std::uint16_t channels, std::span<const float> stereo,
                            std::size_t count);
// Route and one-shot streams: floats already laid out; the rest is silence.
void write_samples_to_device(const audio::DeviceBuffer& buffer, std::span<const float> samples, std::size_t count);

} // namespace vorn
