#pragma once

// A reply of tor's control port, line by line (internal to the library):
// "<status><separator><text>" lines, "-" going on, " " ending the reply, "+"
// opening a data block of lines up to a lone "." (a leading ".." standing for
// "."); asynchronous event lines (status 6xx) are skipped. The lines come
// without their CRLF; how long a line or a reply may be is the reader's
// caller's to bound (kMaxControlLine, kMaxControlReply).
//
// Thread-safety: one reader per reply, on one thread.

#include <string>
#include <string_view>
#include <vector>

namespace vorn::tor_client::detail {

struct ControlReply {
  int status = 0;
  // Text of each line after the status and separator; a data block ("+")
  // is one entry with its lines joined by "\n".
  std::vector<std::string> lines;
  [[nodiscard]] bool ok() const { return status >= 200 && status < 300; }
  // "<status> <last line>", for error messages.
  [[nodiscard]] std::string describe() const;
};

class ControlReplyReader {
 public:
  enum class Step { more, done, failed };
  // Takes the next line; once `done`, reply() is whole; once `failed`, error()
  // says why and the stream cannot be read further.
  [[nodiscard]] Step take(std::string_view line);
  [[nodiscard]] const ControlReply& reply() const { return reply_; }
  [[nodiscard]] ControlReply take_reply() { return std::move(reply_); }
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  Step fail(std::string why);
  Step end_line(int status, char separator, std::string text);

  ControlReply reply_;
  std::string error_;
  // Inside a data block: its status, separator and text so far.
  bool in_data_ = false;
  int data_status_ = 0;
  std::string data_;
};

// GETINFO values of a reply: "key=value" lines, values unquoted when quoted.
[[nodiscard]] std::string getinfo_value(const ControlReply& reply, std::string_view key);

} // namespace vorn::tor_client::detail
