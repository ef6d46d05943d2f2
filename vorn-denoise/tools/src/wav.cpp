#include "vorn/denoise_tools/wav.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

namespace vorn::denoise::tools {
namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
constexpr std::size_t kRiffHeader = 12;
constexpr std::size_t kChunkHeader = 8;
constexpr std::size_t kFmtMinimum = 16;
constexpr std::size_t kFmtExtensible = 40;
constexpr std::size_t kSubFormatAt = 24;  // the GUID's first two bytes carry the format
constexpr std::size_t kHeaderBytes = 44;  // RIFF, fmt (16) and data headers as we write them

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

std::size_t bytes_per_sample(WavSampleFormat format) {
  return format == WavSampleFormat::pcm16 ? 2 : 4;
}

// Where the samples of a file lie: its format and the byte range of the data
// chunk that the file really holds.
struct DataChunk {
  WavFormat format;
  std::uint64_t offset = 0;
  std::uint64_t bytes = 0;
};

// Walks the chunks of a RIFF/WAVE file up to its data chunk. `read(at, n)`
// answers up to n bytes from offset `at` of a source `size` bytes long.
template <typename Read>
core::Expected<DataChunk, std::string> find_data(std::uint64_t size, Read&& read) {
  const std::vector<std::uint8_t> riff = read(0, kRiffHeader);
  if (riff.size() < kRiffHeader || !tag_is(riff, 0, "RIFF") || !tag_is(riff, 8, "WAVE")) {
    return core::unexpected(std::string("not a RIFF/WAVE file"));
  }
  bool have_fmt = false;
  std::uint16_t code = 0;
  std::uint16_t bits = 0;
  DataChunk data;
  std::uint64_t pos = kRiffHeader;
  while (pos + kChunkHeader <= size) {
    const std::vector<std::uint8_t> header = read(pos, kChunkHeader);
    if (header.size() < kChunkHeader) break;
    const std::uint32_t chunk = u32(header, 4);
    const std::uint64_t body = pos + kChunkHeader;
    // A data chunk may claim more than the file holds (a stream cut short):
    // take what is there.
    const std::uint64_t available = std::min<std::uint64_t>(chunk, size - body);
    if (tag_is(header, 0, "fmt ")) {
      if (available < kFmtMinimum) return core::unexpected(std::string("truncated fmt chunk"));
      const std::vector<std::uint8_t> fmt =
          read(body, static_cast<std::size_t>(std::min<std::uint64_t>(available, kFmtExtensible)));
      code = u16(fmt, 0);
      data.format.channels = u16(fmt, 2);
      data.format.sample_rate = u32(fmt, 4);
      bits = u16(fmt, 14);
      if (code == kFormatExtensible) {
        if (fmt.size() < kFmtExtensible) return core::unexpected(std::string("truncated fmt chunk"));
        code = u16(fmt, kSubFormatAt);
      }
      have_fmt = true;
    } else if (tag_is(header, 0, "data")) {
      if (!have_fmt) return core::unexpected(std::string("no fmt chunk"));
      if (data.format.channels == 0) {
        return core::unexpected(std::string("unsupported sample format: 0 channels"));
      }
      if (code == kFormatPcm && bits == 16) {
        data.format.format = WavSampleFormat::pcm16;
      } else if (code == kFormatFloat && bits == 32) {
        data.format.format = WavSampleFormat::float32;
      } else {
        const char* kind = code == kFormatPcm     ? "integer PCM"
                           : code == kFormatFloat ? "float"
                                                  : "format code";
        return core::unexpected("unsupported sample format: " + std::string(kind) + " " +
                                (code == kFormatPcm || code == kFormatFloat
                                     ? std::to_string(bits) + "-bit"
                                     : std::to_string(code)) +
                                " (16-bit PCM and 32-bit float are supported)");
      }
      data.offset = body;
      data.bytes = available;
      return data;
    }
    pos = body + chunk + (chunk & 1);
  }
  return core::unexpected(std::string(have_fmt ? "no data chunk" : "no fmt chunk"));
}

// Samples from their bytes; `out` holds bytes.size() / bytes_per_sample values.
void decode_samples(WavSampleFormat format, std::span<const std::uint8_t> bytes, float* out) {
  const std::size_t count = bytes.size() / bytes_per_sample(format);
  for (std::size_t i = 0; i < count; ++i) {
    if (format == WavSampleFormat::pcm16) {
      const auto s = static_cast<std::int16_t>(u16(bytes, 2 * i));
      out[i] = static_cast<float>(s) / 32768.0f;
    } else {
      out[i] = std::bit_cast<float>(u32(bytes, 4 * i));
    }
  }
}

// 16-bit output is rounded and saturated; non-finite samples are written as 0.
void encode_samples(WavSampleFormat format, std::span<const float> samples,
                    std::vector<std::uint8_t>& out) {
  for (const float x : samples) {
    const float v = std::isfinite(x) ? x : 0.0f;
    if (format == WavSampleFormat::pcm16) {
      const long q = std::lround(std::clamp(v * 32768.0f, -32768.0f, 32767.0f));
      put16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(q)));
    } else {
      put32(out, std::bit_cast<std::uint32_t>(v));
    }
  }
}

