/*
 * Asks the configured endpoints in turn for a release document and turns the first readable one
 * into an `Update`. The builder validates and gathers settings, `build` copies them into an
 * `Updater`, and `Updater::check` sends the requests, parses the answer and leaves the decision to
 * `evaluate_release`. `check_for_update` wraps this in up to three attempts, each with a new
 * builder and a new authorization. One stop token reaches the attempt loop, the endpoint loop and
 * the transfer handler, so an abandoned check ends at whichever of them runs next.
 */
#include "vorn/updater/check.h"

#include <condition_variable>
#include <mutex>

#include <vorn/core/json_record.h>
#include <vorn/core/log.h>
#include <vorn/core/text.h>

#include "log_target.h"

namespace vorn::updater {

namespace {

using core::LogLevel;

constexpr auto kMirrorTimeout = std::chrono::seconds(15);
// One pause for each gap between attempts, read at `attempt - 1`. The array needs at least
// `kAttempts - 1` entries, or the retry loop reads past its end.
constexpr std::chrono::milliseconds kBackOff[] = {std::chrono::seconds(2), std::chrono::seconds(5)};
constexpr int kAttempts = 3;

void log(LogLevel level, std::string_view text) { core::process_logger().emit(level, kLogTarget, text); }

// Names are compared in lower case because HTTP header names ignore case: a caller's "ACCEPT"
// counts as "accept".
[[nodiscard]] bool has_header(const core::HttpHeaderList& headers, std::string_view name) {
  const auto lowered = core::ascii_lowercase(name);
  for (const auto& header : headers) {
    if (core::ascii_lowercase(header.first) == lowered) return true;
  }
  return false;
}

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// expanded again and the loop ends. `from` must not be empty: an empty pattern matches at every
// position and the loop would not finish.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

// A release document is a few kilobytes; its root attestations are bounded
// far below this. Beyond it an endpoint, or a mirror, only costs memory.
constexpr std::uint64_t kMaxReleaseDocumentBytes = 16ULL << 20;

// Keeps one answer in memory for `check` to read after the fetch. A callback that returns false
// ends the transfer; `too_large_` then tells a refusal over size from a stop request or a network
// failure.
class BodyCollector final : public core::HttpHandler {
 public:
  explicit BodyCollector(std::stop_token stop) : stop_(std::move(stop)) {}
  bool on_head(const core::HttpHead& head) override {
    head_ = head;
    // Only a successful answer's body is read; a stated length over the bound ends it here.
    if (head.status >= 200 && head.status <= 299 && head.body_length && *head.body_length > kMaxReleaseDocumentBytes) {
      too_large_ = true;
      return false;
    }
    return !stop_.stop_requested();
  }
  // Tested before the append, so `body_` stays within the bound even when the server states no
  // length. A body of exactly 16777216 bytes passes; one byte more ends the transfer.
  bool on_body(std::string_view piece) override {
    if (body_.size() + piece.size() > kMaxReleaseDocumentBytes) {
      too_large_ = true;
      return false;
    }
    body_.append(piece);
    return !stop_.stop_requested();
  }
  // Also while the server keeps us waiting: an abandoned check is cut here.
  bool on_tick() override { return !stop_.stop_requested(); }
  std::stop_token stop_;
  core::HttpHead head_;
  std::string body_;
  bool too_large_ = false;
};

} // namespace

std::string updater_user_agent() { return "vorn-updater/1.0.0"; }

UpdaterBuilder::UpdaterBuilder(Config config, core::SemanticVersion current_version)
    : config_(std::move(config)), current_version_(std::move(current_version)) {}

UpdaterBuilder UpdaterBuilder::from_state(const UpdaterState& state, const core::SemanticVersion& version,
                                          const std::optional<std::filesystem::path>& appimage) {
  UpdaterBuilder builder(state.config, version);
  builder.headers_ = state.headers;
  builder.target_ = state.target;
  builder.comparator_ = state.comparator;
  // A comparator from the state wins; the configuration flag only fills the gap when there is
  // none.
  if (!builder.comparator_ && state.config.allow_downgrades) {
    builder.comparator_ = std::make_shared<const VersionComparator>(&allow_downgrades_comparator);
  }
  if (appimage) builder.executable_path_ = *appimage;
  return builder;
}

// All or nothing: one URL that is not https refuses the whole list and leaves the earlier
// endpoints in place. On success the list replaces the configured endpoints instead of adding to
// them.
core::Expected<void, Error> UpdaterBuilder::endpoints(std::vector<core::Url> urls) {
  if (!config_.dangerous_insecure_transport_protocol) {
    for (const auto& url : urls) {
      if (url.scheme != "https") return core::unexpected(error(ErrorKind::InsecureTransportProtocol));
    }
  }
  endpoints_ = std::move(urls);
  return {};
}

// Sets a header, replacing one of the same name in any letter case. Both checks come before the
// erase, so a refused call leaves the list as it was. Control characters other than tab are
// refused because a line break in a value would begin a new header line.
core::Expected<void, Error> UpdaterBuilder::header(const std::string& name, const std::string& value) {
  if (!core::is_header_name(name)) return core::unexpected(error(ErrorKind::Http, "invalid HTTP header name"));
  for (const unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      return core::unexpected(error(ErrorKind::Http, "failed to parse header value"));
    }
  }
  const auto lowered = core::ascii_lowercase(name);
  std::erase_if(headers_, [&](const auto& header) { return core::ascii_lowercase(header.first) == lowered; });
  headers_.emplace_back(name, value);
  return {};
}

