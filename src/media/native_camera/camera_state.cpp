/*
 * Takes a camera from request to published track and back down, working on a shared CameraState. A
 * start or stop claims its revision, shuts down the running feed, takes the track lock, and asks
 * moved_on between its waits whether a newer request has overtaken it. Frames travel separately:
 * the sink stamps each arrival into the CameraFeed, where the start and the watchdog read it.
 * Where the revision and slot locks nest, the revision lock comes first. The call lane at the end
 * shares the open job but stores its outcome in its own slot.
 */
#include "media/native_camera/camera_state.h"

#include <pthread.h>

#include <algorithm>
#include <limits>
#include <system_error>
#include <thread>

#include <vorn/core/log.h>

namespace vorn::native_camera {

namespace {

using linux_camera::CameraCapture;
using std::chrono::duration_cast;

constexpr std::uint32_t kBoundWidth = 640;
constexpr std::uint32_t kBoundHeight = 360;

std::int64_t saturating_us(core::Clock::duration elapsed) {
  using Micro = std::chrono::duration<double, std::micro>;
  // The range is tested in double first, because an out of range count cannot be converted to
  // int64. A negative elapsed time becomes 0.
  const double us = duration_cast<Micro>(elapsed).count();
  if (us >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) return std::numeric_limits<std::int64_t>::max();
  return std::max<std::int64_t>(0, duration_cast<std::chrono::microseconds>(elapsed).count());
}

// Whether the frame may go on under the feed's rate cap; records it when so.
bool admit(CameraFeed& feed, std::int64_t timestamp_us) {
  const std::uint64_t us = static_cast<std::uint64_t>(timestamp_us);
  // Stamps are shifted by one so that 0 can keep meaning that nothing was admitted yet: a frame at
  // 0 µs is stored as 1. The largest value stays as it is, since adding one would wrap to 0.
  const std::uint64_t stamp = us == std::numeric_limits<std::uint64_t>::max() ? us : us + 1;
  const std::uint64_t cap = feed.fps_cap.load();
  // Without a cap the stamp is still recorded, so a cap set during the run measures from the
  // newest frame.
  if (cap == 0) {
    feed.last_admitted_us.store(stamp);
    return true;
  }
  // A cap of 30 gives 33333 µs. After a stamp of 1, a frame at 33332 µs (stamp 33333) is refused
  // and one at 33333 µs (stamp 33334) goes on. Caps above one million give 0, which refuses
  // nothing by time.
  const std::uint64_t interval = cap > 1'000'000 ? 0 : 1'000'000 / cap;
  std::uint64_t last = feed.last_admitted_us.load();
  // A stamp older than the last counts as a gap of 0; the plain unsigned difference would wrap to
  // a huge one and let the frame through.
  if (last != 0 && (stamp > last ? stamp - last : 0) < interval) return false;
  // Two writers racing inside one interval: only one wins the swap.
  return feed.last_admitted_us.compare_exchange_strong(last, stamp);
}

// Turns a thrown exception into error text, so both callers meet a failed open in one form after
// their wait.
core::Expected<CameraCapture, std::string> run_open_job(const CameraServices& services,
                                                        const std::optional<std::string>& device,
                                                        linux_camera::CameraRequest request, CameraState& state,
                                                        std::uint64_t rev, linux_camera::CameraFrameSink sink) {
  try {
    return open_camera_task(services, device, request, state, rev, std::move(sink));
  } catch (const std::exception& e) {
    return core::unexpected(std::string(e.what()));
  }
}

// The publication taken out of the slot, or the room's own camera track.
std::optional<CameraPublication> take_publication(CameraState& state, CameraRoom& room) {
  {
    // The slot goes first, as it may hold a track that an earlier unpublish could not remove.
    // Taking it empties the slot, so the caller must put it back if the track stays. The lock ends
    // before the room is asked.
    std::lock_guard lock(state.slot_lock);
    if (state.publication) return std::exchange(state.publication, std::nullopt);
  }
  return room.local_camera_publication();
}

void keep_publication(CameraState& state, CameraPublication publication) {
  std::lock_guard lock(state.slot_lock);
  if (!state.publication) state.publication = std::move(publication);
}

CameraFeedPtr current_feed(CameraState& state) {
  // The copied pointer keeps the feed alive after the lock is released, even if a new start puts
  // another feed in the slot.
  std::lock_guard lock(state.slot_lock);
  return state.feed;
}

} // namespace

// Each value is clamped on its own, so the aspect ratio can change: 3840 × 1080 becomes 1920 ×
// 1080. All zeros become 160 × 120 at 10 fps and 150000.
CameraOptions normalise_camera_options(CameraOptions options) {
  options.width = std::clamp<std::uint32_t>(options.width, 160, 1920);
  options.height = std::clamp<std::uint32_t>(options.height, 120, 1080);
  options.fps = std::clamp<std::uint32_t>(options.fps, 10, 30);
  options.bitrate = std::clamp<std::uint64_t>(options.bitrate, 150'000, 4'000'000);
  return options;
}

std::optional<CameraPicture> camera_preview(CameraState& state) {
  auto feed = current_feed(state);
  if (!feed) return std::nullopt;
  std::unique_lock preview(feed->preview.lock, std::try_to_lock);
  if (!preview.owns_lock() || !feed->preview.frame) return std::nullopt;
  return CameraPicture{feed->preview.frame, feed->preview.timestamp_us};
}

bool camera_has_failed(CameraState& state) {
  auto feed = current_feed(state);
  // A stopped feed stays in the slot, so stalled alone would go on reporting a failure after the
  // camera was shut down.
  return feed && feed->stalled.load() && !feed->stopped.load();
}

bool advance_camera_revision(CameraState& state, std::uint64_t rev) {
  std::lock_guard lock(state.revision_lock);
  // Check and store share one lock, so two callers with the same number cannot both win. After 5,
  // another 5 is refused and 6 is accepted. The count starts at 0, so the first accepted revision
  // is at least 1.
  if (state.closed.load() || rev <= state.revision.load()) return false;
  state.revision.store(rev);
  return true;
}

void shut_down_camera_feed(CameraState& state) {
  std::optional<core::Task<void>> watchdog;
  CameraFeedPtr feed;
  std::optional<CameraCapture> capture;
  {
    std::lock_guard lock(state.slot_lock);
    // Emptying the slots under the lock gives each watchdog and capture to one caller, which then
    // ends them outside the lock. A repeated call finds them empty and does no harm.
    watchdog = std::exchange(state.watchdog, std::nullopt);
    // The feed is copied, not taken out, because camera_preview and camera_has_failed still read
    // it from the slot.
    feed = state.feed;
    capture = std::exchange(state.capture, std::nullopt);
  }
  if (watchdog) watchdog->cancel();
  // Set before the capture closes, so the sink drops frames that arrive while it winds down.
  if (feed) feed->stopped.store(true);
  if (capture) close_camera_capture(std::move(*capture));
}

void close_camera_state(CameraState& state) {
  {
    std::lock_guard lock(state.revision_lock);
    // A start holds this same lock while it stores its capture. Either the capture is already in
    // the slot and the shutdown below takes it, or the start sees closed and closes the capture
    // itself.
    state.closed.store(true);
  }
  shut_down_camera_feed(state);
}

void close_camera_capture(CameraCapture capture) {
  try {
    std::thread closer([capture = std::move(capture)]() mutable {
      pthread_setname_np(pthread_self(), "vorn-camera-close");
      capture.close();
    });
    closer.detach();
  } catch (const std::system_error&) {
    // The closure, and with it the capture, was destroyed: closed in place.
  }
}

boost::asio::awaitable<core::Expected<void, std::string>> unpublish_camera_track(CameraState& state, CameraRoom& room,
                                                                                core::Clock& clock) {
  auto publication = take_publication(state, room);
  if (!publication) co_return core::Expected<void, std::string>{};
  // Awaitables are built as named locals: g++ 12 mishandles temporaries
  // inside a co_await expression.
  auto unpublishing = room.unpublish(*publication);
  // The result has two layers: the outer one tells whether the deadline was met, the inner one
  // what the room answered.
  auto bounded = core::with_timeout(clock, kUnpublishLimit, std::move(unpublishing));
  auto removed = co_await std::move(bounded);
  if (removed && *removed) co_return core::Expected<void, std::string>{};
  if (removed) {
    // The room refused: finished only when the room no longer has the track.
    auto still = room.local_camera_publication();
    // A different sid means the room now holds some other track, so this one is gone.
    if (!still || still->sid != publication->sid) co_return core::Expected<void, std::string>{};
  }
  // Reached after a timeout, or a refusal with the track still in the room. The next start or stop
  // finds the publication in the slot and tries again.
  keep_publication(state, std::move(*publication));
  co_return core::unexpected(std::string(kTrackStillClosing));
}

linux_camera::CameraFrameSink camera_frame_sink(CameraFeedPtr feed, CameraVideoSourcePtr source,
                                                core::ClockPtr clock) {
  return [feed = std::move(feed), source = std::move(source), clock = std::move(clock)](linux_camera::FramePtr frame) {
    if (feed->stopped.load()) return;
    const auto elapsed = clock->now() - feed->started_at;
    const std::int64_t timestamp_us = saturating_us(elapsed);
    const auto ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, duration_cast<std::chrono::milliseconds>(elapsed).count()));
    // Stored before the rate cap is applied, so frames the cap refuses still prove to the watchdog
    // that the camera is alive. A picture within the first millisecond is stored as 1, as 0 would
    // read as no picture.
    feed->last_picture_ms.store(ms == 0 ? 1 : ms);
    if (!admit(*feed, timestamp_us)) return;

    const auto w = static_cast<std::uint32_t>(frame->width);
    const auto h = static_cast<std::uint32_t>(frame->height);
    // Exceeding one bound is enough: 640 × 480 fits the width but not the height, so it is scaled.
    if (feed->limit_to_360p.load() && (w > kBoundWidth || h > kBoundHeight)) {
      const auto [bw, bh] = linux_camera::fitted_size(w, h, kBoundWidth, kBoundHeight);
      auto bounded = media_bindings::crop_and_scale_i420(*frame, 0, 0, frame->width, frame->height,
                                                         static_cast<int>(bw), static_cast<int>(bh));
      // When scaling fails, the source misses this frame but the preview below still takes it.
      if (bounded) source->capture(*bounded, timestamp_us);
    } else {
      source->capture(*frame, timestamp_us);
    }

    // The capture thread skips the update when a reader holds the lock; a later admitted frame
    // brings a newer picture.
    std::unique_lock preview(feed->preview.lock, std::try_to_lock);
    if (!preview.owns_lock()) return;
    feed->preview.frame = std::move(frame);
    feed->preview.timestamp_us = timestamp_us;
  };
}

