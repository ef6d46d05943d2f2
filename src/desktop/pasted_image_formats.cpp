#include "desktop/pasted_image_formats.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include <openexr.h>

namespace vorn {

namespace {

constexpr std::string_view kTooLarge = "Unsupported clipboard image dimensions";

// Rows of RGBA samples, 8 bits each or 16 bits big-endian, top row first.
struct Pixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int depth = 8;
  std::vector<std::uint8_t> data;
  // Or, where `data` is empty, the rows in consecutive blocks of whole rows:
  // a decoder that makes its rows as its chunks arrive adds each block as it
  // comes, with no buffer of the whole image grown and copied.
  std::vector<std::vector<std::uint8_t>> blocks;
};

// What each decoder holds per pixel while it decodes: farbfeld's 16-bit RGBA rows;
// Radiance's 8-bit RGBA; OpenEXR's float RGBA frame beside the 8-bit RGBA it
// becomes.
constexpr std::uint64_t kFarbfeldBytesPerPixel = 8;
constexpr std::uint64_t kRadianceBytesPerPixel = 4;
constexpr std::uint64_t kOpenExrBytesPerPixel = 16 + 4;

bool too_large(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel,
               std::uint64_t max_decode_bytes) {
  // Both below 2^31, so the product cannot wrap.
  return width == 0 || height == 0 || width > 0x7fffffff || height > 0x7fffffff ||
         width * height > max_decode_bytes / bytes_per_pixel;
}

// Linear light to an 8-bit sRGB sample.
std::uint8_t srgb8(float linear) {
  if (!(linear > 0.0f)) return 0;  // also NaN
  if (linear >= 1.0f) return 255;
  const double encoded = linear <= 0.0031308f ? 12.92 * linear : 1.055 * std::pow(linear, 1.0 / 2.4) - 0.055;
  return static_cast<std::uint8_t>(std::lround(std::clamp(encoded, 0.0, 1.0) * 255.0));
}

std::uint8_t unit8(float value) {
  if (!(value > 0.0f)) return 0;
  if (value >= 1.0f) return 255;
  return static_cast<std::uint8_t>(std::lround(value * 255.0f));
}

// ---------------------------------------------------------------------------- PNG out

void write_to_string(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}
void flush_nothing(png_structp) {}
[[noreturn]] void png_write_failed(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_write_warning(png_structp, png_const_charp) {}

core::Expected<std::string, std::string> encode_png(const Pixels& pixels) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_write_failed, png_write_warning);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return core::unexpected(std::string("PNG encode failed"));
  }
  std::string out;
  const std::size_t stride = static_cast<std::size_t>(pixels.width) * 4 * (pixels.depth / 8);
  std::vector<png_bytep> rows;
  rows.reserve(pixels.height);
  if (pixels.blocks.empty()) {
    for (std::size_t y = 0; y < pixels.height; ++y) rows.push_back(const_cast<png_bytep>(pixels.data.data() + y * stride));
  }
  for (const std::vector<std::uint8_t>& block : pixels.blocks) {
    for (std::size_t at = 0; at + stride <= block.size(); at += stride) {
      rows.push_back(const_cast<png_bytep>(block.data() + at));
    }
  }
  if (rows.size() != pixels.height) {
    png_destroy_write_struct(&png, &info);
    return core::unexpected(std::string("PNG encode failed"));
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return core::unexpected(std::string("PNG encode failed"));
  }
  png_set_write_fn(png, &out, write_to_string, flush_nothing);
  png_set_IHDR(png, info, pixels.width, pixels.height, pixels.depth, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// ---------------------------------------------------------------------------- farbfeld

std::uint32_t big_endian32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

core::Expected<Pixels, std::string> decode_farbfeld(std::string_view bytes, std::uint64_t max_decode_bytes) {
  if (bytes.size() < 16) return core::unexpected(std::string("truncated farbfeld header"));
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  Pixels out;
  const std::uint64_t width = big_endian32(p + 8);
  const std::uint64_t height = big_endian32(p + 12);
  if (too_large(width, height, kFarbfeldBytesPerPixel, max_decode_bytes)) {
    return core::unexpected(std::string(kTooLarge));
  }
  const std::uint64_t size = width * height * 8;
  if (bytes.size() - 16 < size) return core::unexpected(std::string("truncated farbfeld pixel data"));
  out.width = static_cast<std::uint32_t>(width);
  out.height = static_cast<std::uint32_t>(height);
  out.depth = 16;  // the same big-endian 16-bit RGBA rows PNG stores
  out.data.assign(p + 16, p + 16 + size);
  return out;
}

// ---------------------------------------------------------------------------- Radiance HDR

struct HdrReader {
  std::string_view bytes;
  std::size_t at = 0;

  std::optional<std::string_view> line() {
    if (at >= bytes.size()) return std::nullopt;
    const auto end = bytes.find('\n', at);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view text = bytes.substr(at, end - at);
    at = end + 1;
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    return text;
  }
  bool take(unsigned char* out, std::size_t n) {
    if (bytes.size() - at < n) return false;
    std::memcpy(out, bytes.data() + at, n);
    at += n;
    return true;
  }
  bool skip(std::size_t n) {
    if (bytes.size() - at < n) return false;
    at += n;
    return true;
  }
};

// One scanline of RGBE pixels into `rgbe` (4 × width bytes): new run-length,
// old run-length or flat. With `rgbe` null the line is only read through, to
// learn whether it holds.
bool hdr_scanline(HdrReader& in, std::uint32_t width, std::uint8_t* rgbe) {
  unsigned char head[4];
  if (!in.take(head, 4)) return false;
  const bool runs = width >= 8 && width < 0x8000 && head[0] == 2 && head[1] == 2 && (head[2] & 0x80) == 0 &&
                    ((std::uint32_t{head[2]} << 8) | head[3]) == width;
  if (runs) {
    // Each channel on its own: runs (count above 128) and literal stretches.
    for (int channel = 0; channel < 4; ++channel) {
      std::uint32_t x = 0;
      while (x < width) {
        unsigned char count = 0;
        if (!in.take(&count, 1)) return false;
        if (count > 128) {
          unsigned char value = 0;
          if (!in.take(&value, 1)) return false;
          const std::uint32_t n = count - 128u;
          if (n > width - x) return false;
          if (rgbe != nullptr) {
            for (std::uint32_t i = 0; i < n; ++i) rgbe[(x + i) * 4 + channel] = value;
          }
          x += n;
        } else {
          if (count == 0 || count > width - x) return false;
          if (rgbe == nullptr) {
            if (!in.skip(count)) return false;
          } else {
            for (std::uint32_t i = 0; i < count; ++i) {
              if (!in.take(&rgbe[(x + i) * 4 + channel], 1)) return false;
            }
          }
          x += count;
        }
      }
    }
    return true;
  }
  // Flat pixels, where (1, 1, 1, n) repeats the pixel before it n times
  // (times 256 for each such marker in a row).
  std::uint32_t x = 0;
  int shift = 0;
  unsigned char pixel[4] = {head[0], head[1], head[2], head[3]};
  bool have = true;
  while (x < width) {
    if (!have && !in.take(pixel, 4)) return false;
    have = false;
    if (pixel[0] == 1 && pixel[1] == 1 && pixel[2] == 1) {
      if (x == 0) return false;
      const std::uint64_t n = std::uint64_t{pixel[3]} << shift;
      if (n > width - x) return false;
      if (rgbe != nullptr) {
        for (std::uint64_t i = 0; i < n; ++i) std::memcpy(&rgbe[(x + i) * 4], &rgbe[(x - 1) * 4], 4);
      }
      x += static_cast<std::uint32_t>(n);
      shift += 8;
      if (shift > 24) return false;
    } else {
      if (rgbe != nullptr) std::memcpy(&rgbe[x * 4], pixel, 4);
      ++x;
      shift = 0;
    }
  }
  return true;
}

core::Expected<Pixels, std::string> decode_radiance(std::string_view bytes, std::uint64_t max_decode_bytes) {
  HdrReader in{bytes};
  auto magic = in.line();
  if (!magic || !(magic->starts_with("#?RADIANCE") || magic->starts_with("#?RGBE"))) {
    return core::unexpected(std::string("not a Radiance HDR image"));
  }
  for (;;) {
    auto line = in.line();
    if (!line) return core::unexpected(std::string("truncated HDR header"));
    if (line->empty()) break;
    if (line->starts_with("FORMAT=") && *line != "FORMAT=32-bit_rle_rgbe") {
      return core::unexpected("unsupported HDR pixel format: " + std::string(line->substr(7)));
    }
  }
  auto resolution = in.line();
  if (!resolution) return core::unexpected(std::string("truncated HDR header"));
  char y_sign = 0;
  char x_sign = 0;
  unsigned long height = 0;
  unsigned long width = 0;
  char extra = 0;
  const std::string text(*resolution);
  if (std::sscanf(text.c_str(), "%cY %lu %cX %lu %c", &y_sign, &height, &x_sign, &width, &extra) != 4 ||
      (y_sign != '-' && y_sign != '+') || x_sign != '+') {
    return core::unexpected("unsupported HDR orientation: " + text);
  }
  if (too_large(width, height, kRadianceBytesPerPixel, max_decode_bytes)) {
    return core::unexpected(std::string(kTooLarge));
  }
  // Every scanline takes at least four bytes: a header declaring more lines
  // than the rest of the file could hold gets no memory for them.
  if ((bytes.size() - in.at) / 4 < height) return core::unexpected(std::string("truncated or corrupt HDR pixel data"));
  Pixels out;
  out.width = static_cast<std::uint32_t>(width);
  out.height = static_cast<std::uint32_t>(height);
  // Rows get memory as their lines are found whole, in blocks of about a
  // mebibyte (or a row): a header padded past the check above, whose lines
  // cannot fill it, gets none for the frame it declares.
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  const std::size_t rows_per_block = std::max<std::size_t>(1, (std::size_t{1} << 20) / stride);
  for (std::uint32_t line = 0; line < out.height; ++line) {
    HdrReader probe = in;
    if (!hdr_scanline(probe, out.width, nullptr)) {
      return core::unexpected(std::string("truncated or corrupt HDR pixel data"));
    }
    if (line % rows_per_block == 0) {
      out.blocks.emplace_back(std::min<std::size_t>(rows_per_block, out.height - line) * stride);
    }
    // A row is decoded where it goes, as RGBE, and turned into RGBA in
    // place: no scanline buffer beside the image.
    std::uint8_t* dst = out.blocks.back().data() + (line % rows_per_block) * stride;
    if (!hdr_scanline(in, out.width, dst)) return core::unexpected(std::string("truncated or corrupt HDR pixel data"));
    for (std::uint32_t x = 0; x < out.width; ++x) {
      const std::uint8_t p[4] = {dst[x * 4], dst[x * 4 + 1], dst[x * 4 + 2], dst[x * 4 + 3]};
      const float scale = p[3] == 0 ? 0.0f : std::ldexp(1.0f, static_cast<int>(p[3]) - (128 + 8));
      for (int c = 0; c < 3; ++c) dst[x * 4 + c] = srgb8(static_cast<float>(p[c]) * scale);
      dst[x * 4 + 3] = 255;
    }
  }
  // "+Y" stores the bottom row first: the blocks and their rows turn over.
  if (y_sign == '+') {
    std::reverse(out.blocks.begin(), out.blocks.end());
    for (std::vector<std::uint8_t>& block : out.blocks) {
      const std::size_t rows = block.size() / stride;
      for (std::size_t row = 0; row < rows / 2; ++row) {
        std::swap_ranges(block.begin() + static_cast<std::ptrdiff_t>(row * stride),
                         block.begin() + static_cast<std::ptrdiff_t>((row + 1) * stride),
                         block.begin() + static_cast<std::ptrdiff_t>((rows - 1 - row) * stride));
      }
    }
  }
  return out;
}

// ---------------------------------------------------------------------------- OpenEXR

std::uint32_t little_endian32(const unsigned char* p) {
  return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

// Whether every header attribute's declared size lies within the bytes that
// follow it. The library allocates an attribute's declared size (up to 2 GiB)
// before it reads the value, so a few hundred pasted bytes could make it ask
// for gigabytes; a file whose attribute runs past its end can never be read.
// Headers: (name NUL, type NUL, int32 size, value)... NUL; a multi-part file
// has several, ended by an empty one.
bool openexr_headers_fit(std::string_view bytes) {
  if (bytes.size() < 8) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const bool multipart = (little_endian32(p + 4) & 0x1000) != 0;
  std::size_t at = 8;
  auto text = [&]() -> std::optional<std::string_view> {
    const auto end = bytes.find('\0', at);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view out = bytes.substr(at, end - at);
    at = end + 1;
    return out;
  };
  for (;;) {
    bool empty = true;
    for (;;) {
      const auto name = text();
      if (!name) return false;
      if (name->empty()) break;
      empty = false;
      if (!text() || bytes.size() - at < 4) return false;
      const auto size = static_cast<std::int32_t>(little_endian32(p + at));
      at += 4;
      if (size < 0 || static_cast<std::size_t>(size) > bytes.size() - at) return false;
      at += static_cast<std::size_t>(size);
    }
    if (!multipart || empty) return true;
  }
}

// The pasted bytes as the OpenEXR library's input, read at any offset.
std::int64_t read_pasted(exr_const_context_t, void* bytes, void* buffer, std::uint64_t size, std::uint64_t offset,
                         exr_stream_error_func_ptr_t) {
  const auto& in = *static_cast<const std::string_view*>(bytes);
  if (offset >= in.size()) return 0;
  const std::uint64_t n = std::min<std::uint64_t>(size, in.size() - offset);
  std::memcpy(buffer, in.data() + offset, static_cast<std::size_t>(n));
  return static_cast<std::int64_t>(n);
}

std::int64_t pasted_size(exr_const_context_t, void* bytes) {
  return static_cast<std::int64_t>(static_cast<const std::string_view*>(bytes)->size());
}

// The library's messages are its results' texts, returned to the caller; it
// prints nothing itself.
void keep_quiet(exr_const_context_t, exr_result_t, const char*) {}

// Subsampled channels (luminance with chroma, RY and BY) are refused rather
// than shown without their colour: this result, none of the library's, stands
// for them.
constexpr exr_result_t kSubsampled = -1;

std::string exr_error(exr_result_t result) {
  if (result == kSubsampled) return "OpenEXR images with subsampled channels are not supported";
  return exr_get_default_error_message(result);
}

// Where a channel goes in the float RGBA frame: R, G, B, A, or Y (luminance
// only, shown as grey); -1 for the others (layers), which are decoded aside.
constexpr int kLuminance = 4;
int slot_of(const char* name) {
  const std::string_view n(name);
  if (n == "R") return 0;
  if (n == "G") return 1;
  if (n == "B") return 2;
  if (n == "A") return 3;
  if (n == "Y") return kLuminance;
  return -1;
}

// One open image of the paste; finished with the decoder it made.
class ExrReader {
 public:
  // `max_aside_bytes` bounds what one chunk's unused channels may take.
  ExrReader(std::string_view bytes, std::uint64_t max_aside_bytes) : bytes_(bytes), max_aside_bytes_(max_aside_bytes) {}
  ExrReader(const ExrReader&) = delete;
  ExrReader& operator=(const ExrReader&) = delete;
  ~ExrReader() {
    if (decoding_) exr_decoding_destroy(context_, &decoder_);
    if (context_ != nullptr) exr_finish(&context_);
  }

  exr_result_t open() {
    exr_context_initializer_t init = EXR_DEFAULT_CONTEXT_INITIALIZER;
    init.user_data = &bytes_;
    init.read_fn = read_pasted;
    init.size_fn = pasted_size;
    init.error_handler_fn = keep_quiet;
    return exr_start_read(&context_, "clipboard", &init);
  }
  [[nodiscard]] exr_const_context_t context() const { return context_; }

  // Decodes one chunk into `planes`, sized here for the chunk alone: four
  // float planes, R, G, B and A, each the chunk's width. They get their
  // memory only once the chunk's channels are known to fill them. Planes,
  // not interleaved RGBA: the library's interleaving shortcut takes its
  // channels in their stored order (A, B, G, R).
  exr_result_t decode(const exr_chunk_info_t& chunk, std::vector<float>& planes, bool& luminance) {
    exr_result_t result = decoding_ ? exr_decoding_update(context_, 0, &chunk, &decoder_)
                                    : exr_decoding_initialize(context_, 0, &chunk, &decoder_);
    if (result != EXR_ERR_SUCCESS) return result;
    decoding_ = true;
    bool colour = false;
    std::size_t aside_size = 0;
    for (int c = 0; c < decoder_.channel_count; ++c) {
      const exr_coding_channel_info_t& channel = decoder_.channels[c];
      if (channel.x_samples != 1 || channel.y_samples != 1) return kSubsampled;
      const int slot = slot_of(channel.channel_name);
      colour = colour || (slot >= 0 && slot < 3);
      // Luminance may go aside too, when there is colour.
      if (slot < 0 || slot == kLuminance) {
        aside_size += static_cast<std::size_t>(std::max(channel.width, 0)) *
                      static_cast<std::size_t>(std::max(channel.height, 0));
      }
    }
    if (aside_size > max_aside_bytes_ / sizeof(float)) return EXR_ERR_OUT_OF_MEMORY;
    const std::int64_t width = chunk.width;
    const std::int64_t height = chunk.height;
    if (width <= 0 || height <= 0) return EXR_ERR_BAD_CHUNK_LEADER;
    // Each full-resolution channel holds at least a half for every pixel of
    // the chunk, so the planes take at most eight times what it unpacks to.
    const auto pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    if (decoder_.channel_count <= 0 || decoder_.chunk.unpacked_size / 2 < pixels) return EXR_ERR_BAD_CHUNK_LEADER;
    // Missing colour channels stay black, a missing alpha opaque.
    planes.assign(static_cast<std::size_t>(pixels) * 4, 0.0f);
    std::fill(planes.begin() + static_cast<std::ptrdiff_t>(pixels * 3), planes.end(), 1.0f);
    const auto plane_size = static_cast<std::int64_t>(pixels);
    std::vector<float> aside(aside_size);
    std::size_t aside_at = 0;
    for (int c = 0; c < decoder_.channel_count; ++c) {
      exr_coding_channel_info_t& channel = decoder_.channels[c];
      int slot = slot_of(channel.channel_name);
      // Luminance stands in for colour only where there is none.
      if (slot == kLuminance && colour) slot = -1;
      if (slot == kLuminance) luminance = true;
      if (slot < 0) {
        // Decoded aside, not skipped: the library expects a place for every channel.
        channel.decode_to_ptr = reinterpret_cast<std::uint8_t*>(aside.data() + aside_at);
        channel.user_data_type = EXR_PIXEL_FLOAT;
        channel.user_bytes_per_element = sizeof(float);
        channel.user_pixel_stride = sizeof(float);
        channel.user_line_stride = static_cast<std::int32_t>(channel.width * sizeof(float));
        aside_at += static_cast<std::size_t>(channel.width) * static_cast<std::size_t>(channel.height);
        continue;
      }
      // The channel's extent comes from the file: it must lie inside the
      // planes before the library writes there.
      if (channel.width < 0 || channel.height < 0 || channel.width > width ||
          std::int64_t{channel.height} * width > plane_size) {
        return EXR_ERR_BAD_CHUNK_LEADER;
      }
      // Luminance lands in the red plane and is copied to green and blue later.
      const int plane = slot == kLuminance ? 0 : slot;
      channel.decode_to_ptr = reinterpret_cast<std::uint8_t*>(planes.data() + plane * plane_size);
      channel.user_data_type = EXR_PIXEL_FLOAT;
      channel.user_bytes_per_element = sizeof(float);
      channel.user_pixel_stride = sizeof(float);
      channel.user_line_stride = static_cast<std::int32_t>(width * sizeof(float));
    }
    result = exr_decoding_choose_default_routines(context_, 0, &decoder_);
    if (result != EXR_ERR_SUCCESS) return result;
    return exr_decoding_run(context_, 0, &decoder_);
  }

 private:
  std::string_view bytes_;
  std::uint64_t max_aside_bytes_;
  exr_context_t context_ = nullptr;
  exr_decode_pipeline_t decoder_{};
  bool decoding_ = false;
};

// The most bytes one stored byte of a chunk can unpack to, by compression:
// a run of 128 from RLE's two bytes; deflate's 258 bytes from two bits; PIZ's
// Huffman run of 255 values from nine bits; PXR24 deflating three bytes of each
// float; a flat 4×4 block of halves in B44's three bytes; DWA's run-length
// data deflated. A stored chunk is its own size.
std::uint64_t largest_expansion(std::uint8_t compression) {
  switch (compression) {
    case EXR_COMPRESSION_NONE: return 1;
    case EXR_COMPRESSION_RLE: return 64;
    case EXR_COMPRESSION_ZIPS:
    case EXR_COMPRESSION_ZIP: return 1032;
    case EXR_COMPRESSION_PIZ: return 454;
    case EXR_COMPRESSION_PXR24: return 1376;
    case EXR_COMPRESSION_B44:
    case EXR_COMPRESSION_B44A: return 11;
    default: return 1032 * 64;  // DWA, and any the library refuses itself
  }
}

// Whether `unpacked` bytes are more than `packed` can become at `most` each
// (the product not formed: it may not fit).
bool expands_past(std::uint64_t unpacked, std::uint64_t packed, std::uint64_t most) {
  return unpacked / most > packed || (unpacked / most == packed && unpacked % most != 0);
}

// Whether the chunks could unpack to all they declare: each lies within the
// file and unpacks to no more than its codec's largest expansion of its bytes,
// and so do all of them together, over the bytes they hold between them (a
// table whose chunks overlap counts the shared bytes once). A header padded
// to pass the chunk count with bytes that could never fill its frame ends here.
bool chunks_can_fill(const std::vector<exr_chunk_info_t>& chunks, std::uint64_t file_size) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  spans.reserve(chunks.size());
  std::uint64_t unpacked = 0;
  std::uint64_t expansion = 1;
  for (const exr_chunk_info_t& chunk : chunks) {
    if (chunk.data_offset > file_size || chunk.packed_size > file_size - chunk.data_offset) return false;
    const std::uint64_t most = largest_expansion(chunk.compression);
    if (expands_past(chunk.unpacked_size, chunk.packed_size, most)) return false;
    unpacked = chunk.unpacked_size > std::numeric_limits<std::uint64_t>::max() - unpacked
                   ? std::numeric_limits<std::uint64_t>::max()
                   : unpacked + chunk.unpacked_size;
    expansion = std::max(expansion, most);
    spans.emplace_back(chunk.data_offset, chunk.data_offset + chunk.packed_size);
  }
  std::sort(spans.begin(), spans.end());
  std::uint64_t held = 0;
  std::uint64_t covered = 0;  // the end of the bytes counted so far
  for (const auto& [begin, end] : spans) {
    if (end > covered) held += end - std::max(begin, covered);
    covered = std::max(covered, end);
  }
  return !expands_past(unpacked, held, expansion);
}

// A chunk's float planes, `width` × `height`, as straight 8-bit RGBA at
// `dst`, `stride` bytes a row. Colours are stored premultiplied by alpha.
void exr_to_rgba8(const std::vector<float>& planes, std::size_t width, std::size_t height, bool luminance,
                  std::uint8_t* dst, std::size_t stride) {
  const std::size_t pixels = width * height;
  const float* red_plane = planes.data();
  const float* green_plane = luminance ? red_plane : red_plane + pixels;
  const float* blue_plane = luminance ? red_plane : red_plane + 2 * pixels;
  const float* alpha_plane = red_plane + 3 * pixels;
  for (std::size_t y = 0; y < height; ++y) {
    std::uint8_t* out = dst + y * stride;
    for (std::size_t i = y * width; i < (y + 1) * width; ++i, out += 4) {
      const float alpha = alpha_plane[i];
      const float unmultiply = alpha > 0.0f ? 1.0f / alpha : 0.0f;
      out[0] = srgb8(red_plane[i] * unmultiply);
      out[1] = srgb8(green_plane[i] * unmultiply);
      out[2] = srgb8(blue_plane[i] * unmultiply);
      out[3] = unit8(alpha);
    }
  }
}

// The first part of the file, scanlines or the full-resolution level of its
// tiles, as RGBA; a luminance image comes out grey. Deep images are refused.
// The header's frame gets no memory of its own: rows are made as each chunk
// decodes, after every chunk was found in the file with bytes enough to fill
// its share.
core::Expected<Pixels, std::string> decode_openexr(std::string_view bytes, std::uint64_t max_decode_bytes) {
  if (!openexr_headers_fit(bytes)) return core::unexpected(std::string("truncated OpenEXR header"));
  ExrReader reader(bytes, max_decode_bytes);
  if (const exr_result_t result = reader.open(); result != EXR_ERR_SUCCESS) return core::unexpected(exr_error(result));
  exr_const_context_t context = reader.context();
  exr_storage_t storage = EXR_STORAGE_LAST_TYPE;
  exr_attr_box2i_t window{};
  if (exr_result_t result = exr_get_storage(context, 0, &storage); result != EXR_ERR_SUCCESS) {
    return core::unexpected(exr_error(result));
  }
  if (storage != EXR_STORAGE_SCANLINE && storage != EXR_STORAGE_TILED) {
    return core::unexpected(std::string("deep OpenEXR images are not supported"));
  }
  if (exr_result_t result = exr_get_data_window(context, 0, &window); result != EXR_ERR_SUCCESS) {
    return core::unexpected(exr_error(result));
  }
  const std::int64_t width = std::int64_t{window.max.x} - window.min.x + 1;
  const std::int64_t height = std::int64_t{window.max.y} - window.min.y + 1;
  if (width <= 0 || height <= 0 || too_large(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height),
                                               kOpenExrBytesPerPixel, max_decode_bytes)) {
    return core::unexpected(std::string(kTooLarge));
  }
  // Every chunk has its 8 bytes in the offset table and a leader of at least
  // 8 more: a header declaring more chunks than the rest of the file could
  // hold gets no table of them.
  std::int32_t chunk_count = 0;
  if (exr_result_t result = exr_get_chunk_count(context, 0, &chunk_count); result != EXR_ERR_SUCCESS) {
    return core::unexpected(exr_error(result));
  }
  if (chunk_count <= 0 || static_cast<std::uint64_t>(chunk_count) > bytes.size() / 16) {
    return core::unexpected(exr_error(EXR_ERR_BAD_CHUNK_LEADER));
  }
  // The chunks in the order their rows come: scanline chunks top to bottom,
  // tiles row by row. Their leaders are read, not their pixels.
  std::vector<exr_chunk_info_t> chunks;
  std::int64_t lines = 0;
  std::uint32_t tile_width = 0, tile_height = 0;
  std::int64_t tiles_across = 0;
  if (storage == EXR_STORAGE_SCANLINE) {
    std::int32_t per_chunk = 0;
    if (exr_result_t result = exr_get_scanlines_per_chunk(context, 0, &per_chunk);
        result != EXR_ERR_SUCCESS || per_chunk < 1) {
      return core::unexpected(exr_error(result != EXR_ERR_SUCCESS ? result : EXR_ERR_BAD_CHUNK_LEADER));
    }
    lines = per_chunk;
    if ((height + lines - 1) / lines > chunk_count) return core::unexpected(exr_error(EXR_ERR_BAD_CHUNK_LEADER));
    chunks.resize(static_cast<std::size_t>((height + lines - 1) / lines));
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      const std::int64_t y = window.min.y + static_cast<std::int64_t>(i) * lines;
      if (exr_result_t result = exr_read_scanline_chunk_info(context, 0, static_cast<int>(y), &chunks[i]);
          result != EXR_ERR_SUCCESS) {
        return core::unexpected(exr_error(result));
      }
    }
  } else {
    exr_tile_level_mode_t levels{};
    exr_tile_round_mode_t rounding{};
    if (exr_result_t result = exr_get_tile_descriptor(context, 0, &tile_width, &tile_height, &levels, &rounding);
        result != EXR_ERR_SUCCESS || tile_width == 0 || tile_height == 0) {
      return core::unexpected(exr_error(result != EXR_ERR_SUCCESS ? result : EXR_ERR_BAD_CHUNK_LEADER));
    }
    tiles_across = (width + tile_width - 1) / tile_width;
    const std::int64_t tiles_down = (height + tile_height - 1) / tile_height;
    // The full-resolution level holds no more tiles than the whole table.
    if (tiles_across * tiles_down > chunk_count) return core::unexpected(exr_error(EXR_ERR_BAD_CHUNK_LEADER));
    chunks.resize(static_cast<std::size_t>(tiles_across * tiles_down));
    for (std::int64_t ty = 0; ty < tiles_down; ++ty) {
      for (std::int64_t tx = 0; tx < tiles_across; ++tx) {
        if (exr_result_t result = exr_read_tile_chunk_info(context, 0, static_cast<int>(tx), static_cast<int>(ty), 0,
                                                           0, &chunks[static_cast<std::size_t>(ty * tiles_across + tx)]);
            result != EXR_ERR_SUCCESS) {
          return core::unexpected(exr_error(result));
        }
      }
    }
  }
  if (!chunks_can_fill(chunks, bytes.size())) {
    return core::unexpected(exr_error(EXR_ERR_CORRUPT_CHUNK));
  }
  Pixels out;
  out.width = static_cast<std::uint32_t>(width);
  out.height = static_cast<std::uint32_t>(height);
  const auto stride = static_cast<std::size_t>(width) * 4;
  std::vector<float> planes;
  bool luminance = false;
  if (storage == EXR_STORAGE_SCANLINE) {
    std::int64_t rows = 0;
    for (const exr_chunk_info_t& chunk : chunks) {
      // Each chunk the full width, just below the one before.
      if (chunk.width != width || std::int64_t{chunk.start_y} - window.min.y != rows || chunk.height > height - rows) {
        return core::unexpected(exr_error(EXR_ERR_BAD_CHUNK_LEADER));
      }
      if (exr_result_t result = reader.decode(chunk, planes, luminance); result != EXR_ERR_SUCCESS) {
        return core::unexpected(exr_error(result));
      }
      std::vector<std::uint8_t> block(static_cast<std::size_t>(chunk.height) * stride);
      exr_to_rgba8(planes, static_cast<std::size_t>(chunk.width), static_cast<std::size_t>(chunk.height), luminance,
                   block.data(), stride);
      out.blocks.push_back(std::move(block));
      rows += chunk.height;
    }
    if (rows != height) return core::unexpected(exr_error(EXR_ERR_BAD_CHUNK_LEADER));
  } else {
    // A row of tiles is kept tile by tile as each decodes, then laid into
    // its rows: no row gets memory before its tiles decoded.
    std::vector<std::vector<std::uint8_t>> row_of_tiles;
    for (std::size_t first = 0; first < chunks.size(); first += static_cast<std::size_t>(tiles_across)) {
      const std::int64_t top = static_cast<std::int64_t>(first / static_cast<std::size_t>(tiles_across)) * tile_height;
      const std::int64_t band = std::min<std::int64_t>(tile_height, height - top);
      row_of_tiles.clear();
      for (std::int64_t tx = 0; tx < tiles_across; ++tx) {
        const exr_chunk_info_t& chunk = chunks[first + static_cast<std::size_t>(tx)];
        if (chunk.width != std::min<std::int64_t>(tile_width, width - tx * tile_width) || chunk.height != band) {
          return core::unexpected(exr_error(EXR_ERR_BAD_CHUNK_LEADER));
        }
        if (exr_result_t result = reader.decode(chunk, planes, luminance); result != EXR_ERR_SUCCESS) {
          return core::unexpected(exr_error(result));
        }
        std::vector<std::uint8_t> tile(static_cast<std::size_t>(chunk.width) * static_cast<std::size_t>(band) * 4);
        exr_to_rgba8(planes, static_cast<std::size_t>(chunk.width), static_cast<std::size_t>(band), luminance,
                     tile.data(), static_cast<std::size_t>(chunk.width) * 4);
        row_of_tiles.push_back(std::move(tile));
      }
      std::vector<std::uint8_t> block(static_cast<std::size_t>(band) * stride);
      for (std::size_t tx = 0; tx < row_of_tiles.size(); ++tx) {
        const std::vector<std::uint8_t>& tile = row_of_tiles[tx];
        const std::size_t tile_stride = tile.size() / static_cast<std::size_t>(band);
        for (std::int64_t y = 0; y < band; ++y) {
          std::memcpy(block.data() + static_cast<std::size_t>(y) * stride + tx * tile_width * 4,
                      tile.data() + static_cast<std::size_t>(y) * tile_stride, tile_stride);
        }
      }
      row_of_tiles.clear();
      out.blocks.push_back(std::move(block));
    }
  }
  return out;
}

} // namespace

std::optional<ExtraImageFormat> extra_image_format(std::string_view bytes) {
  if (bytes.starts_with("#?RADIANCE") || bytes.starts_with("#?RGBE")) return ExtraImageFormat::radiance_hdr;
  if (bytes.starts_with(std::string_view("\x76\x2f\x31\x01", 4))) return ExtraImageFormat::openexr;
  if (bytes.starts_with("farbfeld")) return ExtraImageFormat::farbfeld;
  return std::nullopt;
}

core::Expected<std::string, std::string> extra_image_to_png(ExtraImageFormat format, std::string_view bytes,
                                                            std::uint64_t max_decode_bytes) {
  core::Expected<Pixels, std::string> pixels = core::unexpected(std::string());
  switch (format) {
    case ExtraImageFormat::radiance_hdr: pixels = decode_radiance(bytes, max_decode_bytes); break;
    case ExtraImageFormat::openexr: pixels = decode_openexr(bytes, max_decode_bytes); break;
    case ExtraImageFormat::farbfeld: pixels = decode_farbfeld(bytes, max_decode_bytes); break;
  }
  if (!pixels) return core::unexpected(pixels.error());
  return encode_png(*pixels);
}

} // namespace vorn
