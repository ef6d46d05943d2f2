#pragma once

// Raw text of an RSS or Atom feed for the web interface: one bounded GET with
// browser-like headers, redirects followed by hand (at most five), the body
// capped at 4 MiB and decoded as UTF-8 with invalid bytes replaced. Nothing is
// kept between calls.
//
// Thread-safety: blocks the calling thread (the blocking pool); any thread.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <vorn/core/expected.h>

#include "media_windows/guarded_get.h"

namespace vorn {

inline constexpr std::chrono::milliseconds kFeedTimeout{10'000};
inline constexpr int kFeedMaxRedirects = 5;
inline constexpr std::size_t kFeedBodyCap = 4'194'304;
inline constexpr std::string_view kFeedUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/121.0.0.0 "
    "Safari/537.36";
inline constexpr std::string_view kFeedAccept =
    "application/rss+xml, application/atom+xml, application/xml, text/xml;q=0.9, */*;q=0.5";

// The feed's text, or one of the fetch's error texts.
[[nodiscard]] core::Expected<std::string, std::string> fetch_feed_text(std::string_view url,
                                                                       const FetchNetwork& network = {});

} // namespace vorn