boost::asio::awaitable<void> camera_watchdog(CameraFeedPtr feed, core::ClockPtr clock) {
  for (;;) {
    co_await clock->sleep_for(kWatchdogPeriod);
    if (feed->stopped.load()) co_return;
    const auto since_start =
        std::max<std::int64_t>(0, duration_cast<std::chrono::milliseconds>(clock->now() - feed->started_at).count());
    const auto last = static_cast<std::int64_t>(feed->last_picture_ms.load());
    // The clock is read before the last picture time, so a picture landing in between can make
    // last the larger. The gap is then 0.
    const auto gap_ms = std::max<std::int64_t>(0, since_start - last);
    // Whole seconds are compared: 3999 ms counts as 3 and the loop goes on, 4000 ms counts as 4
    // and is a stall.
    if (static_cast<std::uint64_t>(gap_ms / 1000) <= kStallSeconds) continue;
    VORN_WARN(kCameraLogTarget, "native camera stopped sending pictures");
    // The watchdog just sets the flag and ends. The capture stays in its slot until a shutdown
    // takes it.
    feed->stalled.store(true);
    co_return;
  }
}

core::Expected<CameraCapture, std::string> open_camera_task(const CameraServices& services,
                                                            const std::optional<std::string>& device,
                                                            linux_camera::CameraRequest request, CameraState& state,
                                                            std::uint64_t rev, linux_camera::CameraFrameSink sink) {
  // The job may have waited for a pool thread, so this avoids switching on a camera that is no
  // longer wanted. Being overtaken during the open itself is left to the callers' checks
  // afterwards.
  if (state.moved_on(rev)) return core::unexpected(std::string(kCameraCancelled));
  auto capture = linux_camera::open_camera(services.io, device, request, std::move(sink));
  if (capture) VORN_INFO(kCameraLogTarget, "native camera open", {"camera", capture->label()});
  return capture;
}

