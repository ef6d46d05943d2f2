#pragma once

// `Room`: a connection to a LiveKit room over its signal channel. It gives
// the local participant, the remote participants with their publications,
// and an ordered, unbounded stream of room events.
//
// A dropped signal socket is resumed (`Reconnecting`, then `Reconnected`); a
// server that refuses the resume or sends a leave ends the room with
// `Disconnected` and the server's reason.
//
// Threads: every member may be called from any thread; events are queued in
// the order the server's messages arrived.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "vorn/core/expected.h"
#include "vorn/media_bindings/key_provider.h"
#include "vorn/media_bindings/peer_connection_factory.h"

namespace vorn::livekit_room {

// LiveKit's numbering.
enum class TrackSource : int { unknown = 0, camera = 1, microphone = 2, screen_share = 3, screen_share_audio = 4 };
enum class TrackKind : int { audio = 0, video = 1 };

// LiveKit's disconnect reasons 0–16.
enum class DisconnectReason : int {
  unknown_reason = 0,
  client_initiated = 1,
  duplicate_identity = 2,
  server_shutdown = 3,
  participant_removed = 4,
  room_deleted = 5,
  state_mismatch = 6,
  join_failure = 7,
  migration = 8,
  signal_close = 9,
  room_closed = 10,
  user_unavailable = 11,
  user_rejected = 12,
  sip_trunk_failure = 13,
  connection_timeout = 14,
  media_failure = 15,
  agent_error = 16,
};

// "UnknownReason", "ClientInitiated", "DuplicateIdentity", …
[[nodiscard]] std::string_view disconnect_reason_name(DisconnectReason reason);

enum class ConnectionState { disconnected, connected, reconnecting };

struct ParticipantPermissions {
  bool can_subscribe = false;
  bool can_publish = false;
  bool can_publish_data = false;
  std::vector<TrackSource> can_publish_sources;  // empty: every source
  bool can_update_metadata = false;
  // False until the server has sent the participant's permissions.
  bool received = false;
};

// Whether the permissions let their participant publish a track of `source`:
// received, publishing allowed, and no source list or one naming it.
[[nodiscard]] inline bool may_publish_source(const ParticipantPermissions& permissions, TrackSource source) {
  if (!permissions.received || !permissions.can_publish) return false;
  const auto& sources = permissions.can_publish_sources;
  return sources.empty() || std::find(sources.begin(), sources.end(), source) != sources.end();
}

struct TrackPublication {
  std::string sid;
  std::string name;
  TrackKind kind = TrackKind::audio;
  TrackSource source = TrackSource::unknown;
  bool muted = false;
  bool encrypted = false;  // announced with GCM
  std::string mime_type;
};

struct ParticipantSnapshot {
  std::string sid;
  std::string identity;
  std::string name;
  std::string metadata;
  ParticipantPermissions permissions;
  std::vector<TrackPublication> publications;
};

enum class RoomEventType {
  connected,
  reconnecting,
  reconnected,
  disconnected,
  connection_state_changed,
  participant_connected,
  participant_disconnected,
  participant_metadata_changed,
  participant_name_changed,
  participant_permissions_changed,
  local_track_published,
  local_track_unpublished,
  track_published,
  track_unpublished,
  track_muted,
  track_unmuted,
  track_subscribed,
  track_unsubscribed,
  active_speakers_changed,
  data_received,
  // A library a media connection needs could not be opened (the H.264
  // decoder's: H.264 video does not decode; SRTP's or a codec's: media does
  // not flow); `text` holds the loader's reason.
  library_missing,
};

struct RoomEvent {
  RoomEventType type = RoomEventType::connected;
  std::string participant_identity;  // whose change; empty for the room itself
  std::string track_sid;
  DisconnectReason reason = DisconnectReason::unknown_reason;  // disconnected, participant_disconnected
  ConnectionState state = ConnectionState::disconnected;       // connection_state_changed
  std::string text;  // the new metadata or name; the reason of a disconnect; a data packet's topic
  std::vector<std::uint8_t> payload;  // data_received
  // active_speakers_changed: the identities speaking now, loudest first
  // (empty when nobody speaks).
  std::vector<std::string> speakers;
};

// End-to-end encryption of the room's media in LiveKit's frame format
// (AES-GCM): every track we publish is encrypted under our identity's key at
// index 0 and announced as GCM; every track we receive is decrypted under
// its publisher's key. User data packets are sealed under the same keys in
// LiveKit's encrypted-packet form, and received ones opened; one that does
// not open is dropped (and the first from each sender logged).
struct E2eeOptions {
  // Shared or per-participant keys, set and ratcheted by the caller
  // (media_bindings::room_key_provider_options() is LiveKit's room default).
  std::shared_ptr<media_bindings::KeyProvider> key_provider;
  // Set: connect sets this shared key at index 0 of `key_provider` beside
  // the join's signalling (a new key's derivation takes milliseconds) and
  // returns only once it is set, so the room is never handed out unkeyed. A
  // key that cannot be set fails the connect. Wiped once used.
  std::optional<std::vector<std::uint8_t>> shared_key;
};

struct RoomOptions {
  bool auto_subscribe = true;
  // Set: the room's media is end-to-end encrypted.
  std::optional<E2eeOptions> e2ee;
  // How long connect waits for the join response.
  // How long connect waits for the join response and for the publisher
  // connection to come up.
  std::chrono::milliseconds connect_timeout{10'000};
  // The interfaces ICE uses (tests keep to loopback).
  media_bindings::FactoryOptions factory_options;
  // False for an owner that never calls next_event: the room then keeps no
  // events, so what the other participants send (data packets, speaker
  // changes) does not pile up for as long as it stays connected.
  bool keep_events = true;
  // Once stop is requested, a connect still under way gives up at once and
  // takes its sockets and threads down with it: for a caller that no longer
  // waits for the room (a join cancelled or timed out meanwhile).
  std::stop_token abandon;
};

struct TrackPublishOptions {
  std::string name;
  TrackKind kind = TrackKind::audio;
  TrackSource source = TrackSource::microphone;
  std::string stream;
  bool dtx = true;
  bool red = true;
  // Set by the room's E2EE; without it an encrypted track is refused.
  bool encrypted = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string video_codec;  // "vp8", "h264"
  // The ceiling of the sender's (top) encoding in bits per second and, for
  // video, frames per second.
  std::optional<int> max_bitrate_bps;
  std::optional<double> max_framerate;
  // Video: sent as the simulcast layers a LiveKit client sends for `width`
  // and `height` (see simulcast_layers), each paused while the server says
  // nobody receives it.
  bool simulcast = false;
  // Video: what the sender gives up first under load; unset keeps the kit's default.
  std::optional<media_bindings::DegradationPreference> degradation_preference;
  // The media to send; made with create_audio_track or create_video_track.
  // Without one the track is only announced.
  std::optional<media_bindings::MediaTrack> track;
};

// A sound that is not a voice (a shared screen's, shared media): sent in full
// (no DTX) with redundancy at 128 kbit/s, announced as screen-share audio.
[[nodiscard]] inline TrackPublishOptions screen_sound_publish_options(std::string name, media_bindings::MediaTrack track) {
  TrackPublishOptions options;
  options.name = std::move(name);
  options.kind = TrackKind::audio;
  options.source = TrackSource::screen_share_audio;
  options.dtx = false;
  options.red = true;
  options.max_bitrate_bps = 128'000;
  options.track = std::move(track);
  return options;
}

// What publish_video needs beyond the source.
struct VideoPublishOptions {
  std::string name;
  TrackSource source = TrackSource::camera;  // camera, screen_share, …
  std::string video_codec = "h264";          // "h264" or "vp8"
  std::optional<int> max_bitrate_bps;
  std::optional<double> max_framerate;
  std::optional<media_bindings::DegradationPreference> degradation_preference;
  bool encrypted = false;
  bool simulcast = false;
};

// LiveKit's numbering of a video layer's quality.
enum class VideoQuality : int { low = 0, medium = 1, high = 2, off = 3 };

// One simulcast layer as LiveKit's clients make them: rid "q", "h" or "f",
// lowest first.
struct SimulcastLayer {
  std::string rid;
  VideoQuality quality = VideoQuality::high;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale_down_by = 1;
  int max_bitrate_bps = 0;
  double max_framerate = 0;
};

// The layers a LiveKit client sends for a camera of this size: a 16:9 or
// 4:3 picture of 960 pixels or more on its long side gets three (180p, 360p
// and itself), one of 480 or more two (180p and itself), a smaller one only
// itself. The top layer's ceilings are `max_bitrate_bps` and
// `max_framerate` when set, else the client's preset for the size.
[[nodiscard]] std::vector<SimulcastLayer> simulcast_layers(std::uint32_t width, std::uint32_t height,
                                                           std::optional<int> max_bitrate_bps,
                                                           std::optional<double> max_framerate);

// What a subscriber asks of one remote video track: nothing at all while
// `disabled`, else the layer that covers `width`×`height` (when set) or
// `quality`.
struct VideoTrackSettings {
  bool disabled = false;
  VideoQuality quality = VideoQuality::high;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

class Room {
 public:
  struct Impl;

