#include "mini_browser/adblock_lists.h"

#include <fstream>
#include <iostream>
#include <sstream>

#include "vorn/core/atomic_file.h"
#include "vorn/core/http_fetch.h"

namespace vorn::mini_browser {
namespace {

namespace cb = content_blocking;

std::ostream& diag(const ListLoadContext& c) { return c.diagnostics ? *c.diagnostics : std::cerr; }

// Collects a list's body up to the cap; a status of 400 or more is a failure.
class ListSink final : public core::HttpHandler {
 public:
  explicit ListSink(std::size_t cap) : cap_(cap) {}

  bool on_head(const core::HttpHead& head) override {
    if (head.status >= 400) {
      failed_status = head.status;
      return false;
    }
    return true;
  }

  bool on_body(std::string_view piece) override {
    if (body.size() + piece.size() > cap_) {
      too_big = true;
      return false;
    }
    body.append(piece);
    return true;
  }

  std::string body;
  bool too_big = false;
  std::optional<long> failed_status;

 private:
  std::size_t cap_;
};

std::optional<std::string> read_whole(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

} // namespace

std::string include_url(std::string_view list_url, std::string_view name) {
  const auto query = std::min(list_url.find_first_of("?#"), list_url.size());
  const auto scheme = list_url.find("://");
  const auto authority = scheme == std::string_view::npos ? 0 : scheme + 3;
  const auto path = list_url.find('/', authority);
  std::string base(list_url.substr(0, query));
  if (path == std::string_view::npos || path >= query) {
    base += '/';
  } else {
    base.resize(list_url.rfind('/', query - 1) + 1);
  }
  return base + std::string(name);
}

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
    core::HttpRequest request;
    request.url = url;
    request.headers = {{"Accept", "*/*"}};
    request.follow_redirects = true;
    request.max_redirects = 5;
    request.connect_timeout = limits.connect_timeout;
    request.total_timeout = limits.total_timeout;
    request.stall_limit = limits.stall_timeout;
    request.max_body_bytes = limits.max_bytes;
    request.environment_proxy = true;
    ListSink sink(limits.max_bytes);
    auto fetched = core::http_fetch(request, sink);
    if (sink.too_big) return core::unexpected("list larger than " + std::to_string(limits.max_bytes) + " bytes");
    if (sink.failed_status) {
      return core::unexpected("The requested URL returned error: " + std::to_string(*sink.failed_status));
    }
    if (!fetched) return core::unexpected(std::move(fetched).error().text);
    return std::move(sink.body);
  };
}

core::Expected<cb::Engine, std::string> load_filter_lists(const std::optional<std::filesystem::path>& cache_dir,
                                                          const ListLoadContext& context) {
  std::vector<std::string> texts;
  std::vector<std::string_view> titles;
  std::vector<const FilterListSource*> sources;
  for (const auto& list : context.lists) {
    auto body = context.fetch(list.url);
    if (body) {
      texts.push_back(std::move(body).value());
      titles.push_back(list.title);
      sources.push_back(&list);
      continue;
    }
    const std::string reason = "download failed: " + body.error();
    if (list.required) return core::unexpected(list.title + " download failed: " + reason);
    diag(context) << "[Vorn] optional adblock list skipped (" << list.title << "): " << reason << "\n";
  }
  std::vector<std::string_view> views(texts.begin(), texts.end());
  // An "!#include" name (a relative path the engine checked, asked at most
  // kAdblockMaxIncludes times a list, each name once) is fetched from the
  // including list's folder, on its origin.
  auto include = [&](std::size_t k, std::string_view name) -> std::optional<std::string> {
    auto body = context.fetch(include_url(sources[k]->url, name));
    if (!body) return std::nullopt;
    return std::move(body).value();
  };
  auto engine = cb::Engine::from_lists(views, include);
  // Rules the engine does not apply are said once a list, never dropped silently.
  const auto& reports = engine.stats().lists;
  for (std::size_t k = 0; k < reports.size() && k < titles.size(); ++k) {
    if (reports[k].unsupported_rules != 0)
      diag(context) << "[Vorn] adblock list " << titles[k] << ": " << reports[k].unsupported_rules
                    << " rules left out for options not applied (first: " << reports[k].first_unsupported << ")\n";
    // No text from a list is run as script: its scriptlets are among these.
    if (reports[k].includes_skipped != 0)
      diag(context) << "[Vorn] adblock list " << titles[k] << ": " << reports[k].includes_skipped
                    << " included lists skipped (first: " << reports[k].first_include_skipped << ")\n";
    if (reports[k].long_lines_left_out != 0)
      diag(context) << "[Vorn] adblock list " << titles[k] << ": " << reports[k].long_lines_left_out
                    << " lines over " << cb::ListReport::kMaxLine << " bytes left out (first begins: "
                    << reports[k].first_long_line << ")\n";
    if (reports[k].regexes_over_budget != 0)
      diag(context) << "[Vorn] adblock list " << titles[k] << ": " << reports[k].regexes_over_budget
                    << " /regex/ rules left out past the expressions' shared budget (first begins: "
                    << std::string_view(reports[k].first_regex_over_budget).substr(0, 80) << ")\n";
    if (reports[k].cosmetic_left_out != 0)
      diag(context) << "[Vorn] adblock list " << titles[k] << ": " << reports[k].cosmetic_left_out
                    << " cosmetic rules left out (scriptlets, procedural or unsafe; first: "
                    << reports[k].first_cosmetic_left_out << ")\n";
  }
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

// Read once into the engine's own memory, so later changes to the file by
// another program cannot reach the engine.
std::optional<cb::Engine> load_cached_engine(const std::filesystem::path& dir) {
  return cb::Engine::load_file(dir / kAdblockCacheFile);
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
  // A stamp a little ahead of the clock (a clock set back by seconds or
  // hours) counts as age 0. One a whole maximum age or more ahead was written
  // while the clock ran far ahead, or by something else: read as age 0 it
  // would hold the lists back until the clock caught up, for years if need
  // be, so the cache's age is unknown and it is renewed.
  if (stored > current) return stored - current >= kAdblockCacheMaxAgeSeconds;
  return current - stored >= kAdblockCacheMaxAgeSeconds;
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
