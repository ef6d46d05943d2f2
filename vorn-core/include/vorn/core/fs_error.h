#pragma once

// The error of a file-system helper: a failed system call, an object that
// fails an ownership or permission rule, or a file over its size limit.
// Callers add their own prefix to `text()` (for example "Vorn's session
// file: ") or replace an `unsafe` error by their own sentence.

#include <string>

namespace vorn::core {

// The one text of a failed system call: the system's description and number,
// "Permission denied (os error 13)".
[[nodiscard]] std::string os_error_text(int error_number);

struct FsError {
  enum class Kind { system, unsafe, too_large };

  Kind kind = Kind::system;
  // errno of a failed system call; 0 otherwise.
  int code = 0;
  // What was being done, and on which name ("open session.json",
  // "more than one hard link"); for logs and for `unsafe` errors.
  std::string context;

  // system: os_error_text(code); unsafe: the broken rule;
  // too_large: "file is too large".
  [[nodiscard]] std::string text() const;
  // `context` and `text()` together, for logs.
  [[nodiscard]] std::string describe() const;
  [[nodiscard]] bool not_found() const;

  [[nodiscard]] static FsError from_errno(int code, std::string context);
  [[nodiscard]] static FsError unsafe(std::string rule);
};

} // namespace vorn::core
