// Images and files through the clipboard: PNG writing with its limits, and
// the retrieval of a paste's image and files, pictures made with Pillow (and
// OpenEXR's own writer).

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <ImfHeader.h>
#include <ImfRgbaFile.h>
#include <ImfTiledRgbaFile.h>

#include "desktop/clipboard_image.h"
#include "desktop/clipboard_paste.h"
#include "temp_dir.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;

bool library_loaded(const char* soname) {
  void* handle = dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) dlclose(handle);
  return handle != nullptr;
}

// Taken before main, when every library the executable links is in: the
// first pasted OpenEXR image opens the library that decodes it.
const bool kExrLibraryAtStart = library_loaded("libOpenEXRCore-3_1.so.30");

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// An image made by Pillow: `mode`, 2×1 pixels from `pixels` (Python literal), in `format`.
std::string pillow(const std::string& setup) {
  return run("/usr/bin/python3 -c \"import io,sys; from PIL import Image; " + setup +
             "; b=io.BytesIO(); im.save(b, fmt); sys.stdout.buffer.write(b.getvalue())\"");
}

std::string chunk(const std::string& type, const std::string& data) {
  std::string out;
  const auto length = static_cast<std::uint32_t>(data.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((length >> shift) & 0xFF));
  const std::string body = type + data;
  std::uint32_t crc = 0xFFFFFFFF;
  for (unsigned char c : body) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  crc ^= 0xFFFFFFFF;
  out += body;
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((crc >> shift) & 0xFF));
  return out;
}

// A PNG whose header declares the size, with pixel data that does not fit it.
std::string png_header(std::uint32_t width, std::uint32_t height) {
  std::string ihdr;
  for (std::uint32_t v : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) ihdr.push_back(static_cast<char>((v >> shift) & 0xFF));
  }
  ihdr += std::string("\x08\x06\0\0\0", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", "") + chunk("IEND", "");
}

TEST(ClipboardPng, DecodesEveryKindTo8BitRgba) {
  struct Case {
    const char* name;
    std::string setup;
    std::vector<std::uint8_t> rgba;
  };
  const Case cases[] = {
      {"rgba 1x1", "im=Image.new('RGBA',(1,1),(1,2,3,4)); fmt='PNG'", {1, 2, 3, 4}},
      {"16-bit grey", "im=Image.new('I;16',(2,1)); im.putpixel((0,0),65535); im.putpixel((1,0),0); fmt='PNG'",
       {255, 255, 255, 255, 0, 0, 0, 255}},
      {"palette", "im=Image.new('P',(2,1)); im.putpalette([10,20,30, 40,50,60]); im.putpixel((1,0),1); fmt='PNG'",
       {10, 20, 30, 255, 40, 50, 60, 255}},
  };
  for (const auto& c : cases) {
    const std::string png = pillow(c.setup);
    ASSERT_FALSE(png.empty()) << c.name;
    auto image = decode_clipboard_png(png);
    ASSERT_TRUE(image) << c.name << ": " << image.error();
    EXPECT_EQ(image->rgba, c.rgba) << c.name;
  }
}

TEST(ClipboardPng, RefusalsCarryTheirTexts) {
  EXPECT_EQ(decode_clipboard_png("").error(), "Unsupported clipboard image size");
  EXPECT_EQ(decode_clipboard_png(std::string(kClipboardPngLimit + 1, 'x')).error(), "Unsupported clipboard image size");
  EXPECT_EQ(decode_clipboard_png(png_header(4097, 4097)).error(), "Unsupported clipboard image dimensions");
  EXPECT_EQ(decode_clipboard_png(png_header(4096, 4096)).error(), "Clipboard PNG decode failed");  // passes the check
  EXPECT_EQ(decode_clipboard_png(pillow("im=Image.new('RGB',(2,2)); fmt='JPEG'")).error(),
            "Clipboard data is not a valid PNG");
}

// The most address space this process has held, in bytes: an allocation
// shows here even when no page of it is ever touched.
std::uint64_t peak_address_space() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmPeak:")) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

// What converting `bytes` did in a child of its own, forked for it: whether
// it converted, and how far the child's address space rose past where it
// began (a forked child's peak starts at its size, whatever its parent held).
struct Conversion {
  bool converted = false;
  std::uint64_t growth = 0;
};
Conversion measure_in_child(const std::function<bool()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) return {false, ~std::uint64_t{0}};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::uint64_t before = peak_address_space();
    const bool converted = work();
    const Conversion out{converted, peak_address_space() - before};
    (void)!::write(fds[1], &out, sizeof out);
    ::_exit(0);
  }
  ::close(fds[1]);
  Conversion out{false, ~std::uint64_t{0}};
  if (pid < 0 || ::read(fds[0], &out, sizeof out) != static_cast<ssize_t>(sizeof out)) out = {false, ~std::uint64_t{0}};
  ::close(fds[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return out;
}
Conversion convert_in_child(const std::string& bytes, std::uint64_t limit = kPastedImageDecodeMemory) {
  return measure_in_child([&] { return static_cast<bool>(convert_pasted_image_to_png(bytes, limit)); });
}

std::string be32_bytes(std::uint32_t v) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
  return out;
}

