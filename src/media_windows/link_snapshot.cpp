/*
 * Decides which outside addresses may be read, reads one within limits, and takes in reports from
 * the preview page. A LinkSnapshot is made in two ways. fetch_link_snapshot checks the address
 * with link_snapshot_site and then follows same-host redirects under one deadline.
 * on_link_snapshot_navigation instead turns a navigation to the report host into a snapshot
 * through parse_link_snapshot_report and hands it to the slot. arm() has to come before such a
 * report arrives, since a report that finds no waiting promise is dropped.
 */
#include "media_windows/link_snapshot.h"

#include <algorithm>

#include <vorn/core/text.h>
#include <vorn/core/utf8.h>

namespace vorn {

namespace {

// A host that is a domain name (not an IP address literal).
bool is_domain_host(const std::string& host) {
  // The empty test must come first because front() on an empty string is undefined. A leading '['
  // marks an IPv6 literal.
  return !host.empty() && host.front() != '[' && !core::whatwg::parse_ipv4_dotted(host);
}

// Exact comparison, so any other subdomain fails. Only the host counts here; the path rules of
// link_snapshot_site are not applied to preview page navigations or reports.
bool is_allowed_site_host(std::string_view host) {
  return host == kArchiveHost || host == kWikiHost || host == kTipsHost || host == kTipsWwwHost;
}

// Accepts one leading plus and then one to five digits. The length limit keeps value at or below
// 99999, so the sum cannot overflow. For example "+200" gives 200, "+" alone gives none, and
// "70000" passes the loop but fails the 65535 test.
std::optional<std::uint16_t> parse_status(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

} // namespace

std::optional<LinkSnapshotSite> link_snapshot_site(const core::whatwg::Url& url) {
  // WHATWG parsing drops a scheme's default port, so an address written with :443 still has no
  // port here and passes; another port is refused.
  if (url.scheme != "https" || url.port || !url.host || !is_domain_host(*url.host)) return std::nullopt;
  if (url.has_opaque_path) return std::nullopt;
  const std::string& host = *url.host;
  const std::string path = url.pathname();
  if (host == kArchiveHost) {
    // The closing slash is part of each prefix: "/works/12" passes, while "/works" and "/workshop"
    // do not.
    if (path.starts_with("/works/") || path.starts_with("/series/") || path.starts_with("/collections/")) {
      return LinkSnapshotSite::Archive;
    }
    return std::nullopt;
  }
  if (host == kWikiHost) return path == "/w/api.php" ? std::optional(LinkSnapshotSite::Wiki) : std::nullopt;
  if (host == kTipsHost || host == kTipsWwwHost) {
    // The bare root "/" has size 1 and is refused; a path needs at least one character after the
    // slash.
    return path.size() > 1 ? std::optional(LinkSnapshotSite::Tips) : std::nullopt;
  }
  return std::nullopt;
}

core::Expected<std::string, std::string> write_link_snapshot(const LinkSnapshot& snapshot) {
  return core::json_dump(snapshot);
}

std::string choose_link_snapshot_user_agent(const std::optional<std::string>& given) {
  if (!given) return std::string(kLinkSnapshotDefaultUserAgent);
  const std::string_view trimmed = core::trim_unicode(*given);
  // A line break inside the text falls outside this range, so it cannot end up in the header.
  // Bytes from 0x80 up fail whether char is signed or not. all_of is true for an empty range,
  // hence the separate empty() test below.
  const bool printable = std::all_of(trimmed.begin(), trimmed.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
  if (trimmed.empty() || trimmed.size() > kLinkSnapshotUserAgentMax || !printable) {
    return std::string(kLinkSnapshotDefaultUserAgent);
  }
  return std::string(trimmed);
}

std::chrono::milliseconds clamp_link_snapshot_timeout(std::uint64_t timeout_ms) {
  // Clamped while still unsigned, so a huge value becomes 15000 before it reaches the signed count
  // of milliseconds. 0 becomes 1000.
  return std::chrono::milliseconds(std::clamp(timeout_ms, kLinkSnapshotMinTimeoutMs, kLinkSnapshotMaxTimeoutMs));
}

bool ArchivePageCut::after_append(std::string& buffer) {
  const std::size_t length = buffer.size();
  const std::size_t overlap = kArchiveMetaMarker.size();
  // scan_ is the buffer length at the previous call. With scan_ at 1000 and a 23-byte metadata
  // marker, the search restarts at 977. The chapters marker is shorter, so the same overlap covers
  // it as well.
  const std::size_t start = scan_ > overlap ? scan_ - overlap : 0;
  const std::string_view window = std::string_view(buffer).substr(start);
  // The chapters marker is not looked for until the metadata marker has turned up. When both
  // arrive in one piece, control falls through and the same window is searched for the second.
  if (!metadata_seen_) {
    if (window.find(kArchiveMetaMarker) == std::string_view::npos) {
      scan_ = length;
      return false;
    }
    metadata_seen_ = true;
  }
  const auto found = window.find(kArchiveChaptersMarker);
  if (found == std::string_view::npos) {
    scan_ = length;
    return false;
  }
  // found counts from the start of the window, so start is added back to get the position in the
  // buffer.
  buffer.resize(start + found);
  return true;
}

core::Expected<LinkSnapshot, std::string> fetch_link_snapshot(std::string_view url, std::uint64_t timeout_ms,
                                                             const std::optional<std::string>& user_agent,
                                                             const FetchNetwork& network) {
  auto parsed = core::whatwg::parse(core::trim_unicode(url));
  if (!parsed) return core::unexpected(std::string("invalid url"));
  const auto site = link_snapshot_site(parsed.value());
  if (!site) return core::unexpected(std::string("not an AO3, Fanlore or Ko-fi page"));
  const auto limit = clamp_link_snapshot_timeout(timeout_ms);
  // The tip site is recognised above only to get a message of its own, and no request is made.
  // Past this line the site is Archive or Wiki.
  if (*site == LinkSnapshotSite::Tips) return core::unexpected(std::string("Ko-fi pages are not read on desktop"));

  std::vector<std::pair<std::string, std::string>> headers;
  headers.emplace_back("User-Agent", choose_link_snapshot_user_agent(user_agent));
  if (*site == LinkSnapshotSite::Archive) {
    headers.emplace_back("Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
    headers.emplace_back("Cookie", "view_adult=true");
  } else {
    headers.emplace_back("Accept", "application/json");
  }

  // One deadline covers the whole chain of requests; a redirect does not buy more time.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::string origin_host = *parsed.value().host;
  std::string current = parsed.value().href();
  int requested = 0;
  for (;;) {
    ++requested;
    std::string body;
    // Body, cut and flags are made anew for each request, because the scan position in cut is only
    // valid for the body it has been following.
    ArchivePageCut cut;
    bool too_large = false;
    bool read_body = false;
    const auto on_head = [&](long status) {
      read_body = status >= 200 && status <= 299;
      return read_body;
    };
    const auto on_body = [&](std::string_view piece) {
      body.append(piece);
      // The cut is tried before the size test, so a piece that holds the chapters marker ends the
      // read as a success even if the body passed the cap with it.
      if (*site == LinkSnapshotSite::Archive && cut.after_append(body)) return false;
      if (body.size() > kLinkSnapshotBodyCap) {
        too_large = true;
        return false;
      }
      return true;
    };
    std::string build_error;
    const auto got = guarded_get(GuardedGetRequest{current, headers, deadline}, network, on_head, on_body,
                                 &build_error);
    if (!build_error.empty()) return core::unexpected("failed to build http client: " + build_error);
    // Tested before got.error, so a body over the cap gets this message whatever the stopped
    // request reports.
    if (too_large) return core::unexpected(std::string("page is too large"));
    if (got.error) {
      if (got.head_received) return core::unexpected("failed reading page: " + *got.error);
      return core::unexpected("request failed: " + *got.error);
    }
    const auto status = static_cast<std::uint16_t>(std::clamp(got.status, 0L, 65535L));
    // requested already counts the current request. With a limit of 4, the first four responses
    // may be followed, and a redirect in the fifth is returned as the answer.
    if (got.location && got.status >= 300 && got.status <= 399 && requested <= kLinkSnapshotMaxRedirects) {
      // Only https on the very host first asked for; any other redirect is the answer.
      const auto target = core::whatwg::parse(*got.location);
      if (target && target.value().scheme == "https" && target.value().host && *target.value().host == origin_host) {
        current = target.value().href();
        continue;
      }
    }
    // A status outside 200 to 299 is not an error: the caller gets it with the last address
    // requested and an empty body.
    if (!read_body) return LinkSnapshot{status, current, {}};
    return LinkSnapshot{status, current, core::utf8_lossy(body)};
  }
}

std::optional<LinkSnapshot> parse_link_snapshot_report(const core::whatwg::Url& url) {
  std::optional<std::string> head;
  std::optional<std::string> address;
  std::uint16_t status = 200;
  // Unknown keys are skipped, and when a key is repeated the last one wins.
  for (auto& [key, value] : core::whatwg::form_urlencoded_parse(url.query.value_or(""))) {
    if (key == "h") {
      head = std::move(value);
    } else if (key == "u") {
      address = std::move(value);
    } else if (key == "s") {
      const auto parsed = parse_status(value);
      // A bad status does not reject the report: "99", "600" and "abc" all become 200, the same as
      // a missing one.
      status = parsed && *parsed >= 100 && *parsed <= 599 ? *parsed : 200;
    }
  }
  // The head must be present but may be empty. Its size is measured after form decoding.
  if (!head || head->size() > kLinkSnapshotReportHeadCap || !address) return std::nullopt;
  // A page that ended up off the allowed sites must not have its head handed on.
  const auto final_url = core::whatwg::parse(*address);
  if (!final_url || final_url.value().scheme != "https" || !final_url.value().host || !is_allowed_site_host(*final_url.value().host)) {
    return std::nullopt;
  }
  return LinkSnapshot{status, std::move(*address), std::move(*head)};
}

std::future<LinkSnapshot> LinkSnapshotSlot::arm() {
  std::lock_guard lock(mutex_);
  // Replacing an unanswered promise destroys it, so whoever holds the earlier future gets a
  // broken_promise error from get().
  sender_.emplace();
  return sender_->get_future();
}

bool LinkSnapshotSlot::deliver(LinkSnapshot report) {
  std::optional<std::promise<LinkSnapshot>> sender;
  {
    std::lock_guard lock(mutex_);
    // Taking the promise out under the lock means that of two concurrent reports just one finds
    // it. The value is set after the lock is released, so the woken thread can call arm() at once.
    sender.swap(sender_);
  }
  if (!sender) return false;
  sender->set_value(std::move(report));
  return true;
}

bool on_link_snapshot_navigation(LinkSnapshotSlot& slot, std::string_view url) {
  // Let through before parsing because it has no host and would fail the https test at the end.
  if (url == "about:blank") return true;
  const auto parsed = core::whatwg::parse(url);
  if (!parsed) return false;
  if (parsed.value().host && *parsed.value().host == kLinkSnapshotReportHost) {
    // A malformed report is ignored without touching the slot, so a later valid one can still be
    // delivered.
    if (auto report = parse_link_snapshot_report(parsed.value())) slot.deliver(std::move(*report));
    return false;
  }
  return parsed.value().scheme == "https" && parsed.value().host && is_allowed_site_host(*parsed.value().host);
}

} // namespace vorn
