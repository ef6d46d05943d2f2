#include "desktop/clipboard_image_decode.h"

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <optional>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <png.h>

#include "desktop/pasted_image_formats.h"

namespace vorn {
namespace {

struct PngReader {
  std::string_view data;
  std::size_t offset = 0;
};

void read_from_memory(png_structp png, png_bytep out, png_size_t length) {
  auto* reader = static_cast<PngReader*>(png_get_io_ptr(png));
  if (reader->data.size() - reader->offset < length) png_error(png, "truncated PNG");
  std::memcpy(out, reader->data.data() + reader->offset, length);
  reader->offset += length;
}

void png_silent_warning(png_structp, png_const_charp) {}
[[noreturn]] void png_quiet_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// A GIF's logical screen: the pixbuf loader composes every frame on a canvas
// of that size, which its "size-prepared" signal does not report (it gives a
// frame's), so a few header bytes could make it allocate gigabytes.
bool gif_screen_too_large(std::string_view bytes, std::uint64_t pixels_allowed) {
  if (bytes.size() < 10 || (!bytes.starts_with("GIF87a") && !bytes.starts_with("GIF89a"))) return false;
  const auto u16 = [&](std::size_t at) {
    return static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at]) |
                                      static_cast<unsigned char>(bytes[at + 1]) << 8);
  };
  return u16(6) * u16(8) > pixels_allowed;
}

// A BMP's info header and its pixel offset: the pixbuf loader buffers the
// header up to each, in one allocation of that size, before the bytes arrive,
// so 18 bytes could ask for 4 GiB. A header or pixels that begin past the end
// of the data can never be read.
bool bmp_header_past_end(std::string_view bytes) {
  if (bytes.size() < 14 || !bytes.starts_with("BM")) return false;
  const auto u32 = [&](std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  return u32(10) > bytes.size() || bytes.size() < 18 || 14 + u32(14) > bytes.size();
}

// A progressive JPEG: libjpeg holds every coefficient of the picture (two
// bytes each, 64 to a block of each component) beside the pixbuf, allocated
// from the frame header before any scan arrives. Its share is counted here;
// "size-prepared" sees only the pixels.
bool jpeg_coefficients_too_large(std::string_view bytes, std::uint64_t decode_memory) {
  const auto byte = [&](std::size_t at) { return static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at])); };
  if (bytes.size() < 4 || byte(0) != 0xFF || byte(1) != 0xD8) return false;
  std::size_t at = 2;
  while (at + 4 <= bytes.size() && byte(at) == 0xFF) {
    const std::uint64_t marker = byte(at + 1);
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    const std::size_t length = static_cast<std::size_t>(byte(at + 2) << 8 | byte(at + 3));
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (marker != 0xC2 && marker != 0xCA) return false;  // sequential: no coefficient store
      if (length < 8 || bytes.size() - at < 2 + length) return false;
      const std::uint64_t height = byte(at + 5) << 8 | byte(at + 6);
      const std::uint64_t width = byte(at + 7) << 8 | byte(at + 8);
      const std::uint64_t components = byte(at + 9);
      if (length < 8 + 3 * components) return false;
      std::uint64_t h_max = 1, v_max = 1;
      for (std::uint64_t c = 0; c < components; ++c) {
        const std::uint64_t sampling = byte(at + 11 + 3 * c);
        h_max = std::max(h_max, sampling >> 4);
        v_max = std::max(v_max, sampling & 15);
      }
      std::uint64_t bytes_needed = width * height * 4;  // the pixbuf
      for (std::uint64_t c = 0; c < components; ++c) {
        const std::uint64_t sampling = byte(at + 11 + 3 * c);
        const std::uint64_t across = (width * (sampling >> 4) + h_max - 1) / h_max;
        const std::uint64_t down = (height * (sampling & 15) + v_max - 1) / v_max;
        bytes_needed += (across + 7) / 8 * ((down + 7) / 8) * 128;
      }
      return bytes_needed > decode_memory;
    }
    if (marker == 0xDA || length < 2) return false;
    at += 2 + length;
  }
  return false;
}

// The first number list of an XPM: the loader allocates the picture and its
// colour table from them, without the signal above and before the rows and
// colours they count arrive. Comments are skipped as the loader skips them.
struct XpmValues {
  std::uint64_t width = 0, height = 0, colours = 0;
};
std::optional<XpmValues> xpm_values(std::string_view bytes) {
  if (!bytes.starts_with("/* XPM */")) return std::nullopt;
  std::size_t at = 0;
  const auto seek = [&](char wanted) {
    while (at < bytes.size()) {
      if (bytes.substr(at, 2) == "/*") {
        const auto end = bytes.find("*/", at + 2);
        if (end == std::string_view::npos) return false;
        at = end + 2;
      } else if (bytes[at++] == wanted) {
        return true;
      }
    }
    return false;
  };
  if (!seek('{') || !seek('"')) return std::nullopt;
  XpmValues values;
  std::uint64_t* fields[] = {&values.width, &values.height, &values.colours};
  for (std::uint64_t* field : fields) {
    while (at < bytes.size() && (bytes[at] == ' ' || bytes[at] == '\t')) ++at;
    if (at == bytes.size() || bytes[at] < '0' || bytes[at] > '9') return std::nullopt;
    for (; at < bytes.size() && bytes[at] >= '0' && bytes[at] <= '9'; ++at) {
      *field = std::min<std::uint64_t>(*field * 10 + static_cast<unsigned>(bytes[at] - '0'), UINT32_MAX);
    }
  }
  return values;
}

