#pragma once

// The text another program puts on the clipboard, as a paste reads it: plain
// text in UTF-8 or Latin-1, and HTML in UTF-8 or, after a byte-order mark,
// UTF-16 of either order (how some browsers offer "text/html"). Invalid
// sequences and lone surrogates become U+FFFD; trailing NULs are dropped.
// The result is always valid UTF-8.
//
// Thread-safety: pure functions.

#include <string>
#include <string_view>

namespace vorn {

[[nodiscard]] std::string decode_clipboard_text(std::string_view bytes, bool utf8);
[[nodiscard]] std::string decode_clipboard_html(std::string_view bytes);

} // namespace vorn
