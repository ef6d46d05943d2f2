#include "peerweave/update_guard/beacon_http.h"

#include <curl/curl.h>

#include <charconv>
#include <memory>

#include <vorn/core/curl_init.h>
#include <vorn/core/utf8.h>

#include "peerweave/update_guard/beacon.h"
#include "peerweave/update_guard/build_settings.h"
#include "peerweave/update_guard/chain.h"

namespace vorn::peerweave {

namespace {

constexpr std::string_view kNotMainWindow = "Beacon checks are only available in the main window";
constexpr std::string_view kInvalidLocation = "Invalid beacon location";
constexpr std::string_view kInvalidMethod = "Invalid beacon method";
constexpr std::string_view kInvalidCompiled = "Invalid compiled beacon locations";
constexpr std::string_view kTooManyCompiled = "Too many compiled beacon locations";
constexpr std::string_view kNotConfigured = "Beacon location is not configured";
constexpr std::string_view kLimitReached = "Beacon request limit reached";
constexpr std::string_view kRequestUnavailable = "Beacon request is unavailable";
constexpr std::string_view kMirrorUnavailable = "Beacon mirror is unavailable";
constexpr std::string_view kRequestRefused = "Beacon mirror request refused";
constexpr std::string_view kTooLarge = "Beacon response is too large";
constexpr std::string_view kResponseFailed = "Beacon mirror response failed";
constexpr std::string_view kBadEncoding = "Invalid beacon response encoding";

core::Unexpected<std::string> fail(std::string_view text) { return core::unexpected(std::string(text)); }

bool plain_https(const core::Url& url) {
  return url.scheme == "https" && url.username.empty() && !url.password && !url.fragment;
}

// "<generation>/<keys.json|activate.json>" with a generation below 2^53 and no leading zero.
bool chain_document_rest(std::string_view rest) {
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  auto generation = rest.substr(0, slash);
  const auto name = rest.substr(slash + 1);
  if (name != "keys.json" && name != "activate.json") return false;
  if (generation.empty() || generation.front() == '0') return false;
  if (generation.front() == '+') generation.remove_prefix(1);
  if (generation.empty()) return false;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(generation.data(), generation.data() + generation.size(), value);
  if (ec != std::errc() || end != generation.data() + generation.size()) return false;
  return value < (1ULL << 53);
}

struct Exchange {
  CURL* curl = nullptr;
  std::string body;
  std::optional<std::string> date;
  bool head_done = false;
  bool refused = false;
  bool too_large = false;
  bool is_head = false;
};

bool acceptable_date(std::string_view value) {
  if (value.size() > kMaxBeaconDateBytes) return false;
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u != 9 && (u < 32 || u > 126)) return false;
  }
  return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  const auto total = line.size();
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response head (never a second one without redirects, but reset anyway).
    ex.date.reset();
    return total;
  }
  if (line.empty()) {
    ex.head_done = true;
    long status = 0;
    curl_easy_getinfo(ex.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
      ex.refused = true;
      return 0;
    }
    if (!ex.is_head) {
      curl_off_t length = -1;
      if (curl_easy_getinfo(ex.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
          length > static_cast<curl_off_t>(kMaxBeaconBodyBytes)) {
        ex.too_large = true;
        return 0;
      }
    }
    return total;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return total;
  std::string name(line.substr(0, colon));
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name == "date" && !ex.date) {
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // Only the first Date header counts; an unacceptable one gives null.
    ex.date = acceptable_date(value) ? std::string(value) : std::string("\x01");
  }
  return total;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const auto n = size * count;
  if (ex.body.size() + n > kMaxBeaconBodyBytes) {
    ex.too_large = true;
    return 0;
  }
  ex.body.append(data, n);
  return n;
}

} // namespace

nlohmann::ordered_json beacon_fetch_result_json(const BeaconFetchResult& result) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["body"] = result.body;
  out["status"] = result.status;
  out["date"] = result.date ? nlohmann::ordered_json(*result.date) : nlohmann::ordered_json(nullptr);
  out["url"] = result.url;
  return out;
}

bool beacon_location_allowed(const core::Url& url, std::string_view method, const std::vector<std::string>& locations) {
  if (!plain_https(url)) return false;
  const std::string requested = url.text();
  for (const auto& text : locations) {
    const auto location = core::parse_url(text);
    if (!location || !plain_https(*location) || !location->same_origin(url)) continue;
    if (requested == location->text()) return true;
    if (method != "GET" || url.query) continue;
    const auto chain = core::resolve_url(*location, "chain/");
    if (!chain || !url.path.starts_with(chain->path)) continue;
    if (chain_document_rest(std::string_view(url.path).substr(chain->path.size()))) return true;
  }
  return false;
}