// The most pixels a PNG's image data could fill: its rows, filtered, take at
// least an eighth of a byte a pixel, and deflate makes at most 1032 bytes of
// one. Only the IDAT chunks that lie within the bytes count. A decoder
// allocates the picture from the header, before any of them arrives.
std::uint64_t png_pixels_bytes_can_fill(std::string_view bytes) {
  std::uint64_t data = 0;
  const auto be32 = [&](std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  for (std::size_t at = 8; at + 12 <= bytes.size();) {
    const std::uint64_t length = be32(at);
    if (length > bytes.size() - at - 12) break;
    if (bytes.substr(at + 4, 4) == "IDAT") data += length;
    at += 12 + static_cast<std::size_t>(length);
  }
  return data * 1032 * 8;
}

// The most pixels `bytes` could fill, in the formats whose pixels cannot come
// from less than a known share of a byte: PNG's deflated rows, PNM's one bit a pixel (P4), a TGA
// run of up to 128 pixels in a count and a pixel of one byte, a BMP stored
// without run-lengths at one bit a pixel (XPM, whose loader tells no size
// first, is checked before it). A loader allocates its whole picture from the header; a few bytes padded
// with none of its pixels would get hundreds of megabytes. The other
// formats' codecs (LZW, JPEG's and WebP's, TIFF's fax codes, BMP's
// run-lengths with their skips, SVG's drawing) have no such share: nullopt.
std::optional<std::uint64_t> pixels_bytes_can_fill(std::string_view format, std::string_view bytes) {
  const std::uint64_t size = bytes.size();
  if (format == "png") return png_pixels_bytes_can_fill(bytes);
  if (format == "pnm") return size * 8;
  if (format == "tga") return size * 64;
  if (format == "bmp" && bytes.size() >= 34) {
    std::uint64_t compression = 0;
    for (int i = 3; i >= 0; --i) compression = compression << 8 | static_cast<unsigned char>(bytes[30 + i]);
    // Stored as they are, or 16 and 32 bits a pixel in bit fields.
    if (compression == 0 || compression == 3) return size * 8;
  }
  return std::nullopt;
}

} // namespace

core::Expected<DecodedClipboardImage, std::string> decode_clipboard_png(std::string_view data) {
  if (data.empty() || data.size() > kClipboardPngLimit) {
    return core::unexpected(std::string("Unsupported clipboard image size"));
  }
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_quiet_error, png_silent_warning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return core::unexpected(std::string("Clipboard data is not a valid PNG"));
  }
  PngReader reader{data};
  DecodedClipboardImage image;
  std::vector<png_bytep> rows;
  // Which step failed, for the message when libpng jumps back here.
  const char* volatile failure = "Clipboard data is not a valid PNG";
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return core::unexpected(std::string(failure));
  }
  png_set_read_fn(png, &reader, read_from_memory);
  // libpng reads a chunk it keeps (text, profiles, palettes of suggestions,
  // unknown ones) into one allocation of the length its header declares,
  // before a byte of it arrives: 12 bytes could ask for 2 GiB. No chunk is
  // longer than the file it stands in, and only the pixels are wanted, so the
  // rest is skipped unread into memory, in front of the pixels and after them.
  png_set_user_limits(png, kClipboardPixelLimit, kClipboardPixelLimit);
  png_set_chunk_malloc_max(png, std::clamp<std::size_t>(data.size(), 1, kClipboardDecodeMemory));
  static constexpr png_byte kSkipped[] = "bKGD\0cHRM\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0pHYs\0"
                                         "sBIT\0sCAL\0sPLT\0sRGB\0tEXt\0tIME\0zTXt";
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kSkipped, static_cast<int>(sizeof kSkipped / 5));
  png_read_info(png, info);
  const std::uint64_t width = png_get_image_width(png, info);
  const std::uint64_t height = png_get_image_height(png, info);
  if (width == 0 || height == 0 || width * height > kClipboardPixelLimit) {
    png_destroy_read_struct(&png, &info, nullptr);
    return core::unexpected(std::string("Unsupported clipboard image dimensions"));
  }
  failure = "Clipboard PNG decode failed";
  if (width * height > png_pixels_bytes_can_fill(data)) png_error(png, "image data cannot fill the image");
  // Whatever the colour type and depth: 8-bit RGBA.
  png_set_strip_16(png);
  png_set_packing(png);
  png_set_expand(png);  // palette to RGB, low-bit grey to 8 bits, tRNS to alpha
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  (void)png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != width * 4) png_error(png, "unexpected row size");
  image.width = static_cast<std::uint32_t>(width);
  image.height = static_cast<std::uint32_t>(height);
  image.rgba.resize(static_cast<std::size_t>(width * height * 4));
  rows.resize(static_cast<std::size_t>(height));
  for (std::size_t y = 0; y < rows.size(); ++y) rows[y] = image.rgba.data() + y * width * 4;
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return image;
}