std::vector<std::uint8_t> header_bytes(const WavFormat& format, std::uint32_t data_size) {
  const bool pcm = format.format == WavSampleFormat::pcm16;
  const auto sample_bytes = static_cast<std::uint16_t>(bytes_per_sample(format.format));
  std::vector<std::uint8_t> out;
  out.reserve(kHeaderBytes);
  put_tag(out, "RIFF");
  put32(out, 36 + data_size);
  put_tag(out, "WAVE");
  put_tag(out, "fmt ");
  put32(out, kFmtMinimum);
  put16(out, pcm ? kFormatPcm : kFormatFloat);
  put16(out, format.channels);
  put32(out, format.sample_rate);
  put32(out, format.sample_rate * format.channels * sample_bytes);
  put16(out, static_cast<std::uint16_t>(format.channels * sample_bytes));
  put16(out, static_cast<std::uint16_t>(8 * sample_bytes));
  put_tag(out, "data");
  put32(out, data_size);
  return out;
}

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

} // namespace

core::Expected<WavAudio, std::string> decode_wav(std::span<const std::uint8_t> bytes) {
  auto data = find_data(bytes.size(), [&](std::uint64_t at, std::size_t n) {
    const auto first = bytes.begin() + static_cast<std::ptrdiff_t>(at);
    return std::vector<std::uint8_t>(
        first, first + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(n, bytes.size() - at)));
  });
  if (!data) return core::unexpected(data.error());
  WavAudio audio{data->format.sample_rate, data->format.channels, data->format.format, {}};
  const auto body = bytes.subspan(data->offset, data->bytes);
  audio.samples.resize(body.size() / bytes_per_sample(audio.format));
  decode_samples(audio.format, body, audio.samples.data());
  return audio;
}

std::vector<std::uint8_t> encode_wav(const WavAudio& audio) {
  const WavFormat format{audio.sample_rate, audio.channels, audio.format};
  const auto data_size =
      static_cast<std::uint32_t>(audio.samples.size() * bytes_per_sample(audio.format));
  std::vector<std::uint8_t> out = header_bytes(format, data_size);
  out.reserve(kHeaderBytes + data_size);
  encode_samples(audio.format, audio.samples, out);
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

core::Expected<WavReader, std::string> WavReader::open(const std::filesystem::path& path) {
  WavReader reader;
  reader.path_ = path;
  reader.in_.open(path, std::ios::binary);
  if (!reader.in_) return core::unexpected(path.string() + ": cannot open");
  reader.in_.seekg(0, std::ios::end);
  const std::streamoff size = reader.in_.tellg();
  if (size < 0) return core::unexpected(path.string() + ": cannot read");
  std::ifstream& in = reader.in_;
  auto data = find_data(static_cast<std::uint64_t>(size), [&](std::uint64_t at, std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    in.clear();
    in.seekg(static_cast<std::streamoff>(at));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(n));
    bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return bytes;
  });
  if (!data) return core::unexpected(path.string() + ": " + data.error());
  reader.format_ = data->format;
  reader.remaining_ = data->bytes / bytes_per_sample(data->format.format);
  reader.samples_ = reader.remaining_;
  in.clear();
  in.seekg(static_cast<std::streamoff>(data->offset));
  if (!in) return core::unexpected(path.string() + ": cannot read");
  return reader;
}

core::Expected<std::size_t, std::string> WavReader::read(std::span<float> samples) {
  const std::size_t count =
      static_cast<std::size_t>(std::min<std::uint64_t>(samples.size(), remaining_));
  const std::size_t size = bytes_per_sample(format_.format);
  buffer_.resize(count * size);
  in_.read(reinterpret_cast<char*>(buffer_.data()), static_cast<std::streamsize>(buffer_.size()));
  if (static_cast<std::size_t>(in_.gcount()) != buffer_.size()) {
    return core::unexpected(path_.string() + ": cannot read");
  }
  decode_samples(format_.format, buffer_, samples.data());
  remaining_ -= count;
  return count;
}

core::Expected<WavWriter, std::string> WavWriter::create(const std::filesystem::path& path,
                                                         const WavFormat& format,
                                                         std::uint64_t samples) {
  const std::uint64_t data_size = samples * bytes_per_sample(format.format);
  if (data_size > std::numeric_limits<std::uint32_t>::max() - (kHeaderBytes - kChunkHeader)) {
    return core::unexpected(path.string() + ": too long for a WAV file");
  }
  auto file = core::AtomicFile::create(path);
  if (!file) return core::unexpected(path.string() + ": cannot write: " + file.error().text());
  WavWriter writer(path, format, samples, std::move(file).value());
  const std::vector<std::uint8_t> header = header_bytes(format, static_cast<std::uint32_t>(data_size));
  if (auto written = writer.file_.write(as_text(header)); !written) {
    return core::unexpected(path.string() + ": cannot write: " + written.error().text());
  }
  return writer;
}

WavWriter::WavWriter(std::filesystem::path path, const WavFormat& format, std::uint64_t samples,
                     core::AtomicFile file)
    : path_(std::move(path)), format_(format), remaining_(samples), file_(std::move(file)) {}

core::Expected<void, std::string> WavWriter::write(std::span<const float> samples) {
  if (samples.size() > remaining_) {
    return core::unexpected(path_.string() + ": more samples than the header announces");
  }
  buffer_.clear();
  encode_samples(format_.format, samples, buffer_);
  if (auto written = file_.write(as_text(buffer_)); !written) {
    return core::unexpected(path_.string() + ": cannot write: " + written.error().text());
  }
  remaining_ -= samples.size();
  return {};
}

core::Expected<void, std::string> WavWriter::commit() {
  if (remaining_ != 0) {
    return core::unexpected(path_.string() + ": fewer samples than the header announces");
  }
  if (auto committed = file_.commit(); !committed) {
    return core::unexpected(path_.string() + ": cannot write: " + committed.error().text());
  }
  return {};
}

} // namespace vorn::denoise::tools
