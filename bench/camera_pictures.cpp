// Camera picture conversion: a dequeued V4L2 picture to the I420 frame the
// camera track sends, at 720p and 1080p, for motion JPEG without Huffman
// tables (as cameras send it) and for YUYV.
// Goal: 1080p MJPEG in 10 ms, a third of a 30 fps frame's 33 ms. Anchor:
// libjpeg-turbo's own decoder speed on the same picture, as
//   tjbench <picture.jpg> -benchtime 5
// reports it (BM_JpegDecodeAnchor runs the bare decode to RGB here too).

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <vector>

#include <benchmark/benchmark.h>
#include <jpeglib.h>

#include "media/linux_camera/picture_conversion.h"

namespace {

using namespace vorn::linux_camera;
using Bytes = std::vector<std::uint8_t>;

// A picture from `pixel` (RGB of x, y) encoded at quality 85 with 4:2:2
// chroma, as webcams do, then stripped of its Huffman tables.
template <typename Pixel>
Bytes camera_jpeg(int width, int height, Pixel pixel) {
  jpeg_compress_struct info;
  jpeg_error_mgr error;
  info.err = jpeg_std_error(&error);
  jpeg_create_compress(&info);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &out, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 85, TRUE);
  info.comp_info[0].h_samp_factor = 2;
  info.comp_info[0].v_samp_factor = 1;
  jpeg_start_compress(&info, TRUE);
  std::vector<unsigned char> row(static_cast<std::size_t>(width) * 3);
  while (info.next_scanline < info.image_height) {
    const unsigned y = info.next_scanline;
    for (int x = 0; x < width; ++x) pixel(static_cast<unsigned>(x), y, &row[3 * static_cast<std::size_t>(x)]);
    JSAMPROW line = row.data();
    jpeg_write_scanlines(&info, &line, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  Bytes jpeg(out, out + size);
  std::free(out);
  Bytes stripped(jpeg.begin(), jpeg.begin() + 2);
  std::size_t i = 2;
  while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF && jpeg[i + 1] != 0xDA) {
    const std::size_t length = (std::size_t{jpeg[i + 2]} << 8) | jpeg[i + 3];
    if (jpeg[i + 1] != 0xC4) stripped.insert(stripped.end(), jpeg.begin() + i, jpeg.begin() + i + 2 + length);
    i += 2 + length;
  }
  stripped.insert(stripped.end(), jpeg.begin() + i, jpeg.end());
  return stripped;
}

// Dense texture everywhere: about 1.2 MB at 1080p, far more than a USB
// camera sends, so the decoder's entropy stage dominates.
Bytes camera_jpeg(int width, int height) {
  return camera_jpeg(width, height, [](unsigned x, unsigned y, unsigned char* rgb) {
    rgb[0] = static_cast<unsigned char>(x + y);
    rgb[1] = static_cast<unsigned char>((x * y) >> 6);
    rgb[2] = static_cast<unsigned char>(y * 3 + ((x * 13) & 31));
  });
}

// What a webcam sees: smooth shading, a few edges and sensor noise of ±4;
// about 210 KB at 1080p, the size USB cameras send at 30 fps.
Bytes camera_like_jpeg(int width, int height) {
  unsigned seed = 1;
  return camera_jpeg(width, height, [&seed](unsigned x, unsigned y, unsigned char* rgb) {
    seed = seed * 1103515245U + 12345U;
    const int noise = static_cast<int>((seed >> 16) % 9) - 4;
    const double shade = 128 + 60 * std::sin(x / 90.0) * std::cos(y / 70.0) + 40 * std::sin((x + y) / 300.0);
    const int tile = ((x / 240 + y / 180) % 2) * 25;
    for (int c = 0; c < 3; ++c) rgb[c] = static_cast<unsigned char>(std::clamp(static_cast<int>(shade) + c * 20 - 20 + noise + tile, 0, 255));
  });
}

Bytes yuyv_picture(int width, int height) {
  Bytes bytes(static_cast<std::size_t>(width) * height * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + (i >> 11));
  return bytes;
}

void run_delivery(benchmark::State& state, std::uint32_t code, const Bytes& picture, int width, int height) {
  std::size_t delivered = 0;
  CameraConverter converter(CameraFormat{code, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), 0},
                            static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                            [&](FramePtr frame) { delivered += frame->y.size(); });
  for (auto _ : state) converter.deliver(picture);
  if (converter.skipped() != 0) state.SkipWithError("a picture was not converted");
  benchmark::DoNotOptimize(delivered);
}

void BM_Mjpeg(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  run_delivery(state, kMjpg, camera_jpeg(width, height), width, height);
}
BENCHMARK(BM_Mjpeg)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

void BM_MjpegCameraLike(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const Bytes picture = camera_like_jpeg(width, height);
  state.counters["bytes"] = static_cast<double>(picture.size());
  run_delivery(state, kMjpg, picture, width, height);
}
BENCHMARK(BM_MjpegCameraLike)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

void BM_Yuyv(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  run_delivery(state, kYuyv, yuyv_picture(width, height), width, height);
}
BENCHMARK(BM_Yuyv)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

// 1080p MJPEG scaled to a 1280 × 720 request: the decode plus the kit's scaler.
void BM_Mjpeg1080pTo720p(benchmark::State& state) {
  std::size_t delivered = 0;
  CameraConverter converter(CameraFormat{kMjpg, 1920, 1080, 0}, 1280, 720,
                            [&](FramePtr frame) { delivered += frame->y.size(); });
  const Bytes picture = camera_jpeg(1920, 1080);
  for (auto _ : state) converter.deliver(picture);
  benchmark::DoNotOptimize(delivered);
}
BENCHMARK(BM_Mjpeg1080pTo720p)->Unit(benchmark::kMillisecond);

// The anchor: libjpeg-turbo decoding the same picture to RGB with its defaults.
void BM_JpegDecodeAnchor(benchmark::State& state) {
  const Bytes picture = camera_jpeg(1920, 1080);
  std::vector<unsigned char> rgb(1920 * 1080 * 3);
  for (auto _ : state) {
    jpeg_decompress_struct info;
    jpeg_error_mgr error;
    info.err = jpeg_std_error(&error);
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, picture.data(), picture.size());
    jpeg_read_header(&info, TRUE);
    jpeg_start_decompress(&info);
    while (info.output_scanline < info.output_height) {
      JSAMPROW line = rgb.data() + static_cast<std::size_t>(info.output_scanline) * info.output_width * 3;
      jpeg_read_scanlines(&info, &line, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    benchmark::DoNotOptimize(rgb.data());
  }
}
BENCHMARK(BM_JpegDecodeAnchor)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
