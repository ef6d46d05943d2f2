#include "local_services/radio_watch.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <span>

#include <vorn/core/curl_init.h>
#include <vorn/core/text.h>

#include "general/download_address_guard.h"
#include "local_services/radio_title.h"

namespace vorn {

namespace {

using Clock = std::chrono::steady_clock;

enum class Outcome { failed, quiet_end, stopped };

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

// What one connection's callbacks share; lives as long as the blocking job.
struct Connection {
  CURL* curl = nullptr;
  IcyStopFlag stop;
  const IcyTitleSink* sink = nullptr;
  const IcyWatchOptions* options = nullptr;
  Clock::time_point started;
  Clock::time_point last_piece;
  bool head_done = false;
  bool received = false;
  std::optional<Outcome> verdict;  // set when a callback aborts the transfer
  std::optional<std::string> metaint_header;
  bool has_location = false;
  std::optional<IcyFramer> framer;
};

curl_socket_t open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  const auto* c = static_cast<Connection*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  // A redirect (or the next address of a name) after the watch stopped.
  if (c->stop->load()) return CURL_SOCKET_BAD;
  // The page chose the URL: only publicly routable addresses, checked on the
  // address about to be used, so neither a name nor a redirect gets past it.
  if (!c->options->allow_private_targets &&
      !download_address_allowed(&address->addr, address->addrlen, DownloadAddressPolicy::public_only)) {
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Head lines of every response in a redirect chain arrive here; each status
// line starts a new head, and the blank line ends one.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* c = static_cast<Connection*>(user);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  if (line.starts_with("HTTP/") || line.starts_with("ICY ")) {
    c->metaint_header.reset();
    c->has_location = false;
    return length;
  }
  const std::string_view trimmed = core::trim_ascii(line);
  if (!trimmed.empty()) {
    const auto colon = line.find(':');
    const std::string name =
        colon == std::string_view::npos ? std::string() : core::ascii_lowercase(core::trim_ascii(line.substr(0, colon)));
    if (name == "location") c->has_location = true;
    if (name == "icy-metaint") {
      // Only the line break goes; the value's own spaces decide its validity.
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      c->metaint_header = std::string(value);
    }
    return length;
  }
  long status = 0;
  curl_easy_getinfo(c->curl, CURLINFO_RESPONSE_CODE, &status);
  // curl follows a redirect (within its limit and schemes); the next head decides.
  if (status >= 300 && status < 400 && c->has_location) return length;
  c->head_done = true;
  c->last_piece = Clock::now();
  if (status < 200 || status > 299) {
    c->verdict = Outcome::failed;
    return 0;
  }
  const auto metaint = parse_icy_metaint(c->metaint_header);
  if (!metaint) {
    c->verdict = Outcome::quiet_end;
    return 0;
  }
  c->framer.emplace(*metaint, [c](const std::optional<std::string>& title) {
    if (!c->stop->load()) (*c->sink)(title);
  });
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* c = static_cast<Connection*>(user);
  if (c->stop->load()) {
    c->verdict = Outcome::stopped;
    return 0;
  }
  if (!c->framer) {  // a body without a head we accepted
    c->verdict = Outcome::failed;
    return 0;
  }
  const std::size_t length = size * count;
  c->received = true;
  c->last_piece = Clock::now();
  c->framer->feed(std::span(reinterpret_cast<const std::uint8_t*>(data), length));
  return length;
}

// Called about once a second and on every piece: enforces the stop flag and
// the head and read limits.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* c = static_cast<Connection*>(user);
  const auto now = Clock::now();
  if (c->stop->load()) {
    c->verdict = Outcome::stopped;
    return 1;
  }
  if (!c->head_done ? now - c->started >= c->options->head_timeout
                    : now - c->last_piece >= c->options->read_timeout) {
    c->verdict = Outcome::failed;
    return 1;
  }
  return 0;
}

struct AttemptResult {
  Outcome outcome = Outcome::failed;
  bool received = false;
};

