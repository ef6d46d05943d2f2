/*
 * Fetches an update package into memory over HTTP and carries on after a broken connection from
 * the bytes it already holds. The download loop builds a request for each try and gives the fetch
 * a fresh handler, which checks the answer's head, appends body pieces and watches for silence.
 * Bytes, length and validator live in one shared state that outlasts the tries, and the buffer's
 * size is the offset the next request resumes from. Each try ends as complete, retry or end, and
 * the loop returns the bytes, pauses and asks again, or returns the error text. The header parsers
 * decide whether a partial answer may be joined to the held bytes.
 */
#include "vorn/updater/download.h"

#include <cmath>
#include <thread>

#include <vorn/core/log.h>
#include <vorn/core/text.h>

#include "log_target.h"

namespace vorn::updater {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kConnectTimeout = std::chrono::seconds(20);
// Failures in a row that are still followed by another try: the fifth one gives up.
constexpr std::uint32_t kMostFailuresWithoutProgress = 4;

// Blanks around the number and one leading plus are accepted; a text with nothing else in it gives
// no value.
[[nodiscard]] std::optional<std::uint64_t> parse_offset(std::string_view text) {
  text = core::trim_ascii(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  return core::parse_decimal<std::uint64_t>(text);
}

struct Progress {
  std::optional<std::uint64_t> content_length;
  std::string buffer;
  std::optional<ResumeValidator> validator;
  // Empty means the next piece is reported at once. reset() leaves it alone; on_head clears it
  // when a body is announced as started.
  std::optional<Clock::time_point> last_progress_at;
  bool started = false;

  // Forgets all that belongs to one representation together: a length or validator kept without
  // its bytes would be checked against another file. As `started` falls too, the next accepted
  // head announces the download again.
  void reset() {
    buffer.clear();
    buffer.shrink_to_fit();
    content_length.reset();
    validator.reset();
    started = false;
  }
};

enum class Outcome { complete, retry, end };

struct AttemptResult {
  Outcome outcome = Outcome::complete;
  std::string text;
};

// Serves one request. It holds references to the job and the shared progress, so both must outlive
// it. A callback that gives up stores its reason through fail() and returns false; finish() then
// hands that reason to the loop.
class Attempt final : public core::HttpHandler {
 public:
  Attempt(const DownloadJob& job, Progress& progress, std::uint64_t resume_offset)
      : job_(job), progress_(progress), resume_offset_(resume_offset), sent_at_(Clock::now()) {}

  bool on_head(const core::HttpHead& head) override {
    head_seen_ = true;
    last_piece_at_ = Clock::now();
    const long status = head.status;
    const auto status_text = core::http_status_text(status);
    if (status == 200) {
      // The server sent the whole file although a range was asked for. The held bytes must go, or
      // the new body would be appended behind them.
      if (resume_offset_ > 0) progress_.reset();
      progress_.content_length = head.body_length;
      progress_.validator = resume_validator(head);
    } else if (status == 206 && resume_offset_ > 0) {
      // With the buffer emptied, the next request carries no Range and asks for the file from its
      // first byte.
      const auto restart = [this] {
        progress_.reset();
        return fail(Outcome::retry, "resume answered with a different range");
      };
      const std::string* range = head.find("content-range");
      const auto parsed = range != nullptr && core::is_visible_header_text(*range) ? parse_content_range(*range)
                                                                                   : std::nullopt;
      // The piece must begin exactly where the buffer ends. With 1000 bytes held, "bytes
      // 1000-4999/5000" continues the file, while "bytes 0-4999/5000" starts over.
      if (!parsed || parsed->start != resume_offset_) return restart();
      if (parsed->total) {
        // The parser holds start <= end < total, so the total lies past the
        // bytes already held: they never pass for a complete package. A
        // representation of another size is another file: begin again.
        if (progress_.content_length && *progress_.content_length != *parsed->total) return restart();
        progress_.content_length = parsed->total;
      }
      // A server (or a cache before it) that ignores If-Range sends the rest
      // of whatever it holds now; a validator other than ours says that is
      // another file, and the bytes would be spliced onto the old ones.
      if (const auto current = progress_.validator ? validator_in(head, progress_.validator->header) : std::nullopt;
          current && *current != progress_.validator->value) {
        // Only a differing value leads here. An answer that leaves the header out, or sends a weak
        // ETag, gives nothing to compare and goes on.
        return restart();
      }
    } else if (status == 206 || status == 416) {
      // The same range would probably be refused again, so the held bytes are dropped and the next
      // try asks for everything.
      progress_.reset();
      return fail(Outcome::retry, "unexpected " + status_text);
    } else if (status == 408 || status == 429 || (status >= 500 && status <= 599)) {
      // The buffer is kept here, so the next try can resume once the server has recovered.
      return fail(Outcome::retry, "server returned " + status_text);
    } else {
      return fail(Outcome::end, "rejected: download returned " + status_text);
    }
    // Refuses an oversized package before any of this answer's body is stored. A length equal to
    // the ceiling still passes.
    if (progress_.content_length && *progress_.content_length > job_.limits.ceiling) {
      return fail(Outcome::end, "rejected: package is implausibly large");
    }
    // A resumed body stays started and is not announced twice. Neither is a retry after a head
    // whose body never came, since nothing was reset in between.
    if (!progress_.started) {
      progress_.started = true;
      progress_.last_progress_at.reset();
      emit(package_event_started(job_.package->version, progress_.content_length));
    }
    // The limit applies to the whole buffer, not to this answer's part, which is why a 206 uses
    // the total from its range.
    limit_ = progress_.content_length.value_or(job_.limits.ceiling);
    return true;
  }

  bool on_body(std::string_view piece) override {
    last_piece_at_ = Clock::now();
    if (superseded()) return fail(Outcome::end, std::string(kSupersededText));
    progress_.buffer.append(piece);
    // Past an announced length the bytes cannot be trusted to be that file, so they are dropped
    // and fetched again. Without a length the limit is the ceiling, and another try would not make
    // the package smaller.
    if (progress_.buffer.size() > limit_) {
      if (progress_.content_length) {
        progress_.reset();
        return fail(Outcome::retry, "received more bytes than announced");
      }
      return fail(Outcome::end, "rejected: package is implausibly large");
    }
    report_progress();
    return true;
  }

  // Notices silence, which on_body cannot see because it runs only when data comes. Before the
  // head the wait counts from the handler's construction, so connecting is included; afterwards it
  // counts from the head or the latest piece.
  bool on_tick() override {
    if (stopped()) return fail(Outcome::end, std::string(kStoppedText));
    const auto now = Clock::now();
    if (!head_seen_ && now - sent_at_ > job_.limits.response_wait) {
      return fail(Outcome::retry, "no response in " + seconds_text(job_.limits.response_wait));
    }
    if (head_seen_ && now - last_piece_at_ > job_.limits.chunk_wait) {
      return fail(Outcome::retry, "no data for " + seconds_text(job_.limits.chunk_wait));
    }
    return true;
  }

  // After the transfer: the outcome of this attempt.
  AttemptResult finish(const core::Expected<void, core::HttpFailure>& sent) {
    // A callback's own reason comes first: the fetch may report the transfer it cut short as a
    // mere connection failure.
    if (result_) return *result_;
    if (!sent) {
      if (!head_seen_) return {Outcome::retry, "request failed: " + sent.error().text};
      return {Outcome::retry, "connection error: " + sent.error().text};
    }
    // Only a known length can show that the body is short. Without one, a transfer that ended
    // without an error counts as complete.
    if (progress_.content_length && progress_.buffer.size() < *progress_.content_length) {
      return {Outcome::retry, "connection closed early"};
    }
    return {Outcome::complete, {}};
  }

  void emit(const nlohmann::ordered_json& event) const {
    if (!stopped() && job_.on_event) job_.on_event(event);
  }

 private:
  bool fail(Outcome outcome, std::string text) {
    result_ = AttemptResult{outcome, std::move(text)};
    return false;
  }
  [[nodiscard]] bool stopped() const { return job_.stop != nullptr && job_.stop->load(); }
  [[nodiscard]] bool superseded() const {
    return job_.generation != nullptr && job_.generation->load() != job_.started_generation;
  }
  // Whole seconds are written as such, the rest in milliseconds: 30000 gives "30s", 1500 gives
  // "1500ms".
  [[nodiscard]] static std::string seconds_text(std::chrono::milliseconds limit) {
    const auto ms = limit.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
  }
  void report_progress() {
    const auto now = Clock::now();
    if (progress_.last_progress_at && now - *progress_.last_progress_at < job_.limits.progress_interval) return;
    progress_.last_progress_at = now;
    emit(package_event_progress(progress_.buffer.size()));
  }

  const DownloadJob& job_;
  Progress& progress_;
  std::uint64_t resume_offset_;
  Clock::time_point sent_at_;
  Clock::time_point last_piece_at_{};
  bool head_seen_ = false;
  std::uint64_t limit_ = kPackageCeiling;
  std::optional<AttemptResult> result_;
};

[[nodiscard]] std::string optional_text(const std::optional<std::uint64_t>& value) {
  return value ? std::to_string(*value) : std::string("none");
}

} // namespace

std::optional<ContentRange> parse_content_range(std::string_view text) {
  text = core::trim_ascii(text);
  if (!text.starts_with("bytes ")) return std::nullopt;
  text.remove_prefix(6);
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto range = text.substr(0, slash);
  const auto total = core::trim_ascii(text.substr(slash + 1));
  const auto hyphen = range.find('-');
  if (hyphen == std::string_view::npos) return std::nullopt;
  const auto start = parse_offset(range.substr(0, hyphen));
  const auto end = parse_offset(range.substr(hyphen + 1));
  if (!start || !end || *end < *start) return std::nullopt;
  ContentRange out{*start, std::nullopt};
  if (total == "*") return out;
  const auto value = parse_offset(total);
  // The range's last byte lies inside the representation.
  if (!value || *end >= *value) return std::nullopt;
  out.total = *value;
  return out;
}

// Weak ETags are left out because If-Range needs a strong match: a weak one may stay the same
// while the bytes differ. A missing header and an unusable one both give no value.
std::optional<std::string> validator_in(const core::HttpHead& head, ResumeValidator::Header header) {
  const bool etag = header == ResumeValidator::Header::etag;
  const auto* value = head.find(etag ? "etag" : "last-modified");
  if (value == nullptr || !core::is_visible_header_text(*value) || (etag && value->starts_with("W/"))) {
    return std::nullopt;
  }
  return *value;
}

// Tries the ETag first; a head with only a weak ETag falls back to its modification date.
std::optional<ResumeValidator> resume_validator(const core::HttpHead& head) {
  for (const auto header : {ResumeValidator::Header::etag, ResumeValidator::Header::last_modified}) {
    if (auto value = validator_in(head, header)) return ResumeValidator{header, std::move(*value)};
  }
  return std::nullopt;
}

nlohmann::ordered_json package_event_started(const std::string& version, std::optional<std::uint64_t> length) {
  nlohmann::ordered_json data;
  data["version"] = version;
  data["contentLength"] = length ? nlohmann::ordered_json(*length) : nlohmann::ordered_json(nullptr);
  return {{"event", "Started"}, {"data", std::move(data)}};
}

// `received` is the total held, not the size of the latest piece, so it can fall after a restart.
nlohmann::ordered_json package_event_progress(std::uint64_t received) {
  return {{"event", "Progress"}, {"data", {{"received", received}}}};
}

nlohmann::ordered_json package_event_reconnecting(std::uint64_t received, std::uint32_t attempt) {
  nlohmann::ordered_json data;
  data["received"] = received;
  data["attempt"] = attempt;
  return {{"event", "Reconnecting"}, {"data", std::move(data)}};
}

nlohmann::ordered_json package_event_finished() { return {{"event", "Finished"}}; }

// job.package must be set. Failures come back as text for the caller.
core::Expected<std::string, std::string> download_update_resumable(const DownloadJob& job) {
  core::HttpRequest base;
  base.url = job.package->download_url.text();
  base.user_agent = std::string(kDownloadUserAgent);
  base.connect_timeout = kConnectTimeout;
  base.follow_redirects = !(job.hold_flag && job.hold_flag());
  base.max_redirects = 10;

  Progress progress;
  // The high-water mark over all tries. It does not fall when the buffer is dropped, so a restart
  // counts as progress only once it gets past the earlier best.
  std::uint64_t best_received = 0;
  std::uint32_t failures_without_progress = 0;
  std::uint32_t reconnects = 0;
  std::string last_reason;
  const auto stopped = [&] { return job.stop != nullptr && job.stop->load(); };
  const auto emit = [&](const nlohmann::ordered_json& event) {
    if (!stopped() && job.on_event) job.on_event(event);
  };

  for (;;) {
    if (stopped()) return core::unexpected(std::string(kStoppedText));
    if (job.generation != nullptr && job.generation->load() != job.started_generation) {
      return core::unexpected(std::string(kSupersededText));
    }
    const std::uint64_t resume_offset = progress.buffer.size();
    core::HttpRequest request = base;
    request.headers.emplace_back("Accept", "application/octet-stream");
    if (resume_offset > 0) {
      // Without a validator a range could splice two different files: ask for the whole again.
      if (progress.validator) {
        // The range has an open end. If-Range makes the server send the whole file with status 200
        // if it has changed, and on_head then starts afresh.
        request.headers.emplace_back("Range", "bytes=" + std::to_string(resume_offset) + "-");
        request.headers.emplace_back("If-Range", progress.validator->value);
      } else {
        progress.reset();
      }
    }
    // Runs last, on this try's own copy, so it sees the range headers and its changes do not pile
    // up over retries.
    if (job.adjust_request) job.adjust_request(request);
    // The size is read again because the reset above may have emptied the buffer; the earlier
    // offset would then be wrong.
    Attempt attempt(job, progress, progress.buffer.size());
    const auto sent = core::http_fetch(request, attempt);
    const auto result = attempt.finish(sent);
    // A stop wins over any outcome, even a complete download.
    if (stopped()) return core::unexpected(std::string(kStoppedText));
    if (result.outcome == Outcome::end) return core::unexpected(result.text);
    if (result.outcome == Outcome::complete) {
      // The last progress event skips the interval check, so the full size is reported before the
      // finish.
      progress.last_progress_at = Clock::now();
      emit(package_event_progress(progress.buffer.size()));
      emit(package_event_finished());
      core::process_logger().emit(core::LogLevel::info, kDesktopTarget, "update download finished",
                                  {{"version", job.package->version},
                                   {"bytes", std::to_string(progress.buffer.size())},
                                   {"reconnects", std::to_string(reconnects)}});
      return std::move(progress.buffer);
    }
    last_reason = result.text;
    const std::uint64_t received = progress.buffer.size();
    // With a best of 5000, a try that restarted and broke at 3000 counts as a failure, while one
    // that reached 5001 clears the count.
    if (received > best_received) {
      best_received = received;
      failures_without_progress = 0;
    } else if (++failures_without_progress > kMostFailuresWithoutProgress) {
      core::process_logger().emit(core::LogLevel::warn, kDesktopTarget,
                                  "update download gave up: the connection kept dying",
                                  {{"reconnects", std::to_string(reconnects)},
                                   {"received", std::to_string(received)},
                                   {"total", optional_text(progress.content_length)},
                                   {"reason", last_reason}});
      return core::unexpected("stalled: " + last_reason);
    }
    ++reconnects;
    core::process_logger().emit(core::LogLevel::warn, kDesktopTarget, "update download interrupted; resuming",
                                {{"attempt", std::to_string(reconnects)},
                                 {"received", std::to_string(received)},
                                 {"total", optional_text(progress.content_length)},
                                 {"reason", last_reason}});
    progress.last_progress_at = Clock::now();
    emit(package_event_progress(received));
    emit(package_event_reconnecting(received, reconnects));
    // Doubles with each fruitless failure up to a cap: 1 second after a try that made progress,
    // then 2, 4, 8 and 8 again.
    const auto pause = std::chrono::seconds(1LL << std::min<std::uint32_t>(failures_without_progress, 3));
    if (job.sleep) {
      job.sleep(pause);
    } else {
      std::this_thread::sleep_for(pause);
    }
  }
}

} // namespace vorn::updater
