// What reaches the HLS proxy from outside: a request head from any local
// caller, the token in its path, and the playlists an upstream serves. The
// first byte picks the input; a rewritten playlist stays valid UTF-8, and its
// size-limited rewrite is the whole one or nothing, by the whole one's size.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <vorn/core/utf8.h>

#include "local_services/hls_proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn;
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0:
      (void)parse_hls_head(text);
      break;
    case 1:
      if (const auto decoded = decode_proxy_path(text)) {
        if (!core::is_valid_utf8(decoded.value())) __builtin_trap();
        (void)validate_media_url(decoded.value());
      }
      break;
    default: {
      // Two bytes give the size limit; the rest is the playlist.
      if (text.size() < 2) break;
      const std::size_t limit = (static_cast<std::size_t>(static_cast<unsigned char>(text[0])) << 8) |
                                static_cast<unsigned char>(text[1]);
      const std::string_view playlist = text.substr(2);
      if (core::is_valid_utf8(playlist)) {
        static const core::whatwg::Url base = core::whatwg::parse("https://a.mzstatic.com/dir/main.m3u8").value();
        const std::string out = rewrite_playlist(playlist, base, "http://127.0.0.1:1/s");
        if (!core::is_valid_utf8(out)) __builtin_trap();
        // Nothing exactly when the whole rewrite passes the limit, else the whole rewrite.
        const auto within = rewrite_playlist_within(playlist, base, "http://127.0.0.1:1/s", limit);
        if (within.has_value() != (out.size() <= limit)) __builtin_trap();
        if (within && *within != out) __builtin_trap();
        (void)hls_content_type(base, std::string(playlist.substr(0, 64)), playlist);
      }
      break;
    }
  }
  return 0;
}
