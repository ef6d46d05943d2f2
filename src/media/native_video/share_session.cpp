/*
 * Carries a screen share from request to published tracks and back, with a growing revision number
 * deciding which request still counts. A start winds down the old capture, clears old tracks, runs
 * a capture thread, waits for its first frame, then publishes video, optional sound and
 * statistics. Since a stop or newer start may arrive during any wait, the start checks its
 * revision again between stages and undoes its own work when it has lost. `share_lock` keeps whole
 * starts and unpublishing apart; `revision_lock` ties a revision change to its effect on the
 * current capture and is taken first where the state's locks nest.
 */
#include "media/native_video/share_session.h"

#include <chrono>
#include <future>
#include <thread>

#include <vorn/core/log.h>
#include <vorn/core/threads.h>

#include "media/native_video/native_capture.h"
#include "media/native_video/obs_source.h"
#include "media/native_video/sender_stats.h"
#include "media/native_video/sound_publication.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

namespace vorn::native_video {

namespace {

using core::unexpected;

const std::string kScreenCaptureStopped = "screen capture stopped";

// Whether a start of `revision` still stands.
bool current(const ShareState& state, std::uint64_t revision) {
  // Equality, not order: a start has lost as soon as any other revision is stored, and `closed`
  // ends it whatever the number.
  return !state.closed.load() && state.share_revision.load() == revision;
}

// Folds the two layers of a timed operation into one result: `timeout_text` when the limit won,
// otherwise the operation's own value or error unchanged.
template <typename T>
boost::asio::awaitable<core::Expected<T, std::string>> bounded(core::Clock& clock, core::Clock::duration limit,
                                                               boost::asio::awaitable<core::Expected<T, std::string>> op,
                                                               std::string timeout_text) {
  auto racing = core::with_timeout(clock, limit, std::move(op));
  auto outcome = co_await std::move(racing);
  if (!outcome) co_return unexpected(std::move(timeout_text));
  co_return std::move(outcome).value();
}

// Returns a reference into the state, so the caller must hold `publication_lock` while using it.
std::optional<ScreenPublication>& slot_of(ShareState& state, ScreenTrackSource source) {
  return source == ScreenTrackSource::screen_share_audio ? state.screen_audio_publication : state.screen_publication;
}

// Together these let the sound hold back a start's answer by about 9 s: up to 4 s for setup and 5
// s for publishing.
constexpr auto kAudioStartWait = std::chrono::seconds(4);
constexpr auto kAudioStartPoll = std::chrono::milliseconds(10);
constexpr auto kPublishAudioLimit = std::chrono::seconds(5);

// The prepared sound of the capture if there is one, else a new desktop-audio capture.
core::Expected<linux_share_audio::DesktopAudioHandle, std::string> take_or_start_desktop_audio(
    ScreenCaptureState& capture, const std::optional<std::string>& target) {
  {
    std::lock_guard lock(capture.audio_lock);
    if (capture.prepared_audio) {
      auto handle = std::move(*capture.prepared_audio);
      // Moving the handle out leaves the optional engaged, so without the reset a second call
      // would take an emptied handle.
      capture.prepared_audio.reset();
      return handle;
    }
  }
  // Reached with `audio_lock` released, so starting a capture doesn't block others that need the
  // lock.
  return linux_share_audio::start_desktop_audio(target ? std::optional<std::string_view>(*target) : std::nullopt);
}

// The share's sound: a capture started, its track published and the pump
// registered. Its errors never fail the share.
boost::asio::awaitable<core::Expected<void, std::string>> run_sound_phase(const ShareOptions& options,
                                                                         std::shared_ptr<ShareState> state,
                                                                         ShareEnvironment env,
                                                                         ScreenCaptureStatePtr capture,
                                                                         std::uint64_t revision) {
  const auto sound_cancelled = [&] { return capture->stop.load() || state->share_revision.load() != revision; };
  const auto cancelled = [] { return core::Expected<void, std::string>(unexpected(std::string("desktop audio cancelled"))); };
  if (sound_cancelled()) co_return cancelled();
  auto handle = take_or_start_desktop_audio(*capture, options.audio_target);
  if (!handle) {
    // Leaves a record that is already stopped and failed, so readers of `audio_shared` find the
    // failure there instead of no sound record.
    auto failed = std::make_shared<linux_share_audio::DesktopAudioShared>();
    failed->stop.store(true);
    failed->failed.store(true);
    std::lock_guard lock(capture->audio_lock);
    capture->audio_shared = failed;
    co_return unexpected(handle.error());
  }
  auto audio = std::move(handle).value();
  {
    std::lock_guard lock(capture->audio_lock);
    capture->audio_shared = audio.shared;
  }
  // Checked again because the revision may have changed while the capture was being started; from
  // here on, giving up also means asking that capture to stop.
  if (sound_cancelled()) {
    audio.request_stop();
    co_return cancelled();
  }
  const auto give_up = env.clock.now() + kAudioStartWait;
  // Polls with a zero wait and sleeps on the clock in between, since a blocking wait on the future
  // would hold up the runtime's thread.
  while (audio.start_result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (env.clock.now() >= give_up) {
      audio.request_stop();
      co_return unexpected(std::string("desktop audio setup timed out"));
    }
    co_await env.clock.sleep_for(kAudioStartPoll);
  }
  auto started = audio.start_result.get();
  if (!started) co_return unexpected(started.error());
  if (sound_cancelled()) {
    audio.request_stop();
    co_return cancelled();
  }
  auto publishing = env.room->publish_screen_audio();
  std::string timeout_text = "publish desktop audio timed out";
  auto bounded_publish = bounded<ScreenAudioPublication>(env.clock, kPublishAudioLimit, std::move(publishing),
                                                         std::move(timeout_text));
  auto published = co_await std::move(bounded_publish);
  if (!published) {
    audio.request_stop();
    const std::string& text = published.error();
    // The timeout text already names the step, so only other errors get the prefix.
    co_return unexpected(text == "publish desktop audio timed out" ? text : "publish desktop audio: " + text);
  }
  VORN_INFO(kLogTarget, "native screen audio published", {"sid", published.value().publication.sid});
  {
    // Stored before the last check below, so that a cancelled start finds the track in its slot
    // when it unpublishes.
    std::lock_guard lock(state->publication_lock);
    state->screen_audio_publication = published.value().publication;
  }
  std::lock_guard tasks(state->task_lock);
  // Checked under `task_lock` because a stop stores its revision before it looks for tasks to
  // abort. Either the new revision is seen here, or the entries below are registered before
  // `abort_named_task` can get the lock and find them.
  if (capture->stop.load() || state->closed.load() || state->share_revision.load() != revision) {
    published.value().track->mute();
    audio.request_stop();
    co_return cancelled();
  }
  // Drops the frames queued up while the track was being published, so the pump doesn't begin with
  // old sound.
  while (audio.frames.try_receive()) {
  }
  auto stats_aborted = std::make_shared<std::atomic<bool>>(false);
  // The old entry is called directly: `abort_named_task` would lock `task_lock`, which is already
  // held here and isn't recursive.
  if (auto old = state->tasks.find("publisher-audio-stats"); old != state->tasks.end() && old->second) old->second();
  // Aborting only sets a flag. The statistics loop reads it after its next sleep, so the old loop
  // may live on for a while beside its replacement.
  state->tasks["publisher-audio-stats"] = [stats_aborted] { stats_aborted->store(true); };
  auto aborted = std::make_shared<std::atomic<bool>>(false);
  if (auto old = state->tasks.find("publisher-audio"); old != state->tasks.end() && old->second) old->second();
  state->tasks["publisher-audio"] = [aborted] { aborted->store(true); };
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(executor, run_audio_sender_stats(capture, audio.shared, env.room, env.clock, stats_aborted),
                        boost::asio::detached);
  // The pump takes over the frame queue, while the statistics loop shares only `audio.shared`,
  // whose stop flag ends it.
  boost::asio::co_spawn(executor,
                        run_desktop_audio_pump(std::move(audio.frames), capture, audio.shared, published.value().track,
                                               env.clock, aborted),
                        boost::asio::detached);
  co_return core::Expected<void, std::string>();
}

} // namespace

void abort_named_task(ShareState& state, const std::string& key) {
  std::function<void()> abort;
  {
    std::lock_guard lock(state.task_lock);
    auto found = state.tasks.find(key);
    if (found == state.tasks.end()) return;
    // The function is moved out and called after the lock is released, so it may itself use the
    // task map. An unknown key does nothing.
    abort = std::move(found->second);
    state.tasks.erase(found);
  }
  if (abort) abort();
}

void stop_current_share(ShareState& state, ScreenRoom* room) {
  abort_named_task(state, "publisher-stats");
  abort_named_task(state, "publisher-audio");
  std::optional<ScreenPublication> audio;
  {
    std::lock_guard lock(state.publication_lock);
    // Copied, not taken: the slot must keep the publication for `unpublish_screen_tracks`, which
    // removes the track later.
    audio = state.screen_audio_publication;
  }
  if (audio && room != nullptr) room->mute(*audio);
  // Held until the preview is cleared, so a start can't put another capture in place halfway
  // through.
  std::lock_guard lock(state.capture_lock);
  if (state.capture) {
    state.capture->stop.store(true);
    mark_capture_stopping(*state.capture);
    state.capture->preview->clear();
  }
}

bool accept_share_revision(ShareState& state, std::uint64_t revision, bool stop_previous) {
  // Without a room the sound track cannot be muted here; the stop's unpublish follows.
  std::lock_guard lock(state.revision_lock);
  // Strictly greater: with 7 stored, 7 and 6 are refused and 8 is accepted. A stop therefore needs
  // a higher number than the start it ends.
  if (state.closed.load() || revision <= state.share_revision.load()) return false;
  state.share_revision.store(revision);
  // Still under `revision_lock`, so no start can install its capture between the new revision and
  // the stop.
  if (stop_previous) stop_current_share(state, nullptr);
  return true;
}

void bump_share_revision(ShareState& state) {
  std::lock_guard lock(state.revision_lock);
  // The number changes before the share is stopped, so a start that wakes up in between already
  // fails its `current` check.
  state.share_revision.fetch_add(1);
  stop_current_share(state, nullptr);
}

boost::asio::awaitable<core::Expected<void, std::string>> unpublish_screen_tracks(ShareState& state, ScreenRoom& room,
                                                                                 core::Clock& clock) {
  bool still_closing = false;
  for (const ScreenTrackSource source : {ScreenTrackSource::screen_share_audio, ScreenTrackSource::screen_share}) {
    std::optional<ScreenPublication> publication;
    {
      std::lock_guard lock(state.publication_lock);
      // Emptied before the wait below, so the lock isn't held across it and no one else picks up
      // the same publication from the slot.
      publication = std::exchange(slot_of(state, source), std::nullopt);
    }
    // Catches a track that is in the room but was never recorded, for instance when publishing
    // timed out on this side but still went through.
    if (!publication) publication = room.find_publication(source);
    if (!publication) continue;
    // Muted before removal, so the track is silenced even if taking it out fails or takes the full
    // limit.
    room.mute(*publication);
    // Named locals: temporaries inside a co_await expression are not safe
    // with every compiler we build with.
    auto removal = room.unpublish(publication->sid);
    std::string timeout_text = "timed out";
    auto bounded_removal = bounded<void>(clock, kUnpublishLimit, std::move(removal), std::move(timeout_text));
    auto removed = co_await std::move(bounded_removal);
    if (removed) continue;
    {
      std::lock_guard lock(state.publication_lock);
      // Put back so that the next stop or start tries this track again; the loop still goes on to
      // the other one.
      slot_of(state, source) = publication;
    }
    still_closing = true;
  }
  if (still_closing) co_return unexpected(std::string(kTrackStillClosing));
  co_return core::Expected<void, std::string>();
}

boost::asio::awaitable<core::Expected<void, std::string>> start_screen_share(ShareOptions raw,
                                                                            std::shared_ptr<ShareState> state,
                                                                            ShareEnvironment env,
                                                                            std::uint64_t revision) {
  auto parsed = parse_screen_source_id(std::move(raw));
  if (!parsed) co_return unexpected(parsed.error());
  const ShareOptions options = std::move(parsed).value();
  const auto cancelled = [] { return core::Expected<void, std::string>(unexpected(std::string(kShareCancelled))); };

  // Passes false, so the previous share keeps running until this start holds `share_lock` and
  // winds it down below.
  if (!accept_share_revision(*state, revision, false)) co_return cancelled();
  auto share_guard = co_await state->share_lock.lock();
  // The wait for the lock can last as long as another start, so this request may be outdated by
  // now.
  if (!current(*state, revision)) co_return cancelled();

  // The previous capture is asked to stop and given 3 s to wind down.
  ScreenCaptureStatePtr previous;
  {
    std::lock_guard lock(state->capture_lock);
    previous = state->capture;
  }
  if (previous) {
    previous->stop.store(true);
    mark_capture_stopping(*previous);
    abort_named_task(*state, "publisher-audio");
    const auto give_up = env.clock.now() + kPreviousCaptureWait;
    // `finished` is set at the end of a capture's life, not when it is asked to stop. Going on
    // earlier could leave two captures running, so after 3 s the start fails instead.
    while (!previous->finished.load()) {
      if (env.clock.now() >= give_up) co_return unexpected(std::string(kPreviousStillClosing));
      co_await env.clock.sleep_for(kPreviousCapturePoll);
    }
  }
  auto unpublishing = unpublish_screen_tracks(*state, *env.room, env.clock);
  if (auto unpublished = co_await std::move(unpublishing); !unpublished) co_return unpublished;
  if (!current(*state, revision)) co_return cancelled();
  // A second barrier besides `finished`: the claim must be free even when this state knows of no
  // previous capture.
  auto claim = ScreenCaptureClaim::try_claim();
  if (!claim) co_return unexpected(std::string(kPreviousStillClosing));

  auto source = std::make_shared<media_bindings::NativeVideoSource>(static_cast<int>(options.width),
                                                                    static_cast<int>(options.height), true);
  auto capture = std::make_shared<ScreenCaptureState>();
  {
    std::lock_guard revision_lock(state->revision_lock);
    // Check and store form one step under `revision_lock`, which `accept_share_revision` also
    // needs. A stop either came before and is seen here, or comes after and finds the new capture
    // in the state.
    if (!current(*state, revision)) co_return cancelled();
    abort_named_task(*state, "publisher-stats");
    std::lock_guard capture_lock(state->capture_lock);
    state->capture = capture;
  }

  FirstFrameSender sender;
  auto first_frame = sender.get_future();
  // An OBS share's sound comes from OBS: the share start takes the prepared
  // channel as its desktop audio, the capture thread feeds it.
  const bool from_obs = options.kind == "obs";
  std::optional<ObsSoundEnds> obs_sound;
  if (from_obs && options.system_audio) {
    ObsSoundChannel channel = make_obs_sound_channel();
    {
      std::lock_guard lock(capture->audio_lock);
      capture->prepared_audio = std::move(channel.handle);
    }
    // The channel is split: the handle waits in `prepared_audio` for
    // `take_or_start_desktop_audio`, and these ends go to the capture thread.
    obs_sound = std::move(channel.ends);
  }
  try {
    auto claim_holder = std::make_shared<ScreenCaptureClaim>(std::move(*claim));
    std::thread thread([options, capturers = env.capturers, obs = env.obs, from_obs, capture, source,
                        sender = std::move(sender), obs_sound = std::move(obs_sound), claim_holder]() mutable {
      core::name_current_thread("vorn-native-capture");
      // Holds its own reference to `source`, because the detached thread can outlive this
      // coroutine. An error and a refused frame both come back as false.
      auto sink = [source](const media_bindings::I420Frame& frame, std::int64_t timestamp_us) {
        auto accepted = source->capture_frame(frame, timestamp_us, frame.rotation);
        return accepted && accepted.value();
      };
      if (!from_obs) {
        start_native_capture(options, capturers, sink, capture, std::move(sender));
      } else if (obs) {
        share_from_obs(obs, options.width, options.height, sink, capture, std::move(sender), std::move(obs_sound));
      } else {
        // With no ingest to answer them, both waiting ends are settled here. The first-frame error
        // then ends the start at its next tick instead of after the OBS deadline.
        if (obs_sound) {
          obs_sound->shared->stop.store(true);
          obs_sound->shared->failed.store(true);
          obs_sound->start_result.set_value(core::unexpected(std::string("OBS did not connect")));
        }
        capture->capture_failed.store(true);
        sender.set_value(core::unexpected(std::string("obs ingest is unavailable")));
      }
      finish_screen_capture(*capture);
      // `claim_holder` goes with this closure: the claim is released on every way out.
    });
    thread.detach();
  } catch (const std::system_error& error) {
    // No thread will ever mark this capture finished, yet it is already in the state. Without this
    // the next start would wait 3 s for it and fail.
    capture->finished.store(true);
    co_return unexpected(std::string(error.what()));
  }

  const auto deadline = env.clock.now() + (options.kind == "obs" ? kObsFirstFrameDeadline : kFirstFrameDeadline);
  for (;;) {
    // The revision comes first in each round, so a cancelled start reports the cancel even if a
    // frame has arrived. With 100 ms ticks a stop is noticed quickly.
    if (!current(*state, revision)) {
      capture->stop.store(true);
      co_return cancelled();
    }
    if (first_frame.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      FirstFrameResult result = unexpected(kScreenCaptureStopped);
      try {
        // A sender destroyed without an answer makes `get` throw; `result` then keeps its preset
        // "screen capture stopped".
        result = first_frame.get();
      } catch (const std::future_error&) {
      }
      if (!result) {
        capture->stop.store(true);
        co_return result;
      }
      break;
    }
    // Tested after the frame, so one that is ready right at the deadline still counts.
    if (env.clock.now() >= deadline) {
      capture->stop.store(true);
      co_return unexpected(std::string("screen selection timed out"));
    }
    co_await env.clock.sleep_for(kFirstFrameTick);
  }
  if (!current(*state, revision)) {
    capture->stop.store(true);
    co_return cancelled();
  }

  ScreenVideoPublishOptions publish;
  publish.max_bitrate = options.bitrate;
  publish.max_framerate = options.fps;
  auto publishing = env.room->publish_screen(source, publish);
  std::string publish_timeout = "Elapsed(())";
  auto bounded_publish =
      bounded<ScreenPublication>(env.clock, kPublishScreenLimit, std::move(publishing), std::move(publish_timeout));
  auto published = co_await std::move(bounded_publish);
  if (!published) {
    capture->stop.store(true);
    // After a timeout the track may have reached the room anyway without being in the slot; the
    // room lookup in `unpublish_screen_tracks` finds it. The outcome is ignored, as the publish
    // error is what the caller needs.
    auto cleanup = unpublish_screen_tracks(*state, *env.room, env.clock);
    (void)co_await std::move(cleanup);
    co_return unexpected("publish screen: " + published.error());
  }
  {
    // Recorded before the revision check, so the cleanup below and any later stop can find the
    // track.
    std::lock_guard lock(state->publication_lock);
    state->screen_publication = published.value();
  }
  if (!current(*state, revision)) {
    capture->stop.store(true);
    auto cleanup = unpublish_screen_tracks(*state, *env.room, env.clock);
    (void)co_await std::move(cleanup);
    co_return cancelled();
  }
  VORN_INFO(kLogTarget, "native screen published", {"fps", options.fps}, {"bitrate", options.bitrate});
  if (options.system_audio) {
    auto sound = run_sound_phase(options, state, env, capture, revision);
    // Only a warning: the video is already published and stays up without sound.
    if (auto phase = co_await std::move(sound); !phase) {
      VORN_WARN(kLogTarget, "native screen continues without desktop audio", {"reason", phase.error()});
    }
  }
  // The sound phase may have waited for seconds and reports its own cancel merely as an error, so
  // the start has to check for itself and remove both tracks.
  if (!current(*state, revision)) {
    capture->stop.store(true);
    mark_capture_stopping(*capture);
    auto cleanup = unpublish_screen_tracks(*state, *env.room, env.clock);
    (void)co_await std::move(cleanup);
    co_return cancelled();
  }
  auto executor = co_await boost::asio::this_coro::executor;
  {
    std::lock_guard tasks(state->task_lock);
    // A capture that has already stopped gets no statistics task. The start still reports success,
    // because the track was published.
    if (!capture->stop.load() && !state->closed.load()) {
      if (auto old = state->tasks.find("publisher-stats"); old != state->tasks.end() && old->second) old->second();
      auto aborted = std::make_shared<std::atomic<bool>>(false);
      state->tasks["publisher-stats"] = [aborted] { aborted->store(true); };
      boost::asio::co_spawn(executor, run_video_sender_stats(capture, env.room, env.clock, aborted),
                            boost::asio::detached);
    }
  }
  co_return core::Expected<void, std::string>();
}

boost::asio::awaitable<core::Expected<void, std::string>> stop_screen_share(std::shared_ptr<ShareState> state,
                                                                           ShareEnvironment env,
                                                                           std::uint64_t revision) {
  // A refused revision counts as success, since a newer request or the closing session has taken
  // over. When accepted, the capture is told to stop right here, before the wait for `share_lock`.
  if (!accept_share_revision(*state, revision, true)) co_return core::Expected<void, std::string>();
  // The sound track is muted at once; the revision lock knows no room.
  {
    std::optional<ScreenPublication> audio;
    {
      std::lock_guard lock(state->publication_lock);
      audio = state->screen_audio_publication;
    }
    if (audio) env.room->mute(*audio);
  }
  // A start in progress holds this lock until it has noticed the new revision and cleaned up, so
  // tracks aren't removed while it is still publishing them.
  auto share_guard = co_await state->share_lock.lock();
  // If a newer request was accepted during the wait, the tracks are now its concern and must not
  // be removed here.
  if (state->share_revision.load() != revision) co_return core::Expected<void, std::string>();
  auto unpublishing = unpublish_screen_tracks(*state, *env.room, env.clock);
  auto unpublished = co_await std::move(unpublishing);
  co_return unpublished;
}

} // namespace vorn::native_video
