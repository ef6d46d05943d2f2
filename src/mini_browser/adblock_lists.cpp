#include "mini_browser/adblock_lists.h"

#include <curl/curl.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "vorn/core/atomic_file.h"

namespace vorn::mini_browser {
namespace {

namespace cb = content_blocking;

std::ostream& diag(const ListLoadContext& c) { return c.diagnostics ? *c.diagnostics : std::cerr; }

struct Sink {
  std::string body;
  std::size_t cap = 0;
  bool too_big = false;
};

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  if (sink->body.size() + n > sink->cap) {
    sink->too_big = true;
    return 0;  // ends the transfer
  }
  sink->body.append(data, n);
  return n;
}

std::optional<std::string> read_whole(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

} // namespace

const std::vector<FilterListSource>& builtin_filter_lists() {
  static const std::vector<FilterListSource> lists = {
      {"EasyList", "https://easylist.to/easylist/easylist.txt", true},
      {"EasyPrivacy", "https://easylist.to/easylist/easyprivacy.txt", true},
      {"uBO filters", "https://raw.githubusercontent.com/uBlockOrigin/uAssets/master/filters/filters.txt", false},
      {"uBO privacy", "https://raw.githubusercontent.com/uBlockOrigin/uAssets/master/filters/privacy.txt", false},
      {"uBO quick-fixes", "https://raw.githubusercontent.com/uBlockOrigin/uAssets/master/filters/quick-fixes.txt",
       false},
      {"uBO unbreak", "https://raw.githubusercontent.com/uBlockOrigin/uAssets/master/filters/unbreak.txt", false},
      {"uBO annoyances",
       "https://raw.githubusercontent.com/uBlockOrigin/uAssets/master/filters/annoyances-others.txt", false},
      {"Peter Lowe's list",
       "https://pgl.yoyo.org/adservers/serverlist.php?hostformat=adblockplus&mimetype=plaintext", false},
  };
  return lists;
}

std::int64_t system_seconds() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  return s < 0 ? 0 : s;
}

FetchList curl_fetcher(FetchLimits limits) {
  return [limits](const std::string& url) -> core::Expected<std::string, std::string> {
    CURL* curl = curl_easy_init();
    if (!curl) return core::unexpected(std::string("cannot start the HTTP client"));
    Sink sink;
    sink.cap = limits.max_bytes;
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                     std::max(1L, static_cast<long>(limits.stall_timeout.count() / 1000)));
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    const CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    if (sink.too_big) return core::unexpected("list larger than " + std::to_string(limits.max_bytes) + " bytes");
    if (rc != CURLE_OK) return core::unexpected(std::string(error[0] ? error : curl_easy_strerror(rc)));
    return std::move(sink.body);
  };
}

core::Expected<cb::Engine, std::string> load_filter_lists(const std::optional<std::filesystem::path>& cache_dir,
                                                          const ListLoadContext& context) {
  std::vector<std::string> texts;
  for (const auto& list : context.lists) {
    auto body = context.fetch(list.url);
    if (body) {
      texts.push_back(std::move(body).value());
      continue;
    }
    const std::string reason = "download failed: " + body.error();
    if (list.required) return core::unexpected(list.title + " download failed: " + reason);
    diag(context) << "[Vorn] optional adblock list skipped (" << list.title << "): " << reason << "\n";
  }
  std::vector<std::string_view> views(texts.begin(), texts.end());
  auto engine = cb::Engine::from_lists(views);
  const auto bytes = engine.serialize();
  if (cache_dir && !bytes.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(*cache_dir, ec);
    if (core::write_file_atomically(*cache_dir / kAdblockCacheFile, bytes)) {
      (void)core::write_file_atomically(*cache_dir / kAdblockStampFile, std::to_string(context.now()));
    }
  }
  return engine;
}

std::optional<cb::Engine> load_cached_engine(const std::filesystem::path& dir) {
  const auto bytes = read_whole(dir / kAdblockCacheFile);
  if (!bytes) return std::nullopt;
  return cb::Engine::deserialize(*bytes);
}

bool adblock_cache_stamp(const std::filesystem::path& dir, const WallClock& now) {
  const auto text = read_whole(dir / kAdblockStampFile);
  if (!text) return true;
  std::string_view t = *text;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return true;
  std::uint64_t stored = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return true;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (stored > (UINT64_MAX - d) / 10) return true;
    stored = stored * 10 + d;
  }
  const std::int64_t clock = now();
  if (clock < 0) return false;
  const auto current = static_cast<std::uint64_t>(clock);
  const std::uint64_t age = current > stored ? current - stored : 0;
  return age >= kAdblockCacheMaxAgeSeconds;
}

core::Expected<cb::Engine, std::string> build_with_retries(const std::optional<std::filesystem::path>& cache_dir,
                                                           const ListLoadContext& context, BuildRole role,
                                                           const std::function<void()>& pause) {
  std::string last;
  for (int attempt = 1; attempt <= kAdblockAttempts; ++attempt) {
    auto engine = load_filter_lists(cache_dir, context);
    if (engine) return engine;
    last = engine.error();
    if (attempt < kAdblockAttempts) {
      diag(context) << (role == BuildRole::load ? "[Vorn] adblock engine build failed (" : "[Vorn] adblock refresh failed (")
                    << last << "), retry " << attempt << "/2\u2026\n";
      pause();
    }
  }
  diag(context) << (role == BuildRole::load ? "[Vorn] adblock engine failed after retries: "
                                            : "[Vorn] adblock refresh failed after retries: ")
                << last << "\n";
  return core::unexpected(last);
}

} // namespace vorn::mini_browser
