/*
 * Turns a desktop-audio capture into a published room track in two steps that share one
 * MediaPublisher. prepare_media_capture starts the capture and parks it in the prepared slot;
 * start_media_publish takes it from there, connects, publishes and spawns the feed that pushes
 * frames into the track. Preparations, starts and stops queue on op_lock, while the readings take
 * just the short slot locks. The cancel flag goes around that queue: it is raised before waiting
 * for op_lock, so a preparation still waiting for its capture gives way to the operation behind
 * it.
 */
#include "media_publish/publisher.h"

#include <future>

#include <fmt/format.h>
#include <vorn/core/log.h>
#include <vorn/core/threads.h>

#include "records/breadcrumbs.h"

namespace vorn::media_publish {

namespace {

using namespace std::chrono_literals;
using core::unexpected;
using Outcome = core::Expected<void, std::string>;

constexpr auto kStartPoll = 10ms;
constexpr auto kClosePoll = 20ms;

// Sets flags and returns without waiting for the capture to end, which is why
// prepare_media_capture polls until no capture runs before it starts a new one.
void ask_to_stop(linux_share_audio::DesktopAudioShared& shared) {
  shared.stop.store(true);
  shared.ready.store(false);
}

void set_request_id(MediaPublisher& p, std::optional<std::string> id) {
  std::lock_guard lock(p.request_lock);
  p.request_id = std::move(id);
}

template <typename T>
std::optional<T> take(std::mutex& lock, std::optional<T>& slot) {
  std::lock_guard guard(lock);
  // The exchange is needed because a moved-from optional still counts as holding a value. The lock
  // ends with this function, so slow calls on the taken value, such as a room's close, run outside
  // it.
  return std::exchange(slot, std::nullopt);
}

template <typename T>
std::shared_ptr<T> take(std::mutex& lock, std::shared_ptr<T>& slot) {
  std::lock_guard guard(lock);
  return std::exchange(slot, nullptr);
}

void breadcrumb(const PublishServices& s, std::string_view line) {
  if (s.breadcrumb) {
    s.breadcrumb(line);
  } else {
    append_breadcrumb(line);
  }
}

// Closes the room away from the runtime and waits for it at most `limit`;
// a room that does not close in time is left to finish on its own.
boost::asio::awaitable<void> close_room_within(SharedMediaRoomPtr room, core::Clock& clock,
                                               core::Clock::duration limit) {
  // Shared because the detached thread can outlive this coroutine once the limit passes; its copy
  // of `room` likewise keeps the room alive until close returns.
  auto done = std::make_shared<std::atomic<bool>>(false);
  if (!core::start_named_detached_thread("vorn-media-close", [room, done] {
        room->close();
        done->store(true);
      })) {
    // Without a thread the close runs right here, and then the limit does not apply.
    room->close();
    co_return;
  }
  const auto deadline = clock.now() + limit;
  while (!done->load() && clock.now() < deadline) {
    auto nap = clock.sleep_for(kClosePoll);
    co_await std::move(nap);
  }
}

// Runs blocking `job` on the pool, bounded by `limit`; nothing on a time-out.
template <typename F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> bounded_blocking(core::Runtime& runtime,
                                                                                 core::Clock& clock,
                                                                                 core::Clock::duration limit, F job) {
  auto blocking = runtime.run_blocking(std::move(job));
  auto racing = core::with_timeout(clock, limit, std::move(blocking));
  auto outcome = co_await std::move(racing);
  // An empty optional means that the limit passed; a job that ran and failed comes back as a
  // filled optional holding the error.
  if (!outcome) co_return std::nullopt;
  co_return std::move(outcome).value();
}

CaptureStarter starter_of(const PublishServices& s) {
  if (s.start_capture) return s.start_capture;
  return [](std::optional<std::string_view> target) { return linux_share_audio::start_desktop_audio(target); };
}

// The frames the source has not taken yet are dropped: what is sent starts
// now. A source that refuses a frame, or keeps one waiting for a second,
// ends the feed and marks the capture failed; the track stays published.
boost::asio::awaitable<void> run_shared_media_feed(core::Runtime& runtime, core::ClockPtr clock,
                                                   linux_share_audio::FrameReceiver frames,
                                                   std::shared_ptr<linux_share_audio::DesktopAudioShared> shared,
                                                   SharedMediaTrackPtr track) {
  while (frames.try_receive()) {
  }
  for (;;) {
    auto receiving = frames.receive();
    auto frame = co_await std::move(receiving);
    // Neither end marks the capture failed, so publish_failed does not count them.
    if (!frame || shared->stop.load()) co_return;
    // The job gets its own copy of the block and a share of the track, because after a time-out it
    // may still be inside capture when this iteration is over.
    auto job = [track, block = *frame] { return track->capture(block); };
    auto pushing = bounded_blocking(runtime, *clock, kFeedPushLimit, std::move(job));
    auto pushed = co_await std::move(pushing);
    if (pushed && *pushed) continue;
    VORN_WARN(kMediaLogTarget, "shared media stopped accepting audio",
              {"error", pushed ? pushed->error() : std::string("timed out")});
    // Set before the stop flag, so whoever sees the stop raised here also sees the failure.
    // `published` stays true until a stop runs.
    shared->failed.store(true);
    ask_to_stop(*shared);
    co_return;
  }
}

} // namespace

std::optional<std::string> current_request_id(MediaPublisher& p) {
  std::lock_guard lock(p.request_lock);
  return p.request_id;
}

// A start that is still connecting counts as inactive: it has emptied the prepared slot and not
// yet set `published`.
bool is_active(MediaPublisher& p) {
  if (p.published.load()) return true;
  std::lock_guard lock(p.prepared_lock);
  return p.prepared.has_value();
}

float publish_level(MediaPublisher& p) {
  std::lock_guard lock(p.capture_lock);
  return p.capture ? p.capture->level.load() : 0.0F;
}

bool publish_failed(MediaPublisher& p) {
  {
    std::lock_guard lock(p.capture_lock);
    if (p.capture && p.capture->failed.load()) return true;
  }
  std::lock_guard lock(p.room_lock);
  return p.room && p.room->disconnected();
}

boost::asio::awaitable<void> stop_publisher(MediaPublisher& p, core::Clock& clock) {
  if (auto track = take(p.track_lock, p.track)) track->mute();
  set_request_id(p, std::nullopt);
  if (auto prepared = take(p.prepared_lock, p.prepared)) ask_to_stop(*prepared->shared);
  if (auto capture = take(p.capture_lock, p.capture)) ask_to_stop(*capture);
  // The feed looks at the stop flag only after a frame arrives, so one suspended on an empty queue
  // has to be cancelled.
  if (auto feed = take(p.feed_lock, p.feed_task)) feed->cancel();
  if (auto room = take(p.room_lock, p.room)) {
    auto closing = close_room_within(room, clock, kCloseLimit);
    co_await std::move(closing);
    VORN_INFO(kMediaLogTarget, "Shared media publish stopped");
  }
  // Cleared last, so is_active stays true while published media is being torn down.
  p.published.store(false);
}

boost::asio::awaitable<Outcome> prepare_media_capture(MediaPublisher& p, PublishServices s, std::string mode,
                                                      std::optional<std::string> audio_target,
                                                      std::optional<std::string> request_id) {
  // Checked before the cancel flag is touched, so an unknown mode leaves a running preparation and
  // published media as they are.
  if (mode != "picker" && mode != "monitor" && mode != "app") {
    co_return unexpected(std::string(kUnknownMode) + mode);
  }
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    // Each preparation raises its predecessor's flag and installs its own, before queueing on
    // op_lock: the predecessor may hold that lock while it waits for its capture to start.
    std::lock_guard lock(p.cancel_lock);
    p.cancel_flag->store(true);
    p.cancel_flag = flag;
  }
  auto locking = p.op_lock.lock();
  auto guard = co_await std::move(locking);
  auto stopping = stop_publisher(p, *s.clock);
  co_await std::move(stopping);
  // The flag may have been raised while this call was queued. Checking after the stop means that
  // even a cancelled preparation has ended what ran before it.
  if (flag->load()) co_return unexpected(std::string(kCancelled));
  set_request_id(p, request_id);
  // Failures from here on must clear the request id, or stop_for_request would still take it as
  // the current one.
  auto fail = [&](std::string text) {
    set_request_id(p, std::nullopt);
    return unexpected(std::move(text));
  };

