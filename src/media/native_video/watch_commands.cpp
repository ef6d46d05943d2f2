/*
 * Answers the three commands about remote video. Each body first refuses windows other than
 * `main`, then finds the session for the given generation through live_session, and only then
 * touches the room or the video. Watch and snapshot return their result directly, while a frame is
 * made in a pool job because it may have to scale and convert a picture. Share state is read under
 * its capture lock, held just long enough to copy a pointer.
 */
#include "media/native_video/watch_commands.h"

#include "bridge/command_binder.h"
#include "bridge/command_binding.h"
#include "bridge/command_tasks.h"
#include "media/native_video/video_frames.h"
#include "media/native_video/video_snapshot.h"

namespace vorn {

namespace {

using Deps = RemoteVideoCommandDeps;
using Inv = CommandInvocation;
using native_video::kMainOnly;

constexpr const char* kSessionEnded = "voice session ended";

bool from_main(const Inv& inv) { return calling_window_label(inv) == "main"; }

// Treats a missing lookup, an unknown generation and a session without video or room alike, so
// callers may dereference `video` and `room` without testing them again.
std::optional<WatchedSession> live_session(const Deps& d, std::uint64_t generation) {
  auto session = d.lookup ? d.lookup(generation) : std::nullopt;
  if (!session || !session->video || !session->room) return std::nullopt;
  return session;
}

// The media argument is checked before the session is looked up, so a malformed one is reported
// even when the session has ended. A missing one is read as JSON null.
core::Expected<std::nullptr_t, std::string> native_video_watch_body(
    const Deps& d, const Inv& inv, std::uint64_t generation, std::uint64_t revision, nlohmann::json ids,
    bool paused, bool audio_enabled, std::optional<std::string> visible_sid, std::optional<nlohmann::json> media) {
  if (!from_main(inv)) return core::unexpected(std::string(kMainOnly));
  auto listening = native_video::read_media_listening(media.value_or(nlohmann::json(nullptr)));
  if (!listening) return core::unexpected(invalid_args_text("media", "native_video_watch", listening.error()));
  native_video::WatchRequest request;
  request.revision = revision;
  for (const auto& id : ids) request.ids.push_back(id.get<std::string>());
  request.paused = paused;
  request.audio_enabled = audio_enabled;
  request.visible_sid = std::move(visible_sid);
  // Copied rather than moved, because the same value is handed to the session after the update.
  request.media = *listening;
  auto session = live_session(d, generation);
  if (!session) return core::unexpected(std::string(kSessionEnded));
  auto changed = session->video->update(*session->room, std::move(request));
  if (!changed) return core::unexpected(changed.error());
  // The session's copy follows only an update that reports a change. An update that changed
  // nothing still answers null, as a success.
  if (*changed && session->set_media_listening) session->set_media_listening(std::move(*listening));
  return nullptr;
}

// The screen source holds the share state by value and looks up the capture when it is called, so
// a job that runs later sees the capture of that moment, or none, rather than the one present when
// the command arrived.
native_video::OwnPreviews own_previews(const WatchedSession& session) {
  native_video::OwnPreviews own;
  if (auto share = session.share) {
    own.screen = [share]() -> native_video::VideoFrameSlotPtr {
      std::lock_guard lock(share->capture_lock);
      return share->capture ? share->capture->preview : nullptr;
    };
  }
  own.camera = session.camera_preview;
  return own;
}

void native_video_frame_body(const Deps& d, const Inv& inv, std::uint64_t generation, std::string sid,
                             std::uint32_t width, std::uint32_t height, bool rgba, bool refresh) {
  if (!from_main(inv)) return inv.reply.send(CommandAnswer::error(std::string(kMainOnly)));
  auto session = live_session(d, generation);
  if (!session) return inv.reply.send(CommandAnswer::error(std::string(kSessionEnded)));
  // The job owns copies of the pointers and arguments it needs, since it can run after this
  // function has returned and the local session is gone.
  auto job = [video = session->video, own = own_previews(*session), sid = std::move(sid), width, height, rgba,
              refresh] {
    return CommandAnswer::bytes(native_video::read_video_frame(*video, own, sid, width, height, rgba, refresh));
  };
  answer_from_pool(inv, d.runtime, std::move(job));
}

core::Expected<nlohmann::ordered_json, std::string> native_video_snapshot_body(const Deps& d, const Inv& inv,
                                                                               std::uint64_t generation) {
  if (!from_main(inv)) return core::unexpected(std::string(kMainOnly));
  auto session = live_session(d, generation);
  if (!session) return core::unexpected(std::string(kSessionEnded));
  native_video::SnapshotSources sources;
  sources.remotes = session->room->remote_participants();
  sources.local_sources = session->room->local_sources();
  // This scope ends before build_video_snapshot takes the audio lock, so the two locks are not
  // nested here.
  if (session->share) {
    std::lock_guard lock(session->share->capture_lock);
    sources.capture = session->share->capture;
  }
  sources.camera_failed = session->camera_failed && session->camera_failed();
  return native_video::snapshot_json(native_video::build_video_snapshot(sources));
}

} // namespace

core::Expected<void, std::string> register_remote_video_commands(CommandBodies& bodies,
                                                                const RemoteVideoCommandDeps& deps) {
  CommandBinder<Deps> bind(bodies, deps);
  // Names are paired with the body's parameters by position, after the deps and the invocation:
  // "visibleSid" fills `visible_sid`. Reorder both together.
  bind.row<&native_video_watch_body>("native_video_watch", {"generation", "revision", "ids", "paused", "audioEnabled",
                                                            "visibleSid", "media"})
      .row<&native_video_frame_body>("native_video_frame", {"generation", "sid", "width", "height", "rgba", "refresh"})
      .row<&native_video_snapshot_body>("native_video_snapshot", {"generation"});
  return bind.result();
}

} // namespace vorn
