// Picture conversion against independent decoders: ffmpeg's swscale for the
// raw layouts and libjpeg-turbo's djpeg for motion JPEG.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "media/linux_camera/picture_conversion.h"
#include "temp_dir.h"
#include "vorn/core/log.h"
#include "vorn/core/log_filter.h"

namespace vorn::linux_camera {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void run(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// A picture with gradients and texture so that every plane carries detail.
std::uint8_t pattern(std::size_t x, std::size_t y, int plane) {
  return static_cast<std::uint8_t>((x * (3 + plane) + y * (5 - plane) + ((x * y) % 7) * 9) & 0xFF);
}

struct Planes {
  Bytes y, u, v;
};

// ffmpeg's yuv420p of a raw picture, planes cropped to w × h (even).
Planes ffmpeg_yuv420p(const fs::path& dir, const Bytes& raw, const char* pix_fmt, int src_w, int src_h, int w,
                      int h) {
  write_file(dir / "in.raw", raw);
  run("ffmpeg -y -loglevel error -f rawvideo -pix_fmt " + std::string(pix_fmt) + " -s " + std::to_string(src_w) +
      "x" + std::to_string(src_h) + " -i " + (dir / "in.raw").string() +
      " -f rawvideo -pix_fmt yuv420p " + (dir / "out.raw").string());
  const Bytes out = read_file(dir / "out.raw");
  const int cw = (src_w + 1) / 2;
  const int ch = (src_h + 1) / 2;
  Planes p;
  for (int r = 0; r < h; ++r) p.y.insert(p.y.end(), out.begin() + r * src_w, out.begin() + r * src_w + w);
  const std::size_t u0 = static_cast<std::size_t>(src_w) * src_h;
  const std::size_t v0 = u0 + static_cast<std::size_t>(cw) * ch;
  for (int r = 0; r < h / 2; ++r) {
    p.u.insert(p.u.end(), out.begin() + u0 + r * cw, out.begin() + u0 + r * cw + w / 2);
    p.v.insert(p.v.end(), out.begin() + v0 + r * cw, out.begin() + v0 + r * cw + w / 2);
  }
  return p;
}

int max_difference(const Bytes& a, const Bytes& b) {
  if (a.size() != b.size()) return 1000;
  int worst = 0;
  for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
  return worst;
}

I420Frame convert_one(CameraFormat format, const Bytes& picture) {
  CameraConverter converter(format, 4096, 4096, [](FramePtr) {});
  EXPECT_TRUE(converter.convert(picture));
  return converter.output() ? *converter.output() : I420Frame{};
}

TEST(PictureConversion, RawLayoutsMatchFfmpeg) {
  vorn::testing::TempDir dir;
  struct Case {
    const char* pix_fmt;
    std::uint32_t fourcc;
    int width, height;
    std::uint32_t bytes_per_line;  // 0: tightly packed
  };
  const std::vector<Case> cases = {
      {"yuyv422", kYuyv, 640, 480, 0},   {"yuyv422", kYuyv, 641, 481, 0}, {"yuyv422", kYuyv, 640, 480, 1408},
      {"nv12", kNv12, 640, 480, 0},      {"nv12", kNv12, 320, 240, 384},  {"yuv420p", kYu12, 640, 480, 0},
      {"yuv420p", kYu12, 320, 240, 352},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pix_fmt) + " " + std::to_string(c.width) + "x" + std::to_string(c.height) +
                 " stride " + std::to_string(c.bytes_per_line));
    const int w = c.width;
    const int h = c.height;
    // The packed picture ffmpeg reads, and the same rows with the driver's padding.
    Bytes tight;
    Bytes padded;
    // ffmpeg reads the even crop: an odd packed YUYV row is no picture to it.
    const std::size_t even_rows = static_cast<std::size_t>(h & ~1);
    std::size_t rows_added = 0;
    auto add_row = [&](const Bytes& row, std::size_t stride) {
      const bool luma_row = rows_added++ < static_cast<std::size_t>(h);
      if (!luma_row || rows_added <= even_rows) {
        const std::size_t keep = c.fourcc == kYuyv ? 2 * static_cast<std::size_t>(w & ~1) : row.size();
        tight.insert(tight.end(), row.begin(), row.begin() + std::min(keep, row.size()));
      }
      padded.insert(padded.end(), row.begin(), row.end());
      padded.insert(padded.end(), stride > row.size() ? stride - row.size() : 0, 0xEE);
    };
    if (c.fourcc == kYuyv) {
      for (int y = 0; y < h; ++y) {
        Bytes row;
        for (int x = 0; x < w; x += 2) {
          row.push_back(pattern(x, y, 0));
          row.push_back(pattern(x / 2, y, 1));
          row.push_back(pattern(x + 1, y, 0));
          row.push_back(pattern(x / 2, y, 2));
        }
        row.resize(2 * w);
        add_row(row, c.bytes_per_line);
      }
    } else {
      const std::size_t stride = std::max<std::size_t>(c.bytes_per_line, w);
      for (int y = 0; y < h; ++y) {
        Bytes row;
        for (int x = 0; x < w; ++x) row.push_back(pattern(x, y, 0));
        add_row(row, stride);
      }
      for (int plane = 1; plane <= (c.fourcc == kNv12 ? 1 : 2); ++plane) {
        for (int y = 0; y < h / 2; ++y) {
          Bytes row;
          for (int x = 0; x < (c.fourcc == kNv12 ? w : w / 2); ++x) row.push_back(pattern(x, y, plane));
          add_row(row, c.fourcc == kNv12 ? stride : stride / 2);
        }
      }
    }
    const int ew = w & ~1;
    const int eh = h & ~1;
    const Planes expected = ffmpeg_yuv420p(dir.path(), tight, c.pix_fmt, ew, eh, ew, eh);
    const I420Frame frame = convert_one({c.fourcc, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                                         c.bytes_per_line},
                                        padded);
    ASSERT_EQ(frame.width, ew);
    ASSERT_EQ(frame.height, eh);
    EXPECT_EQ(max_difference(frame.y, expected.y), 0);
    EXPECT_LE(max_difference(frame.u, expected.u), 1);
    EXPECT_LE(max_difference(frame.v, expected.v), 1);
  }
}