  std::string target;
  // Mode "picker" ends in kNoAppChosen, and so does "app" with an absent or empty target or with
  // the target "desktop".
  if (mode == "monitor") {
    target = "desktop";
  } else if (mode == "app" && audio_target && !audio_target->empty() && *audio_target != "desktop") {
    target = *audio_target;
  } else {
    co_return fail(std::string(kNoAppChosen));
  }

  auto running = s.capture_running ? s.capture_running : [] { return linux_share_audio::desktop_audio_capture_running(); };
  // The capture just asked to stop may need a moment to end. It is polled every 50 ms for up to 2
  // s, about 40 looks.
  const auto busy_deadline = s.clock->now() + kBusyWait;
  while (running()) {
    if (s.clock->now() >= busy_deadline) co_return fail(std::string(kAudioBusy));
    auto nap = s.clock->sleep_for(kBusyPoll);
    co_await std::move(nap);
  }

  auto started = starter_of(s)(target);
  if (!started) co_return fail("capture-failed: " + started.error());
  auto handle = std::move(started).value();

  const auto start_deadline = s.clock->now() + kCaptureStartLimit;
  // A newer preparation or a stop gives this one up while it waits.
  while (handle.start_result.wait_for(0s) != std::future_status::ready && s.clock->now() < start_deadline &&
         !flag->load()) {
    auto nap = s.clock->sleep_for(kStartPoll);
    co_await std::move(nap);
  }
  std::optional<linux_share_audio::StartResult> report;
  // Asked again because the loop may have ended on the limit or the flag, and get would block the
  // thread on a result that is not ready.
  if (handle.start_result.wait_for(0s) == std::future_status::ready) {
    try {
      report = handle.start_result.get();
    } catch (const std::future_error&) {
      // The capture ended without saying how its start went.
    }
  }
  if (!report) {
    handle.request_stop();
    co_return fail(std::string(flag->load() ? kCancelled : kCaptureDidNotStart));
  }
  if (!*report) {
    handle.request_stop();
    co_return fail("capture-failed: " + report->error());
  }
  // The start succeeded, but a cancel may have come at the same moment. No slot holds the capture
  // yet, so it must be stopped here.
  if (flag->load()) {
    handle.request_stop();
    co_return fail(std::string(kCancelled));
  }
  std::optional<PreparedCapture> previous;
  {
    std::lock_guard lock(p.prepared_lock);
    previous = std::exchange(p.prepared, PreparedCapture{handle.shared, std::move(handle.frames)});
  }
  if (previous) ask_to_stop(*previous->shared);
  co_return Outcome{};
}