// Every chunk a decoder could keep, declaring up to 2 GiB in 12 bytes or
// inflating 256 KiB to 256 MiB, in front of the pixels or after them, in a
// PNG the interface reads or one pasted: nothing takes the memory asked for.
// A well-formed image carrying such text or a profile still decodes.
TEST(ClipboardPng, AChunkGetsNoMoreMemoryThanTheFileHolds) {
  const std::string png = pillow("im=Image.new('RGBA',(1,1),(1,2,3,4)); fmt='PNG'");
  ASSERT_GT(png.size(), 33u);
  const std::string head = png.substr(0, 33);  // signature and IHDR
  const std::string pixels = png.substr(33, png.size() - 33 - 12);
  const std::string end = png.substr(png.size() - 12);
  const std::string inflating = run(
      "/usr/bin/python3 -c \"import sys,zlib; sys.stdout.buffer.write(zlib.compress(bytes(256 << 20), 9))\"");
  ASSERT_GT(inflating.size(), 1000u);
  const std::string keyword("Comment\0", 8);
  const std::string bombs[] = {
      chunk("zTXt", keyword + std::string(1, '\0') + inflating),
      chunk("iTXt", keyword + std::string("\0\0\0\0", 4) + inflating),
      chunk("iCCP", keyword + std::string(1, '\0') + inflating),
  };
  const char* kept[] = {"tEXt", "zTXt", "iTXt", "iCCP", "sPLT", "pCAL", "sCAL", "eXIf", "vpAg", "prVt"};

  // A first run of each path, so the loaders and their libraries are in
  // before the measure.
  ASSERT_TRUE(decode_clipboard_png(png));
  ASSERT_TRUE(convert_pasted_image_to_png(png));
  const std::uint64_t before = peak_address_space();
  for (const std::string& bomb : bombs) {
    for (const std::string& file : {head + bomb + pixels + end, head + pixels + bomb + end}) {
      auto image = decode_clipboard_png(file);
      ASSERT_TRUE(image) << image.error();
      EXPECT_EQ(image->rgba, (std::vector<std::uint8_t>{1, 2, 3, 4}));
      (void)convert_pasted_image_to_png(file);
    }
  }
  for (const char* type : kept) {
    for (std::uint32_t declared : {0x7FFF'FFFFu, 0x1000'0000u, static_cast<std::uint32_t>(png.size() + 1)}) {
      const std::string claim = be32_bytes(declared) + type + std::string(16, 'x');
      for (const std::string& file : {head + claim, head + pixels + claim}) {
        EXPECT_FALSE(decode_clipboard_png(file)) << type;
        (void)convert_pasted_image_to_png(file);
      }
    }
  }
  EXPECT_LT(peak_address_space() - before, std::uint64_t{32} << 20);
  // Text and a colour profile of their true length are no reason to refuse.
  const std::string described =
      head + chunk("tEXt", keyword + std::string(100'000, 't')) + chunk("iCCP", keyword + std::string(1, '\0') +
                                                                              inflating.substr(0, 64)) +
      pixels + chunk("eXIf", "MM\0*" + std::string(4000, '\0')) + end;
  auto image = decode_clipboard_png(described);
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->rgba, (std::vector<std::uint8_t>{1, 2, 3, 4}));
}

TEST(PastedImages, ConversionIsBoundedAndKeepsThePicture) {
  const std::string bmp = pillow("im=Image.new('RGB',(2,1),(9,8,7)); fmt='BMP'");
  auto png = convert_pasted_image_to_png(bmp);
  ASSERT_TRUE(png) << png.error();
  auto image = decode_clipboard_png(*png);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 2u);
  EXPECT_EQ(image->rgba[0], 9);
  // A 6K screenshot converts whole: no width or height limit of its own.
  const std::string screenshot = pillow("im=Image.new('RGB',(6144,3456),(30,60,90)); fmt='BMP'");
  auto large = convert_pasted_image_to_png(screenshot);
  ASSERT_TRUE(large) << large.error();
  ASSERT_GE(large->size(), 24u);
  const auto be32 = [&](std::size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(large->data() + at);
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
  };
  EXPECT_EQ(be32(16), 6144u);  // IHDR width and height
  EXPECT_EQ(be32(20), 3456u);
  // One whose pixels would pass the 512 MiB allocation limit is refused from its
  // header, before anything is allocated for them.
  EXPECT_EQ(convert_pasted_image_to_png("P6\n16384 8193\n255\n" + std::string(64, '\x7f')).error(),
            "Unsupported clipboard image dimensions");
  // farbfeld holds eight bytes a pixel: 16384×4097 is just past the limit.
  EXPECT_EQ(convert_pasted_image_to_png(std::string("farbfeld\0\0\x40\0\0\0\x10\x01", 16)).error(),
            "Unsupported clipboard image dimensions");
  EXPECT_FALSE(convert_pasted_image_to_png("not an image"));
  // A GIF of one 3×2 frame on a logical screen of 16643×47618 (3 GiB of
  // pixels): the loader would compose on that screen, which its header
  // check never sees; 35 bytes must not allocate it.
  const std::string screen_bomb("GIF89a\x03\x41\x02\xba\xf0\0\0\xff\0\0\0\0\0,\0GIF89a\x03\0\x02\0_\0;", 35);
  EXPECT_EQ(convert_pasted_image_to_png(screen_bomb).error(), "Unsupported clipboard image dimensions");
  // An ordinary GIF still converts.
  const std::string gif = pillow("im=Image.new('RGB',(3,2),(1,2,3)); fmt='GIF'");
  EXPECT_TRUE(convert_pasted_image_to_png(gif));
}

