#include "local_services/obs_ingest.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <vorn/core/atomic_file.h>
#include <vorn/core/files.h>
#include <vorn/core/fs_error.h>
#include <vorn/core/log.h>
#include <vorn/core/text.h>

namespace vorn {

namespace {

using Clock = std::chrono::steady_clock;


ObsSettings fresh_settings() { return ObsSettings{0, new_obs_token(), false}; }

// With settings_lock held.
ObsSettings& cached_settings(ObsIngestShared& ingest) {
  if (!ingest.settings) {
    std::optional<ObsSettings> loaded;
    if (const auto path = obs_settings_path(ingest)) {
      if (const auto text = core::try_read_file(*path)) loaded = parse_obs_settings(*text);
    }
    ingest.settings = loaded ? std::move(*loaded) : fresh_settings();
  }
  return *ingest.settings;
}

// With settings_lock held: the file replaced whole through a flushed
// temporary sibling, owner-only, so a crash never leaves half a token.
void write_settings_file(const ObsIngestShared& ingest, const ObsSettings& settings) {
  const auto path = obs_settings_path(ingest);
  if (!path) return;
  std::error_code ignored;
  std::filesystem::create_directories(path->parent_path(), ignored);
  auto written = core::write_file_atomically(
      *path, obs_settings_text(settings),
      {.temp_name = std::string(kObsSettingsName) + ".tmp", .mode = 0600});
  std::string error;
  if (!written) {
    error = written.error().text();
  } else if (::chmod(path->c_str(), 0600) != 0) {
    error = core::os_error_text(errno);
  }
  if (!error.empty()) VORN_WARN(kObsLogTarget, "obs settings could not be saved", {"error", error});
}

} // namespace

void ObsNotifier::notify_all() {
  {
    std::lock_guard lock(mutex_);
    ++generation_;
    for (ObsWaiter* waiter : waiters_) waiter->wake();
  }
  cv_.notify_all();
}

std::uint64_t ObsNotifier::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

bool ObsNotifier::wait_for(std::uint64_t seen, Clock::duration timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return generation_ != seen; });
}

ObsWaiter::ObsWaiter(std::initializer_list<const ObsNotifier*> notifiers) {
  for (const ObsNotifier* notifier : notifiers) {
    if (notifier == nullptr) continue;
    std::lock_guard lock(notifier->mutex_);
    notifier->waiters_.push_back(this);
    notifiers_.push_back(notifier);
  }
}

ObsWaiter::~ObsWaiter() {
  for (const ObsNotifier* notifier : notifiers_) {
    std::lock_guard lock(notifier->mutex_);
    std::erase(notifier->waiters_, this);
  }
}

// Under the signalling notifier's lock; takes only the waiter's own.
void ObsWaiter::wake() {
  {
    std::lock_guard lock(mutex_);
    ++wakes_;
  }
  cv_.notify_all();
}

void ObsWaiter::wait_for(Clock::duration timeout) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, timeout, [&] { return wakes_ != seen_; });
  seen_ = wakes_;
}

void ObsStream::end() {
  if (!ended.exchange(true)) VORN_INFO(kObsLogTarget, "obs stream ended");
  changed.notify_all();
}

void ObsStream::close() {
  end();
  if (closed.exchange(true)) return;
  if (handlers) {
    handlers->tracks_on.store(false);
    handlers->state_on.store(false);
  }
  if (peer_connection) peer_connection->Close();
}

std::optional<std::filesystem::path> obs_settings_path(const ObsIngestShared& ingest) {
  if (!ingest.env.app_data_dir) return std::nullopt;
  auto dir = ingest.env.app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / kObsSettingsName;
}

ObsSettings load_obs_settings(ObsIngestShared& ingest) {
  std::lock_guard lock(ingest.settings_lock);
  return cached_settings(ingest);
}

void save_obs_settings(ObsIngestShared& ingest, const ObsSettings& settings) {
  std::lock_guard lock(ingest.settings_lock);
  write_settings_file(ingest, settings);
  ingest.settings = settings;
}

ObsSettings update_obs_settings(ObsIngestShared& ingest, const std::function<void(ObsSettings&)>& change) {
  std::lock_guard lock(ingest.settings_lock);
  ObsSettings next = cached_settings(ingest);
  change(next);
  write_settings_file(ingest, next);
  ingest.settings = next;
  return next;
}

void clear_current_obs_stream(ObsIngestShared& ingest, const ObsStreamPtr& stream) {
  std::lock_guard lock(ingest.stream_lock);
  if (ingest.current_stream == stream) ingest.current_stream.reset();
}

bool obs_stream_connected(ObsIngestShared& ingest) {
  std::lock_guard lock(ingest.stream_lock);
  return ingest.current_stream && !ingest.current_stream->ended.load();
}

std::optional<std::string> recent_obs_rejection(ObsIngestShared& ingest) {
  std::lock_guard lock(ingest.rejection_lock);
  if (!ingest.last_rejection || Clock::now() - ingest.last_rejection->at >= ingest.timings.rejection_shown) {
    return std::nullopt;
  }
  return ingest.last_rejection->reason;
}

void record_obs_rejection(ObsIngestShared& ingest, std::string_view reason, bool announce) {
  {
    std::lock_guard lock(ingest.rejection_lock);
    ingest.last_rejection = ObsRejection{std::string(reason), Clock::now()};
  }
  if (announce && ingest.env.emit_rejected) ingest.env.emit_rejected(reason);
}

