#include "desktop/clipboard_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <vorn/core/sync.h>
#include <vorn/core/unique_fd.h>

#include "desktop/clipboard_write.h"

namespace vorn {

namespace {

using namespace std::chrono_literals;

constexpr auto kImageWriteWait = 3s;
constexpr auto kImageReadWait = 5s;
constexpr auto kPasteLifetime = 60s;

constexpr std::string_view kNoPastedImage = "No pasted image";
constexpr std::string_view kFileGone = "That pasted file is no longer available";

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