// Removes every DHT segment, as motion-JPEG cameras send their pictures.
Bytes strip_huffman_tables(const Bytes& jpeg) {
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  std::size_t i = 2;
  while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF && jpeg[i + 1] != 0xDA) {
    const std::size_t length = (std::size_t{jpeg[i + 2]} << 8) | jpeg[i + 3];
    if (jpeg[i + 1] != 0xC4) out.insert(out.end(), jpeg.begin() + i, jpeg.begin() + i + 2 + length);
    i += 2 + length;
  }
  out.insert(out.end(), jpeg.begin() + i, jpeg.end());
  return out;
}

Bytes make_jpeg(const fs::path& dir, int w, int h, const std::string& options = "") {
  std::string ppm = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  Bytes bytes(ppm.begin(), ppm.end());
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) bytes.push_back(pattern(x, y, c));
    }
  }
  write_file(dir / "in.ppm", bytes);
  run("cjpeg -dct int " + options + " -outfile " + (dir / "in.jpg").string() + " " + (dir / "in.ppm").string());
  return read_file(dir / "in.jpg");
}

TEST(PictureConversion, MotionJpegWithoutHuffmanTablesDecodesAsDjpegDoes) {
  vorn::testing::TempDir dir;
  const Bytes jpeg = make_jpeg(dir.path(), 320, 240);
  const Bytes camera = strip_huffman_tables(jpeg);
  ASSERT_LT(camera.size(), jpeg.size());
  EXPECT_FALSE(jpeg_needs_avi1_patch(jpeg));
  EXPECT_TRUE(jpeg_needs_avi1_patch(camera));

  run("djpeg -dct int -grayscale -pnm -outfile " + (dir.path() / "luma.pgm").string() + " " +
      (dir.path() / "in.jpg").string());
  const Bytes pgm = read_file(dir.path() / "luma.pgm");
  const Bytes luma(pgm.end() - 320 * 240, pgm.end());

  for (const Bytes* picture : {&jpeg, &camera}) {
    const I420Frame frame = convert_one({kMjpg, 320, 240, 0}, *picture);
    ASSERT_EQ(frame.width, 320);
    ASSERT_EQ(frame.height, 240);
    EXPECT_EQ(frame.y, luma);
  }
}

