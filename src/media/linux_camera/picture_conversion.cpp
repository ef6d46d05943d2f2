#include "media/linux_camera/picture_conversion.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace vorn::linux_camera {

namespace {

// The start of image and an APP0 "AVI1" segment: the motion-JPEG mark that
// says the picture relies on the standard Huffman tables.
constexpr std::uint8_t kAvi1Head[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x07, 0x41, 0x56, 0x49, 0x31, 0x00};

struct JpegError {
  jpeg_error_mgr base;
  std::jmp_buf jump;
};

[[noreturn]] void jpeg_fail(j_common_ptr info) {
  auto* error = reinterpret_cast<JpegError*>(info->err);
  std::longjmp(error->jump, 1);
}

void jpeg_quiet(j_common_ptr, int) {}
void jpeg_no_output(j_common_ptr) {}

// Start-of-scan markers; inside entropy-coded data 0xFF is always followed
// by 0x00 or a restart marker, so every FF DA pair is a scan.
std::size_t count_scans(std::span<const std::uint8_t> jpeg) {
  std::size_t scans = 0;
  const std::uint8_t* at = jpeg.data();
  const std::uint8_t* const end = jpeg.data() + jpeg.size();
  while (at + 1 < end) {
    const auto* mark = static_cast<const std::uint8_t*>(std::memchr(at, 0xFF, static_cast<std::size_t>(end - 1 - at)));
    if (mark == nullptr) break;
    if (mark[1] == 0xDA) ++scans;
    at = mark + 1;
  }
  return scans;
}

// How a decoded picture lies in the converter's buffer.
struct JpegShape {
  unsigned width = 0;
  unsigned height = 0;
  bool planar = false;  // planes as coded; otherwise interleaved Y, Cb, Cr
  // Planar only: where each plane starts, its row length (whole blocks), and
  // luma samples per chroma sample across and down.
  std::size_t planes[3] = {};
  std::size_t strides[3] = {};
  unsigned h_factor = 1;
  unsigned v_factor = 1;
};

// Luma and chroma subsampling libjpeg can hand out as planes: chroma at one
// sample per block, luma at one or two a side.
bool planar_sampling(const jpeg_decompress_struct& info) {
  if (info.num_components != 3 || info.jpeg_color_space != JCS_YCbCr) return false;
  const auto& y = info.comp_info[0];
  for (int c = 1; c < 3; ++c) {
    if (info.comp_info[c].h_samp_factor != 1 || info.comp_info[c].v_samp_factor != 1) return false;
  }
  return (y.h_samp_factor == 1 || y.h_samp_factor == 2) && (y.v_samp_factor == 1 || y.v_samp_factor == 2);
}

// Reads the picture's components as they are coded, a row of MCUs at a time,
// straight into `pixels`: no upsampling, no interleaving.
void read_planes(jpeg_decompress_struct& info, std::vector<std::uint8_t>& pixels, JpegShape& shape) {
  std::size_t rows[3];
  std::size_t offsets[3];
  std::size_t total = 0;
  for (int c = 0; c < 3; ++c) {
    const auto& comp = info.comp_info[c];
    shape.strides[c] = static_cast<std::size_t>(comp.width_in_blocks) * DCTSIZE;
    rows[c] = static_cast<std::size_t>(info.total_iMCU_rows) * comp.v_samp_factor * DCTSIZE;
    offsets[c] = total;
    total += shape.strides[c] * rows[c];
  }
  if (pixels.size() < total) pixels.resize(total, 0);
  for (int c = 0; c < 3; ++c) shape.planes[c] = offsets[c];
  shape.h_factor = static_cast<unsigned>(info.comp_info[0].h_samp_factor);
  shape.v_factor = static_cast<unsigned>(info.comp_info[0].v_samp_factor);
  // One iMCU row: at most 2 × 8 luma rows and 8 of each chroma.
  JSAMPROW lines[3][2 * DCTSIZE];
  JSAMPARRAY components[3] = {lines[0], lines[1], lines[2]};
  const JDIMENSION step = static_cast<JDIMENSION>(info.max_v_samp_factor) * DCTSIZE;
  for (JDIMENSION row = 0; info.output_scanline < info.output_height; ++row) {
    for (int c = 0; c < 3; ++c) {
      const std::size_t count = static_cast<std::size_t>(info.comp_info[c].v_samp_factor) * DCTSIZE;
      for (std::size_t r = 0; r < count; ++r) {
        lines[c][r] = pixels.data() + offsets[c] + (row * count + r) * shape.strides[c];
      }
    }
    if (jpeg_read_raw_data(&info, components, step) == 0) break;
  }
}

// Everything that touches libjpeg's state lives here, away from C++ objects
// with destructors, because an error leaves through longjmp.
bool run_decoder(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& pixels, JpegShape& shape) {
  jpeg_decompress_struct info;
  JpegError error;
  info.err = jpeg_std_error(&error.base);
  error.base.error_exit = jpeg_fail;
  error.base.emit_message = jpeg_quiet;
  error.base.output_message = jpeg_no_output;
  jpeg_create_decompress(&info);
  if (setjmp(error.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK || info.image_width > kMaxJpegSide ||
      info.image_height > kMaxJpegSide) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  info.out_color_space = JCS_YCbCr;
  info.dct_method = JDCT_ISLOW;
  shape.planar = planar_sampling(info);
  // Planes as coded when the sampling allows (what cameras send); otherwise
  // interleaved samples with chroma replicated, not smoothed, so that the
  // average back to 4:2:0 is the camera's own sample either way.
  info.raw_data_out = shape.planar ? TRUE : FALSE;
  info.do_fancy_upsampling = FALSE;
  jpeg_start_decompress(&info);
  if (info.output_components != 3 || info.output_width == 0 || info.output_height == 0) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  if (shape.planar) {
    read_planes(info, pixels, shape);
  } else {
    const std::size_t row = static_cast<std::size_t>(info.output_width) * 3;
    const std::size_t total = row * info.output_height;
    if (pixels.size() < total) pixels.resize(total, 0);
    while (info.output_scanline < info.output_height) {
      JSAMPROW line = pixels.data() + row * info.output_scanline;
      jpeg_read_scanlines(&info, &line, 1);
    }
  }
  shape.width = info.output_width;
  shape.height = info.output_height;
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

// The averages that take coded chroma to 4:2:0: per luma sample factors.
template <unsigned H, unsigned V>
void chroma_to_i420(const std::uint8_t* __restrict from, std::size_t stride, std::uint8_t* __restrict to,
                    std::size_t cw, std::size_t ch) {
  for (std::size_t k = 0; k < ch; ++k) {
    const std::uint8_t* __restrict r0 = from + (V == 2 ? k : 2 * k) * stride;
    const std::uint8_t* __restrict r1 = V == 2 ? r0 : r0 + stride;  // the second row only where luma has two
    std::uint8_t* __restrict out = to + k * cw;
    std::size_t i = 0;
    if constexpr (H == 2 && V == 2) {
      std::memcpy(out, r0, cw);  // chroma is 4:2:0 already
      continue;
    }
#ifdef __SSE2__
    if constexpr (H == 2 && V == 1) {
      // The rounded average of two rows, sixteen samples at a time: what
      // cameras' 4:2:2 needs, and (a + b + 1) >> 1 exactly.
      for (; i + 16 <= cw; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_avg_epu8(a, b));
      }
    }
#endif
    for (; i < cw; ++i) {
      if constexpr (H == 2) {
        out[i] = static_cast<std::uint8_t>((r0[i] + r1[i] + 1) >> 1);
      } else if constexpr (V == 2) {
        out[i] = static_cast<std::uint8_t>((r0[2 * i] + r0[2 * i + 1] + 1) >> 1);
      } else {
        out[i] = static_cast<std::uint8_t>((r0[2 * i] + r0[2 * i + 1] + r1[2 * i] + r1[2 * i + 1] + 2) >> 2);
      }
    }
  }
}

bool planes_to_i420(const std::vector<std::uint8_t>& pixels, const JpegShape& shape, I420Frame& out) {
  const std::size_t w = static_cast<std::size_t>(out.width);
  const std::size_t h = static_cast<std::size_t>(out.height);
  if (shape.strides[0] < w || shape.strides[1] < (w / 2) * (shape.h_factor == 2 ? 1 : 2)) return false;
  const std::uint8_t* y = pixels.data() + shape.planes[0];
  for (std::size_t r = 0; r < h; ++r) std::memcpy(out.y.data() + r * w, y + r * shape.strides[0], w);
  const std::size_t cw = w / 2;
  const std::size_t ch = h / 2;
  for (int c = 1; c < 3; ++c) {
    const std::uint8_t* from = pixels.data() + shape.planes[c];
    std::uint8_t* to = (c == 1 ? out.u : out.v).data();
    const std::size_t stride = shape.strides[c];
    if (shape.h_factor == 2 && shape.v_factor == 2) {
      chroma_to_i420<2, 2>(from, stride, to, cw, ch);
    } else if (shape.h_factor == 2) {
      chroma_to_i420<2, 1>(from, stride, to, cw, ch);
    } else if (shape.v_factor == 2) {
      chroma_to_i420<1, 2>(from, stride, to, cw, ch);
    } else {
      chroma_to_i420<1, 1>(from, stride, to, cw, ch);
    }
  }
  return true;
}

} // namespace

bool is_supported_fourcc(std::uint32_t code) {
  return code == kYuyv || code == kYu12 || code == kNv12 || code == kMjpg || code == kJpeg;
}

bool is_compressed_fourcc(std::uint32_t code) { return code == kMjpg || code == kJpeg; }

std::string fourcc_text(std::uint32_t code) {
  std::string text(4, ' ');
  for (int i = 0; i < 4; ++i) text[i] = static_cast<char>((code >> (8 * i)) & 0xFF);
  return text;
}

std::pair<std::uint32_t, std::uint32_t> fitted_size(std::uint32_t w, std::uint32_t h, std::uint32_t max_w,
                                                    std::uint32_t max_h) {
  const double scale = std::min({static_cast<double>(max_w) / std::max<double>(w, 1),
                                 static_cast<double>(max_h) / std::max<double>(h, 1), 1.0});
  auto side = [scale](std::uint32_t v) {
    double scaled = std::max(0.0, static_cast<double>(v) * scale);
    std::uint32_t out = scaled >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(scaled);
    out &= ~1u;
    return out < 3 ? 2u : out;
  };
  return {side(w), side(h)};
}

bool yuyv_to_i420(std::span<const std::uint8_t> src, std::size_t stride, I420Frame& out) {
  const std::size_t w = static_cast<std::size_t>(out.width);
  const std::size_t h = static_cast<std::size_t>(out.height);
  if (stride < 2 * w || src.size() < 2 * w + stride * (h - 1)) return false;
  const std::size_t cw = w / 2;
  for (std::size_t k = 0; k < h / 2; ++k) {
    const std::uint8_t* r0 = src.data() + 2 * k * stride;
    const std::uint8_t* r1 = r0 + stride;
    std::uint8_t* y0 = out.y.data() + 2 * k * w;
    std::uint8_t* y1 = y0 + w;
    for (std::size_t x = 0; x < w; ++x) {
      y0[x] = r0[2 * x];
      y1[x] = r1[2 * x];
    }
    std::uint8_t* u = out.u.data() + k * cw;
    std::uint8_t* v = out.v.data() + k * cw;
    for (std::size_t i = 0; i < cw; ++i) {
      u[i] = static_cast<std::uint8_t>((r0[4 * i + 1] + r1[4 * i + 1] + 1) >> 1);
      v[i] = static_cast<std::uint8_t>((r0[4 * i + 3] + r1[4 * i + 3] + 1) >> 1);
    }
  }
  return true;
}

bool yu12_to_i420(std::span<const std::uint8_t> src, std::size_t stride, std::size_t height, I420Frame& out) {
  const std::size_t w = static_cast<std::size_t>(out.width);
  const std::size_t h = static_cast<std::size_t>(out.height);
  const std::size_t cs = stride / 2;
  const std::size_t u_start = stride * height;
  const std::size_t v_start = u_start + cs * (height / 2);
  if (src.size() < v_start + w / 2 + (h / 2 - 1) * cs) return false;
  for (std::size_t r = 0; r < h; ++r) std::memcpy(out.y.data() + r * w, src.data() + r * stride, w);
  for (std::size_t k = 0; k < h / 2; ++k) {
    std::memcpy(out.u.data() + k * (w / 2), src.data() + u_start + k * cs, w / 2);
    std::memcpy(out.v.data() + k * (w / 2), src.data() + v_start + k * cs, w / 2);
  }
  return true;
}

bool nv12_to_i420(std::span<const std::uint8_t> src, std::size_t stride, std::size_t height, I420Frame& out) {
  const std::size_t w = static_cast<std::size_t>(out.width);
  const std::size_t h = static_cast<std::size_t>(out.height);
  if (src.size() < w + stride * (height + h / 2 - 1)) return false;
  for (std::size_t r = 0; r < h; ++r) std::memcpy(out.y.data() + r * w, src.data() + r * stride, w);
  const std::uint8_t* chroma = src.data() + stride * height;
  for (std::size_t k = 0; k < h / 2; ++k) {
    const std::uint8_t* row = chroma + k * stride;
    std::uint8_t* u = out.u.data() + k * (w / 2);
    std::uint8_t* v = out.v.data() + k * (w / 2);
    for (std::size_t i = 0; i < w / 2; ++i) {
      u[i] = row[2 * i];
      v[i] = row[2 * i + 1];
    }
  }
  return true;
}

bool ycbcr444_to_i420(std::span<const std::uint8_t> px, std::size_t width, I420Frame& out) {
  const std::size_t w = static_cast<std::size_t>(out.width);
  const std::size_t h = static_cast<std::size_t>(out.height);
  const std::size_t p = 3 * width;
  if (width < w || px.size() < (h - 1) * p + 3 * w) return false;
  const std::size_t cw = w / 2;
  for (std::size_t k = 0; k < h / 2; ++k) {
    const std::uint8_t* r0 = px.data() + 2 * k * p;
    const std::uint8_t* r1 = r0 + p;
    std::uint8_t* y0 = out.y.data() + 2 * k * w;
    std::uint8_t* y1 = y0 + w;
    for (std::size_t x = 0; x < w; ++x) {
      y0[x] = r0[3 * x];
      y1[x] = r1[3 * x];
    }
    std::uint8_t* u = out.u.data() + k * cw;
    std::uint8_t* v = out.v.data() + k * cw;
    for (std::size_t i = 0; i < cw; ++i) {
      const std::size_t a = 6 * i;
      u[i] = static_cast<std::uint8_t>((r0[a + 1] + r0[a + 4] + r1[a + 1] + r1[a + 4] + 2) >> 2);
      v[i] = static_cast<std::uint8_t>((r0[a + 2] + r0[a + 5] + r1[a + 2] + r1[a + 5] + 2) >> 2);
    }
  }
  return true;
}

bool jpeg_needs_avi1_patch(std::span<const std::uint8_t> jpeg) {
  if (jpeg.size() < 6 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return false;
  std::size_t i = 2;
  while (i + 1 < jpeg.size() && jpeg[i] == 0xFF) {
    const std::uint8_t m = jpeg[i + 1];
    std::size_t next;
    if (m == 0xC4) return false;
    if (m == 0xDA) return true;
    if (m == 0xFF) {
      next = i + 1;
    } else if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      next = i + 2;
    } else {
      if (i + 4 > jpeg.size()) return false;
      next = i + 2 + ((static_cast<std::size_t>(jpeg[i + 2]) << 8) | jpeg[i + 3]);
    }
    if (next + 4 > jpeg.size()) return false;
    i = next;
  }
  return false;
}

CameraConverter::CameraConverter(CameraFormat format, std::uint32_t max_width, std::uint32_t max_height,
                                 CameraFrameSink sink)
    : format_(format), max_width_(max_width), max_height_(max_height), sink_(std::move(sink)) {}

I420Frame& CameraConverter::allocate(unsigned width, unsigned height) {
  I420Frame& frame = output_.emplace();
  frame.width = static_cast<int>(width);
  frame.height = static_cast<int>(height);
  frame.y.resize(static_cast<std::size_t>(width) * height);
  frame.u.resize(static_cast<std::size_t>((width + 1) / 2) * ((height + 1) / 2));
  frame.v.resize(frame.u.size());
  return frame;
}

bool CameraConverter::decode_jpeg(std::span<const std::uint8_t> picture) {
  std::span<const std::uint8_t> stream = picture;
  if (jpeg_needs_avi1_patch(picture)) {
    patched_.assign(std::begin(kAvi1Head), std::end(kAvi1Head));
    patched_.insert(patched_.end(), picture.begin() + 2, picture.end());
    stream = patched_;
  }
  if (count_scans(stream) > kMaxJpegScans) return false;
  JpegShape shape;
  if (!run_decoder(stream.data(), stream.size(), decoded_, shape) || shape.width < 2 || shape.height < 2) return false;
  I420Frame& frame = allocate(shape.width & ~1u, shape.height & ~1u);
  if (shape.planar) return planes_to_i420(decoded_, shape, frame);
  return ycbcr444_to_i420(std::span(decoded_.data(), std::size_t{shape.width} * shape.height * 3), shape.width, frame);
}

bool CameraConverter::convert(std::span<const std::uint8_t> picture) {
  output_.reset();
  if (format_.width <= 1 || format_.height <= 1) return false;
  const unsigned w = format_.width & ~1u;
  const unsigned h = format_.height & ~1u;
  const std::size_t planar_stride = std::max(format_.bytes_per_line, format_.width);
  bool done = false;
  switch (format_.fourcc) {
    case kYuyv: {
      const std::size_t stride = std::max<std::size_t>(format_.bytes_per_line, 2 * std::size_t{format_.width});
      done = yuyv_to_i420(picture, stride, allocate(w, h));
      break;
    }
    case kYu12:
      done = yu12_to_i420(picture, planar_stride, format_.height, allocate(w, h));
      break;
    case kNv12:
      done = nv12_to_i420(picture, planar_stride, format_.height, allocate(w, h));
      break;
    case kMjpg:
    case kJpeg:
      done = decode_jpeg(picture);
      break;
    default:
      break;
  }
  if (!done) output_.reset();
  return done;
}

} // namespace vorn::linux_camera
