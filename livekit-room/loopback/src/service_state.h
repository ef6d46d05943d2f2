#pragma once

// The loopback room service's state and the records its parts share: the
// participants, the forwarded tracks, the rooms. Everything here runs on the
// service's thread.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include <time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <nlohmann/json.hpp>

#include "vorn/core/log.h"
#include "vorn/core/sync.h"
#include "vorn/core/text.h"
#include "vorn/livekit_room/access_token.h"
#include "vorn/media_bindings/peer_connection_factory.h"
#include "vorn/media_bindings/relay_factory_parts.h"
#include "vorn/livekit_room/signal_codec.h"
#include "vorn/livekit_room/trickle_candidate.h"

#include "vorn/livekit_room/loopback/room_service.h"

#include "frame_relay.h"
#include "sdp_rewrite.h"
#include "service_common.h"

namespace vorn::livekit_room::loopback {

class SignalSession;

struct Participant {
  std::string room;
  livekit::ParticipantInfo info;
  bool auto_subscribe = true;
  std::size_t runtime = 0;  // the kit runtime of its connections
  std::shared_ptr<SignalSession> session;  // null while its socket is down
  std::unique_ptr<asio::steady_timer> resume_timer;
  // The participant publishes on `publisher` (it offers) and receives on
  // `subscriber` (we offer), each with its "_reliable" and "_lossy" channels.
  media_bindings::PeerConnectionPtr publisher;
  media_bindings::PeerConnectionPtr subscriber;
  std::map<std::string, media_bindings::DataChannelPtr> subscriber_channels;  // by label
  std::uint64_t data_packets_queued = 0;  // on `subscriber_channels`
  std::vector<media_bindings::DataChannelPtr> publisher_channels;
  std::uint32_t next_offer_id = 1;
  std::map<std::string, std::string> track_sid_by_cid;
  std::vector<std::string> forwarded;  // track sids sent on `subscriber`
  std::map<std::string, std::string> mid_by_track_sid;  // its media on `publisher`
  bool speaking = false;
  bool renegotiate_subscriber = false;
  // Its subscriber connection failed: the next offer restarts ICE.
  bool subscriber_ice_restart = false;
  // From our subscriber offer's start until its answer is applied.
  bool subscriber_offer_open = false;
  // A publisher offer being answered, and the one that came meanwhile (the
  // newest), answered next: one at a time, in order.
  bool publisher_offer_busy = false;
  std::optional<livekit::SessionDescription> publisher_offer_next;
  // Simulcast publishing: the layers of each video section offered so, and
  // the one it sends (by mid); the highest unless every subscriber asked for less.
  std::vector<SimulcastSection> simulcast;
  std::map<std::string, std::string> sending_rid_by_mid;
  // The layers last told to the publisher in a quality update, by track
  // sid: the one it sends, or none while nobody receives the track.
  std::map<std::string, std::optional<std::size_t>> announced_layer_by_track_sid;
  // Subscribing: the layer asked for each simulcast track (by track sid),
  // as its rank from the lowest.
  std::map<std::string, std::size_t> wanted_layer_by_track_sid;
  // Forwarded tracks it unsubscribed from or disabled: none of their media
  // flows to it, and it wants no layer of them.
  std::set<std::string> unsubscribed_track_sids;
  std::set<std::string> disabled_track_sids;

  void close_media() {
    for (auto& channel : publisher_channels) channel->set_observer(nullptr);
    publisher_channels.clear();
    subscriber_channels.clear();
    publisher.reset();
    subscriber.reset();
  }
};

// One published track on its way to the subscribers: the publisher's
// receiver feeds a FrameRelay, and every subscriber's connection sends a
// local track on a clock source of the same kind, whose frames the relay
// replaces. The track and its source are made once on each kit runtime, for
// the subscribers whose connections that runtime runs.
struct TrackForward {
  std::string publisher_sid;
  std::string track_sid;
  media_bindings::MediaKind kind = media_bindings::MediaKind::audio;
  std::string video_codec;  // "VP8" or "H264": what the subscribers' senders must use
  std::optional<media_bindings::RtpTransceiver> publisher_transceiver;
  std::shared_ptr<RoomAudioClock> audio_clock;  // the room's
  std::vector<std::unique_ptr<media_bindings::NativeAudioSource>> audio_sources;  // by runtime
  std::vector<std::unique_ptr<media_bindings::NativeVideoSource>> video_sources;  // by runtime
  int video_width = 0;  // the clock pictures' size: the announced one
  int video_height = 0;
  std::vector<media_bindings::MediaTrack> tracks;  // by runtime; after their sources: they go first
  std::shared_ptr<FrameRelay> relay;
  std::shared_ptr<RelayCounts> counts;
  // Audio, on the service's thread: the relay's progress at the last look,
  // and since when its frames have waited for a clock pass that never came.
  std::pair<std::uint64_t, std::uint64_t> watched_progress;
  std::optional<std::chrono::steady_clock::time_point> unclocked_since;

