#pragma once

// Reading and writing of the WAV files the denoise tools work on: RIFF/WAVE
// with 16-bit integer PCM or 32-bit IEEE float samples (plain or in the
// extensible format header). Samples are held as 32-bit floats at full scale
// 1.0, channels interleaved. Other formats are refused with a readable text.
//
// Pure functions; any thread.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "vorn/core/expected.h"

namespace vorn::denoise::tools {

enum class WavSampleFormat : std::uint8_t { pcm16, float32 };

struct WavAudio {
  std::uint32_t sample_rate = 48000;
  std::uint16_t channels = 1;
  WavSampleFormat format = WavSampleFormat::float32;
  std::vector<float> samples;  // interleaved
};

// Errors: "not a RIFF/WAVE file", "no fmt chunk", "no data chunk",
// "truncated fmt chunk", "unsupported sample format: {what}".
[[nodiscard]] core::Expected<WavAudio, std::string> decode_wav(std::span<const std::uint8_t> bytes);

// 16-bit output is rounded and saturated; non-finite samples are written as 0.
[[nodiscard]] std::vector<std::uint8_t> encode_wav(const WavAudio& audio);

// File forms of the two; the error texts start with the path.
[[nodiscard]] core::Expected<WavAudio, std::string> read_wav_file(const std::filesystem::path& path);
[[nodiscard]] core::Expected<void, std::string> write_wav_file(const std::filesystem::path& path,
                                                               const WavAudio& audio);

} // namespace vorn::denoise::tools
