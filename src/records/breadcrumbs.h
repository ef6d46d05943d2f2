#pragma once

// The breadcrumb log: one append-only text file, `.vorn-breadcrumbs.txt`, with
// one "[<unix seconds>] <message>" line per moment worth knowing after a crash.
// Each line is opened, written in one append and closed, so it survives a
// crash right after the call. The file is cut back to at most 64 KiB of whole
// lines when it has grown past 128 KiB.
//
// The page writes breadcrumbs too (its attachment and memory-census lines),
// as often as it likes, and a crash record needs the host's own lines most.
// So the cut keeps two budgets: the page's newest lines within their share,
// and the host's newest lines within the rest. However many lines the page
// writes, the host's newest lines up to their share stay in the file. Lines
// keep their order and shape; readers see the same format as before.
//
// Callable from any thread at any time; never fails towards its caller. An
// append holds an exclusive lock on the file for its check, cut and write, so
// a cut in one thread or process never drops a line another has just
// written. The signal handlers cannot wait for that lock (the thread they
// interrupted may hold it): they write with append_breadcrumb_line_from_handler,
// and a cut carries over whatever was appended to the old file after its read.
// So a line a handler writes while any cut runs is in the file once the cut is
// done, and the handler never waits longer than its bounded tries.
//
// A cut reads at most the file's last kBreadcrumbCutReadBytes, however long
// another program or an older build let the file grow.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "records/run_files.h"

namespace vorn {

inline constexpr const char* kBreadcrumbFileName = ".vorn-breadcrumbs.txt";
inline constexpr std::uintmax_t kBreadcrumbRotateAbove = 131072;
inline constexpr std::size_t kBreadcrumbKeepBytes = 65536;
// The most that the page's lines keep of the kept bytes after a cut; the host's
// own lines have the rest, and all of it when the page wrote nothing.
inline constexpr std::size_t kBreadcrumbPageShareBytes = 32768;

// The most a cut reads of the file: the longest file this build leaves before
// a cut (its limit and one line up to the whole budget, a longer one keeps
// only its tail). A longer file is cut from its last this-many bytes, from a
// line start.
inline constexpr std::size_t kBreadcrumbCutReadBytes = kBreadcrumbRotateAbove + kBreadcrumbKeepBytes;

// The messages the page writes begin with one of these; a line whose message
// does is counted in the page's share.
inline constexpr std::string_view kPageBreadcrumbPrefixes[] = {"attachment: ", "page census: "};
[[nodiscard]] bool is_page_breadcrumb(std::string_view message);

// What a cut keeps of `content` (whole lines in their order, at most
// kBreadcrumbKeepBytes): the page's newest lines within their share, then the
// host's newest lines within what is left. A record is a line that begins
// with "[<digits>] " together with the lines after it that do not (a message
// with line breaks); one longer than its whole budget is kept as its tail.
[[nodiscard]] std::string breadcrumbs_kept_after_cut(std::string_view content);

// The newest part of the breadcrumb file at `file`, as much as a cut reads of
// it: all of a file up to kBreadcrumbCutReadBytes, else its last ones from a
// line start. Absent when it is not a regular file, cannot be read or is not
// UTF-8. For the reports, which show what a cut would keep of it at most.
[[nodiscard]] std::optional<std::string> read_breadcrumb_tail(const std::filesystem::path& file);

// A breadcrumb writer bound to one data directory and clock. Stateless apart
// from those; safe to share between threads.
class BreadcrumbLog {
 public:
  explicit BreadcrumbLog(std::optional<std::filesystem::path> dir,
                         UnixClock clock = system_unix_seconds);

  // Appends one line; does nothing without a directory.
  void append(std::string_view message) const;

  [[nodiscard]] const std::optional<std::filesystem::path>& dir() const { return dir_; }
  [[nodiscard]] std::optional<std::filesystem::path> file() const;

 private:
  std::optional<std::filesystem::path> dir_;
  UnixClock clock_;
};

// Appends the finished line `line` ("[<seconds>] <message>\n") to the
// breadcrumb file at `path`, for the signal handlers: takes the lock when it
// comes within a few non-blocking tries, else writes without it so that no
// concurrent cut loses the line (see above); never blocks for long.
// Async-signal-safe: open, flock, fstat, stat, write, poll and close only,
// nothing allocated; the file is created with mode 0600.
void append_breadcrumb_line_from_handler(const char* path, const char* line, std::size_t len) noexcept;

// Appends to the process-wide breadcrumb file in `app_data_dir`.
void append_breadcrumb(std::string_view message);

} // namespace vorn