[[gnu::weak]] std::string_view compiled_beacon_locations_text() { return build_settings::kBeaconLocations; }

core::Semaphore& beacon_request_permits() {
  static core::Semaphore permits(kBeaconRequestPermits);
  return permits;
}

core::Expected<BeaconFetchResult, std::string> fetch_beacon(std::string_view window_label, const std::string& url_text,
                                                            const std::string& method,
                                                            const std::optional<nlohmann::json>& beacon_state,
                                                            core::Semaphore& permits,
                                                            const BeaconFetchOptions& options) {
  if (window_label != "main") return fail(kNotMainWindow);
  if (url_text.size() > kMaxBeaconUrlBytes) return fail(kInvalidLocation);
  if (method != "GET" && method != "HEAD") return fail(kInvalidMethod);
  const auto url = core::parse_url(url_text);
  if (!url) return fail(kInvalidLocation);

  std::vector<std::string> locations;
  {
    const auto compiled = nlohmann::json::parse(options.compiled_locations, nullptr, false);
    if (compiled.is_discarded() || !compiled.is_array()) return fail(kInvalidCompiled);
    for (const auto& entry : compiled) {
      if (!entry.is_string()) return fail(kInvalidCompiled);
      locations.push_back(entry.get<std::string>());
    }
    if (locations.size() > kMaxCompiledLocations) return fail(kTooManyCompiled);
  }
  if (!beacon_location_allowed(*url, method, locations)) {
    if (!beacon_state || beacon_state->is_null()) return fail(kNotConfigured);
    auto mirrors = options.root_text.empty() ? evaluate_beacon_chain(*beacon_state)
                                             : evaluate_beacon_chain(*beacon_state, options.root_text);
    if (!mirrors) return core::unexpected(std::move(mirrors).error());
    locations.insert(locations.end(), mirrors.value().begin(), mirrors.value().end());
    if (!beacon_location_allowed(*url, method, locations)) return fail(kNotConfigured);
  }

  auto permit = permits.try_acquire();
  if (!permit) return fail(kLimitReached);

  if (!core::ensure_curl_initialised()) return fail(kRequestUnavailable);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return fail(kRequestUnavailable);
  const std::string requested = url->text();
  Exchange ex;
  ex.curl = curl.get();
  ex.is_head = method == "HEAD";
  curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, &curl_slist_free_all);
  CURL* c = curl.get();
  bool built = headers != nullptr;
  built = built && curl_easy_setopt(c, CURLOPT_URL, requested.c_str()) == CURLE_OK;
  built = built && curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK;
  built = built && curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
  built = built && curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kBeaconConnectTimeoutMs) == CURLE_OK;
  built = built && curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kBeaconRequestTimeoutMs) == CURLE_OK;
  built = built && curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  built = built && curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers) == CURLE_OK;
  built = built && curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header) == CURLE_OK;
  built = built && curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex) == CURLE_OK;
  built = built && curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body) == CURLE_OK;
  built = built && curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex) == CURLE_OK;
  if (ex.is_head) built = built && curl_easy_setopt(c, CURLOPT_NOBODY, 1L) == CURLE_OK;
  if (options.ca_file) built = built && curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file->c_str()) == CURLE_OK;
  if (!built) return fail(kRequestUnavailable);

  const CURLcode code = curl_easy_perform(c);
  if (ex.refused) return fail(kRequestRefused);
  if (ex.too_large) return fail(kTooLarge);
  if (code != CURLE_OK) return fail(ex.head_done ? kResponseFailed : kMirrorUnavailable);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  char* effective = nullptr;
  curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
  if (status < 200 || status > 299 || !effective || requested != effective) return fail(kRequestRefused);
  BeaconFetchResult result;
  result.status = static_cast<std::uint16_t>(status);
  if (ex.date && *ex.date != "\x01") result.date = ex.date;
  result.url = requested;
  if (!ex.is_head) {
    if (!core::is_valid_utf8(ex.body)) return fail(kBadEncoding);
    result.body = std::move(ex.body);
  }
  return result;
}

} // namespace vorn::peerweave
