// libarchive loaded by the first archive read, not at start.
//
// Archives are read by an update's install and the Maxine runtime's
// download, long after start if at all; linked the ordinary way, libarchive
// would be mapped and relocated at every start. The functions the host calls
// are defined here and forward to libarchive.so.13, opened on the first call.

#include <archive.h>
#include <archive_entry.h>

#include <type_traits>

#include "vorn/core/library_reasons.h"
#include "vorn/core/on_demand.h"

namespace {

constexpr const char* kUser = "archive reading";

vorn::core::on_demand::Library& library() {
  static vorn::core::on_demand::Library archive(kUser, "libarchive.so.13");
  return archive;
}

// Without the library every read fails as libarchive's own fatal error would.
template <class Result>
Result failed() {
  if constexpr (std::is_same_v<Result, int> || std::is_same_v<Result, la_ssize_t>) {
    return ARCHIVE_FATAL;
  } else {
    return vorn::core::on_demand::no_result<Result>();
  }
}

} // namespace

#define VORN_FORWARD(result, name, params, args) VORN_ON_DEMAND(library(), nullptr, failed<result>(), result, name, params, args)

VORN_FORWARD(struct archive*, archive_read_new, (void), ())
VORN_FORWARD(int, archive_read_free, (struct archive * a), (a))
VORN_FORWARD(int, archive_read_support_format_zip_seekable, (struct archive * a), (a))
VORN_FORWARD(int, archive_read_support_format_tar, (struct archive * a), (a))
VORN_FORWARD(int, archive_read_support_format_gnutar, (struct archive * a), (a))
VORN_FORWARD(int, archive_read_support_filter_gzip, (struct archive * a), (a))
VORN_FORWARD(int, archive_read_open_memory, (struct archive * a, const void* buffer, size_t size), (a, buffer, size))
VORN_FORWARD(int, archive_read_open_fd, (struct archive * a, int fd, size_t block_size), (a, fd, block_size))
VORN_FORWARD(int, archive_read_next_header, (struct archive * a, struct archive_entry** entry), (a, entry))
VORN_FORWARD(la_ssize_t, archive_read_data, (struct archive * a, void* buffer, size_t size), (a, buffer, size))
// Without the library an error's text is the loader's reason.
VORN_ON_DEMAND(library(), nullptr, library().failure_text(nullptr), const char*, archive_error_string,
               (struct archive * a), (a))
VORN_FORWARD(const char*, archive_entry_pathname, (struct archive_entry * entry), (entry))
VORN_FORWARD(const char*, archive_entry_pathname_utf8, (struct archive_entry * entry), (entry))
VORN_FORWARD(la_int64_t, archive_entry_size, (struct archive_entry * entry), (entry))
VORN_FORWARD(int, archive_entry_size_is_set, (struct archive_entry * entry), (entry))
VORN_FORWARD(__LA_MODE_T, archive_entry_perm, (struct archive_entry * entry), (entry))
VORN_FORWARD(__LA_MODE_T, archive_entry_filetype, (struct archive_entry * entry), (entry))

#undef VORN_FORWARD

std::string vorn::core::archive_unavailable_reason() { return library().failure(); }