// Copies the settings, so one builder can build more than once. The stop token is not among them:
// `check_for_update` sets it on the result before calling `check`.
core::Expected<Updater, Error> UpdaterBuilder::build() const {
  Updater updater;
  // A list given through `endpoints` is used even when it is empty, and then ends in
  // EmptyEndpoints; there is no fall back to the configured list.
  updater.endpoints = endpoints_ ? *endpoints_ : config_.endpoints;
  if (updater.endpoints.empty()) return core::unexpected(error(ErrorKind::EmptyEndpoints));
  if (executable_path_) {
    updater.executable_path = *executable_path_;
  } else {
    std::error_code ec;
    // On Linux this link names the running executable. It is read only when no path was given, as
    // `from_state` does for an AppImage.
    updater.executable_path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return core::unexpected(error(ErrorKind::Io, ec.message()));
  }
  updater.headers = headers_;
  updater.timeout = timeout_;
  updater.proxy = proxy_;
  updater.target = target_;
  updater.current_version = current_version_;
  updater.comparator = comparator_;
  updater.client_hook = client_hook_;
  updater.config = config_;
  updater.bundle = bundle_;
  return updater;
}

// Percent-encodes what could be misread in a URL. The plus sign before build metadata matters
// most, since a query may read it as a space: "1.2.0+7" becomes "1.2.0%2B7".
std::string encode_version(std::string_view version) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : version) {
    if (c < 0x20 || c >= 0x7F || c == '+') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Placeholders are replaced in both spellings, because the text of a parsed URL may carry its
// braces percent-encoded. Without an explicit target, `{{target}}` becomes the system name alone.
std::string template_endpoint(std::string text, const Updater& updater) {
  const std::string version = encode_version(core::to_string(updater.current_version));
  const std::string target = updater.target.value_or(std::string(kOsName));
  const std::string arch(kArchName);
  const std::string bundle(bundle_name(updater.bundle));
  replace_all(text, "%7B%7Bcurrent_version%7D%7D", version);
  replace_all(text, "%7B%7Btarget%7D%7D", target);
  replace_all(text, "%7B%7Barch%7D%7D", arch);
  replace_all(text, "%7B%7Bbundle_type%7D%7D", bundle);
  replace_all(text, "{{current_version}}", version);
  replace_all(text, "{{target}}", target);
  replace_all(text, "{{arch}}", arch);
  replace_all(text, "{{bundle_type}}", bundle);
  return text;
}

// A network failure or a document that cannot be read as a release is remembered and the next
// endpoint is tried; an unsuccessful status also moves on but is only logged. Client failures,
// oversized bodies and malformed JSON end the check at once. ReleaseNotFound therefore means that
// no endpoint gave a successful status and none left a remembered error.
core::Expected<std::optional<Update>, Error> Updater::check() const {
  // A copy, so the default Accept header serves this request only; `evaluate_release` gets the
  // original `headers`.
  core::HttpHeaderList request_headers = headers;
  if (!has_header(request_headers, "accept")) request_headers.emplace_back("Accept", "application/json");
  const std::string target_text = target.value_or(std::string(kOsName));

  std::optional<Error> remembered;
  std::optional<RemoteRelease> release;
  nlohmann::json raw;
  for (const auto& endpoint : endpoints) {
    if (stop.stop_requested()) return core::unexpected(error(ErrorKind::HttpClient, std::string(kCheckAbandonedText)));
    const auto url = core::parse_url(template_endpoint(endpoint.text(), *this));
    if (!url) return core::unexpected(error(ErrorKind::UrlParse, "invalid URL after templating"));
    log(LogLevel::debug, "checking for updates " + url->text());

    core::HttpRequest request;
    request.url = url->text();
    request.headers = request_headers;
    request.user_agent = updater_user_agent();
    request.verify_peer = !config.dangerous_accept_invalid_certs;
    request.verify_host = !config.dangerous_accept_invalid_hostnames;
    request.total_timeout = timeout;
    request.follow_redirects = true;
    if (proxy) {
      // Credentials in a proxy URL stay out of the log.
      log(LogLevel::debug, "using proxy " + core::redact_url_credentials(*proxy));
      request.proxy = *proxy;
    }
    // Runs after the settings above, so the hook can override them, for example to turn redirects
    // off.
    if (client_hook) (*client_hook)(request);

    BodyCollector collector(stop);
    auto sent = core::http_fetch(request, collector);
    if (!sent && stop.stop_requested()) {
      return core::unexpected(error(ErrorKind::HttpClient, std::string(kCheckAbandonedText)));
    }
    // Asked before the general failure below: the handler's refusal can also surface as a failed
    // fetch, which would wrongly move on to the next endpoint.
    if (collector.too_large_) {
      return core::unexpected(error(ErrorKind::HttpClient, "error decoding response body: larger than " +
                                                               std::to_string(kMaxReleaseDocumentBytes) + " bytes"));
    }
    if (!sent) {
      if (sent.error().kind == core::HttpFailure::Kind::client) {
        return core::unexpected(error(ErrorKind::HttpClient, sent.error().text));
      }
      log(LogLevel::error, "failed to check for updates: " + sent.error().text);
      remembered = error(ErrorKind::HttpClient, sent.error().text);
      continue;
    }
    const long status = collector.head_.status;
    if (status < 200 || status > 299) {
      log(LogLevel::error, "update endpoint did not respond with a successful status code");
      continue;
    }
    // Must come before parsing, because a 204 answer has no body and would fail as malformed JSON.
    if (status == 204) {
      log(LogLevel::debug, "update endpoint returned 204 No Content");
      return std::optional<Update>{};
    }
    // Read with a nesting bound: the value is copied, logged and handed to
    // the page by code that recurses, and a body of brackets alone would
    // otherwise exhaust the stack. Nothing below the bound is built at all.
    bool too_deep = false;
    const nlohmann::json::parser_callback_t bounded = [&too_deep](int depth, nlohmann::json::parse_event_t,
                                                                  nlohmann::json&) {
      if (static_cast<std::size_t>(depth) > core::kJsonDepthLimit) too_deep = true;
      return !too_deep;
    };
    nlohmann::json document = nlohmann::json::parse(collector.body_, bounded, false);
    // Asked before `is_discarded`, since values refused by the callback may leave the result
    // discarded or incomplete, and the cause would be lost.
    if (too_deep) {
      return core::unexpected(error(ErrorKind::HttpClient, "error decoding response body: recursion limit exceeded"));
    }
    if (document.is_discarded()) {
      return core::unexpected(error(ErrorKind::HttpClient, "error decoding response body: expected value"));
    }
    log(LogLevel::debug, "update response: " + document.dump());
    auto read = read_release(document);
    if (!read) {
      log(LogLevel::error, "failed to deserialize update response: " + read.error());
      remembered = error(ErrorKind::Serialization, read.error());
      continue;
    }
    log(LogLevel::debug, "parsed release response " + core::to_string(read.value().version));
    // Forgets the failures of earlier endpoints; otherwise the test after the loop would return
    // one of them despite the release found here.
    remembered.reset();
    release = std::move(read).value();
    raw = std::move(document);
    break;
  }
  if (remembered) return core::unexpected(std::move(*remembered));
  if (!release) return core::unexpected(error(ErrorKind::ReleaseNotFound));

  EvaluationInput input;
  input.current_version = current_version;
  input.comparator = comparator;
  input.explicit_target = target;
  input.bundle = bundle;
  input.headers = headers;
  input.proxy = proxy;
  input.client_hook = client_hook;
  input.config = config;
  input.executable_path = executable_path;
  return evaluate_release(input, *release, raw, target_text);
}

// Nothing notifies the condition variable and the predicate stays false, so the wait ends only
// when the time is up or a stop is requested.
void sleep_unless_stopped(std::chrono::milliseconds pause, const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  (void)woken.wait_for(lock, stop, pause, [] { return false; });
}

// Retries failed checks, but not a final answer: a refused authorization, an unusable mirror, an
// abandoned check and "no update" return at once. "No update" arrives as an error text, so a
// success always holds an `Update`.
core::Expected<Update, std::string> check_for_update(const CheckForUpdateDeps& deps) {
  std::string failure;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (deps.stop.stop_requested()) return core::unexpected(std::string(kCheckAbandonedText));
    const bool ipv4_only = attempt == kAttempts;
    // Built anew each time, so the mirror endpoint, timeout and hook set below last for one
    // attempt.
    UpdaterBuilder builder = deps.make_builder();
    auto source = deps.authorize();
    if (!source) return core::unexpected(std::move(source).error());
    const bool mirror = source.value().has_value();
    if (mirror) {
      if (!builder.endpoints({*source.value()})) return core::unexpected(std::string(kMirrorUnavailableText));
      builder.timeout(kMirrorTimeout);
    }
    if (mirror || ipv4_only) {
      // Captures by value because the hook outlives this pass of the loop when it travels on with
      // the `Update`. With redirects off, a mirror that answers 302 counts as an unsuccessful
      // status.
      builder.client_hook([mirror, ipv4_only](core::HttpRequest& request) {
        if (mirror) request.follow_redirects = false;
        if (ipv4_only) request.ipv4_only = true;
      });
    }
    auto result = [&]() -> core::Expected<std::optional<Update>, Error> {
      auto updater = builder.build();
      if (!updater) return core::unexpected(std::move(updater).error());
      updater.value().stop = deps.stop;
      return updater.value().check();
    }();
    // Whoever gave up on the check reads nothing more: no event, no wait.
    if (deps.stop.stop_requested()) return core::unexpected(std::string(kCheckAbandonedText));
    if (result) {
      if (!result.value()) return core::unexpected(std::string(kNoUpdateText));
      if (attempt > 1) {
        core::process_logger().emit(LogLevel::info, kDesktopTarget, "update check succeeded after retrying",
                                    {{"attempt", std::to_string(attempt)}, {"ipv4_only", ipv4_only ? "true" : "false"}});
      }
      return std::move(*result.value());
    }
    failure = result.error().display();
    core::process_logger().emit(LogLevel::warn, kDesktopTarget, "update check failed",
                                {{"attempt", std::to_string(attempt)},
                                 {"ipv4_only", ipv4_only ? "true" : "false"},
                                 {"error", failure}});
    // Waits 2 seconds after the first attempt and 5 after the second; after the last there is
    // nothing to wait for.
    if (attempt < kAttempts) deps.sleep(kBackOff[attempt - 1]);
  }
  return core::unexpected("update check failed: " + failure);
}

} // namespace vorn::updater
