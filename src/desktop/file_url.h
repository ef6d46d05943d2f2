#pragma once

// The "file:" URLs other applications put on the clipboard, as local paths.
// Pure text rules, callable from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace vorn {

// A "file:" URL to a local absolute path, following the file URL rules (host
// empty or "localhost", percent-decoding, dot segments); none when it is not
// one, names an encoded "/" or holds a NUL (raw or encoded).
[[nodiscard]] std::optional<std::string> file_url_to_path(std::string_view url);

} // namespace vorn