// Every chroma sampling cameras and encoders use, odd sizes that leave part
// blocks, and a progressive picture: luma exactly as djpeg decodes it, chroma
// within 1 of ffmpeg's own planes of the picture averaged to 4:2:0.
TEST(PictureConversion, MotionJpegSamplingsMatchDjpegAndFfmpeg) {
  vorn::testing::TempDir dir;
  struct Case {
    const char* options;
    int hs, vs;  // luma samples per chroma sample
  };
  const std::vector<Case> cases = {{"-sample 2x1", 2, 1}, {"-sample 2x2", 2, 2}, {"-sample 1x1", 1, 1},
                                   {"-sample 1x2", 1, 2}, {"-sample 2x1 -progressive", 2, 1}};
  const int w = 323;
  const int h = 243;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    const Bytes jpeg = make_jpeg(dir.path(), w, h, c.options);
    run("djpeg -dct int -grayscale -pnm -outfile " + (dir.path() / "luma.pgm").string() + " " +
        (dir.path() / "in.jpg").string());
    const Bytes pgm = read_file(dir.path() / "luma.pgm");
    const Bytes full_luma(pgm.end() - w * h, pgm.end());
    run("ffmpeg -y -loglevel error -i " + (dir.path() / "in.jpg").string() + " -f rawvideo " +
        (dir.path() / "planes.raw").string());
    const Bytes planes = read_file(dir.path() / "planes.raw");
    const int cw = (w + c.hs - 1) / c.hs;
    const int ch = (h + c.vs - 1) / c.vs;
    ASSERT_EQ(planes.size(), static_cast<std::size_t>(w * h + 2 * cw * ch));

    const int ew = w & ~1;
    const int eh = h & ~1;
    Bytes luma;
    for (int r = 0; r < eh; ++r) luma.insert(luma.end(), full_luma.begin() + r * w, full_luma.begin() + r * w + ew);
    Planes expected;
    for (int plane = 0; plane < 2; ++plane) {
      const std::uint8_t* from = planes.data() + w * h + plane * cw * ch;
      Bytes& to = plane == 0 ? expected.u : expected.v;
      for (int k = 0; k < eh / 2; ++k) {
        for (int i = 0; i < ew / 2; ++i) {
          // The 2 × 2 luma block (2i, 2k) in chroma samples.
          int sum = 0;
          for (int dy = 0; dy < 2; ++dy) {
            for (int dx = 0; dx < 2; ++dx) sum += from[((2 * k + dy) / c.vs) * cw + (2 * i + dx) / c.hs];
          }
          to.push_back(static_cast<std::uint8_t>((sum + 2) / 4));
        }
      }
    }
    // Cameras send baseline pictures without tables; a progressive one keeps its own.
    std::vector<Bytes> pictures{jpeg};
    if (std::string(c.options).find("progressive") == std::string::npos) pictures.push_back(strip_huffman_tables(jpeg));
    for (const Bytes& picture : pictures) {
      const I420Frame frame = convert_one({kMjpg, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), 0},
                                          picture);
      ASSERT_EQ(frame.width, ew);
      ASSERT_EQ(frame.height, eh);
      EXPECT_EQ(frame.y, luma);
      EXPECT_LE(max_difference(frame.u, expected.u), 1);
      EXPECT_LE(max_difference(frame.v, expected.v), 1);
    }
  }
}