std::string le_bytes(std::uint64_t v, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

// A pasted image whose header declares more than the decode limit (pixels,
// or a progressive JPEG's coefficients beside them), or a header or colour
// table past the end of its bytes, in each format whose pixbuf loader
// allocates from its header: no loader takes that memory, and each answer is
// a refusal. The same formats of their true size still convert.
TEST(PastedImages, AHeaderGetsNoMoreMemoryThanTheLimitAllows) {
  const std::string xpm_head = "/* XPM */\nstatic char *x[] = {\n";
  const std::string xpm = xpm_head + "\"1 1 1 1\",\n\"a c #0A0B0C\",\n\"a\"\n};\n";
  const std::string small[] = {
      pillow("im=Image.new('RGB',(1,1),(10,11,12)); fmt='BMP'"),
      pillow("im=Image.new('RGB',(1,1),(10,11,12)); fmt='PPM'"),
      pillow("im=Image.new('RGB',(1,1),(10,11,12)); fmt='TGA'"),
      xpm,
  };
  const std::string progressive = run(
      "/usr/bin/python3 -c \"import io,sys; from PIL import Image; b=io.BytesIO(); "
      "Image.new('RGB',(16,16),(10,11,12)).save(b,'JPEG',progressive=True); sys.stdout.buffer.write(b.getvalue())\"");
  const auto frame = progressive.find("\xff\xc2");
  ASSERT_NE(frame, std::string::npos);
  ASSERT_TRUE(convert_pasted_image_to_png(progressive));
  // Its frame header declaring `side` × `side`, cut after the first scan's header.
  const auto jpeg = [&](std::uint16_t side) {
    std::string out = progressive.substr(0, progressive.find("\xff\xda") + 16);
    for (std::size_t at : {frame + 5, frame + 7}) {
      out[at] = static_cast<char>(side >> 8);
      out[at + 1] = static_cast<char>(side & 0xFF);
    }
    return out;
  };
  // A first run of each loader, so that it is in before the measure.
  for (const std::string& image : small) {
    auto png = convert_pasted_image_to_png(image);
    ASSERT_TRUE(png) << png.error();
    auto decoded = decode_clipboard_png(*png);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->rgba, (std::vector<std::uint8_t>{10, 11, 12, 255}));
  }
  // 30000 × 30000 is seven times the 512 MiB limit at four bytes a pixel;
  // 2^31 - 1 a side as far as each header goes.
  const auto bmp = [](std::uint64_t offset, std::uint64_t info_size = 40) {
    return "BM" + le_bytes(100, 4) + le_bytes(0, 4) + le_bytes(offset, 4) + le_bytes(info_size, 4) + le_bytes(16, 4) +
           le_bytes(16, 4) + le_bytes(1, 2) + le_bytes(24, 2) + std::string(64, '\0');
  };
  const auto tga = [](std::uint64_t side) {
    return std::string("\0\0\x02", 3) + std::string(9, '\0') + le_bytes(side, 2) + le_bytes(side, 2) + "\x20" +
           std::string(65, '\0');
  };
  const std::string bombs[] = {
      bmp(4'096),
      bmp(0x7FFF'FFF0),
      bmp(0xFFFF'FFFF),
      bmp(0, 4'096),
      bmp(54, 0x7FFF'FFF0),
      bmp(0, 0xFFFF'FFFF),
      "P6\n30000 30000\n255\n" + std::string(64, '\0'),
      "P5\n30000 30000\n255\n" + std::string(64, '\0'),
      "P3\n30000 30000\n255\n" + std::string(64, '0'),
      "P6\n2147483647 2147483647\n255\n" + std::string(64, '\0'),
      tga(30000),
      tga(65535),
      xpm_head + "\"30000 30000 1 1\",\n\"a c #000000\",\n\"aa",
      xpm_head + "/* \"1 1 1 1\" */ \"30000 30000 1 1\",\n\"a c #000000\",\n\"aa",
      xpm_head + "\"16 16 2000000 1\",\n",
      xpm_head + "\"16 16 4294967295 1\",\n",
      // Within the pixel allowance, but its coefficients and pixels pass the limit.
      jpeg(11'000),
      jpeg(65'535),
  };
  const std::uint64_t before = peak_address_space();
  for (const std::string& bomb : bombs) EXPECT_FALSE(convert_pasted_image_to_png(bomb)) << bomb.substr(0, 40);
  EXPECT_LT(peak_address_space() - before, std::uint64_t{32} << 20);
}

// A pasted PNG, PNM, TGA, BMP or XPM within the decode limit whose bytes
// could never fill the picture its header declares (a PNG's deflated rows an
// eighth of a byte a pixel, 1032 bytes from one; PNM's densest one bit a
// pixel, a TGA run 128 pixels in two bytes, a BMP without run-lengths one bit
// a pixel, XPM a character a pixel): the loader, which allocates its whole
// picture from the header, is stopped there. 10000 × 10000 is 400 MB of
// pixbuf; each header comes with 64 bytes, or with one byte short of its
// densest share. The interface's own PNG decoder holds the same for its
// largest picture. Real files of each kind, the densest ones too, convert.
TEST(PastedImages, AHeaderGetsNoMoreMemoryThanItsBytesCanFill) {
  const auto tga = [](int type, std::size_t padding) {
    return std::string("\0\0", 2) + std::string(1, static_cast<char>(type)) + std::string(9, '\0') + le_bytes(10000, 2) +
           le_bytes(10000, 2) + (type == 11 || type == 3 ? "\x08" : "\x18") + std::string(1, '\0') +
           std::string(padding, '\0');
  };
  const auto bmp = [](int bits, std::size_t padding) {
    return "BM" + le_bytes(54 + padding, 4) + le_bytes(0, 4) + le_bytes(62, 4) + le_bytes(40, 4) + le_bytes(10000, 4) +
           le_bytes(10000, 4) + le_bytes(1, 2) + le_bytes(bits, 2) + le_bytes(0, 4) + std::string(20, '\0') +
           std::string(8, '\0') + std::string(padding, '\0');
  };
  const std::string xpm_head = "/* XPM */\nstatic char *x[] = {\n\"10000 10000 1 1\",\n\"a c #000000\",\n\"";
  const std::size_t pixels = 10000 * 10000;
  const std::string claims[] = {
      "P6\n10000 10000\n255\n" + std::string(64, '\0'),
      "P5\n10000 10000\n255\n" + std::string(64, '\0'),
      "P4\n10000 10000\n" + std::string(64, '\0'),
      "P4\n10000 10000\n" + std::string(pixels / 8 - 16, '\0'),
      "P3\n10000 10000\n255\n" + std::string(64, '0'),
      "P1\n10000 10000\n" + std::string(64, '0'),
      tga(2, 64),
      tga(10, 64),
      tga(11, pixels / 64 - 20),
      bmp(24, 64),
      bmp(1, 64),
      bmp(1, pixels / 8 - 64),
      xpm_head + std::string(64, 'a'),
      png_header(10000, 10000),
      png_header(10000, 10000).insert(33, chunk("IDAT", std::string(pixels / 8256 - 1, '\x5a'))),
  };
  for (const std::string& claim : claims) {
    const Conversion conversion = convert_in_child(claim);
    EXPECT_FALSE(conversion.converted) << claim.substr(0, 3) << " of " << claim.size() << " bytes";
    EXPECT_LT(conversion.growth, std::uint64_t{32} << 20) << claim.substr(0, 3) << " of " << claim.size() << " bytes";
  }
  for (const std::string& claim : {png_header(4096, 4096),
                                   png_header(4096, 4096).insert(33, chunk("IDAT", std::string(64, '\x5a')))}) {
    const Conversion decoded = measure_in_child([&] { return static_cast<bool>(decode_clipboard_png(claim)); });
    EXPECT_FALSE(decoded.converted);
    EXPECT_LT(decoded.growth, std::uint64_t{32} << 20) << "the interface's PNG of " << claim.size() << " bytes";
  }
  // A 4096 × 4096 picture of one colour, deflated at the densest.
  const std::string flat = pillow("im=Image.new('1',(4096,4096),1); fmt='PNG'");
  ASSERT_TRUE(decode_clipboard_png(flat));
  ASSERT_TRUE(convert_pasted_image_to_png(flat));
  const std::string real[] = {
      pillow("im=Image.new('1',(16,3),1); fmt='PPM'"),
      pillow("im=Image.new('L',(300,2),7); fmt='PPM'"),
      pillow("im=Image.new('RGB',(300,2),(1,2,3)); im.encoderinfo={}; fmt='TGA'"),
      run("/usr/bin/python3 -c \"import io,sys; from PIL import Image; b=io.BytesIO(); "
          "Image.new('L',(300,200),5).save(b,'TGA',compression='tga_rle'); sys.stdout.buffer.write(b.getvalue())\""),
      pillow("im=Image.new('1',(64,64),1); fmt='BMP'"),
  };
  for (const std::string& image : real) {
    ASSERT_FALSE(image.empty());
    auto png = convert_pasted_image_to_png(image);
    EXPECT_TRUE(png) << image.substr(0, 3) << ": " << png.error();
  }
}

// Radiance HDR: a header declaring more lines than the rest of the file
// could hold (each takes at least four bytes) gets no memory for them, and
// lines that run markers make as wide as the whole limit decode within it,
// with no scanline buffer beside the image.
TEST(PastedImages, RadianceTakesNoMoreThanItsLinesAndTheLimit) {
  constexpr std::uint64_t kLimit = 64u << 20;
  const std::string head = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n";
  const std::string pixel("\x80\x40\x20\x81", 4);
  // One pixel, then it repeated 0xFF + 0xFF × 256 + 0xFF × 65536 times: 2^24 wide.
  const std::string wide = head + "-Y 1 +X 16777216\n" + pixel + "\x01\x01\x01\xff\x01\x01\x01\xff\x01\x01\x01\xff";
  // 16 lines, each one pixel repeated 999,999 times.
  std::string tall = head + "+Y 16 +X 1000000\n";
  for (int line = 0; line < 16; ++line) tall += pixel + "\x01\x01\x01\x3f\x01\x01\x01\x42\x01\x01\x01\x0f";
  ASSERT_TRUE(convert_pasted_image_to_png(head + "-Y 1 +X 2\n" + std::string(8, '\x40'), kLimit));
  std::uint64_t before = peak_address_space();
  for (const char* size : {"-Y 4096 +X 4096", "-Y 16777216 +X 1", "+Y 8192 +X 2048"}) {
    EXPECT_EQ(convert_pasted_image_to_png(head + size + "\n" + std::string(64, '\x40'), kLimit).error(),
              "truncated or corrupt HDR pixel data")
        << size;
  }
  EXPECT_LT(peak_address_space() - before, std::uint64_t{8} << 20);
  before = peak_address_space();
  (void)convert_pasted_image_to_png(wide, kLimit);  // wider than PNG allows: decoded, then refused
  auto png = convert_pasted_image_to_png(tall, kLimit);
  // The limit, and the PNG encoder's few rows of a million pixels.
  EXPECT_LT(peak_address_space() - before, kLimit + (std::uint64_t{24} << 20));
  ASSERT_TRUE(png) << png.error();
  ASSERT_GE(png->size(), 24u);
  EXPECT_EQ(png->substr(16, 8), be32_bytes(1'000'000) + be32_bytes(16));
  auto image = decode_clipboard_png(*png);
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(std::vector<std::uint8_t>(image->rgba.end() - 4, image->rgba.end()),
            (std::vector<std::uint8_t>{255, 188, 137, 255}));
}

// Radiance HDR padded past the four bytes a line the header check asks for:
// rows get memory only as their lines are found whole, so the frame the
// header declares (up to the whole limit) is never taken for lines that
// cannot fill it. Padded just enough, 10×, the largest frame from a few
// bytes, bottom row first, one line as wide as the limit, and one true line
// in front of the padding. Bottom-first images still come out the right way
// up, across blocks of rows.
TEST(PastedImages, RadianceRowsGetMemoryOnlyAsTheirLinesDecode) {
  const std::string head = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n";
  // One pixel repeated to 16384: 1 + 255 + 63 × 256.
  const std::string line("\x80\x40\x20\x81\x01\x01\x01\xff\x01\x01\x01\x3f", 12);
  ASSERT_TRUE(convert_pasted_image_to_png(head + "-Y 1 +X 2\n" + std::string(8, '\x40')));
  struct Claim {
    const char* name;
    std::string bytes;
  };
  const Claim claims[] = {
      {"padded to four bytes a line", head + "-Y 4096 +X 4096\n" + std::string(4 * 4096, '\0')},
      {"padded 10x", head + "-Y 4096 +X 4096\n" + std::string(40 * 4096, '\0')},
      // 512 MiB at four bytes a pixel.
      {"largest frame", head + "-Y 8192 +X 16384\n" + std::string(4 * 8192, '\0')},
      {"largest frame bottom row first", head + "+Y 8192 +X 16384\n" + std::string(4 * 8192, '\0')},
      {"one line as wide as the limit", head + "-Y 1 +X 134217728\n" + std::string(4, '\0')},
      {"a true line, then padding", head + "-Y 8192 +X 16384\n" + line + std::string(4 * 8192, '\0')},
  };
  for (const Claim& claim : claims) {
    const Conversion conversion = convert_in_child(claim.bytes);
    EXPECT_FALSE(conversion.converted) << claim.name;
    EXPECT_LT(conversion.growth, std::uint64_t{8} << 20) << claim.name;
  }
  // 600 lines of 1000 pixels, each its own colour (a pixel, then 231 + 3 × 256
  // repeats): 2.4 MB of rows, more than one block.
  std::vector<std::string> lines;
  for (int i = 0; i < 600; ++i) {
    lines.push_back(std::string{static_cast<char>(i % 251), static_cast<char>(i / 3), static_cast<char>(255 - i % 200),
                                '\x80'} +
                    std::string("\x01\x01\x01\xe7\x01\x01\x01\x03", 8));
  }
  std::string top_first = head + "-Y 600 +X 1000\n";
  std::string bottom_first = head + "+Y 600 +X 1000\n";
  for (int i = 0; i < 600; ++i) {
    top_first += lines[i];
    bottom_first += lines[599 - i];
  }
  auto top = convert_pasted_image_to_png(top_first);
  auto bottom = convert_pasted_image_to_png(bottom_first);
  ASSERT_TRUE(top) << top.error();
  ASSERT_TRUE(bottom) << bottom.error();
  auto from_top = decode_clipboard_png(*top);
  auto from_bottom = decode_clipboard_png(*bottom);
  ASSERT_TRUE(from_top);
  ASSERT_TRUE(from_bottom);
  EXPECT_EQ(from_top->height, 600u);
  EXPECT_EQ(from_top->rgba, from_bottom->rgba);
  // Row 0 is the first line, row 599 the last, each one colour across.
  const auto row_differs = [&](std::size_t a, std::size_t b) {
    return !std::equal(from_top->rgba.begin() + a * 4000, from_top->rgba.begin() + a * 4000 + 4,
                       from_top->rgba.begin() + b * 4000);
  };
  EXPECT_TRUE(row_differs(0, 599));
  EXPECT_TRUE(std::equal(from_top->rgba.begin(), from_top->rgba.begin() + 4, from_top->rgba.begin() + 3996));
}

// OpenEXR layouts the decoder reads, each 3×2 (red green blue / white black
// half-covered red), written by the library's own writer: scanlines with the
// data window away from the origin, 2×2 tiles (the right and bottom ones
// partly outside the image), and luminance only, which comes out grey.
TEST(PastedImages, OpenExrScanlinesTilesAndLuminanceDecode) {
  vorn::testing::TempDir dir;
  const Imf::Rgba colours[6] = {Imf::Rgba(1, 0, 0, 1), Imf::Rgba(0, 1, 0, 1), Imf::Rgba(0, 0, 1, 1),
                                Imf::Rgba(1, 1, 1, 1), Imf::Rgba(0, 0, 0, 1), Imf::Rgba(0.5f, 0, 0, 0.5f)};
  const std::vector<std::uint8_t> rgb = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255,
                                         255, 255, 255, 255, 0, 0, 0, 255, 255, 0, 0, 128};
  const std::vector<std::uint8_t> grey = {255, 255, 255, 255, 0, 0, 0, 255, 0, 0, 0, 255,
                                          255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 128};
  const auto scanlines = dir.path() / "window.exr";
  {
    const Imath::Box2i window(Imath::V2i(5, 7), Imath::V2i(7, 8));
    Imf::RgbaOutputFile out(scanlines.c_str(), window, window, Imf::WRITE_RGBA);
    // The writer finds pixel (x, y) at x + 3 y of its buffer: the window's six
    // are the last of 32.
    Imf::Rgba placed[32];
    std::copy(colours, colours + 6, placed + 5 + 7 * 3);
    out.setFrameBuffer(placed, 1, 3);
    out.writePixels(2);
  }
  const auto tiles = dir.path() / "tiles.exr";
  {
    Imf::TiledRgbaOutputFile out(tiles.c_str(), 3, 2, 2, 2, Imf::ONE_LEVEL, Imf::ROUND_DOWN, Imf::WRITE_RGBA);
    out.setFrameBuffer(colours, 1, 3);
    out.writeTiles(0, out.numXTiles() - 1, 0, out.numYTiles() - 1);
  }
  const auto luminance = dir.path() / "luminance.exr";
  {
    // The writer takes luminance from RGB, so each grey has three equal
    // channels; premultiplied, the last is white at half cover.
    const float levels[6] = {1, 0, 0, 1, 0, 0.5f};
    Imf::Rgba greys[6];
    for (int i = 0; i < 6; ++i) greys[i] = Imf::Rgba(levels[i], levels[i], levels[i], i == 5 ? 0.5f : 1.0f);
    Imf::RgbaOutputFile out(luminance.c_str(), 3, 2, Imf::WRITE_YA);
    out.setFrameBuffer(greys, 1, 3);
    out.writePixels(2);
  }
  struct Case {
    const char* name;
    std::filesystem::path file;
    const std::vector<std::uint8_t>& rgba;
  };
  for (const Case& c : {Case{"scanlines", scanlines, rgb}, Case{"tiles", tiles, rgb},
                        Case{"luminance", luminance, grey}}) {
    auto png = convert_pasted_image_to_png(testing::read_all(c.file));
    ASSERT_TRUE(png) << c.name << ": " << png.error();
    auto image = decode_clipboard_png(*png);
    ASSERT_TRUE(image) << c.name;
    EXPECT_EQ(image->width, 3u) << c.name;
    EXPECT_EQ(image->height, 2u) << c.name;
    EXPECT_EQ(std::vector<std::uint8_t>(image->rgba.begin(), image->rgba.end()), c.rgba) << c.name;
  }
  // Luminance with subsampled chroma is refused, not shown without its colour.
  const auto chroma = dir.path() / "chroma.exr";
  {
    Imf::RgbaOutputFile out(chroma.c_str(), 2, 2, Imf::WRITE_YC);
    const Imf::Rgba four[4] = {colours[0], colours[1], colours[3], colours[4]};
    out.setFrameBuffer(four, 1, 2);
    out.writePixels(2);
  }
  EXPECT_EQ(convert_pasted_image_to_png(testing::read_all(chroma)).error(),
            "OpenEXR images with subsampled channels are not supported");
  EXPECT_FALSE(kExrLibraryAtStart) << "the OpenEXR library was loaded at start";
  EXPECT_TRUE(library_loaded("libOpenEXRCore-3_1.so.30")) << "the pastes did not load the OpenEXR library";
}

// An OpenEXR header whose data window needs more chunks than the rest of the
// file could hold (each has 8 bytes in the offset table and a leader of 8 or
// more): neither the library's chunk table nor the frame is allocated. Tall
// (a chunk a line, 2^24 lines: 128 MiB of table) and wide (5000 lines of
// 5000) windows, after a header the writer made for one pixel.
TEST(PastedImages, OpenExrChunksTheFileCannotHoldGetNoMemory) {
  vorn::testing::TempDir dir;
  const auto path = dir.path() / "one.exr";
  {
    Imf::Header header(1, 1);
    header.compression() = Imf::NO_COMPRESSION;
    Imf::RgbaOutputFile out(path.c_str(), header, Imf::WRITE_RGBA);
    const Imf::Rgba pixel(1, 0, 0, 1);
    out.setFrameBuffer(&pixel, 1, 1);
    out.writePixels(1);
  }
  const std::string file = testing::read_all(path);
  ASSERT_TRUE(convert_pasted_image_to_png(file));
  const std::string name("dataWindow\0box2i\0\x10\0\0\0", 21);
  const auto window = file.find(name);
  ASSERT_NE(window, std::string::npos);
  const auto declaring = [&](std::uint32_t width, std::uint32_t height, std::size_t padding) {
    std::string out = file;
    out.replace(window + name.size() + 8, 8, le_bytes(width - 1, 4) + le_bytes(height - 1, 4));
    return out + std::string(padding, '\0');
  };
  const std::uint64_t before = peak_address_space();
  for (const std::string& claim : {declaring(1, 1 << 24, 0), declaring(5000, 5000, 0), declaring(5000, 5000, 40'000)}) {
    EXPECT_FALSE(convert_pasted_image_to_png(claim));
  }
  EXPECT_LT(peak_address_space() - before, std::uint64_t{32} << 20);
}

// A scanline OpenEXR file of one chunk, 64 × `height` red RGBA halves in
// `compression`, by the library's writer. (Its B44 reader fails on a chunk
// stored as it is, which B44 keeps for fewer than four lines.)
std::string one_chunk_exr(const std::filesystem::path& path, Imf::Compression compression, int height) {
  Imf::Header header(64, height);
  header.compression() = compression;
  {
    Imf::RgbaOutputFile out(path.c_str(), header, Imf::WRITE_RGBA);
    const std::vector<Imf::Rgba> red(64 * height, Imf::Rgba(1, 0, 0, 1));
    out.setFrameBuffer(red.data(), 1, 64);
    out.writePixels(height);
  }
  return testing::read_all(path);
}

// That file's header declaring a `width` × `height` data window: the bytes in
// front of its offset table.
std::string exr_header_declaring(const std::string& one_pixel, std::uint32_t width, std::uint32_t height) {
  const auto le = [&](std::size_t at, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(one_pixel[at + i]);
    return v;
  };
  // Its one chunk (y 0, size, data) ends the file, its table entry just before.
  std::size_t at = one_pixel.size() - 8;
  while (at >= 8 && !(le(at, 4) == 0 && le(at + 4, 4) == one_pixel.size() - at - 8 && le(at - 8, 8) == at)) --at;
  std::string header = one_pixel.substr(0, at - 8);
  const std::string name("dataWindow\0box2i\0\x10\0\0\0", 21);
  const auto window = header.find(name);
  if (window == std::string::npos || at < 8) return {};
  header.replace(window + name.size() + 8, 8, le_bytes(width - 1, 4) + le_bytes(height - 1, 4));
  return header;
}

// A pasted OpenEXR image whose header declares a frame far larger than its
// chunks can fill: the memory it takes follows what the chunks decode to, not
// the header. Padded just past the chunk count's check (a table and leader
// for every chunk), 10× that, the largest frame the limit allows from a few
// bytes, and in every compression a table of true leaders with just enough
// bytes after each for the codec's largest expansion to fill it (the
// attacker's cheapest file): each is refused and none takes more than one
// chunk's worth. Every compression still decodes real images, scanlines and
// tiles, to the same pixels where it is lossless.
TEST(PastedImages, OpenExrTakesNoMoreThanItsChunksCanFill) {
  vorn::testing::TempDir dir;
  struct Codec {
    const char* name;
    Imf::Compression compression;
    std::uint32_t lines;     // scanlines to a chunk
    double expansion;        // the most one compressed byte can become
    bool lossless;
    bool read = true;        // OpenEXR's C library of this release reads it
  };
  const Codec codecs[] = {
      {"none", Imf::NO_COMPRESSION, 1, 1, true},
      {"rle", Imf::RLE_COMPRESSION, 1, 64, true},
      {"zips", Imf::ZIPS_COMPRESSION, 1, 1032, true},
      {"zip", Imf::ZIP_COMPRESSION, 16, 1032, true},
      {"piz", Imf::PIZ_COMPRESSION, 32, 2 * 255 / 1.125, true},
      {"pxr24", Imf::PXR24_COMPRESSION, 16, 1032 * 4 / 3.0, true},  // lossless for halves
      {"b44", Imf::B44_COMPRESSION, 32, 32 / 3.0, false},  // its reader takes flat blocks too
      {"b44a", Imf::B44A_COMPRESSION, 32, 32 / 3.0, false},
      // Read only where a chunk is stored as it is; an attacker may still choose them.
      {"dwaa", Imf::DWAA_COMPRESSION, 32, 1032 * 64, false, false},
      {"dwab", Imf::DWAB_COMPRESSION, 256, 1032 * 64, false, false},
  };
  const std::string none = one_chunk_exr(dir.path() / "none.exr", Imf::NO_COMPRESSION, 1);
  ASSERT_TRUE(convert_pasted_image_to_png(none));  // the library is in before any child forks
  // `width` × `height` after a header, `padding` bytes of `fill` after it.
  const auto padded = [&](std::uint32_t width, std::uint32_t height, std::size_t padding, char fill) {
    const std::string header = exr_header_declaring(none, width, height);
    return header + std::string(padding > header.size() ? padding - header.size() : 0, fill);
  };
  // A table of true offsets, each to a leader with `bytes` of junk after it.
  const auto chunked = [&](const std::string& one_pixel, std::uint32_t width, std::uint32_t height,
                           std::uint32_t lines, std::uint64_t bytes) {
    std::string out = exr_header_declaring(one_pixel, width, height);
    const std::uint64_t chunks = (height + lines - 1) / lines;
    std::uint64_t offset = out.size() + 8 * chunks;
    for (std::uint64_t i = 0; i < chunks; ++i, offset += 8 + bytes) out += le_bytes(offset, 8);
    for (std::uint64_t i = 0; i < chunks; ++i) {
      out += le_bytes(i * lines, 4) + le_bytes(bytes, 4);
      for (std::uint64_t b = 0; b < bytes; ++b) out.push_back(static_cast<char>(0x5A ^ (b * 131 + i)));
    }
    return out;
  };
  struct Claim {
    std::string name;
    std::string bytes;
  };
  // 5000 × 5000 holds 5000 chunks of one line: 80,000 bytes of table and leaders.
  std::vector<Claim> claims = {
      {"padded to the chunk count", padded(5000, 5000, 80'000, '\0')},
      {"padded to the chunk count with junk", padded(5000, 5000, 80'000, '\xa5')},
      {"padded 10x", padded(5000, 5000, 800'000, '\0')},
      {"padded 10x with junk", padded(5000, 5000, 800'000, '\xa5')},
      // 512 MiB at 20 bytes a pixel: 26,843,545 pixels.
      {"largest square frame, padded to its chunks", padded(5181, 5181, 5181 * 16, '\0')},
      {"largest frame in one line", padded(26'843'545, 1, 0, '\0')},
  };
  for (const Codec& codec : codecs) {
    if (codec.compression == Imf::NO_COMPRESSION) continue;  // its chunks hold their pixels whole
    const std::string one_pixel =
        one_chunk_exr(dir.path() / (std::string(codec.name) + ".exr"), codec.compression, codec.lines >= 4 ? 4 : 1);
    auto decoded = convert_pasted_image_to_png(one_pixel);
    ASSERT_EQ(static_cast<bool>(decoded), codec.read) << codec.name;
    // 2000 × 5000: 160 MB of float frame. Four halves a pixel.
    const auto bytes = static_cast<std::uint64_t>(std::ceil(2000.0 * codec.lines * 8 / codec.expansion));
    claims.push_back({std::string(codec.name) + " chunks just able to fill the frame",
                      chunked(one_pixel, 2000, 5000, codec.lines, bytes)});
    // One line of four million pixels in one chunk, with half the bytes its
    // codec needs to fill it: refused before the chunk gets any memory.
    const auto half = static_cast<std::uint64_t>(4'000'000.0 * 8 / codec.expansion / 2);
    claims.push_back({std::string(codec.name) + " one chunk with half the bytes it needs",
                      chunked(one_pixel, 4'000'000, 1, codec.lines, half)});
  }
  for (const Claim& claim : claims) {
    ASSERT_GT(claim.bytes.size(), 300u) << claim.name;
    const Conversion conversion = convert_in_child(claim.bytes);
    EXPECT_FALSE(conversion.converted) << claim.name;
    EXPECT_LT(conversion.growth, std::uint64_t{32} << 20) << claim.name << " (" << claim.bytes.size() << " bytes)";
  }

  // Real pictures, 67 × 41 (chunks and tiles cut at the edges): a gradient
  // with a half-covered corner.
  constexpr int kWidth = 67, kHeight = 41;
  std::vector<Imf::Rgba> picture(kWidth * kHeight);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const float cover = x < 8 && y < 8 ? 0.5f : 1.0f;
      picture[y * kWidth + x] = Imf::Rgba(cover * x / kWidth, cover * y / kHeight, cover * 0.25f, cover);
    }
  }
  std::vector<std::uint8_t> expected;
  for (const Codec& codec : codecs) {
    if (!codec.read) continue;
    for (const bool tiled : {false, true}) {
      const auto path = dir.path() / (std::string(codec.name) + (tiled ? "-tiles.exr" : "-lines.exr"));
      if (tiled) {
        Imf::Header header(kWidth, kHeight);
        header.compression() = codec.compression;
        Imf::TiledRgbaOutputFile out(path.c_str(), header, Imf::WRITE_RGBA, 16, 16, Imf::ONE_LEVEL);
        out.setFrameBuffer(picture.data(), 1, kWidth);
        out.writeTiles(0, out.numXTiles() - 1, 0, out.numYTiles() - 1);
      } else {
        Imf::Header header(kWidth, kHeight);
        header.compression() = codec.compression;
        Imf::RgbaOutputFile out(path.c_str(), header, Imf::WRITE_RGBA);
        out.setFrameBuffer(picture.data(), 1, kWidth);
        out.writePixels(kHeight);
      }
      const std::string what = std::string(codec.name) + (tiled ? " tiles" : " lines");
      const Conversion conversion = convert_in_child(testing::read_all(path));
      EXPECT_TRUE(conversion.converted) << what;
      auto png = convert_pasted_image_to_png(testing::read_all(path));
      ASSERT_TRUE(png) << what << ": " << png.error();
      auto image = decode_clipboard_png(*png);
      ASSERT_TRUE(image) << what;
      ASSERT_EQ(image->width, static_cast<std::uint32_t>(kWidth)) << what;
      ASSERT_EQ(image->height, static_cast<std::uint32_t>(kHeight)) << what;
      if (expected.empty()) expected = image->rgba;
      if (codec.lossless) {
        EXPECT_EQ(image->rgba, expected) << what;
      }
    }
  }
  // The half-covered corner made straight, the far one opaque.
  ASSERT_EQ(expected.size(), std::size_t{kWidth} * kHeight * 4);
  EXPECT_EQ(std::vector<std::uint8_t>(expected.begin(), expected.begin() + 4),
            (std::vector<std::uint8_t>{0, 0, 137, 128}));
  EXPECT_EQ(expected.back(), 255);
}

class PastedFiles : public ::testing::Test {
 protected:
  PastedPath paste_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return {path.string(), info.st_dev, info.st_ino};
  }
  vorn::testing::TempDir dir_;
};

TEST_F(PastedFiles, ServesTheSameFileEachTimeAndRefusesWhatChanged) {
  const auto file = dir_.path() / "note.txt";
  std::ofstream(file) << "one";
  const auto pasted = paste_of(file);
  EXPECT_EQ(*read_pasted_file(pasted, {}), "one");
  std::ofstream(file) << "two";
  EXPECT_EQ(*read_pasted_file(pasted, {}), "two");

  std::filesystem::resize_file(file, kPastedFileLimit + 1);
  EXPECT_EQ(read_pasted_file(pasted, {}).error(), "Pasted file is too large");
  std::filesystem::remove(file);
  EXPECT_EQ(read_pasted_file(pasted, {}).error(), "entity not found");
}

// A path swapped for a link to a secret, or for a FIFO, is not the pasted file.
TEST_F(PastedFiles, SwappedPathsAndSecretDirectoriesAreRefused) {
  const auto secrets = dir_.path() / "session-store-v1";
  std::filesystem::create_directory(secrets);
  std::ofstream(secrets / "session.json") << "{\"secret\":1}";
  const auto file = dir_.path() / "photo.txt";
  std::ofstream(file) << "fine";
  const auto pasted = paste_of(file);

  std::filesystem::remove(file);
  std::filesystem::create_symlink(secrets / "session.json", file);
  EXPECT_EQ(read_pasted_file(pasted, {}).error(), "That pasted file is no longer available");

  std::filesystem::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(read_pasted_file(pasted, {}).error(), "That pasted file is no longer available");

  // Pasted from the secret directory itself: never served.
  EXPECT_EQ(read_pasted_file(paste_of(secrets / "session.json"), {secrets}).error(),
            "That pasted file is no longer available");
  const auto link = dir_.path() / "link.json";
  std::filesystem::create_symlink(secrets / "session.json", link);
  EXPECT_EQ(read_pasted_file(paste_of(link), {secrets}).error(), "That pasted file is no longer available");
}

} // namespace
} // namespace vorn