boost::asio::awaitable<Outcome> start_media_publish(MediaPublisher& p, PublishServices s, std::string mode,
                                                    std::string url, std::string token,
                                                    std::optional<std::string> request_id) {
  if (mode != "prepared") co_return unexpected(std::string(kUnknownMode) + mode);
  auto locking = p.op_lock.lock();
  auto guard = co_await std::move(locking);
  // Compared under op_lock, so the id cannot change before the capture is taken. A mismatch leaves
  // the prepared capture in its slot.
  if (request_id && current_request_id(p) != request_id) co_return unexpected(std::string(kSessionChanged));
  auto prepared = take(p.prepared_lock, p.prepared);
  if (!prepared) co_return unexpected(std::string(kNothingToPlay));
  auto shared = prepared->shared;
  // The prepared slot is already empty, so after a failure here the capture is stopped for good
  // and another try needs a new preparation.
  auto give_up = [&](std::string text) {
    ask_to_stop(*shared);
    prepared.reset();
    return unexpected(std::move(text));
  };
  if (shared->stop.load() || shared->failed.load()) co_return give_up(std::string(kCaptureEnded));

  breadcrumb(s, "media publish: connecting");
  auto connector = s.connect ? s.connect : livekit_shared_media_rooms();
  // The job owns the url and token that the connector receives by reference, so they stay valid if
  // it outlasts the limit.
  auto connect_job = [connector, url = std::move(url), token = std::move(token)] { return connector(url, token); };
  auto connecting = bounded_blocking(*s.runtime, *s.clock, kConnectLimit, std::move(connect_job));
  auto connected = co_await std::move(connecting);
  // The limit counts seconds, so the text reads "Connection timed out after 15s".
  if (!connected) co_return give_up(fmt::format("Connection timed out after {}s", kConnectLimit.count()));
  if (!*connected) co_return give_up("Could not connect: " + connected->error());
  SharedMediaRoomPtr room = std::move(connected->value());

  auto publish_job = [room] { return room->publish_shared_media(); };
  auto publishing = bounded_blocking(*s.runtime, *s.clock, kPublishLimit, std::move(publish_job));
  auto published = co_await std::move(publishing);
  if (!published || !*published) {
    const std::string why = published ? published->error() : fmt::format("timed out after {}s", kPublishLimit.count());
    // The room is not in its slot yet, where stop_publisher would find it, so it is closed here.
    auto closing = close_room_within(room, *s.clock, kCloseLimit);
    co_await std::move(closing);
    co_return give_up("Could not publish the audio track: " + why);
  }
  auto track = std::move(published->value());

  // The feed may run before the slots below are filled; op_lock keeps a stop from coming in
  // between. The runtime is passed by reference and must outlive the feed.
  auto feed = s.runtime->spawn(run_shared_media_feed(*s.runtime, s.clock, std::move(prepared->frames), shared, track));
  {
    std::lock_guard lock(p.room_lock);
    p.room = room;
  }
  {
    std::lock_guard lock(p.track_lock);
    p.track = track;
  }
  {
    std::lock_guard lock(p.capture_lock);
    p.capture = shared;
  }
  std::optional<core::Task<void>> previous_feed;
  {
    std::lock_guard lock(p.feed_lock);
    previous_feed = std::exchange(p.feed_task, std::move(feed));
  }
  if (previous_feed) previous_feed->cancel();
  p.published.store(true);
  VORN_INFO(kMediaLogTarget, "Shared media publish started");
  breadcrumb(s, "media publish: started");
  co_return Outcome{};
}