TEST(PictureConversion, RefusedPicturesAreCounted) {
  vorn::testing::TempDir dir;
  const Bytes wide = make_jpeg(dir.path(), 4097, 100);
  CameraConverter jpeg(CameraFormat{kMjpg, 4097, 100, 0}, 4096, 4096, [](FramePtr) { FAIL(); });
  jpeg.deliver(wide);
  jpeg.deliver(Bytes{0xFF, 0xD8, 0xFF});
  EXPECT_EQ(jpeg.skipped(), 2u);

  // A picture the decoder would read, but with more start-of-scan markers
  // than any camera sends: refused before decoding.
  Bytes scans = make_jpeg(dir.path(), 64, 64);
  CameraConverter counted(CameraFormat{kMjpg, 64, 64, 0}, 4096, 4096, [](FramePtr) {});
  EXPECT_TRUE(counted.convert(scans));
  for (int i = 0; i < 100; ++i) scans.insert(scans.end(), {0xFF, 0xDA});
  EXPECT_FALSE(counted.convert(scans));

  CameraConverter yuyv(CameraFormat{kYuyv, 4, 4, 0}, 4096, 4096, [](FramePtr) { FAIL(); });
  yuyv.deliver(Bytes(2 * 4 + 8 * 3 - 1, 0));  // one byte short
  EXPECT_EQ(yuyv.skipped(), 1u);
  for (auto [w, h] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 8}, {8, 1}}) {
    for (std::uint32_t code : {kYuyv, kNv12, kYu12, kMjpg}) {
      CameraConverter degenerate(CameraFormat{code, w, h, 0}, 4096, 4096, [](FramePtr) { FAIL(); });
      degenerate.deliver(Bytes(1024, 0x80));
      EXPECT_EQ(degenerate.skipped(), 1u);
    }
  }
  CameraConverter unknown(CameraFormat{fourcc('R', 'G', 'B', '3'), 4, 4, 0}, 4096, 4096, [](FramePtr) { FAIL(); });
  unknown.deliver(Bytes(1024, 0));
  EXPECT_EQ(unknown.skipped(), 1u);
}

TEST(PictureConversion, TheSkippedWarningRepeatsEveryThreeHundredPictures) {
  auto sink = std::make_shared<core::CapturingLogSink>();
  core::process_logger().configure(*core::LogFilter::parse("info"), {sink});
  CameraConverter converter(CameraFormat{kYuyv, 4, 4, 0}, 64, 64, [](FramePtr) { FAIL(); });
  for (int i = 0; i < 600; ++i) converter.deliver(Bytes(3, 0));
  core::process_logger().configure(*core::LogFilter::parse("info"), {core::make_stderr_log_sink()});
  std::vector<std::string> counts;
  for (const auto& record : sink->records()) {
    if (record.message != "linux camera frame could not be converted") continue;
    EXPECT_EQ(record.target, "vorn_desktop_lib::linux_camera::linux");
    counts.push_back(record.fields.at(0).value);
  }
  EXPECT_EQ(counts, (std::vector<std::string>{"1", "300", "600"}));
}

TEST(PictureConversion, DeliveredPicturesFitTheRequestedSize) {
  struct Case {
    std::uint32_t w, h, max_w, max_h, out_w, out_h;
  };
  const std::vector<Case> cases = {
      {1920, 1080, 1280, 720, 1280, 720}, {640, 480, 1280, 720, 640, 480}, {1920, 1440, 1280, 720, 960, 720},
      {640, 480, 0, 0, 2, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fitted_size(c.w, c.h, c.max_w, c.max_h), std::make_pair(c.out_w, c.out_h));
    FramePtr got;
    CameraConverter converter(CameraFormat{kYuyv, c.w, c.h, 0}, c.max_w, c.max_h, [&](FramePtr f) { got = f; });
    converter.deliver(Bytes(std::size_t{c.w} * c.h * 2, 0x80));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->width, static_cast<int>(c.out_w));
    EXPECT_EQ(got->height, static_cast<int>(c.out_h));
  }
}

} // namespace
} // namespace vorn::linux_camera