AttemptResult read_connection(CURL* curl, const std::string& url, const IcyStopFlag& stop, const IcyTitleSink& sink,
                              const IcyWatchOptions& options) {
  // The job may have waited in the pool's queue while the watch was stopped:
  // a stopped watch neither looks its host up nor connects.
  if (stop->load()) return AttemptResult{Outcome::stopped, false};
  Connection c;
  c.curl = curl;
  c.stop = stop;
  c.sink = &sink;
  c.options = &options;
  c.started = Clock::now();

  curl_slist* headers = curl_slist_append(nullptr, "Icy-MetaData: 1");
  // SHOUTcast-style servers answer with this status line in place of an HTTP
  // one; the head that follows is an ordinary one. Any other ICY status is no
  // status line curl knows, so it stays a failure.
  curl_slist* aliases = curl_slist_append(nullptr, "ICY 200 OK");
  curl_easy_reset(curl);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, std::string(kIcyUserAgent).c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.head_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kIcyMaxRedirects);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTP200ALIASES, aliases);
  // A response without a status line has no status in 200-299.
  curl_easy_setopt(curl, CURLOPT_HTTP09_ALLOWED, 0L);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &c);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &c);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &c);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &c);
  (void)curl_easy_perform(curl);  // every way it ends is a failure unless a callback said otherwise
  curl_slist_free_all(headers);
  curl_slist_free_all(aliases);
  return AttemptResult{c.verdict.value_or(Outcome::failed), c.received};
}

} // namespace

boost::asio::awaitable<void> run_icy_watch(core::Runtime& runtime, std::string url, IcyStopFlag stop,
                                           IcyTitleSink sink, IcyWatchOptions options) {
  if (!core::ensure_curl_initialised()) co_return;
  // Shared with the blocking reads: a cancelled watch may leave one running
  // until it sees the stop flag.
  auto curl = std::shared_ptr<CURL>(curl_easy_init(), CurlDeleter{});
  if (!curl) co_return;
  auto shared_sink = std::make_shared<IcyTitleSink>(std::move(sink));
  auto shared_options = std::make_shared<IcyWatchOptions>(std::move(options));
  auto shared_url = std::make_shared<std::string>(std::move(url));
  core::Clock& clock = *shared_options->clock;

  unsigned failures = 0;
  for (;;) {
    if (stop->load()) co_return;
    const auto attempt_started = clock.now();
    // A named job: g++ 12 may destroy a capturing temporary twice inside co_await.
    std::function<AttemptResult()> job = [curl, shared_url, stop, shared_sink, shared_options] {
      return read_connection(curl.get(), *shared_url, stop, *shared_sink, *shared_options);
    };
    auto pending_result = runtime.run_blocking(std::move(job));
    const AttemptResult result = co_await std::move(pending_result);
    if (result.outcome != Outcome::failed || stop->load()) co_return;
    (*shared_sink)(std::nullopt);
    std::chrono::seconds wait{3};
    if (result.received && clock.now() - attempt_started >= std::chrono::seconds(10)) {
      failures = 0;
    } else {
      ++failures;
      if (failures > 4) co_return;
      wait = std::chrono::seconds(3 << (failures - 1));
    }
    co_await clock.sleep_for(wait);
  }
}

IcyWatchSlot::~IcyWatchSlot() {
  std::lock_guard lock(mutex_);
  stop_watch(watch_);
}

void IcyWatchSlot::stop_watch(std::optional<Watch>& slot) {
  if (!slot) return;
  Watch watch = std::move(*slot);
  slot.reset();
  watch.stop_flag->store(true);
  watch.task.cancel();
}

core::Expected<void, std::string> IcyWatchSlot::start(core::Runtime& runtime, std::string_view url, IcyTitleSink sink,
                                                      IcyWatchOptions options) {
  const std::string_view trimmed = core::trim_unicode(url);
  if (trimmed.empty()) return core::unexpected(std::string(kEmptyStreamUrlText));
  auto stop_flag = std::make_shared<std::atomic<bool>>(false);
  Watch next{stop_flag, runtime.spawn(run_icy_watch(runtime, std::string(trimmed), stop_flag, std::move(sink),
                                                    std::move(options)))};
  std::lock_guard lock(mutex_);
  if (poisoned_) {
    // Never registered, so nothing else could stop it.
    std::optional<Watch> orphan(std::move(next));
    stop_watch(orphan);
    return core::unexpected(std::string(kIcyWatchLockPoisonedText));
  }
  try {
    stop_watch(watch_);
    watch_.emplace(std::move(next));
  } catch (...) {
    poisoned_ = true;
    throw;
  }
  return {};
}

core::Expected<void, std::string> IcyWatchSlot::stop() {
  std::lock_guard lock(mutex_);
  if (poisoned_) return core::unexpected(std::string(kIcyWatchLockPoisonedText));
  try {
    stop_watch(watch_);
  } catch (...) {
    poisoned_ = true;
    throw;
  }
  return {};
}

} // namespace vorn
