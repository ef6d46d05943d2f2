#include "voice/sample_formats.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vorn {

namespace {

using audio::SampleFormat;

template <typename T, typename F>
void convert_each(const audio::DeviceBuffer& buffer, std::vector<std::int32_t>& scratch, F&& convert) {
  const T* samples = buffer.as<const T>();
  scratch.resize(buffer.samples);
  for (std::size_t i = 0; i < buffer.samples; ++i) scratch[i] = convert(samples[i]);
}

std::int16_t clamp16(std::int64_t value) {
  return static_cast<std::int16_t>(std::clamp<std::int64_t>(value, -32768, 32767));
}

float clamp_unit(float v) { return std::clamp(v, -1.0F, 1.0F); }

// Silence for the formats the playback writes; other formats are left alone.
template <typename T>
void fill_silence(const audio::DeviceBuffer& buffer, std::size_t from, T value) {
  T* out = buffer.as<T>();
  std::fill(out + from, out + buffer.samples, value);
}

void write_value(const audio::DeviceBuffer& buffer, std::size_t index, float v) {
  switch (buffer.format) {
    case SampleFormat::F32: buffer.as<float>()[index] = clamp_unit(v); break;
    case SampleFormat::F64: buffer.as<double>()[index] = static_cast<double>(clamp_unit(v)); break;
    case SampleFormat::I16:
      buffer.as<std::int16_t>()[index] = static_cast<std::int16_t>(std::clamp(clamp_unit(v) * 32767.0F, -32768.0F, 32767.0F));
      break;
    case SampleFormat::I32:
      buffer.as<std::int32_t>()[index] = static_cast<std::int32_t>(clamp_unit(v) * 2147483392.0F);
      break;
    case SampleFormat::U16:
      buffer.as<std::uint16_t>()[index] =
          static_cast<std::uint16_t>(static_cast<std::int32_t>(clamp_unit(v) * 32767.0F) + 32768);
      break;
    default: break;
  }
}

bool writable(SampleFormat format) {
  return format == SampleFormat::F32 || format == SampleFormat::F64 || format == SampleFormat::I16 ||
         format == SampleFormat::I32 || format == SampleFormat::U16;
}

double level_db(double energy, std::uint64_t frames) {
  const double mean = energy / static_cast<double>(frames);
  if (mean == 0.0) return -std::numeric_limits<double>::infinity();
  return 20.0 * std::log10(std::sqrt(mean) / 32768.0);
}

} // namespace

void convert_input_buffer(const audio::DeviceBuffer& buffer, InputChannelSelector& selector,
                          std::vector<std::int32_t>& scratch, std::vector<std::int16_t>& output) {
  output.clear();
  scratch.clear();
  if (buffer.data == nullptr || buffer.samples == 0) return;
  switch (buffer.format) {
    case SampleFormat::I8: convert_each<std::int8_t>(buffer, scratch, [](std::int8_t x) { return x * 256; }); break;
    case SampleFormat::I16: convert_each<std::int16_t>(buffer, scratch, [](std::int16_t x) { return x; }); break;
    case SampleFormat::I32: convert_each<std::int32_t>(buffer, scratch, [](std::int32_t x) { return x >> 16; }); break;
    case SampleFormat::U8:
      convert_each<std::uint8_t>(buffer, scratch, [](std::uint8_t x) { return (static_cast<std::int32_t>(x) - 128) * 256; });
      break;
    case SampleFormat::U16:
      convert_each<std::uint16_t>(buffer, scratch, [](std::uint16_t x) { return static_cast<std::int32_t>(x) - 32768; });
      break;
    case SampleFormat::F32:
      convert_each<float>(buffer, scratch, [](float x) {
        if (std::isnan(x)) return 0;
        return static_cast<std::int32_t>(std::clamp(x, -1.0F, 1.0F) * 32767.0F);
      });
      break;
    case SampleFormat::F64:
      convert_each<double>(buffer, scratch, [](double x) {
        if (std::isnan(x)) return 0;
        return static_cast<std::int32_t>(std::clamp(x, -1.0, 1.0) * 32767.0);
      });
      break;
    case SampleFormat::I64:
    case SampleFormat::U32:
    case SampleFormat::U64: return;
  }
  select_input_channel(selector, scratch, output);
}