boost::asio::awaitable<core::Expected<void, std::string>> start_camera(CameraServices services, CameraStatePtr state,
                                                                      CameraRoomPtr room, std::uint64_t rev,
                                                                      CameraOptions options) {
  using Result = core::Expected<void, std::string>;
  auto fail = [](std::string_view text) -> Result { return core::unexpected(std::string(text)); };
  core::Clock& clock = *services.clock;

  options = normalise_camera_options(options);
  // The revision advances before the track lock is awaited, so an older start holding that lock
  // sees it has been overtaken and gives up early.
  if (!advance_camera_revision(*state, rev)) co_return fail(kCameraCancelled);
  shut_down_camera_feed(*state);
  auto track_guard = co_await state->track_lock.lock();
  // Several requests may have queued for the lock. If 6 was accepted while 5 waited, 5 ends here.
  if (state->moved_on(rev)) co_return fail(kCameraCancelled);
  auto clearing = unpublish_camera_track(*state, *room, clock);
  if (auto cleared = co_await std::move(clearing); !cleared) co_return cleared;

  auto source = room->create_video_source(options.width, options.height);
  // The start time is taken before the open, so frame stamps include the time the camera took to
  // open.
  auto feed = std::make_shared<CameraFeed>(clock.now());
  {
    std::lock_guard lock(state->slot_lock);
    state->feed = feed;
  }
  const linux_camera::CameraRequest request{options.width, options.height, options.fps};
  auto sink = camera_frame_sink(feed, source, services.clock);
  auto open_job = [services, device = options.device, request, state, rev, sink = std::move(sink)]() mutable {
    return run_open_job(services, device, request, *state, rev, std::move(sink));
  };
  auto opening = services.runtime->run_blocking(std::move(open_job));
  auto opened = co_await std::move(opening);
  if (!opened) {
    feed->stopped.store(true);
    co_return core::unexpected(std::move(opened).error());
  }
  {
    // Held from the check until the capture is stored. Otherwise a newer request could be accepted
    // and run its shutdown in between, find the slot empty, and leave this camera running.
    std::unique_lock claim(state->revision_lock);
    if (state->moved_on(rev)) {
      claim.unlock();
      feed->stopped.store(true);
      close_camera_capture(std::move(*opened));
      co_return fail(kCameraCancelled);
    }
    std::optional<CameraCapture> previous;
    {
      std::lock_guard slot(state->slot_lock);
      previous = std::exchange(state->capture, std::move(*opened));
    }
    if (previous) previous->close();
  }

  // The limit counts from the finished open, so a slow open does not use it up.
  const auto deadline = clock.now() + kFirstPictureLimit;
  while (feed->last_picture_ms.load() == 0) {
    if (state->moved_on(rev)) {
      // A newer start fills the slots after it gets the track lock, which this one still holds, so
      // this cannot shut down the newer camera.
      shut_down_camera_feed(*state);
      co_return fail(kCameraCancelled);
    }
    if (clock.now() >= deadline) {
      shut_down_camera_feed(*state);
      co_return fail(kNoPicture);
    }
    co_await clock.sleep_for(kFirstPicturePoll);
  }

  CameraPublishOptions publish;
  publish.max_bitrate = options.bitrate;
  publish.max_framerate = static_cast<double>(options.fps);
  auto publishing = room->publish_camera(source, publish);
  auto bounded = core::with_timeout(clock, kPublishLimit, std::move(publishing));
  auto published = co_await std::move(bounded);
  if (!published || !*published) {
    // After a timeout the room may hold the track although no publication came back; the unpublish
    // then falls back on the room's own camera track.
    shut_down_camera_feed(*state);
    (void)co_await unpublish_camera_track(*state, *room, clock);
    const std::string why = published ? published->error() : "deadline has elapsed after 15s";
    co_return core::unexpected(std::string(kPublishCameraPrefix) + why);
  }
  {
    std::lock_guard lock(state->slot_lock);
    // Stored before the check below, so that the unpublish there finds it in the slot.
    state->publication = std::move(**published);
  }
  if (state->moved_on(rev)) {
    shut_down_camera_feed(*state);
    (void)co_await unpublish_camera_track(*state, *room, clock);
    co_return fail(kCameraCancelled);
  }
  VORN_INFO(kCameraLogTarget, "native camera published", {"width", std::to_string(options.width)},
            {"height", std::to_string(options.height)}, {"fps", std::to_string(options.fps)});
  // If a shutdown comes before the task is stored in its slot, the watchdog still ends by itself:
  // it sees the stopped feed when it next wakes.
  auto watchdog = services.runtime->spawn(camera_watchdog(feed, services.clock));
  std::optional<core::Task<void>> replaced;
  {
    std::lock_guard lock(state->slot_lock);
    replaced = std::exchange(state->watchdog, std::move(watchdog));
  }
  if (replaced) replaced->cancel();
  co_return Result{};
}

