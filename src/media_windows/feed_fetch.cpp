#include "media_windows/feed_fetch.h"

#include <vorn/core/http_fetch.h>
#include <vorn/core/utf8.h>
#include <vorn/core/whatwg_url.h>

#include <vorn/core/text.h>

namespace vorn {

core::Expected<std::string, std::string> fetch_feed_text(std::string_view url, const FetchNetwork& network) {
  auto parsed = core::whatwg::parse(core::trim_unicode(url));
  if (!parsed) return core::unexpected(std::string("invalid feed url"));
  if (parsed.value().scheme != "http" && parsed.value().scheme != "https") {
    return core::unexpected(std::string("feed url must be http or https"));
  }

  const auto deadline = std::chrono::steady_clock::now() + kFeedTimeout;
  std::string current = parsed.value().href();
  int requested = 0;
  for (;;) {
    ++requested;
    GuardedGetRequest request{current,
                              {{"User-Agent", std::string(kFeedUserAgent)}, {"Accept", std::string(kFeedAccept)}},
                              deadline};
    std::string body;
    bool too_large = false;
    bool read_body = false;
    const auto on_head = [&](long status) {
      read_body = status >= 200 && status <= 299;
      return read_body;
    };
    // The cap is checked before a piece is copied, so the buffer never holds more than it.
    const auto on_body = [&](std::string_view piece) {
      if (body.size() + piece.size() > kFeedBodyCap) {
        too_large = true;
        return false;
      }
      body.append(piece);
      return true;
    };
    std::string build_error;
    const auto got = guarded_get(request, network, on_head, on_body, &build_error);
    if (!build_error.empty()) return core::unexpected("failed to build http client: " + build_error);
    if (too_large) return core::unexpected(std::string("feed response is too large"));
    if (got.error) {
      if (got.head_received) return core::unexpected("failed reading feed: " + *got.error);
      return core::unexpected("feed request failed: " + *got.error);
    }
    if (got.location && got.status >= 300 && got.status <= 399) {
      // Followed while the chain so far holds at most five addresses.
      if (requested > kFeedMaxRedirects) {
        return core::unexpected("feed request failed: Maximum (" + std::to_string(kFeedMaxRedirects) +
                                ") redirects followed");
      }
      const auto target = core::whatwg::parse(*got.location);
      if (!target || (target.value().scheme != "http" && target.value().scheme != "https")) {
        return core::unexpected("feed request failed: redirect to an unsupported address");
      }
      current = target.value().href();
      continue;
    }
    if (!read_body) return core::unexpected("feed request failed with status " + core::http_status_text(got.status));
    return core::utf8_lossy(body);
  }
}

} // namespace vorn
