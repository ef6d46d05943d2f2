#include "denoise/maxine_runtime/zip_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <vorn/core/fs_error.h>
#include <vorn/core/library_reasons.h>
#include <vorn/core/log.h>
#include <vorn/core/unique_fd.h>
#include <vorn/core/utf8.h>

#include "denoise/maxine_runtime/layout.h"

namespace vorn::maxine {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyChunk = 64 * 1024;

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

[[nodiscard]] bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

[[nodiscard]] std::string archive_text(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? std::string(text) : std::string("unknown archive error");
}

[[nodiscard]] bool write_all(int fd, const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Writes the current entry's bytes to `name` in the destination through an
// exclusive temporary sibling, then renames it into place.
core::Expected<void, std::string> write_entry(archive* a, archive_entry* entry, int dest_fd, const fs::path& dest,
                                              const std::string& name, std::size_t index, std::uint64_t max_bytes) {
  const std::string out_text = path_text(dest / name);
  const std::string temp = fmt::format(".{}.{}-{}.extracting", name, ::getpid(), index);
  (void)::unlinkat(dest_fd, temp.c_str(), 0);
  core::UniqueFd out(::openat(dest_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return core::unexpected(fmt::format("create {}: {}", out_text, core::os_error_text(errno)));
  auto fail_copy = [&](std::string why) -> core::Expected<void, std::string> {
    (void)::unlinkat(dest_fd, temp.c_str(), 0);
    return core::unexpected(fmt::format("copy {} from zip: {}", out_text, why));
  };
  const std::string too_large = fmt::format("entry is larger than {} bytes", max_bytes);
  if (archive_entry_size_is_set(entry) != 0 && static_cast<std::uint64_t>(archive_entry_size(entry)) > max_bytes) {
    return fail_copy(too_large);
  }
  std::vector<char> buffer(kCopyChunk);
  std::uint64_t copied = 0;
  for (;;) {
    const la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) return fail_copy(archive_text(a));
    copied += static_cast<std::uint64_t>(n);
    // The declared size may lie; what is decompressed counts.
    if (copied > max_bytes) return fail_copy(too_large);
    if (!write_all(out.get(), buffer.data(), static_cast<std::size_t>(n))) {
      return fail_copy(core::os_error_text(errno));
    }
  }
  if (::close(out.release()) != 0) return fail_copy(core::os_error_text(errno));
  if (::renameat(dest_fd, temp.c_str(), dest_fd, name.c_str()) != 0) {
    const int error = errno;
    (void)::unlinkat(dest_fd, temp.c_str(), 0);
    return core::unexpected(fmt::format("create {}: {}", out_text, core::os_error_text(error)));
  }
  return {};
}

// The name an entry is written under, none when it is skipped.
std::optional<std::string> output_name(archive_entry* entry, std::optional<std::span<const std::string_view>> allow,
                                       bool log_skips) {
  const char* raw = archive_entry_pathname_utf8(entry);
  if (raw == nullptr) raw = archive_entry_pathname(entry);
  if (raw == nullptr) return std::nullopt;
  auto file_name = safe_entry_file_name(raw);
  if (!file_name || !allow) return file_name;
  const auto member = allowlisted_name(*file_name, *allow);
  if (!member) {
    if (log_skips) VORN_DEBUG(kLogTarget, "skipping non-allowlisted entry", {"file", *file_name});
    return std::nullopt;
  }
  // The status checks exact names, so the list's spelling is written.
  return std::string(*member);
}

// For each name the archive writes, the index of its last entry: an earlier
// entry of the same name would only be replaced, so it is not unpacked at
// all, and however many entries an archive repeats a name in (its directory
// may point them all at one compressed body), what it costs is one body for
// each name. Read from the headers alone; what is known before a header that
// cannot be read is kept, and that header then fails the extraction itself.
// `fd` is the archive the extraction reads, so both passes see one file; it
// is left at its start again.
std::unordered_map<std::string, std::size_t> last_entries(int fd,
                                                          std::optional<std::span<const std::string_view>> allow) {
  std::unordered_map<std::string, std::size_t> last;
  struct Rewind {
    int fd;
    ~Rewind() { (void)::lseek(fd, 0, SEEK_SET); }
  } rewind{fd};
  ArchivePtr reader(archive_read_new());
  if (!reader) return last;
  archive_read_support_format_zip_seekable(reader.get());
  if (archive_read_open_fd(reader.get(), fd, kCopyChunk) != ARCHIVE_OK) return last;
  for (std::size_t index = 0;; ++index) {
    archive_entry* entry = nullptr;
    if (archive_read_next_header(reader.get(), &entry) < ARCHIVE_WARN || entry == nullptr) break;
    if (auto name = output_name(entry, allow, false)) last.insert_or_assign(std::move(*name), index);
  }
  return last;
}

} // namespace

std::optional<std::string> safe_entry_file_name(std::string_view entry_name) {
  if (entry_name.empty() || entry_name.back() == '/' || entry_name.back() == '\\') return std::nullopt;
  if (entry_name.find('\0') != std::string_view::npos) return std::nullopt;
  if (entry_name.front() == '/' || entry_name.front() == '\\') return std::nullopt;
  long depth = 0;
  std::string_view last;
  std::size_t start = 0;
  while (start <= entry_name.size()) {
    std::size_t end = entry_name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = entry_name.size();
    const std::string_view part = entry_name.substr(start, end - start);
    if (part == "..") {
      if (--depth < 0) return std::nullopt;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    last = part;
    start = end + 1;
  }
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  return core::utf8_lossy(last);
}

std::optional<std::string_view> allowlisted_name(std::string_view name, std::span<const std::string_view> allow) {
  for (const std::string_view member : allow) {
    if (ascii_equal_ignoring_case(name, member)) return member;
  }
  return std::nullopt;
}

core::Expected<void, std::string> extract_zip_allowlisted(const fs::path& zip, const fs::path& dest,
                                                          std::optional<std::span<const std::string_view>> allow,
                                                          std::uint64_t max_entry_bytes) {
  if (auto made = create_private_dirs(dest); !made) {
    return core::unexpected(fmt::format("create dest {}: {}", path_text(dest), made.error()));
  }
  core::UniqueFd zip_fd(::open(zip.c_str(), O_RDONLY | O_CLOEXEC));
  if (!zip_fd) return core::unexpected(fmt::format("open zip {}: {}", path_text(zip), core::os_error_text(errno)));
  core::UniqueFd dest_fd(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dest_fd) {
    return core::unexpected(fmt::format("create dest {}: {}", path_text(dest), core::os_error_text(errno)));
  }
  const auto last = last_entries(zip_fd.get(), allow);
  ArchivePtr reader(archive_read_new());
  if (!reader) {
    const std::string reason = core::archive_unavailable_reason();
    return core::unexpected("open zip archive: " + (reason.empty() ? std::string("out of memory") : reason));
  }
  // The seekable reader trusts the central directory, as zip readers do.
  archive_read_support_format_zip_seekable(reader.get());
  if (archive_read_open_fd(reader.get(), zip_fd.get(), kCopyChunk) != ARCHIVE_OK) {
    return core::unexpected("open zip archive: " + archive_text(reader.get()));
  }
  for (std::size_t index = 0;; ++index) {
    archive_entry* entry = nullptr;
    const int read = archive_read_next_header(reader.get(), &entry);
    if (read == ARCHIVE_EOF) break;
    if (read < ARCHIVE_WARN) return core::unexpected(fmt::format("zip entry {}: {}", index, archive_text(reader.get())));
    const auto name = output_name(entry, allow, true);
    if (!name) continue;
    const std::string& out_name = *name;
    if (const auto later = last.find(out_name); later != last.end() && later->second > index) continue;
    if (auto written = write_entry(reader.get(), entry, dest_fd.get(), dest, out_name, index, max_entry_bytes);
        !written) {
      return written;
    }
  }
  return {};
}

} // namespace vorn::maxine
