/*
 * Implements the shared-media room and track interfaces on top of a LiveKit room. The connector
 * joins a room and wraps it; publish_shared_media then creates an audio source, publishes a track
 * fed by it and returns a wrapper through which the caller pushes samples. Room and track wrappers
 * share ownership of the LiveKit room.
 */
#include <vorn/livekit_room/room.h>
#include <vorn/media_bindings/audio.h>

#include "media_publish/seams.h"

namespace vorn::media_publish {

namespace {

namespace lk = livekit_room;
using namespace std::chrono_literals;

constexpr std::uint32_t kRate = 48'000;
constexpr std::uint32_t kChannels = 2;
constexpr std::uint32_t kQueueMs = 100;
constexpr auto kPublishWait = 15s;
constexpr auto kConnectWait = 15s;

// Holds the room as well as the source, because muting goes through the room by sid; the room
// object therefore lives at least as long as the track.
class LivekitTrack final : public SharedMediaTrack {
 public:
  LivekitTrack(lk::RoomPtr room, std::shared_ptr<media_bindings::NativeAudioSource> source,
               media_bindings::MediaTrack track, std::string sid)
      : room_(std::move(room)), source_(std::move(source)), track_(std::move(track)), sid_(std::move(sid)) {}

  core::Expected<void, std::string> capture(std::span<const std::int16_t> frame) override {
    return source_->capture_frame(frame, kChannels);
  }
  // Silences the local side before telling the room: the track is disabled, samples still queued
  // in the source are dropped, and only then is the publication marked muted.
  void mute() override {
    track_.set_enabled(false);
    source_->clear_buffer();
    room_->set_track_muted(sid_, true);
  }

 private:
  lk::RoomPtr room_;
  std::shared_ptr<media_bindings::NativeAudioSource> source_;
  media_bindings::MediaTrack track_;
  std::string sid_;
};

class LivekitMediaRoom final : public SharedMediaRoom {
 public:
  explicit LivekitMediaRoom(lk::RoomPtr room) : room_(std::move(room)) {}

  core::Expected<SharedMediaTrackPtr, std::string> publish_shared_media() override {
    auto source = std::make_shared<media_bindings::NativeAudioSource>(media_bindings::AudioSourceOptions{}, kRate,
                                                                      kChannels, kQueueMs);
    auto track = room_->create_audio_track("shared-media", *source);
    // Waits for the result, for up to 15 seconds, so the caller's thread must be able to block. On
    // failure the source and track made above are released on return.
    auto published = room_->publish_track(lk::screen_sound_publish_options("shared-media", track), kPublishWait);
    if (!published) return core::unexpected(published.error());
    return std::make_shared<LivekitTrack>(room_, std::move(source), std::move(track), published->sid);
  }
  void close() override { room_->close(); }
  bool disconnected() const override { return room_->connection_state() == lk::ConnectionState::disconnected; }

 private:
  lk::RoomPtr room_;
};

} // namespace

// The mask is captured by value, so the connector can outlive this call. Each use joins a new room
// and returns the error text if that fails.
SharedMediaConnector livekit_shared_media_rooms(int network_ignore_mask) {
  return [network_ignore_mask](const std::string& url,
                               const std::string& token) -> core::Expected<SharedMediaRoomPtr, std::string> {
    lk::RoomOptions options;
    // The connection only publishes, so it does not subscribe to the other participants' tracks.
    options.auto_subscribe = false;
    options.connect_timeout = kConnectWait;
    options.factory_options.network_ignore_mask = network_ignore_mask;
    options.keep_events = false;  // nothing here reads the room's events
    auto room = lk::Room::connect(url, token, options);
    if (!room) return core::unexpected(room.error());
    return std::make_shared<LivekitMediaRoom>(std::move(room).value());
  };
}

} // namespace vorn::media_publish
