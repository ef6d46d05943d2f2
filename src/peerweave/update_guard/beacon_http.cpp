#include "peerweave/update_guard/beacon_http.h"

#include <charconv>
#include <memory>

#include <vorn/core/curl_init.h>
#include <vorn/core/http_fetch.h>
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

bool acceptable_date(std::string_view value) {
  if (value.size() > kMaxBeaconDateBytes) return false;
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u != 9 && (u < 32 || u > 126)) return false;
  }
  return true;
}

// Takes a 2xx answer's first Date header and a body of bounded size; any
// other status ends the exchange as refused.
class Exchange final : public core::HttpHandler {
 public:
  explicit Exchange(bool is_head) : is_head_(is_head) {}

  bool on_head(const core::HttpHead& head) override {
    head_done = true;
    status = head.status;
    if (status < 200 || status > 299) {
      refused = true;
      return false;
    }
    if (!is_head_ && head.body_length && *head.body_length > kMaxBeaconBodyBytes) {
      too_large = true;
      return false;
    }
    // Only the first Date header counts; an unacceptable one gives null.
    if (const auto* value = head.find("date"); value && acceptable_date(*value)) date = *value;
    return true;
  }

  bool on_body(std::string_view piece) override {
    if (body.size() + piece.size() > kMaxBeaconBodyBytes) {
      too_large = true;
      return false;
    }
    body.append(piece);
    return true;
  }

  std::string body;
  std::optional<std::string> date;
  long status = 0;
  bool head_done = false;
  bool refused = false;
  bool too_large = false;

 private:
  bool is_head_;
};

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
  const std::string requested = url->text();
  const bool is_head = method == "HEAD";
  core::HttpRequest request;
  request.url = requested;
  request.headers = {{"Accept", "application/json"}};
  request.https_only = true;
  request.head_only = is_head;
  request.connect_timeout = std::chrono::milliseconds(kBeaconConnectTimeoutMs);
  request.total_timeout = std::chrono::milliseconds(kBeaconRequestTimeoutMs);
  request.environment_proxy = true;
  request.ca_file = options.ca_file;
  Exchange ex(is_head);
  const auto fetched = core::http_fetch(request, ex);
  if (ex.refused) return fail(kRequestRefused);
  if (ex.too_large) return fail(kTooLarge);
  if (!fetched) return fail(ex.head_done ? kResponseFailed : kMirrorUnavailable);
  const long status = ex.status;
  if (status < 200 || status > 299) return fail(kRequestRefused);
  BeaconFetchResult result;
  result.status = static_cast<std::uint16_t>(status);
  result.date = ex.date;
  result.url = requested;
  if (!is_head) {
    if (!core::is_valid_utf8(ex.body)) return fail(kBadEncoding);
    result.body = std::move(ex.body);
  }
  return result;
}

} // namespace vorn::peerweave
