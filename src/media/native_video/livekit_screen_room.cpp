/*
 * Publishes a share's picture and sound into a room and reads back how they are being sent. Each
 * publish or unpublish is a job on the blocking pool that the coroutine awaits: a successful
 * publish files the source under the sid the room returned, and a successful unpublish takes it
 * out by that sid. Statistics start from the source kind instead: the matching publication gives
 * the sid, the sid gives the kit's JSON entries, and outbound_rtp_stats turns each entry into a
 * plain struct. Sound is fed through the ScreenAudio handle that a sound publish returns.
 */
#include "media/native_video/livekit_screen_room.h"

#include <limits>

#include <vorn/livekit_room/track_sources.h>
#include <vorn/media_bindings/audio.h>
#include <vorn/media_bindings/video.h>

namespace vorn::native_video {

namespace {

namespace lk = livekit_room;

constexpr auto kPublishVideoWait = std::chrono::milliseconds(15'000);
constexpr auto kPublishAudioWait = std::chrono::milliseconds(5'000);
constexpr std::uint32_t kAudioRate = 48'000;
// Used both to create the source and to describe each pushed block, so a block holds samples for
// both channels: 10 ms at 48 kHz is 480 per channel, 960 values in all.
constexpr std::uint32_t kAudioChannels = 2;

// Every value other than screen_share_audio maps to the picture track, so a new ScreenTrackSource
// needs its own case here or find_publication will match the wrong track.
lk::TrackSource lk_source(ScreenTrackSource source) {
  return source == ScreenTrackSource::screen_share_audio ? lk::TrackSource::screen_share_audio
                                                         : lk::TrackSource::screen_share;
}

// An absent reason arrives as an empty string and, like any unlisted word, reads as "None".
std::string quality_limitation(const std::string& reason) {
  if (reason == "cpu") return "Cpu";
  if (reason == "bandwidth") return "Bandwidth";
  if (reason == "other") return "Other";
  return "None";
}

// The sound source of a published "screen-audio" track.
class ScreenAudio final : public ScreenAudioTrack {
 public:
  // Shares ownership of the source, so a handle that outlives the unpublish still has a live
  // object to push into.
  ScreenAudio(std::shared_ptr<media_bindings::NativeAudioSource> source, media_bindings::MediaTrack track)
      : source_(std::move(source)), track_(std::move(track)) {}

  boost::asio::awaitable<core::Expected<void, std::string>> push(std::vector<std::int16_t> block) override {
    // A source without a queue hands the block straight to the track.
    co_return source_->capture_frame(block, kAudioChannels);
  }
  // Acts on the track object itself, whereas LiveKitScreenRoom::mute goes through the room by sid.
  void mute() override { track_.set_enabled(false); }

 private:
  std::shared_ptr<media_bindings::NativeAudioSource> source_;
  media_bindings::MediaTrack track_;
};

class LiveKitScreenRoom final : public ScreenRoom {
 public:
  LiveKitScreenRoom(core::Runtime& runtime, lk::RoomPtr room) : runtime_(runtime), room_(std::move(room)) {}

  boost::asio::awaitable<core::Expected<ScreenPublication, std::string>> publish_screen(
      std::shared_ptr<media_bindings::NativeVideoSource> source, ScreenVideoPublishOptions options) override {
    lk::VideoPublishOptions publish;
    publish.name = "screen";
    publish.source = lk::TrackSource::screen_share;
    publish.video_codec = options.codec;
    // Zero leaves the option as the kit set it. The limit keeps the narrowing to int in range:
    // 3,000,000,000 becomes 2,147,483,647 instead of a negative rate.
    if (options.max_bitrate > 0) publish.max_bitrate_bps = static_cast<int>(std::min<std::uint64_t>(options.max_bitrate, INT32_MAX));
    if (options.max_framerate > 0) publish.max_framerate = options.max_framerate;
    // Balanced, not the kit's keep-the-resolution default for a screen source.
    publish.degradation_preference = media_bindings::DegradationPreference::balanced;
    // The job owns copies of everything it touches and does not capture `this`, so it can finish
    // even if the room object or the coroutine is gone by then.
    auto job = [room = room_, sources = sources_, source, publish]() {
      auto published = room->publish_video(*source, publish, kPublishVideoWait);
      // Filed inside the job, while its own copy still holds the source, so there is no moment at
      // which a published track has no owner for it.
      if (published) sources->keep(published->sid, source);
      return published;
    };
    auto publishing = core::run_blocking_or_fail(runtime_, std::move(job), std::string("publish interrupted"));
    auto published = co_await std::move(publishing);
    if (!published) co_return core::unexpected(std::move(published).error());
    co_return ScreenPublication{published->sid, ScreenTrackSource::screen_share};
  }

  boost::asio::awaitable<core::Expected<ScreenAudioPublication, std::string>> publish_screen_audio() override {
    auto source = std::make_shared<media_bindings::NativeAudioSource>(media_bindings::AudioSourceOptions{}, kAudioRate,
                                                                      kAudioChannels, 0);
    // Created before the job because the same track is needed twice: in the publish options and in
    // the ScreenAudio handle returned at the end.
    auto track = room_->create_audio_track("screen-audio", *source);
    auto publish = lk::screen_sound_publish_options("screen-audio", track);
    auto job = [room = room_, sources = sources_, source, publish]() {
      auto published = room->publish_track(publish, kPublishAudioWait);
      if (published) sources->keep(published->sid, source);
      return published;
    };
    auto publishing = core::run_blocking_or_fail(runtime_, std::move(job), std::string("publish interrupted"));
    auto published = co_await std::move(publishing);
    if (!published) co_return core::unexpected(std::move(published).error());
    co_return ScreenAudioPublication{ScreenPublication{published->sid, ScreenTrackSource::screen_share_audio},
                                     std::make_shared<ScreenAudio>(source, track)};
  }

  // Searches the room's current list on each call and returns the first match, so no sid is cached
  // that a later publish could make stale.
  std::optional<ScreenPublication> find_publication(ScreenTrackSource source) override {
    for (const auto& publication : room_->local_participant().publications) {
      if (publication.source == lk_source(source)) return ScreenPublication{publication.sid, source};
    }
    return std::nullopt;
  }

  void mute(const ScreenPublication& publication) override { room_->set_track_muted(publication.sid, true); }

  boost::asio::awaitable<core::Expected<std::vector<OutboundRtpStats>, std::string>> sender_stats(
      ScreenTrackSource source) override {
    auto publication = find_publication(source);
    if (!publication) co_return core::unexpected(std::string("track is not published"));
    auto job = [room = room_, sid = publication->sid] { return room->local_track_stats(sid); };
    auto reading = runtime_.run_blocking(std::move(job));
    auto entries = co_await std::move(reading);
    // An empty list is an error, so a caller that gets a value can rely on at least one entry.
    if (entries.empty()) co_return core::unexpected(std::string("no sender statistics"));
    std::vector<OutboundRtpStats> stats;
    for (const auto& entry : entries) stats.push_back(outbound_rtp_stats(entry.members));
    co_return stats;
  }

  boost::asio::awaitable<core::Expected<void, std::string>> unpublish(std::string sid) override {
    auto job = [room = room_, sources = sources_, sid] {
      auto removed = room->unpublish_track(sid);
      // Released only on success: after a failed removal the track may still be live and reading
      // from its source.
      if (removed) sources->release(sid);
      return removed;
    };
    auto removing = core::run_blocking_or_fail(runtime_, std::move(job), std::string("unpublish interrupted"));
    co_return co_await std::move(removing);
  }

 private:
  core::Runtime& runtime_;
  lk::RoomPtr room_;
  // Held by shared pointer so that running jobs can still keep or release sources after this
  // object is destroyed.
  std::shared_ptr<lk::TrackSources> sources_ = std::make_shared<lk::TrackSources>();
};

} // namespace

OutboundRtpStats outbound_rtp_stats(const nlohmann::json& members) {
  // A missing key and a value of the wrong type both read as 0, so one odd field does not lose the
  // rest of the entry.
  auto number = [&](const char* key) {
    const auto found = members.find(key);
    return found != members.end() && found->is_number() ? found->get<double>() : 0.0;
  };
  auto text = [&](const char* key) {
    const auto found = members.find(key);
    return found != members.end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  // A count the kit reports as negative, not a number or past the field's
  // range reads as 0 or the largest value: converting it as it is would be
  // undefined.
  auto count = [&]<typename T>(const char* key, T) -> T {
    const double value = number(key);
    if (!(value > 0)) return 0;
    // The comparison must be >=: as a double, the largest 64-bit value rounds up to 2^64, and a
    // count of exactly 2^64 would pass a plain > test and then overflow the cast.
    if (value >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
    return static_cast<T>(value);
  };
  OutboundRtpStats stats;
  // Anything but an object yields the struct's defaults.
  if (!members.is_object()) return stats;
  stats.kind = text("kind");
  stats.encoder = text("encoderImplementation");
  stats.width = count("frameWidth", std::uint32_t{});
  stats.height = count("frameHeight", std::uint32_t{});
  stats.fps = number("framesPerSecond");
  stats.frames_encoded = count("framesEncoded", std::uint64_t{});
  stats.bytes_sent = count("bytesSent", std::uint64_t{});
  stats.packets_sent = count("packetsSent", std::uint64_t{});
  stats.total_encode_time = number("totalEncodeTime");
  stats.target_bitrate = number("targetBitrate");
  stats.quality_limitation = quality_limitation(text("qualityLimitationReason"));
  return stats;
}

ScreenRoomPtr livekit_screen_room(core::Runtime& runtime, livekit_room::RoomPtr room) {
  return std::make_shared<LiveKitScreenRoom>(runtime, std::move(room));
}

} // namespace vorn::native_video
