#pragma once

// The breadcrumb log: one append-only text file, `.vorn-breadcrumbs.txt`, with
// one "[<unix seconds>] <message>" line per moment worth knowing after a crash.
// Each line is opened, written in one append and closed, so it survives a
// crash right after the call. The file is cut back to its newest 64 KiB
// (starting at a line) when it has grown past 128 KiB.
//
// Callable from any thread at any time; never fails towards its caller. The
// fatal-signal handlers write the same line shape with their own raw code.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "records/run_files.h"

namespace vorn {

inline constexpr const char* kBreadcrumbFileName = ".vorn-breadcrumbs.txt";
inline constexpr std::uintmax_t kBreadcrumbRotateAbove = 131072;
inline constexpr std::size_t kBreadcrumbKeepBytes = 65536;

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

// Appends to the process-wide breadcrumb file in `app_data_dir`.
void append_breadcrumb(std::string_view message);

} // namespace vorn
