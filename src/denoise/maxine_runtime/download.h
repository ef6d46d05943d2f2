#pragma once

// Fetching the Maxine runtime's release files: one HTTPS-only client per
// install, the per-file download with resume, progress events and checks of
// length and SHA-256, and the file digest itself.
//
// A download either ends with its destination complete and verified and no
// `.part` file, or with an error; after an error the `.part` file stays for
// the next install to resume, except after a checksum mismatch. The body goes
// to disk as it arrives and never past the manifest's size.
//
// Thread-safety: blocking (network and disk); run on the blocking pool. A
// FetchClient is used by one thread at a time.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <vorn/core/expected.h>
#include <vorn/core/json_record.h>

#include "denoise/maxine_runtime/layout.h"

namespace vorn::maxine {

inline constexpr std::string_view kUserAgent = "vorn-desktop/0.9.543 (maxine-runtime-fetcher)";
inline constexpr std::string_view kProgressEvent = "maxine-download-progress";
inline constexpr std::chrono::milliseconds kProgressInterval{100};

// One entry of the release manifest.
struct ManifestArtifact {
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
};

constexpr auto json_describe(const ManifestArtifact*) {
  using core::json_field;
  return core::json_record<ManifestArtifact>("ManifestArtifact", core::UnknownFields::skip,
                                             json_field("url", &ManifestArtifact::url),
                                             json_field("sha256", &ManifestArtifact::sha256),
                                             json_field("size", &ManifestArtifact::size));
}

// Why a GET failed: before an answer arrived, with a status outside 2xx, or
// while the body streamed (including a refusal by the body's receiver).
struct FetchError {
  enum class Kind { send, status, stream, receiver };
  Kind kind = Kind::send;
  long status = 0;
  std::string text;
};

// The body's receiver: `begin` once the status is known to be 2xx (before any
// chunk, also for an empty body), then `chunk` for each piece. A text from
// either stops the transfer and comes back as a receiver error.
struct FetchSink {
  std::function<std::optional<std::string>(long status)> begin;
  std::function<std::optional<std::string>(std::string_view chunk)> chunk;
};

// The installer's HTTP client: HTTPS only (redirects too), its user agent, the
// CA file and time-outs of the settings.
class FetchClient {
 public:
  explicit FetchClient(const MaxineSettings& settings) : settings_(settings) {}

  // GET `url`, with "Range: bytes=N-" when `range_from` is given.
  [[nodiscard]] core::Expected<void, FetchError> get(const std::string& url, std::optional<std::uint64_t> range_from,
                                                     const FetchSink& sink) const;

 private:
  MaxineSettings settings_;
};

// "build http client: {}" when the HTTP library cannot start.
[[nodiscard]] core::Expected<FetchClient, std::string> build_fetch_client(const MaxineSettings& settings);

// 64 lower-case hex digits of the file's SHA-256, read 64 KiB at a time.
[[nodiscard]] core::Expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& path);

// `url` when it begins "http://" or "https://"; otherwise the manifest URL up to
// its last "/" followed by `url` (`url` alone when the manifest URL has none).
[[nodiscard]] std::string resolve_download_url(std::string_view manifest_url, std::string_view url);

// Same length, ASCII letters without regard to case.
[[nodiscard]] bool digest_matches(std::string_view expected, std::string_view actual);

struct DownloadJob {
  std::string label;
  std::string base_url;
  ManifestArtifact entry;
  std::filesystem::path destination;
  std::uint64_t* loaded = nullptr;  // the install's shared count
  std::uint64_t total = 0;
  const FetchClient* client = nullptr;
  const MaxineHost* host = nullptr;
};

[[nodiscard]] core::Expected<void, std::string> download_release_file(const DownloadJob& job);

} // namespace vorn::maxine