boost::asio::awaitable<Outcome> stop_for_request(MediaPublisher& p, core::Clock& clock,
                                                 std::optional<std::string> request_id) {
  // A foreign id must not raise the flag, or it would cancel another request's preparation.
  if (!request_id || request_id == current_request_id(p)) {
    std::lock_guard lock(p.cancel_lock);
    p.cancel_flag->store(true);
  }
  auto locking = p.op_lock.lock();
  auto guard = co_await std::move(locking);
  if (request_id) {
    // Looked up again, since the operation ahead in the queue may have changed the id. A stop for
    // "a" while "b" is published is an error; a preparation cancelled above has cleared its id,
    // which ends in success.
    const auto current = current_request_id(p);
    if (!current || *current != *request_id) {
      if (is_active(p)) co_return unexpected(std::string(kPublisherNotStopped));
      co_return Outcome{};
    }
  }
  auto stopping = stop_publisher(p, clock);
  co_await std::move(stopping);
  co_return Outcome{};
}

boost::asio::awaitable<void> stop_on_main_page_reload(MediaPublisher& p, core::Clock& clock,
                                                      const std::function<void(std::string_view)>& crumb) {
  // Read without op_lock, so it decides just the messages. The stop runs regardless and also
  // reaches a preparation that has not filled its slot.
  if (is_active(p)) {
    VORN_WARN(kMediaLogTarget, "Main page reloaded during shared media; stopping it");
    if (crumb) {
      crumb("media publish: stopped by page reload");
    } else {
      append_breadcrumb("media publish: stopped by page reload");
    }
  }
  // Without an id stop_for_request has no error path, so its result can be dropped.
  auto stopping = stop_for_request(p, clock, std::nullopt);
  (void)co_await std::move(stopping);
}

} // namespace vorn::media_publish