  ~TrackForward() {
    if (relay) relay->stop();
  }
};

// Observer calls arrive on the kit's threads; they are posted to the service's.
template <typename Work>
void post_to(asio::io_context& io, Work work) {
  asio::post(io, std::move(work));
}

struct Room {
  livekit::Room info;
  std::vector<std::shared_ptr<Participant>> participants;  // join order
  std::weak_ptr<RoomAudioClock> audio_clock;  // while an audio track is forwarded
};

// Everything below runs on the service's thread.
struct RoomService::State : std::enable_shared_from_this<RoomService::State> {
  explicit State(RoomServiceOptions service_options)
      : options(std::move(service_options)), acceptor(io) {}

  RoomServiceOptions options;
  asio::io_context io;
  // The kit's runtimes, each with its own network, worker and signalling
  // threads: participants' connections are spread over them in turn, so no
  // one network thread carries every packet of a crowded room.
  std::vector<media_bindings::PeerConnectionFactoryPtr> factories;
  std::size_t next_runtime = 0;
  // The kit's calls that wait for a runtime's signalling thread (offers,
  // answers, candidates) are made here, so the service's thread never waits
  // on a busy runtime: per runtime one strand for the publisher connections
  // and one for the subscriber connections. A join's or a publication's
  // answer then never queues behind the renegotiation with every subscriber
  // that each publication starts.
  asio::thread_pool kit_callers{2 * kKitRuntimes};
  std::vector<asio::strand<asio::thread_pool::executor_type>> publisher_strands;
  std::vector<asio::strand<asio::thread_pool::executor_type>> subscriber_strands;
  std::map<std::string, std::shared_ptr<TrackForward>> forwards;  // by track sid
  std::shared_ptr<RelayCounts> relay_counts = std::make_shared<RelayCounts>();
  tcp::acceptor acceptor;
  std::thread thread;
  std::map<std::string, Room> rooms;
  std::atomic<bool> refuse_resumes{false};
  ServiceHold hold = ServiceHold::none;
  std::uint64_t held = 0;
  // Signal channels held before they joined or resumed: kept open, unanswered.
  std::vector<std::shared_ptr<SignalSession>> held_sessions;

  // True (and counted) when a participant is held at `stage`.
  bool holds(ServiceHold stage) {
    if (hold != stage) return false;
    ++held;
    return true;
  }
  std::unique_ptr<asio::steady_timer> speaker_timer;
  std::uint64_t next_sid = 1;

  std::string new_sid(const char* prefix) { return prefix + std::to_string(next_sid++); }

  void accept();
  void on_http(tcp::socket socket);

  Room& room_named(const std::string& name) {
    auto& room = rooms[name];
    if (room.info.sid().empty()) {
      room.info.set_sid(new_sid("RM_"));
      room.info.set_name(name);
      room.info.set_creation_time(unix_seconds());
      room.info.set_creation_time_ms(unix_millis());
    }
    return room;
  }

  std::shared_ptr<Participant> find(const std::string& room, const std::string& identity) {
    const auto it = rooms.find(room);
    if (it == rooms.end()) return nullptr;
    for (const auto& participant : it->second.participants) {
      if (participant->info.identity() == identity) return participant;
    }
    return nullptr;
  }

