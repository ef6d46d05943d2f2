#include "desktop/clipboard_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csetjmp>
#include <cstring>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <png.h>
#include <vorn/core/sync.h>
#include <vorn/core/unique_fd.h>

#include "desktop/clipboard_write.h"
#include "desktop/pasted_image_formats.h"

namespace vorn {

namespace {

using namespace std::chrono_literals;

constexpr auto kImageWriteWait = 3s;
constexpr auto kImageReadWait = 5s;
constexpr auto kPasteLifetime = 60s;

constexpr std::string_view kNoPastedImage = "No pasted image";
constexpr std::string_view kFileGone = "That pasted file is no longer available";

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

std::string os_error_class(int error) {
  switch (error) {
    case ENOENT: return "entity not found";
    case EACCES:
    case EPERM: return "permission denied";
    case EISDIR: return "is a directory";
    case ENOTDIR: return "not a directory";
    case ELOOP: return "filesystem loop or indirection limit (e.g. symlink loop)";
    case ENOMEM: return "out of memory";
    default: return "uncategorized error";
  }
}

template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_pool(core::Runtime* runtime, F job) {
  if (runtime == nullptr) co_return job();
  auto pending = runtime->run_blocking(std::move(job));
  co_return co_await std::move(pending);
}

// The paste record while it is younger than 60 s.
std::optional<PasteRecord> live_paste(core::Clock& clock) {
  auto record = paste_registry().snapshot();
  if (!record.pasted_at || clock.now() - *record.pasted_at >= kPasteLifetime) return std::nullopt;
  return record;
}

bool is_pass_through(std::string_view target) {
  for (std::string_view type : {"image/png", "image/gif", "image/jpeg", "image/webp"}) {
    if (target.size() == type.size() && g_ascii_strncasecmp(target.data(), type.data(), type.size()) == 0) {
      return true;
    }
  }
  return false;
}

bool inside(const std::filesystem::path& path, const std::filesystem::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (d->empty()) continue;
    if (p == path.end() || *p != *d) return false;
  }
  return true;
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
  png_read_info(png, info);
  const std::uint64_t width = png_get_image_width(png, info);
  const std::uint64_t height = png_get_image_height(png, info);
  if (width == 0 || height == 0 || width * height > kClipboardPixelLimit) {
    png_destroy_read_struct(&png, &info, nullptr);
    return core::unexpected(std::string("Unsupported clipboard image dimensions"));
  }
  failure = "Clipboard PNG decode failed";
  png_set_user_limits(png, kClipboardPixelLimit, kClipboardPixelLimit);
  png_set_chunk_malloc_max(png, kClipboardDecodeMemory);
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

core::Expected<std::string, std::string> convert_pasted_image_to_png(std::string_view bytes) {
  // Formats without a pixbuf loader are decoded here.
  if (auto format = extra_image_format(bytes)) return extra_image_to_png(*format, bytes, kPastedImageDecodeMemory);
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  // Refuse oversized images from their header, before any pixel is decoded: a
  // pixbuf holds at most four bytes a pixel.
  bool too_large = false;
  g_signal_connect(loader, "size-prepared", G_CALLBACK(+[](GdkPixbufLoader* l, gint w, gint h, gpointer flag) {
                     if (w <= 0 || h <= 0 || static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) >
                                                  kPastedImageDecodeMemory / 4) {
                       *static_cast<bool*>(flag) = true;
                       gdk_pixbuf_loader_set_size(l, 1, 1);
                     }
                   }),
                   &too_large);
  GError* error = nullptr;
  const bool fed = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &error) &&
                   gdk_pixbuf_loader_close(loader, &error);
  // A refused header comes first: the loader, held at one pixel, may then fail on
  // the rest.
  if (too_large) {
    g_clear_error(&error);
    (void)gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    return core::unexpected(std::string("Unsupported clipboard image dimensions"));
  }
  if (!fed) {
    std::string text = error ? error->message : "image decode failed";
    g_clear_error(&error);
    (void)gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    return core::unexpected(std::move(text));
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  if (pixbuf == nullptr || gdk_pixbuf_get_byte_length(pixbuf) > kPastedImageDecodeMemory) {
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

core::Expected<std::string, std::string> read_pasted_file(const PastedPath& pasted,
                                                          const std::vector<std::filesystem::path>& secret_dirs) {
  // Non-blocking: a FIFO swapped in must not hold the pool.
  core::UniqueFd fd(::open(pasted.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return core::unexpected(os_error_class(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return core::unexpected(os_error_class(errno));
  if (S_ISDIR(info.st_mode)) return core::unexpected(os_error_class(EISDIR));
  if (!S_ISREG(info.st_mode) || info.st_dev != pasted.device || info.st_ino != pasted.inode) {
    return core::unexpected(std::string(kFileGone));
  }
  std::error_code ec;
  const auto real = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd.get()), ec);
  if (ec) return core::unexpected(std::string(kFileGone));
  for (const auto& dir : secret_dirs) {
    const auto canonical = std::filesystem::weakly_canonical(dir, ec);
    if (!ec && inside(real, canonical)) return core::unexpected(std::string(kFileGone));
  }
  if (static_cast<std::uint64_t>(info.st_size) > kPastedFileLimit) {
    return core::unexpected(std::string("Pasted file is too large"));
  }
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::unexpected(os_error_class(errno));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    // A file growing while it is read stops at the cap.
    if (bytes.size() > kPastedFileLimit) return core::unexpected(std::string("Pasted file is too large"));
  }
  return bytes;
}

boost::asio::awaitable<core::Expected<void, std::string>> write_clipboard_png(ClipboardHostPtr host,
                                                                              core::ClockPtr clock,
                                                                              core::Runtime* runtime,
                                                                              std::string label, CommandPayload body) {
  using Done = core::Expected<void, std::string>;
  if (!is_chat_window_label(label) || !host->focused(label)) co_return core::unexpected(std::string(kWriteNeedsFocus));
  const auto* raw = std::get_if<RawBytes>(&body);
  if (raw == nullptr) co_return core::unexpected(std::string("Clipboard image requires binary PNG data"));
  if (raw->empty() || raw->size() > kClipboardPngLimit) {
    co_return core::unexpected(std::string("Unsupported clipboard image size"));
  }
  std::string bytes(raw->begin(), raw->end());
  std::optional<core::Expected<DecodedClipboardImage, std::string>> decoded;
  try {
    // Named first: g++ 12 destroys the captures of a lambda temporary in a co_await twice.
    auto job = [bytes = std::move(bytes)] { return decode_clipboard_png(bytes); };
    auto pending_decoded = on_pool(runtime, std::move(job));
    decoded = co_await std::move(pending_decoded);
  } catch (...) {
    co_return core::unexpected(std::string("Clipboard image decoding was cancelled"));
  }
  if (!*decoded) co_return core::unexpected(decoded->error());
  auto image = std::make_shared<DecodedClipboardImage>(std::move(**decoded));

  auto [sender, receiver] = core::make_reply<Done>();
  auto shared_sender = std::make_shared<core::ReplySender<Done>>(std::move(sender));
  const bool posted = host->post([host, shared_sender, label, image] {
    if (!shared_sender->receiver_alive()) return;
    if (!is_chat_window_label(label) || !host->focused_on_main(label)) {
      shared_sender->send(core::unexpected(std::string(kWriteNeedsFocus)));
      return;
    }
    auto* pixels = new std::vector<std::uint8_t>(std::move(image->rgba));
    GBytes* gbytes = g_bytes_new_with_free_func(pixels->data(), pixels->size(),
                                                [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
                                                pixels);
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(gbytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image->width),
                                                  static_cast<int>(image->height), static_cast<int>(image->width * 4));
    g_bytes_unref(gbytes);
    gtk_clipboard_set_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), pixbuf);
    g_object_unref(pixbuf);
    shared_sender->send(Done{});
  });
  shared_sender.reset();
  if (!posted) co_return core::unexpected(std::string("Clipboard dispatch failed"));
  auto pending_reply = core::with_timeout(*clock, kImageWriteWait, receiver.receive());
  auto reply = co_await std::move(pending_reply);
  if (!reply) co_return core::unexpected(std::string("Clipboard write timed out"));
  if (!*reply) co_return core::unexpected(std::string("Clipboard write was cancelled"));
  co_return std::move(**reply);
}

boost::asio::awaitable<core::Expected<RawBytes, std::string>> clipboard_paste_image(ClipboardHostPtr host,
                                                                                    core::ClockPtr clock,
                                                                                    core::Runtime* runtime,
                                                                                    std::string label) {
  if (!is_chat_window_label(label) || !host->focused(label)) co_return core::unexpected(std::string(kReadNeedsFocus));
  auto record = live_paste(*clock);
  if (!record || !record->image_type) co_return core::unexpected(std::string(kNoPastedImage));
  const std::string target = *record->image_type;
  auto bytes = co_await read_selection_target(host, clock, record->primary, target, kImageReadWait);
  if (!bytes || bytes->empty()) co_return core::unexpected(std::string("Clipboard image never arrived"));
  if (is_pass_through(target)) co_return RawBytes(bytes->begin(), bytes->end());
  std::optional<core::Expected<std::string, std::string>> png;
  try {
    auto job = [bytes = std::move(*bytes)] { return convert_pasted_image_to_png(bytes); };
    auto pending_png = on_pool(runtime, std::move(job));
    png = co_await std::move(pending_png);
  } catch (const std::exception& error) {
    co_return core::unexpected(std::string(error.what()));
  }
  if (!*png) co_return core::unexpected(png->error());
  co_return RawBytes((*png)->begin(), (*png)->end());
}

boost::asio::awaitable<core::Expected<RawBytes, std::string>> clipboard_paste_file(
    ClipboardHostPtr host, core::ClockPtr clock, core::Runtime* runtime, std::string label, std::uint32_t token,
    std::vector<std::filesystem::path> secret_dirs) {
  if (!is_chat_window_label(label) || !host->focused(label)) co_return core::unexpected(std::string(kReadNeedsFocus));
  auto record = live_paste(*clock);
  if (!record) co_return core::unexpected(std::string(kFileGone));
  auto found = record->files.find(token);
  if (found == record->files.end()) co_return core::unexpected(std::string(kFileGone));
  std::optional<core::Expected<std::string, std::string>> bytes;
  try {
    auto job = [pasted = found->second, secret_dirs = std::move(secret_dirs)] {
      return read_pasted_file(pasted, secret_dirs);
    };
    auto pending_bytes = on_pool(runtime, std::move(job));
    bytes = co_await std::move(pending_bytes);
  } catch (const std::exception& error) {
    co_return core::unexpected(std::string(error.what()));
  }
  if (!*bytes) co_return core::unexpected(bytes->error());
  co_return RawBytes((*bytes)->begin(), (*bytes)->end());
}

} // namespace vorn