void select_input_channel(InputChannelSelector& selector, std::span<const std::int32_t> samples,
                          std::vector<std::int16_t>& output) {
  const std::size_t c = static_cast<std::size_t>(selector.channels);
  const std::size_t frames = samples.size() / c;
  if (c <= 2) {
    for (std::size_t f = 0; f < frames; ++f) {
      std::int64_t sum = 0;
      for (std::size_t ch = 0; ch < c; ++ch) sum += samples[f * c + ch];
      output.push_back(clamp16(sum / static_cast<std::int64_t>(c)));
    }
    return;
  }
  for (std::size_t f = 0; f < frames; ++f) {
    const std::int32_t* frame = samples.data() + f * c;
    for (std::size_t ch = 0; ch < c; ++ch) selector.energies[ch] += static_cast<double>(frame[ch]) * frame[ch];
    output.push_back(clamp16(frame[selector.selected]));
    if (++selector.frames_in_window < selector.window_length) continue;

    const std::uint64_t window = selector.frames_in_window;
    if (level_db(selector.energies[selector.selected], window) >= -90.0) {
      selector.silent_windows = 0;
    } else {
      if (selector.silent_windows != std::numeric_limits<std::uint32_t>::max()) ++selector.silent_windows;
      if (selector.silent_windows >= 15) {
        double best = -std::numeric_limits<double>::infinity();
        std::optional<std::size_t> best_channel;
        for (std::size_t ch = 0; ch < c; ++ch) {
          if (ch == selector.selected) continue;
          const double level = level_db(selector.energies[ch], window);
          if (!best_channel || level >= best) {
            best = level;
            best_channel = ch;
          }
        }
        if (best_channel && best > -60.0) {
          selector.selected = *best_channel;
          selector.silent_windows = 0;
          selector.switch_reported = true;
          selector.switch_channel = *best_channel;
        }
      }
    }
    std::fill(selector.energies.begin(), selector.energies.end(), 0.0);
    selector.frames_in_window = 0;
  }
}

void write_stereo_to_device(const audio::DeviceBuffer& buffer, std::uint16_t channels, std::span<const float> stereo,
                            std::size_t count) {
  if (!writable(buffer.format) || buffer.data == nullptr) return;
  const std::size_t ch = std::max<std::uint16_t>(channels, 1);
  const std::size_t frames = std::min(std::min(count, stereo.size()) / 2, buffer.samples / ch);
  for (std::size_t f = 0; f < frames; ++f) {
    const float left = stereo[2 * f];
    const float right = stereo[2 * f + 1];
    if (ch == 1) {
      write_value(buffer, f, (left + right) * 0.5F);
      continue;
    }
    write_value(buffer, f * ch, left);
    write_value(buffer, f * ch + 1, right);
    for (std::size_t extra = 2; extra < ch; ++extra) write_value(buffer, f * ch + extra, 0.0F);
  }
}

void write_samples_to_device(const audio::DeviceBuffer& buffer, std::span<const float> samples, std::size_t count) {
  if (!writable(buffer.format) || buffer.data == nullptr) return;
  const std::size_t n = std::min({count, samples.size(), buffer.samples});
  for (std::size_t i = 0; i < n; ++i) write_value(buffer, i, samples[i]);
  switch (buffer.format) {
    case SampleFormat::F32: fill_silence<float>(buffer, n, 0.0F); break;
    case SampleFormat::F64: fill_silence<double>(buffer, n, 0.0); break;
    case SampleFormat::I16: fill_silence<std::int16_t>(buffer, n, 0); break;
    case SampleFormat::I32: fill_silence<std::int32_t>(buffer, n, 0); break;
    case SampleFormat::U16: fill_silence<std::uint16_t>(buffer, n, 32768); break;
    default: break;
  }
}

} // namespace vorn
