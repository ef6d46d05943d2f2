#pragma once

// The loopback room service: an in-process stand-in for a LiveKit server on
// 127.0.0.1, speaking LiveKit's signal protocol (HTTP and WebSocket on
// Boost.Beast) to our room client and to LiveKit's own SDKs.
//
// It checks access tokens (HS256 with its one API key and secret; a failed
// check answers HTTP 401 with the reason as text), keeps rooms of
// participants, and relays joins, leaves, names, metadata, permissions,
// published tracks and mutes as participant updates. Media is forwarded
// without decoding: the encoded frames each publisher sends (end-to-end
// encrypted or not) go to the subscribers as they came, and speakers come
// from the RTP audio levels. `/rtc/v1` answers 404 so
// clients fall back to `/rtc`; `/rtc/validate` answers a token's check.
// A publisher's simulcast offer keeps its layers in the answer, all paused
// but the one it sends: the highest any subscriber wants (the highest unless
// every subscriber's UpdateTrackSettings asks for less), chosen again when a
// subscriber joins, leaves, unsubscribes or hides the track, and told to
// publishers that follow quality updates at once (every layer paused while
// nobody receives the track) and to the others in their next answer. Its
// kit takes those layers without RTX but with transport-wide feedback, so
// the publisher's own estimate probes up when a higher layer is asked for,
// and the answer starts that estimate at the layers' announced bitrate.
// A subscriber's UpdateTrackSettings.disabled stops that track's media to it.
// Every HTTP answer (404s and preflights too) allows any origin, as a
// LiveKit server's do, so that browsers can read them: the token is the guard.
//
// A participant whose signal socket drops may resume within the resume
// window (`reconnect=1` with its sid); afterwards it has left.
//
// A publisher offer the service cannot answer ends that participant's
// session with a leave (STATE_MISMATCH): no publication waits unanswered.
//
// Threads: the service runs on its own thread; the public members may be
// called from any other thread and wait for that thread. Its media runs on
// a fixed set whatever the number of participants: four kit runtimes (their
// network, worker and signalling threads, two shared task-queue threads
// each, connections spread over them in turn), two threads per runtime for
// the kit's calls that wait on a runtime (negotiation, senders, tracks; one
// thread for the publisher connections, one for the subscriber connections),
// so the service's own thread, which answers every participant's signalling
// and pings, never waits on a busy runtime; and one audio clock thread per
// room. Forwarded audio is never encoded: the senders' encoders make
// placeholders the relays replace, clocked by each frame the publisher sent,
// so every frame goes on, in order, as it came. A clock that fell behind
// catches up with at most a second's clock per track; one that made no pass
// over waiting frames for two seconds is stuck, and its room gets a new one
// (the stuck thread ends on its own once it comes back), so that no
// publication's frames wait for good short of its subscribers.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "livekit_signal.pb.h"
#include "vorn/media_bindings/peer_connection_factory.h"