  // Joins the room; fails with the server's text for a refused token, with
  // "invalid room URL: …" for a bad URL, and at the deadline when no join
  // response comes.
  [[nodiscard]] static core::Expected<std::shared_ptr<Room>, std::string> connect(const std::string& url,
                                                                                 const std::string& token,
                                                                                 RoomOptions options);
  // Leaves the room if still in it.
  ~Room();
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  // The oldest queued event, waiting up to `timeout`.
  [[nodiscard]] std::optional<RoomEvent> next_event(std::chrono::milliseconds timeout);

  // Leaves the room (ClientInitiated); a no-op once disconnected.
  void close();

  [[nodiscard]] ConnectionState connection_state() const;
  [[nodiscard]] std::string room_name() const;
  [[nodiscard]] ParticipantSnapshot local_participant() const;
  [[nodiscard]] std::vector<ParticipantSnapshot> remote_participants() const;

  // Asks the server to change our metadata or name; the change arrives as
  // ParticipantMetadataChanged / ParticipantNameChanged.
  void set_metadata(const std::string& metadata);
  void set_name(const std::string& name);

  // Announces a track and waits for the server's publication; refused for a
  // source outside our permissions.
  [[nodiscard]] core::Expected<TrackPublication, std::string> publish_track(const TrackPublishOptions& options,
                                                                          std::chrono::milliseconds timeout);
  // A local video track on `source` (which must outlive the track's use),
  // published in H.264 or VP8 at the source's size, as one encoding or as
  // simulcast layers.
  [[nodiscard]] core::Expected<TrackPublication, std::string> publish_video(const media_bindings::NativeVideoSource& source,
                                                                          const VideoPublishOptions& options,
                                                                          std::chrono::milliseconds timeout);
  // Stops sending a local track and withdraws its publication: we get
  // LocalTrackUnpublished at once, the others TrackUnpublished. Fails for a
  // sid that is not ours.
  [[nodiscard]] core::Expected<void, std::string> unpublish_track(const std::string& sid);
  void set_track_muted(const std::string& sid, bool muted);