boost::asio::awaitable<core::Expected<void, std::string>> stop_camera(CameraServices services, CameraStatePtr state,
                                                                     CameraRoomPtr room, std::uint64_t rev) {
  // An outdated stop answers with success, unlike an outdated start, because a newer request or
  // the closing of the state has already taken over.
  if (!advance_camera_revision(*state, rev)) co_return core::Expected<void, std::string>{};
  shut_down_camera_feed(*state);
  auto track_guard = co_await state->track_lock.lock();
  if (state->moved_on(rev)) co_return core::Expected<void, std::string>{};
  co_return co_await unpublish_camera_track(*state, *room, *services.clock);
}

boost::asio::awaitable<core::Expected<std::vector<CameraDevice>, std::string>> list_camera_devices(
    CameraServices services) {
  using Result = core::Expected<std::vector<CameraDevice>, std::string>;
  // The job captures io by value, since it may still be running after the deadline has ended this
  // coroutine.
  auto listing = [io = services.io]() -> Result {
    try {
      std::vector<CameraDevice> devices;
      for (auto& entry : linux_camera::list_cameras(*io)) devices.push_back({entry.id, entry.label});
      return devices;
    } catch (const std::exception& e) {
      return core::unexpected(std::string(e.what()));
    }
  };
  auto running = services.runtime->run_blocking(std::move(listing));
  auto bounded = core::with_timeout(*services.clock, kListLimit, std::move(running));
  auto listed = co_await std::move(bounded);
  if (!listed) co_return core::unexpected(std::string(kCamerasTimedOut));
  // Carries either the devices or the listing's own error text; the timeout was answered above.
  co_return std::move(*listed);
}

