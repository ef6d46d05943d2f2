#pragma once

// Obtaining the content-blocking engine: the built-in filter lists, fetched
// one after another with time-outs and a size cap, built into one engine, and
// kept on disk (`engine.v4.bin` with its write time in `engine.v4.timestamp`)
// so later starts skip the download until the copy is seven days old.
//
// The cache is written through a temporary file and a rename, and only when
// the application data directory is known: without one, nothing is written.
//
// Thread-safety: the functions are reentrant; they block on the network and
// the disk, so run them on the load or refresh thread, never the main thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/content_blocking/engine.h"
#include "vorn/core/expected.h"

namespace vorn::mini_browser {

struct FilterListSource {
  std::string title;
  std::string url;
  bool required = false;
};

// The eight built-in lists, in the order they are fetched.
[[nodiscard]] const std::vector<FilterListSource>& builtin_filter_lists();

inline constexpr std::uint64_t kAdblockCacheMaxAgeSeconds = 604'800;
inline constexpr int kAdblockAttempts = 3;
// Parts ("!#include") fetched for one list in one build, each address once.
inline constexpr std::size_t kAdblockMaxIncludes = content_blocking::Engine::kMaxIncludesPerList;
inline constexpr const char* kAdblockCacheFile = "engine.v4.bin";
inline constexpr const char* kAdblockStampFile = "engine.v4.timestamp";

struct FetchLimits {
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds total_timeout{90'000};
  // A stalled transfer (below 1 byte/s for this long) ends early.
  std::chrono::milliseconds stall_timeout{30'000};
  std::size_t max_bytes = 32u << 20;
};

// An HTTP GET: the body, or the client's error text (a status of 400 or more
// is an error).
using FetchList = std::function<core::Expected<std::string, std::string>(const std::string& url)>;
[[nodiscard]] FetchList curl_fetcher(FetchLimits limits = {});

// The address of a list that the list at `list_url` includes by `name` (a
// relative path of plain names): `name` in place of the list's own file name,
// on the same origin.
[[nodiscard]] std::string include_url(std::string_view list_url, std::string_view name);

// Seconds since 1970 (0 before it).
using WallClock = std::function<std::int64_t()>;
[[nodiscard]] std::int64_t system_seconds();

struct ListLoadContext {
  std::vector<FilterListSource> lists = builtin_filter_lists();
  FetchList fetch;
  WallClock now = system_seconds;
  std::ostream* diagnostics = nullptr;  // standard error when null
};

// Fetches every list and builds the engine; a required list that fails ends
// with "{title} download failed: {reason}". With a cache folder the engine is
// written there (failures ignored).
[[nodiscard]] core::Expected<content_blocking::Engine, std::string> load_filter_lists(
    const std::optional<std::filesystem::path>& cache_dir, const ListLoadContext& context);

// The engine in the cache folder, or none when it is missing or damaged.
[[nodiscard]] std::optional<content_blocking::Engine> load_cached_engine(const std::filesystem::path& dir);

// True when the cache is stale: no readable stamp, or at least seven days old.
[[nodiscard]] bool adblock_cache_stamp(const std::filesystem::path& dir, const WallClock& now = system_seconds);

// Up to three builds, two seconds apart (`pause` waits), with the retry lines
// of the load thread ("build failed") or the refresh thread ("refresh failed").
enum class BuildRole { load, refresh };
[[nodiscard]] core::Expected<content_blocking::Engine, std::string> build_with_retries(
    const std::optional<std::filesystem::path>& cache_dir, const ListLoadContext& context, BuildRole role,
    const std::function<void()>& pause);

} // namespace vorn::mini_browser