  void join(std::shared_ptr<SignalSession> session, const AccessClaims& claims, bool auto_subscribe);
  // Media: peer connections, candidates and data packets.
  media_bindings::PeerConnectionPtr new_peer_connection(const std::shared_ptr<Participant>& participant,
                                                        livekit::SignalTarget target);
  // Opens the subscriber connection (on the subscribers' strand), then offers
  // it with what the others publish.
  void offer_subscriber(const std::shared_ptr<Participant>& participant);
  asio::awaitable<void> open_subscriber(std::shared_ptr<Participant> participant);
  void on_offer(const std::shared_ptr<Participant>& participant, const livekit::SessionDescription& offer);
  // The kit's steps of a publisher offer, awaited without holding the
  // service's thread, so other signalling (a publication's answer among it)
  // goes on meanwhile.
  asio::awaitable<void> answer_publisher_offer(std::shared_ptr<Participant> participant,
                                               livekit::SessionDescription offer);
  void on_answer(const std::shared_ptr<Participant>& participant, const livekit::SessionDescription& answer);
  void on_trickle(const std::shared_ptr<Participant>& participant, const livekit::TrickleRequest& trickle);
  void relay_data(const std::shared_ptr<Participant>& from, std::string bytes);
  void adopt_channel(const std::shared_ptr<Participant>& participant, media_bindings::DataChannelPtr channel);
  void send_subscriber_offer(const std::shared_ptr<Participant>& participant);
  // The kit's offer and answer steps on the subscriber connection, awaited
  // without holding the service's thread: the other participants' signalling
  // goes on while a crowded connection renegotiates.
  asio::awaitable<void> make_subscriber_offer(std::shared_ptr<Participant> participant);
  asio::awaitable<void> apply_subscriber_answer(std::shared_ptr<Participant> participant, std::string sdp);
  void on_subscription(const std::shared_ptr<Participant>& participant, const livekit::UpdateSubscription& update);
  // A subscriber's wish for a simulcast track's layer: the publisher sends
  // the highest layer any subscriber wants.
  void on_track_settings(const std::shared_ptr<Participant>& participant, const livekit::UpdateTrackSettings& settings);
  void choose_layer(const std::shared_ptr<Participant>& publisher, const std::string& track_sid);
  // Sends a track's first quality update again after 0.5, 1.5 and 4 s while
  // it still holds.
  void repeat_quality_update(const std::shared_ptr<Participant>& publisher, const std::string& track_sid,
                             std::optional<std::size_t> layer, const livekit::SignalResponse& update);
  // choose_layer for every track `subscriber` gets, once its wishes changed.
  void choose_layers_for(const std::shared_ptr<Participant>& subscriber);
  // Whether `member` takes media of the track now.
  static bool receives(const Participant& member, const std::string& track_sid);
  // Starts or stops the media of a forwarded track to one subscriber (its
  // sender's encodings, set on the subscribers' strand).
  void set_forward_flowing(const std::shared_ptr<Participant>& subscriber, const std::string& track_sid, bool flowing);
  std::shared_ptr<Participant> participant_by_sid(const std::string& room, const std::string& sid);
  // A publisher's new media: its tracks for the subscribers are made on the
  // publishers' strand, then every other member subscribes.
  asio::awaitable<void> adopt_published_media(std::shared_ptr<Participant> participant,
                                              media_bindings::RtpTransceiver transceiver);
  // Sends the track to the subscriber: a sender added on the subscribers'
  // strand, then (back here) the offer that brings it.
  void subscribe(const std::shared_ptr<Participant>& subscriber, const std::shared_ptr<TrackForward>& forward);
  void forwarded_sender_added(const std::shared_ptr<Participant>& subscriber,
                              const std::shared_ptr<TrackForward>& forward, bool added);
  // Stops the subscriber's sender of a track and leaves its section
  // inactive, on the subscribers' strand ahead of the offer that tells it;
  // `forward`, when given, is kept until the sender has let go of its track.
  void withdraw_sender(const Participant& subscriber, const std::string& track_sid,
                       std::shared_ptr<const TrackForward> forward);
  // Withdraws a publication: its media stops for every subscriber, the
  // publisher is told, the others see it gone from the participant.
  void unpublish(const std::shared_ptr<Participant>& participant, const std::string& track_sid);
  // Every 300 ms: who speaks, from the RTP audio levels the publishers sent.
  void tick_speakers();
  void watch_audio_clocks();
  void resume(std::shared_ptr<SignalSession> session, const std::string& room, const std::string& sid);
  void on_request(const std::shared_ptr<Participant>& participant, const livekit::SignalRequest& request);
  void on_socket_gone(const std::shared_ptr<Participant>& participant, const SignalSession* session);
  // Removes the participant; with a reason it is told so first.
  void remove(const std::shared_ptr<Participant>& participant, std::optional<livekit::DisconnectReason> reason);
  void broadcast_update(const std::shared_ptr<Participant>& about, bool include_self);
};

} // namespace vorn::livekit_room::loopback