boost::asio::awaitable<void> call_camera_open_task(CameraServices services, CameraOptions options,
                                                   CameraStatePtr ticket, std::shared_ptr<CallCameraSlot> slot,
                                                   linux_camera::CameraFrameSink sink) {
  // The options go into the request as given, without the clamping that start_camera applies.
  const linux_camera::CameraRequest request{options.width, options.height, options.fps};
  auto open_job = [services, device = options.device, request, ticket, sink = std::move(sink)]() mutable {
    return run_open_job(services, device, request, *ticket, 0, std::move(sink));
  };
  auto opening = services.runtime->run_blocking(std::move(open_job));
  auto opened = co_await std::move(opening);
  // Declared outside the locked block, so a replaced result is dealt with after the slot lock is
  // released.
  std::optional<std::variant<CameraCapture, std::string>> replaced;
  {
    std::lock_guard lock(slot->lock);
    // The ticket counts as overtaken once it is closed or has accepted a revision. The slot then
    // keeps what it had, and an error from the open is dropped.
    if (ticket->moved_on(0)) {
      if (opened) close_camera_capture(std::move(*opened));
      co_return;
    }
    replaced = std::exchange(slot->result, opened ? std::variant<CameraCapture, std::string>(std::move(*opened))
                                                  : std::variant<CameraCapture, std::string>(opened.error()));
  }
  // A capture the new result replaces must not hold this task on its join.
  if (replaced && std::holds_alternative<CameraCapture>(*replaced)) {
    close_camera_capture(std::move(std::get<CameraCapture>(*replaced)));
  }
}

} // namespace vorn::native_camera
