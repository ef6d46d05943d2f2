#include "vorn/denoise_tools/wav.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::denoise::tools {
namespace {

// A hand-made header: fmt chunk of the given size, with `subformat` written
// into the extensible GUID when the format code is 0xFFFE.
std::vector<std::uint8_t> wav_bytes(std::uint16_t format, std::uint16_t channels,
                                    std::uint32_t rate, std::uint16_t bits,
                                    std::vector<std::uint8_t> data, std::uint16_t subformat = 0) {
  std::vector<std::uint8_t> out;
  auto put = [&](std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto tag = [&](const char* t) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(t[i]));
  };
  const std::uint32_t fmt_size = format == 0xFFFE ? 40 : 16;
  tag("RIFF");
  put(4 + 8 + fmt_size + 8 + data.size(), 4);
  tag("WAVE");
  tag("LIST");  // an unrelated chunk first, odd-sized with its pad byte
  put(3, 4);
  put(0, 4);
  tag("fmt ");
  put(fmt_size, 4);
  put(format, 2);
  put(channels, 2);
  put(rate, 4);
  put(rate * channels * bits / 8, 4);
  put(channels * bits / 8, 2);
  put(bits, 2);
  if (format == 0xFFFE) {
    put(22, 2);
    put(bits, 2);
    put(0, 4);
    put(subformat, 2);
    for (int i = 0; i < 14; ++i) out.push_back(0);
  }
  tag("data");
  put(data.size(), 4);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

TEST(WavTest, ReadsPcm16AndFloatInPlainAndExtensibleHeaders) {
  const std::vector<std::uint8_t> pcm = {0x00, 0x80, 0xFF, 0x7F, 0x00, 0x40};  // -1, ~1, 0.5
  std::vector<std::uint8_t> floats(8);
  const float f[2] = {0.25f, -2.0f};
  std::memcpy(floats.data(), f, 8);
  struct Case {
    std::vector<std::uint8_t> bytes;
    WavSampleFormat format;
    std::vector<float> samples;
  };
  const Case cases[] = {
      {wav_bytes(1, 1, 48000, 16, pcm), WavSampleFormat::pcm16, {-1.0f, 32767.0f / 32768.0f, 0.5f}},
      {wav_bytes(0xFFFE, 1, 48000, 16, pcm, 1), WavSampleFormat::pcm16,
       {-1.0f, 32767.0f / 32768.0f, 0.5f}},
      {wav_bytes(3, 1, 48000, 32, floats), WavSampleFormat::float32, {0.25f, -2.0f}},
      {wav_bytes(0xFFFE, 1, 48000, 32, floats, 3), WavSampleFormat::float32, {0.25f, -2.0f}},
  };
  for (const Case& c : cases) {
    const auto audio = decode_wav(c.bytes);
    ASSERT_TRUE(audio.has_value()) << audio.error();
    EXPECT_EQ(audio.value().format, c.format);
    EXPECT_EQ(audio.value().sample_rate, 48000u);
    EXPECT_EQ(audio.value().channels, 1u);
    EXPECT_EQ(audio.value().samples, c.samples);
  }
}

TEST(WavTest, RefusesOtherFormatsWithReadableTexts) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  const Case cases[] = {
      {{'R', 'I', 'F', 'F'}, "not a RIFF/WAVE file"},
      {wav_bytes(1, 1, 48000, 24, std::vector<std::uint8_t>(6)),
       "unsupported sample format: integer PCM 24-bit (16-bit PCM and 32-bit float are supported)"},
      {wav_bytes(3, 1, 48000, 64, std::vector<std::uint8_t>(8)),
       "unsupported sample format: float 64-bit (16-bit PCM and 32-bit float are supported)"},
      {wav_bytes(6, 1, 8000, 8, std::vector<std::uint8_t>(4)),
       "unsupported sample format: format code 6 (16-bit PCM and 32-bit float are supported)"},
  };
  for (const Case& c : cases) {
    const auto audio = decode_wav(c.bytes);
    ASSERT_FALSE(audio.has_value());
    EXPECT_EQ(audio.error(), c.error);
  }
  std::vector<std::uint8_t> no_data = wav_bytes(1, 1, 48000, 16, {});
  no_data.resize(no_data.size() - 8);  // drop the data chunk header
  const auto missing = decode_wav(no_data);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "no data chunk");
}

TEST(WavTest, WritesWhatItReads) {
  constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
  const WavAudio pcm{48000, 1, WavSampleFormat::pcm16, {0.0f, 0.5f, -1.0f, 1.5f, kNan}};
  const auto pcm_back = decode_wav(encode_wav(pcm));
  ASSERT_TRUE(pcm_back.has_value());
  // Saturated at the top, NaN written as silence.
  EXPECT_EQ(pcm_back.value().samples,
            (std::vector<float>{0.0f, 0.5f, -1.0f, 32767.0f / 32768.0f, 0.0f}));

  const WavAudio floats{44100, 2, WavSampleFormat::float32, {0.1f, -0.2f, 3.0f, 1e-9f}};
  const auto float_back = decode_wav(encode_wav(floats));
  ASSERT_TRUE(float_back.has_value());
  EXPECT_EQ(float_back.value().sample_rate, 44100u);
  EXPECT_EQ(float_back.value().channels, 2u);
  EXPECT_EQ(float_back.value().samples, floats.samples);
}

} // namespace
} // namespace vorn::denoise::tools
