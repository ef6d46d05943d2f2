#include "vorn/denoise_tools/wav.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

namespace vorn::denoise::tools {
namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
constexpr std::size_t kFmtMinimum = 16;
constexpr std::size_t kFmtExtensible = 40;
constexpr std::size_t kSubFormatAt = 24;  // the GUID's first two bytes carry the format

std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_tag(std::vector<std::uint8_t>& out, const char* tag) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(tag[i]));
}

bool tag_is(std::span<const std::uint8_t> b, std::size_t at, const char* tag) {
  return std::memcmp(b.data() + at, tag, 4) == 0;
}

} // namespace

core::Expected<WavAudio, std::string> decode_wav(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 12 || !tag_is(bytes, 0, "RIFF") || !tag_is(bytes, 8, "WAVE")) {
    return core::unexpected(std::string("not a RIFF/WAVE file"));
  }
  bool have_fmt = false;
  std::uint16_t format = 0;
  std::uint16_t bits = 0;
  WavAudio audio;
  std::size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    const std::uint32_t size = u32(bytes, pos + 4);
    const std::size_t body = pos + 8;
    // A data chunk may claim more than the file holds (a stream cut short):
    // take what is there.
    const std::size_t available = std::min<std::size_t>(size, bytes.size() - body);
    if (tag_is(bytes, pos, "fmt ")) {
      if (available < kFmtMinimum) return core::unexpected(std::string("truncated fmt chunk"));
      format = u16(bytes, body);
      audio.channels = u16(bytes, body + 2);
      audio.sample_rate = u32(bytes, body + 4);
      bits = u16(bytes, body + 14);
      if (format == kFormatExtensible) {
        if (available < kFmtExtensible) return core::unexpected(std::string("truncated fmt chunk"));
        format = u16(bytes, body + kSubFormatAt);
      }
      have_fmt = true;
    } else if (tag_is(bytes, pos, "data")) {
      if (!have_fmt) return core::unexpected(std::string("no fmt chunk"));
      if (audio.channels == 0) {
        return core::unexpected(std::string("unsupported sample format: 0 channels"));
      }
      if (format == kFormatPcm && bits == 16) {
        audio.format = WavSampleFormat::pcm16;
        audio.samples.resize(available / 2);
        for (std::size_t i = 0; i < audio.samples.size(); ++i) {
          const auto s = static_cast<std::int16_t>(u16(bytes, body + 2 * i));
          audio.samples[i] = static_cast<float>(s) / 32768.0f;
        }
      } else if (format == kFormatFloat && bits == 32) {
        audio.format = WavSampleFormat::float32;
        audio.samples.resize(available / 4);
        for (std::size_t i = 0; i < audio.samples.size(); ++i) {
          audio.samples[i] = std::bit_cast<float>(u32(bytes, body + 4 * i));
        }
      } else {
        const char* kind = format == kFormatPcm     ? "integer PCM"
                           : format == kFormatFloat ? "float"
                                                    : "format code";
        return core::unexpected("unsupported sample format: " + std::string(kind) + " " +
                                (format == kFormatPcm || format == kFormatFloat
                                     ? std::to_string(bits) + "-bit"
                                     : std::to_string(format)) +
                                " (16-bit PCM and 32-bit float are supported)");
      }
      return audio;
    }
    pos = body + size + (size & 1);
    if (pos < body) break;  // a size that wraps around
  }
  return core::unexpected(std::string(have_fmt ? "no data chunk" : "no fmt chunk"));
}

std::vector<std::uint8_t> encode_wav(const WavAudio& audio) {
  const bool pcm = audio.format == WavSampleFormat::pcm16;
  const std::uint16_t bytes_per_sample = pcm ? 2 : 4;
  const auto data_size = static_cast<std::uint32_t>(audio.samples.size() * bytes_per_sample);
  std::vector<std::uint8_t> out;
  out.reserve(44 + data_size);
  put_tag(out, "RIFF");
  put32(out, 36 + data_size);
  put_tag(out, "WAVE");
  put_tag(out, "fmt ");
  put32(out, kFmtMinimum);
  put16(out, pcm ? kFormatPcm : kFormatFloat);
  put16(out, audio.channels);
  put32(out, audio.sample_rate);
  put32(out, audio.sample_rate * audio.channels * bytes_per_sample);
  put16(out, static_cast<std::uint16_t>(audio.channels * bytes_per_sample));
  put16(out, static_cast<std::uint16_t>(8 * bytes_per_sample));
  put_tag(out, "data");
  put32(out, data_size);
  for (const float x : audio.samples) {
    const float v = std::isfinite(x) ? x : 0.0f;
    if (pcm) {
      const long q = std::lround(std::clamp(v * 32768.0f, -32768.0f, 32767.0f));
      put16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(q)));
    } else {
      put32(out, std::bit_cast<std::uint32_t>(v));
    }
  }
  return out;
}

core::Expected<WavAudio, std::string> read_wav_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::unexpected(path.string() + ": cannot open");
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                        std::istreambuf_iterator<char>()};
  auto audio = decode_wav(bytes);
  if (!audio) return core::unexpected(path.string() + ": " + audio.error());
  return audio;
}

core::Expected<void, std::string> write_wav_file(const std::filesystem::path& path,
                                                 const WavAudio& audio) {
  const std::vector<std::uint8_t> bytes = encode_wav(audio);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return core::unexpected(path.string() + ": cannot write");
  return {};
}

} // namespace vorn::denoise::tools