namespace vorn::livekit_room::loopback {

struct RoomServiceOptions {
  std::string api_key = "loopback";
  std::string api_secret;
  std::chrono::seconds ping_interval{5};
  std::chrono::seconds ping_timeout{15};
  std::chrono::milliseconds resume_window{10'000};
  // Which interfaces take part in ICE, in the bindings' adapter bits; the
  // default keeps every connection on loopback.
  int network_ignore_mask = media_bindings::kLoopbackOnlyIgnoreMask;
};

// The frames of end-to-end encrypted tracks the service carried through
// without decoding, and how many of them ended in LiveKit's frame trailer
// for key index 0 (the bytes 12 and 0). Then every audio frame it carried,
// and the time its frame hooks spent on them (taking each in from the
// publisher, handing it to every subscriber's sender), and the processor
// time of the quiet sources that clock the audio senders. Then the user
// data packets it relayed in clear and those it relayed end-to-end encrypted
// (carried as they came: the service cannot read them). Last, the clock the
// audio senders were handed, in 10 ms ticks, and the most that one relay's
// senders were handed at once (a clock that fell behind catching up).
struct RelayedFrames {
  std::uint64_t frames = 0;
  std::uint64_t with_frame_trailer = 0;
  std::uint64_t audio_frames = 0;
  std::uint64_t audio_hook_ns = 0;
  std::uint64_t audio_clock_ns = 0;
  std::uint64_t user_packets = 0;
  std::uint64_t encrypted_packets = 0;
  std::uint64_t audio_clock_ticks = 0;
  std::uint64_t audio_clock_most_ticks = 0;
};

// The data packets the service relayed to one participant: those it queued
// on the participant's data channels, and the bytes those channels still
// hold for it, queued and not yet handed to SCTP.
struct RelayedData {
  std::uint64_t packets = 0;
  std::uint64_t buffered_bytes = 0;
};

// A stage at which the service holds every participant that reaches it,
// for tests of a client that gives up meanwhile.
enum class ServiceHold {
  none,
  // The WebSocket upgrade is accepted; the join response never comes.
  join_response,
  // The publisher's offer is never answered.
  publisher_answer,
  // The same, and the signal socket is no longer read from then on: a leave
  // and a close frame sent on it go unread, and the close unanswered.
  unread_close,
  // At the publisher's offer the signal socket is dropped (as a network
  // drop would), and the resume that follows is never answered.
  unanswered_resume,
  // A track's publication (AddTrack) is never answered.
  publication_answer,
  // The same, and the signal socket is no longer read from then on.
  unread_publication,
};

class RoomService {
 public:
  struct State;

  // Listens on 127.0.0.1 at a free port and starts the service's thread.
  explicit RoomService(RoomServiceOptions options);
  // Closes every socket and stops the thread.
  ~RoomService();
  RoomService(const RoomService&) = delete;
  RoomService& operator=(const RoomService&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  // "ws://127.0.0.1:<port>"
  [[nodiscard]] std::string url() const;

  // The identities in a room, in join order; empty for an unknown room.
  [[nodiscard]] std::vector<std::string> identities(const std::string& room) const;
  // A participant as others see it; nullopt when it is not in the room.
  [[nodiscard]] std::optional<livekit::ParticipantInfo> participant(const std::string& room,
                                                                   const std::string& identity) const;

  [[nodiscard]] RelayedFrames relayed_frames() const;
  // nullopt when the participant is not in the room.
  [[nodiscard]] std::optional<RelayedData> data_relayed_to(const std::string& room,
                                                           const std::string& identity) const;
  // The transceivers of the participant's subscriber connection (one per
  // track it is sent, and the withdrawn ones not yet negotiated away);
  // nullopt when it is not in the room or has no such connection.
  [[nodiscard]] std::optional<std::size_t> subscriber_transceivers(const std::string& room,
                                                                   const std::string& identity) const;

  // Test controls; false when the participant is not in the room.
  // Removes the participant: it gets a leave with PARTICIPANT_REMOVED.
  bool remove_participant(const std::string& room, const std::string& identity);
  // Replaces its permissions; it and the others get a participant update.
  bool set_permissions(const std::string& room, const std::string& identity,
                       const livekit::ParticipantPermission& permission);
  // Withdraws one of its publications, as a server does when a permission
  // goes: it gets TrackUnpublished for it, the others see it gone.
  bool unpublish_track(const std::string& room, const std::string& identity, const std::string& track_sid);
  // Closes its signal socket without a leave, as a network drop would.
  bool drop_signal(const std::string& room, const std::string& identity);
  // Sends bytes as one binary signal message, as a faulty server would.
  bool send_raw(const std::string& room, const std::string& identity, const std::string& bytes);
  // While set, every resume is refused.
  void refuse_resumes(bool refuse);
  // Holds the rooms' audio clocks as they are now (true) or lets them go:
  // held, one hands its senders nothing, as a clock thread that a sender
  // blocks would, until the service gives its room a new one.
  void hold_audio_clocks(bool hold);
  // Ends the room: every participant gets a leave with ROOM_DELETED.
  void close_room(const std::string& room);
  // Holds every participant that reaches `stage` from now on (none lets the
  // later ones pass; those held stay so until they go).
  void hold(ServiceHold stage);
  // How many times a participant was held so far.
  [[nodiscard]] std::uint64_t held() const;

 private:
  std::shared_ptr<State> state_;
};

} // namespace vorn::livekit_room::loopback
