// What a radio server sends the title watch: the first byte picks the
// metaint (1..256) and the piece size; the rest is the body, fed in pieces.
// Titles must be valid UTF-8 and never blank; the header reader gets the
// body's first line as a metaint value.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include <vorn/core/utf8.h>

#include "local_services/radio_title.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn;
  if (size < 2) return 0;
  const std::uint64_t metaint = std::uint64_t{data[0]} + 1;
  const std::size_t piece = std::size_t{data[1]} + 1;
  const std::span<const std::uint8_t> body(data + 2, size - 2);
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());

  (void)parse_icy_metaint(text.substr(0, text.find('\n')));
  (void)extract_stream_title(text);

  IcyFramer framer(metaint, [](const std::optional<std::string>& title) {
    if (title && (title->empty() || !core::is_valid_utf8(*title))) __builtin_trap();
  });
  for (std::size_t at = 0; at < body.size(); at += piece) {
    framer.feed(body.subspan(at, std::min(piece, body.size() - at)));
  }
  return 0;
}
