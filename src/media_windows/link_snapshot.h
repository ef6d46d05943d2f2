#pragma once

// Link previews of a few outside sites: which addresses may be read at all
// (a fan-fiction archive's work pages, a fan wiki's API, a tip site that is
// recognised and refused), the bounded fetch that reads one of them, the
// archive page cut before its chapter text, and the report a hidden preview
// page hands back by navigating to a reserved host.
//
// Thread-safety: pure functions except fetch_link_snapshot (blocks the calling
// thread) and LinkSnapshotSlot (lock-guarded).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <vorn/core/expected.h>
#include <vorn/core/json_record.h>
#include <vorn/core/whatwg_url.h>

#include "media_windows/guarded_get.h"

namespace vorn {

enum class LinkSnapshotSite : std::uint8_t { Archive = 0, Wiki = 1, Tips = 2 };

inline constexpr std::string_view kArchiveHost = "archiveofourown.org";
inline constexpr std::string_view kWikiHost = "fanlore.org";
inline constexpr std::string_view kTipsHost = "ko-fi.com";
inline constexpr std::string_view kTipsWwwHost = "www.ko-fi.com";
// The hidden preview page reports by navigating here; the name never resolves.
inline constexpr std::string_view kLinkSnapshotReportHost = "vorn-link-snapshot.invalid";

inline constexpr std::size_t kLinkSnapshotBodyCap = 1'000'000;
inline constexpr std::size_t kLinkSnapshotReportHeadCap = 1'000'000;
inline constexpr std::uint64_t kLinkSnapshotMinTimeoutMs = 1000;
inline constexpr std::uint64_t kLinkSnapshotMaxTimeoutMs = 15000;
inline constexpr int kLinkSnapshotMaxRedirects = 4;
inline constexpr std::size_t kLinkSnapshotUserAgentMax = 512;
inline constexpr std::string_view kLinkSnapshotDefaultUserAgent = "Vorn/1.0 (+https://vorn.chat; link previews)";
inline constexpr std::string_view kArchiveMetaMarker = "class=\"work meta group\"";
inline constexpr std::string_view kArchiveChaptersMarker = "<div id=\"chapters\"";

struct LinkSnapshot {
  std::uint16_t status = 0;
  std::string final_url;
  std::string body;
  [[nodiscard]] bool operator==(const LinkSnapshot&) const = default;
};

constexpr auto json_describe(const LinkSnapshot*) {
  using core::json_field;
  return core::json_record<LinkSnapshot>("LinkSnapshot", core::UnknownFields::skip,
                                         json_field("status", &LinkSnapshot::status),
                                         json_field("final_url", &LinkSnapshot::final_url),
                                         json_field("body", &LinkSnapshot::body));
}

// The kind of a parsed address, or none when it may not be read.
[[nodiscard]] std::optional<LinkSnapshotSite> link_snapshot_site(const core::whatwg::Url& url);

// Compact JSON with the keys status, final_url, body in that order.
[[nodiscard]] core::Expected<std::string, std::string> write_link_snapshot(const LinkSnapshot& snapshot);

// The user agent a call sends: the caller's, trimmed, when it is 1 to 512
// bytes of printable ASCII; otherwise the default.
[[nodiscard]] std::string choose_link_snapshot_user_agent(const std::optional<std::string>& given);

// The clamped time limit of one call.
[[nodiscard]] std::chrono::milliseconds clamp_link_snapshot_timeout(std::uint64_t timeout_ms);

// Cuts an archive page before its chapter text as the body grows. Only the
// new bytes plus an overlap of one marker's length are searched each time, so
// a marker split across two pieces is still found.
class ArchivePageCut {
 public:
  // After a piece was appended to `buffer`: true when the chapters marker was
  // found (the buffer is then cut just before it and reading should stop).
  bool after_append(std::string& buffer);

 private:
  bool metadata_seen_ = false;
  std::size_t scan_ = 0;
};

// Reads one page of an allowed address (see the command's error texts).
[[nodiscard]] core::Expected<LinkSnapshot, std::string> fetch_link_snapshot(
    std::string_view url, std::uint64_t timeout_ms, const std::optional<std::string>& user_agent,
    const FetchNetwork& network = {});

// The report a hidden preview page sends: status `s`, final address `u`,
// page head `h`. None when it is malformed or its address is not one that
// may be read.
[[nodiscard]] std::optional<LinkSnapshot> parse_link_snapshot_report(const core::whatwg::Url& url);

// One-shot hand-over from the preview page's navigation filter to the
// waiting command: only the first valid report gets through.
class LinkSnapshotSlot {
 public:
  // A fresh wait; an earlier one is dropped.
  std::future<LinkSnapshot> arm();
  // Delivers `report` to the waiting command, if one still waits; whether it did.
  bool deliver(LinkSnapshot report);

 private:
  std::mutex mutex_;
  std::optional<std::promise<LinkSnapshot>> sender_;  // guarded by mutex_
};

// The hidden preview page's navigation filter: true lets the navigation go
// on. The page may go only to about:blank, to https addresses on the allowed
// sites' hosts, and to the report host, whose navigations are always
// cancelled and whose valid reports are delivered through `slot`.
[[nodiscard]] bool on_link_snapshot_navigation(LinkSnapshotSlot& slot, std::string_view url);

} // namespace vorn