  // A local audio track on this room's factory, for publish_track.
  [[nodiscard]] media_bindings::MediaTrack create_audio_track(const std::string& label,
                                                             const media_bindings::NativeAudioSource& source);
  [[nodiscard]] media_bindings::MediaTrack create_video_track(const std::string& label,
                                                             const media_bindings::NativeVideoSource& source);
  // Asks the server to start or stop sending a remote track. Stopping gives
  // TrackUnsubscribed at once; starting gives TrackSubscribed when the media is back.
  void set_subscribed(const std::string& track_sid, bool subscribed);
  // Tells the server which layer of a remote video track we want, or that we
  // want none for now.
  void set_track_settings(const std::string& track_sid, const VideoTrackSettings& settings);
  // The media of a subscribed remote track (after TrackSubscribed).
  [[nodiscard]] std::optional<media_bindings::MediaTrack> remote_track(const std::string& track_sid) const;

  // The kit's statistics of the publisher connection (outbound-rtp,
  // remote-inbound-rtp, transport, candidates) or the subscriber one; empty
  // when the connection is not there.
  [[nodiscard]] std::vector<media_bindings::StatsEntry> publisher_stats() const;
  [[nodiscard]] std::vector<media_bindings::StatsEntry> subscriber_stats() const;
  // The outbound-rtp entries of one local track's sender.
  [[nodiscard]] std::vector<media_bindings::StatsEntry> local_track_stats(const std::string& sid) const;

  // Sends a user packet on the "_reliable" or "_lossy" channel to everyone
  // in the room, or to the given identities; in an encrypted room the packet
  // is end-to-end encrypted. Fails when the channel is not open or its
  // buffer is full, or when the channel has refused this packet or an earlier
  // one (closing meanwhile) by the time it returns. It does not wait for the
  // kit's verdict: a refusal that comes later fails every later call, and the
  // channel's close follows it.
  [[nodiscard]] core::Expected<void, std::string> publish_data(std::span<const std::uint8_t> payload, bool reliable,
                                                               const std::string& topic,
                                                               const std::vector<std::string>& destinations);

  explicit Room(std::unique_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

using RoomPtr = std::shared_ptr<Room>;

} // namespace vorn::livekit_room
