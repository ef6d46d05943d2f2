#pragma once

// The resumable package download: the whole package into memory, resuming a
// broken transfer with a Range request guarded by If-Range, retrying with a
// growing pause until five failures in a row bring no new byte, and giving
// way as soon as a newer download has started. Progress goes out as
// `PackageEvent` records.
//
// Thread-safety: download_update_resumable blocks its thread for the whole
// download (run it on the blocking pool or a thread of its own); the stop
// flag may be set from any thread, and nothing, no event included, follows
// once it is seen.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <vorn/core/expected.h>
#include <vorn/core/http_fetch.h>

#include "vorn/updater/release.h"

namespace vorn::updater {

struct ContentRange {
  std::uint64_t start = 0;
  std::optional<std::uint64_t> total;  // none for "*"
  friend bool operator==(const ContentRange&, const ContentRange&) = default;
};

// "bytes START-END/TOTAL" or "bytes START-END/*", with START <= END < TOTAL;
// anything else is none.
[[nodiscard]] std::optional<ContentRange> parse_content_range(std::string_view text);
// What a resume is guarded by (If-Range), with the header it came from: a
// later answer is compared on that header alone, as a date and an ETag are
// never equal even of one file.
struct ResumeValidator {
  enum class Header { etag, last_modified };
  Header header = Header::etag;
  std::string value;
  friend bool operator==(const ResumeValidator&, const ResumeValidator&) = default;
};

// A strong ETag, else Last-Modified, each only as visible text.
[[nodiscard]] std::optional<ResumeValidator> resume_validator(const core::HttpHead& head);
// The head's validator of that header alone (an ETag only if strong).
[[nodiscard]] std::optional<std::string> validator_in(const core::HttpHead& head, ResumeValidator::Header header);

// {"event":"Started","data":{"version":…,"contentLength":…}} and the others.
[[nodiscard]] nlohmann::ordered_json package_event_started(const std::string& version,
                                                           std::optional<std::uint64_t> length);
[[nodiscard]] nlohmann::ordered_json package_event_progress(std::uint64_t received);
[[nodiscard]] nlohmann::ordered_json package_event_reconnecting(std::uint64_t received, std::uint32_t attempt);
[[nodiscard]] nlohmann::ordered_json package_event_finished();

inline constexpr std::uint64_t kPackageCeiling = 1ULL << 30;

struct DownloadLimits {
  std::chrono::milliseconds response_wait = std::chrono::seconds(45);
  std::chrono::milliseconds chunk_wait = std::chrono::seconds(30);
  std::chrono::milliseconds progress_interval = std::chrono::milliseconds(250);
  std::uint64_t ceiling = kPackageCeiling;
};

struct DownloadJob {
  const Update* package = nullptr;
  const std::atomic<std::uint64_t>* generation = nullptr;
  std::uint64_t started_generation = 0;
  std::function<void(const nlohmann::ordered_json&)> on_event;
  // Set by the caller to drop the download at its next waiting point.
  const std::atomic<bool>* stop = nullptr;
  // Whether redirects must not be followed (the guard's hold flag), read once.
  std::function<bool()> hold_flag;
  // Pauses between attempts; returns early when the stop flag is set.
  std::function<void(std::chrono::milliseconds)> sleep;
  DownloadLimits limits;
  // Client settings a test may adjust (trust anchors), applied last.
  std::function<void(core::HttpRequest&)> adjust_request;
};

inline constexpr std::string_view kDownloadUserAgent = "vorn-desktop/0.9.543";
inline constexpr std::string_view kSupersededText = "superseded by a newer download";
inline constexpr std::string_view kStoppedText = "download dropped";

// The package bytes, or the failure text; kStoppedText when dropped.
[[nodiscard]] core::Expected<std::string, std::string> download_update_resumable(const DownloadJob& job);

} // namespace vorn::updater