ObsStreamClaim& ObsStreamClaim::operator=(ObsStreamClaim&& other) noexcept {
  if (this != &other) {
    release();
    stream_ = std::move(other.stream_);
    ingest_ = std::move(other.ingest_);
  }
  return *this;
}

void ObsStreamClaim::release() {
  if (!stream_) return;
  if (stream_->ended.load()) {
    if (ingest_) clear_current_obs_stream(*ingest_, stream_);
    stream_->close();
  } else {
    stream_->claimed.store(false);
    VORN_INFO(kObsLogTarget, "obs stream parked");
  }
  stream_.reset();
  ingest_.reset();
}

ObsStreamPtr try_claim_obs_stream(ObsIngestShared& ingest) {
  ObsStreamPtr dead;
  {
    std::lock_guard lock(ingest.stream_lock);
    if (!ingest.current_stream) return nullptr;
    if (!ingest.current_stream->ended.load()) {
      if (ingest.current_stream->claimed.exchange(true)) return nullptr;
      return ingest.current_stream;
    }
    dead = std::move(ingest.current_stream);
    ingest.current_stream.reset();
  }
  dead->close();
  return nullptr;
}

void end_obs_stream_on_picture_stop(const ObsStreamClaim& claim, std::string_view why) {
  VORN_WARN(kObsLogTarget, "obs picture stopped; ending the stream", {"why", std::string(why)});
  if (claim.stream()) claim.stream()->end();
}

namespace {

// Counts the caller among the waiting consumers for as long as it lives.
class WaitingConsumer {
 public:
  explicit WaitingConsumer(ObsIngestShared& ingest) : ingest_(ingest) { ingest_.waiting_consumers.fetch_add(1); }
  ~WaitingConsumer() { ingest_.waiting_consumers.fetch_sub(1); }
  WaitingConsumer(const WaitingConsumer&) = delete;
  WaitingConsumer& operator=(const WaitingConsumer&) = delete;

 private:
  ObsIngestShared& ingest_;
};

std::optional<media_bindings::MediaTrack> copy_track(std::mutex& lock,
                                                     const std::optional<media_bindings::MediaTrack>& slot) {
  std::lock_guard guard(lock);
  return slot;
}

} // namespace

core::Expected<ObsFeed, std::string> wait_for_obs_stream(const ObsIngestPtr& ingest, std::chrono::milliseconds limit,
                                                         const std::atomic<bool>& stop,
                                                         std::shared_ptr<const ObsNotifier> cancel_signal) {
  using core::unexpected;
  // Signals from here on cancel; none from before the wait.
  const ObsCancel cancel(std::move(cancel_signal));
  if (auto started = start_obs_endpoint(ingest); !started) return unexpected(std::move(started).error());
  WaitingConsumer counted(*ingest);
  const auto& timings = ingest->timings;
  const auto connect_deadline = Clock::now() + limit;
  VORN_INFO(kObsLogTarget, "waiting for obs");
  const auto cancelled = [] { return unexpected(std::string(kObsWaitCancelled)); };

  ObsStreamPtr stream;
  {
    ObsWaiter waiter{&ingest->stream_arrived, cancel.notifier()};
    for (;;) {
      if (stop.load()) return cancelled();
      stream = try_claim_obs_stream(*ingest);
      if (stream) break;
      if (cancel.signalled()) return cancelled();
      const auto now = Clock::now();
      if (now >= connect_deadline) return unexpected(std::string(kObsNotConnected));
      waiter.wait_for(std::min<Clock::duration>(timings.connect_tick, connect_deadline - now));
    }
  }
  ObsStreamClaim claim(stream, ingest);

  const auto video_deadline = Clock::now() + timings.video_track;
  std::optional<media_bindings::MediaTrack> video;
  {
    ObsWaiter waiter{&stream->changed, cancel.notifier()};
    for (;;) {
      video = copy_track(stream->video_lock, stream->video_track);
      if (video) break;
      if (stop.load()) return cancelled();
      if (stream->ended.load() || Clock::now() >= video_deadline) {
        stream->end();
        return unexpected(std::string(kObsNoVideo));
      }
      if (cancel.signalled()) return cancelled();
      waiter.wait_for(timings.video_tick);
    }
  }

  // The frame stream wakes only for pictures and its end, so a cancel here
  // is seen within one turn.
  auto frames = std::make_unique<media_bindings::NativeVideoStream>(*video, 1);
  const auto picture_deadline = Clock::now() + timings.first_picture;
  std::optional<media_bindings::I420Frame> first;
  for (;;) {
    if (stop.load()) return cancelled();
    if (stream->ended.load()) return unexpected(std::string(kObsStoppedEarly));
    if (cancel.signalled()) return cancelled();
    const auto now = Clock::now();
    if (now >= picture_deadline) {
      stream->end();
      return unexpected(std::string(kObsNoPicture));
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::min<Clock::duration>(timings.connect_tick, picture_deadline - now));
    first = frames->next_frame(std::max(wait, std::chrono::milliseconds(1)));
    if (first) break;
    if (frames->ended()) {
      // OBS's track ended before it showed a picture.
      if (cancel.signalled()) return cancelled();
      stream->end();
      return unexpected(std::string(kObsNoPicture));
    }
  }
  auto audio = copy_track(stream->audio_lock, stream->audio_track);
  VORN_INFO(kObsLogTarget, "obs stream claimed", {"width", first->width}, {"height", first->height},
            {"audio", audio.has_value()});
  return ObsFeed{std::move(audio), std::move(*first), std::move(frames), std::move(claim)};
}

} // namespace vorn