core::Expected<std::string, std::string> convert_pasted_image_to_png(std::string_view bytes,
                                                               std::uint64_t decode_memory) {
  // Formats without a pixbuf loader are decoded here.
  if (auto format = extra_image_format(bytes)) return extra_image_to_png(*format, bytes, decode_memory);
  if (gif_screen_too_large(bytes, decode_memory / 4)) {
    return core::unexpected(std::string("Unsupported clipboard image dimensions"));
  }
  if (jpeg_coefficients_too_large(bytes, decode_memory)) {
    return core::unexpected(std::string("Unsupported clipboard image dimensions"));
  }
  // The loader's own texts for these files, given before it allocates.
  if (bmp_header_past_end(bytes)) return core::unexpected(std::string("Premature end-of-file encountered"));
  if (const auto xpm = xpm_values(bytes)) {
    if (xpm->width * xpm->height > decode_memory / 4) {
      return core::unexpected(std::string("Unsupported clipboard image dimensions"));
    }
    // Each colour takes a line of its own, each pixel a character or more:
    // the loader allocates both before it reads them.
    if (xpm->colours > bytes.size()) return core::unexpected(std::string("Cannot read XPM colormap"));
    if (xpm->width * xpm->height > bytes.size()) {
      return core::unexpected(std::string("Premature end-of-file encountered"));
    }
  }
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  // Refuse oversized images from their header, before any pixel is decoded: a
  // pixbuf holds at most four bytes a pixel.
  struct HeaderCheck {
    std::uint64_t pixels_allowed;
    std::string_view bytes;
    bool too_large = false;
    bool too_short = false;
  } check{decode_memory / 4, bytes};
  g_signal_connect(loader, "size-prepared", G_CALLBACK(+[](GdkPixbufLoader* l, gint w, gint h, gpointer data) {
                     auto* header = static_cast<HeaderCheck*>(data);
                     const std::uint64_t pixels = static_cast<std::uint64_t>(std::max(w, 0)) *
                                                  static_cast<std::uint64_t>(std::max(h, 0));
                     std::optional<std::uint64_t> fill;
                     if (GdkPixbufFormat* format = gdk_pixbuf_loader_get_format(l)) {
                       gchar* name = gdk_pixbuf_format_get_name(format);
                       fill = pixels_bytes_can_fill(name != nullptr ? name : "", header->bytes);
                       g_free(name);
                     }
                     // Latched: a loader may tell more than one size.
                     header->too_large = header->too_large || w <= 0 || h <= 0 || pixels > header->pixels_allowed;
                     header->too_short = header->too_short || (!header->too_large && fill && pixels > *fill);
                     if (header->too_large || header->too_short) {
                       // A size of 0 tells the loader to stop before it
                       // allocates the picture; any other size it would
                       // allocate at the header's size and scale later.
                       gdk_pixbuf_loader_set_size(l, 0, 0);
                     }
                   }),
                   &check);
  GError* error = nullptr;
  const bool fed = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &error) &&
                   gdk_pixbuf_loader_close(loader, &error);
  // A refused header comes first: the loader, stopped at its header, then fails on
  // the rest.
  if (check.too_large || check.too_short) {
    g_clear_error(&error);
    (void)gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    return core::unexpected(std::string(check.too_large ? "Unsupported clipboard image dimensions"
                                                        : "Premature end-of-file encountered"));
  }
  if (!fed) {
    std::string text = error ? error->message : "image decode failed";
    g_clear_error(&error);
    (void)gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    return core::unexpected(std::move(text));
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  if (pixbuf == nullptr || gdk_pixbuf_get_byte_length(pixbuf) > decode_memory) {
    g_object_unref(loader);
    return core::unexpected(std::string("Clipboard PNG decode failed"));
  }
  gchar* out = nullptr;
  gsize size = 0;
  if (!gdk_pixbuf_save_to_buffer(pixbuf, &out, &size, "png", &error, nullptr)) {
    std::string text = error ? error->message : "PNG encode failed";
    g_clear_error(&error);
    g_object_unref(loader);
    return core::unexpected(std::move(text));
  }
  std::string png(out, size);
  g_free(out);
  g_object_unref(loader);
  return png;
}

} // namespace vorn
