#pragma once

// Reading and writing of the WAV files the denoise tools work on: RIFF/WAVE
// with 16-bit integer PCM or 32-bit IEEE float samples (plain or in the
// extensible format header). Samples are held as 32-bit floats at full scale
// 1.0, channels interleaved. Other formats are refused with a readable text.
//
// Whole files in memory (decode_wav, encode_wav and their file forms) or in
// blocks (WavReader, WavWriter) for files of any length; both read and write
// the same bytes. The functions are pure and any thread may call them; a
// reader or writer is used by one thread at a time.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "vorn/core/atomic_file.h"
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

struct WavFormat {
  std::uint32_t sample_rate = 48000;
  std::uint16_t channels = 1;
  WavSampleFormat format = WavSampleFormat::float32;
};

// The samples of a file read front to back in blocks, with the errors of
// decode_wav (after the path) at open. Holds one block of bytes at a time.
class WavReader {
 public:
  [[nodiscard]] static core::Expected<WavReader, std::string> open(
      const std::filesystem::path& path);

  [[nodiscard]] const WavFormat& format() const { return format_; }
  // Samples (all channels counted) in the data chunk, as far as the file holds it.
  [[nodiscard]] std::uint64_t samples() const { return samples_; }
  // Fills the front of `samples`; answers how many were read (0 at the end).
  [[nodiscard]] core::Expected<std::size_t, std::string> read(std::span<float> samples);

 private:
  WavReader() = default;

  std::filesystem::path path_;
  std::ifstream in_;
  WavFormat format_;
  std::uint64_t samples_ = 0;
  std::uint64_t remaining_ = 0;
  std::vector<std::uint8_t> buffer_;
};

// A file written in blocks whose length is announced up front. The samples go
// to a temporary sibling that replaces `path` at commit() only when every
// announced sample was written; dropped before that, it leaves `path` as it
// was (so the output may be the input's own path). Encodes as encode_wav.
class WavWriter {
 public:
  // Error when the data would not fit a WAV file's 32-bit sizes.
  [[nodiscard]] static core::Expected<WavWriter, std::string> create(
      const std::filesystem::path& path, const WavFormat& format, std::uint64_t samples);

  [[nodiscard]] core::Expected<void, std::string> write(std::span<const float> samples);
  [[nodiscard]] core::Expected<void, std::string> commit();

 private:
  WavWriter(std::filesystem::path path, const WavFormat& format, std::uint64_t samples,
            core::AtomicFile file);

  std::filesystem::path path_;
  WavFormat format_;
  std::uint64_t remaining_ = 0;
  core::AtomicFile file_;
  std::vector<std::uint8_t> buffer_;
};

} // namespace vorn::denoise::tools
