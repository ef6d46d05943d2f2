// The service's media: peer connections, offers and answers, publications
// and their forwarding, subscriptions, simulcast layers, candidates and
// data packets.

#include "service_state.h"
#include "signal_session.h"

namespace vorn::livekit_room::loopback {

namespace {

constexpr auto kPeerOperationTimeout = std::chrono::seconds(10);

template <typename T>
media_bindings::BridgeResult<T> await_result(media_bindings::Pending<T> pending) {
  return media_bindings::wait_result(std::move(pending), kPeerOperationTimeout);
}

// Makes a kit call on `strand` and hands back its completion, or an internal
// error "no completion" when the kit gives none in time.
template <typename T>
media_bindings::Pending<T> call_on(const asio::strand<asio::thread_pool::executor_type>& strand,
                                   std::function<media_bindings::Pending<T>()> call) {
  auto reply = core::make_reply<media_bindings::BridgeResult<T>>();
  asio::post(strand, [call = std::move(call), sender = std::move(reply.first)]() mutable {
    (void)sender.send(media_bindings::wait_result(call(), kPeerOperationTimeout));
  });
  return std::move(reply.second);
}

// The kit's completion, awaited on the service's thread.
template <typename T>
asio::awaitable<media_bindings::BridgeResult<T>> kit_result(media_bindings::Pending<T> pending) {
  auto receiving = pending.receive();
  auto reply = co_await std::move(receiving);
  if (!reply) {
    co_return core::unexpected(
        media_bindings::BridgeException(media_bindings::RtcErrorType::internal_error, "no completion"));
  }
  co_return std::move(reply).value();
}

// Runs `work` (kit calls that wait for a runtime's signalling thread) on
// `strand` and hands its result to the coroutine awaiting it on the
// service's thread; nullopt when the work was dropped (the service stopping).
template <typename T>
asio::awaitable<std::optional<T>> on_strand(const asio::strand<asio::thread_pool::executor_type>& strand,
                                            std::function<T()> work) {
  auto reply = core::make_reply<T>();
  asio::post(strand, [work = std::move(work), sender = std::move(reply.first)]() mutable { (void)sender.send(work()); });
  auto receiving = reply.second.receive();
  auto result = co_await std::move(receiving);
  if (!result) co_return std::nullopt;
  co_return std::move(result).value();
}

class ServicePeerObserver : public media_bindings::PeerConnectionObserver {
 public:
  ServicePeerObserver(std::weak_ptr<RoomService::State> service, std::weak_ptr<Participant> participant,
                      livekit::SignalTarget target)
      : service_(std::move(service)), participant_(std::move(participant)), target_(target) {
    if (const auto alive = participant_.lock()) identity_ = alive->info.identity();  // fixed from its join on
  }

  void on_ice_candidate(const media_bindings::IceCandidate& candidate) override {
    const auto service = service_.lock();
    if (!service) return;
    livekit::SignalResponse response;
    response.mutable_trickle()->set_candidateinit(trickle_candidate_init(candidate));
    response.mutable_trickle()->set_target(target_);
    post_to(service->io, [participant = participant_, response] {
      const auto alive = participant.lock();
      if (alive && alive->session) alive->session->send(response);
    });
  }

  void on_connection_change(media_bindings::PeerConnectionState state) override {
    if (state != media_bindings::PeerConnectionState::disconnected &&
        state != media_bindings::PeerConnectionState::failed) {
      return;
    }
    VORN_WARN(kLogTarget, "A participant's media connection went down", {"identity", identity_},
              {"connection", target_ == livekit::PUBLISHER ? "publisher" : "subscriber"},
              {"state", state == media_bindings::PeerConnectionState::failed ? "failed" : "disconnected"});
    // A failed subscriber connection stays failed: we offer, so we restart
    // its ICE (the publisher's side restarts from the participant's offer).
    const auto service = service_.lock();
    if (!service || target_ != livekit::SUBSCRIBER || state != media_bindings::PeerConnectionState::failed) return;
    post_to(service->io, [weak = service_, participant = participant_] {
      const auto self = weak.lock();
      const auto alive = participant.lock();
      if (!self || !alive || !alive->subscriber) return;
      alive->subscriber_ice_restart = true;
      self->send_subscriber_offer(alive);
    });
  }

  void on_track(media_bindings::RtpTransceiver transceiver, std::vector<std::string> /*stream_ids*/) override {
    const auto service = service_.lock();
    if (!service || target_ != livekit::PUBLISHER) return;
    post_to(service->io, [weak = service_, participant = participant_, transceiver] {
      const auto service = weak.lock();
      const auto alive = participant.lock();
      if (service && alive) asio::co_spawn(service->io, service->adopt_published_media(alive, transceiver), asio::detached);
    });
  }

  void on_data_channel(media_bindings::DataChannelPtr channel) override {
    const auto service = service_.lock();
    if (!service) return;
    post_to(service->io, [weak = service_, participant = participant_, channel] {
      const auto service = weak.lock();
      const auto alive = participant.lock();
      if (service && alive) service->adopt_channel(alive, channel);
    });
  }

 private:
  std::weak_ptr<RoomService::State> service_;
  std::weak_ptr<Participant> participant_;
  livekit::SignalTarget target_;
  std::string identity_;
};

// A publisher's data channel: what it sends is relayed to the others.
class RelayObserver : public media_bindings::DataChannelObserver {
 public:
  RelayObserver(std::weak_ptr<RoomService::State> service, std::weak_ptr<Participant> participant)
      : service_(std::move(service)), participant_(std::move(participant)) {}

  void on_message(std::span<const std::uint8_t> data, bool /*binary*/) override {
    const auto service = service_.lock();
    if (!service) return;
    post_to(service->io, [weak = service_, participant = participant_,
                          bytes = std::string(reinterpret_cast<const char*>(data.data()), data.size())]() mutable {
      const auto service = weak.lock();
      const auto alive = participant.lock();
      if (service && alive) service->relay_data(alive, std::move(bytes));
    });
  }

 private:
  std::weak_ptr<RoomService::State> service_;
  std::weak_ptr<Participant> participant_;
};

constexpr const char* kReliableLabel = "_reliable";
constexpr const char* kLossyLabel = "_lossy";

// The publications (track sid by mid) whose section the publisher's latest
// offer no longer sends. On the publishers' strand.
std::vector<std::string> stopped_publications(media_bindings::PeerConnection& publisher,
                                              const std::map<std::string, std::string>& mid_by_track_sid) {
  std::vector<std::string> stopped;
  const auto transceivers = publisher.transceivers();
  for (const auto& [sid, mid] : mid_by_track_sid) {
    // A section the publisher stopped is rejected, and its transceiver gone
    // once the answer is applied.
    bool receiving = false;
    for (const auto& transceiver : transceivers) {
      if (transceiver.mid() != mid) continue;
      const auto current = transceiver.current_direction();
      receiving = current && (*current == media_bindings::TransceiverDirection::recv_only ||
                              *current == media_bindings::TransceiverDirection::send_recv);
    }
    if (!receiving) stopped.push_back(sid);
  }
  return stopped;
}

// A subscriber connection with its "_reliable" and "_lossy" channels; no
// connection when the kit refuses one. On the subscribers' strand.
struct SubscriberConnection {
  media_bindings::PeerConnectionPtr pc;
  std::map<std::string, media_bindings::DataChannelPtr> channels;  // by label
};

// A sender of the forwarded track on a subscriber connection of `runtime`,
// its frames the relay's; false when the kit refuses it. On the
// subscribers' strand of that runtime.
bool add_forwarded_sender(media_bindings::PeerConnection& pc, media_bindings::PeerConnectionFactory& factory,
                          const TrackForward& forward, std::size_t runtime) {
  auto added = pc.add_transceiver(
      forward.tracks[runtime], media_bindings::TransceiverInit{media_bindings::TransceiverDirection::send_only,
                                                               {forward.publisher_sid + "|" + forward.track_sid}, {}});
  if (!added) {
    VORN_WARN(kLogTarget, "Could not add a track for a subscriber", {"error", added.error().message()});
    return false;
  }
  if (forward.kind == media_bindings::MediaKind::video) {
    // The subscriber must take the publisher's codec: the frames are its.
    std::vector<media_bindings::CodecCapability> codecs;
    for (auto& codec : factory.sender_capabilities(media_bindings::MediaKind::video)) {
      if (core::ascii_iequals(codec.name, forward.video_codec) || codec.name == "rtx") codecs.push_back(std::move(codec));
    }
    if (auto chosen = added->set_codec_preferences(codecs); !chosen) {
      VORN_WARN(kLogTarget, "Could not choose the forwarded codec", {"codec", forward.video_codec},
                {"error", chosen.error().message()});
    }
    // The clock pictures must never be scaled or dropped for load: each one
    // carries a frame.
    auto parameters = added->sender().parameters();
    parameters.degradation_preference = media_bindings::DegradationPreference::disabled;
    (void)added->sender().set_parameters(parameters);
  }
  added->sender().set_encoded_frame_hook(forward.relay->add_outlet());
  return true;
}

} // namespace

media_bindings::PeerConnectionPtr RoomService::State::new_peer_connection(
    const std::shared_ptr<Participant>& participant, livekit::SignalTarget target) {
  auto created = factories.at(participant->runtime)->CreatePeerConnection(
      media_bindings::RtcConfiguration{},
      std::make_unique<ServicePeerObserver>(weak_from_this(), participant, target));
  if (!created) {
    VORN_WARN(kLogTarget, "Could not create a peer connection", {"error", created.error().message()});
    return nullptr;
  }
  return std::move(created).value();
}

void RoomService::State::offer_subscriber(const std::shared_ptr<Participant>& participant) {
  asio::co_spawn(io, open_subscriber(participant), asio::detached);
}

asio::awaitable<void> RoomService::State::open_subscriber(std::shared_ptr<Participant> participant) {
  auto opening = on_strand<SubscriberConnection>(
      subscriber_strands.at(participant->runtime), [self = shared_from_this(), participant] {
        SubscriberConnection opened{self->new_peer_connection(participant, livekit::SUBSCRIBER), {}};
        if (!opened.pc) return opened;
        for (const auto& [label, ordered] : {std::pair{kReliableLabel, true}, std::pair{kLossyLabel, false}}) {
          auto channel = opened.pc->create_data_channel(label, media_bindings::DataChannelInit{.ordered = ordered});
          if (channel) opened.channels[label] = std::move(channel).value();
        }
        return opened;
      });
  auto opened = co_await std::move(opening);
  if (!opened || !opened->pc || find(participant->room, participant->info.identity()) != participant) {
    co_return;  // it left meanwhile
  }
  participant->subscriber = std::move(opened->pc);
  participant->subscriber_channels = std::move(opened->channels);
  send_subscriber_offer(participant);
  // What the others already publish.
  for (const auto& [sid, forward] : forwards) {
    if (forward->publisher_sid != participant->info.sid()) subscribe(participant, forward);
  }
}

void RoomService::State::send_subscriber_offer(const std::shared_ptr<Participant>& participant) {
  if (participant->subscriber_offer_open) {
    participant->renegotiate_subscriber = true;  // after the answer to the offer under way
    return;
  }
  participant->subscriber_offer_open = true;
  asio::co_spawn(io, make_subscriber_offer(participant), asio::detached);
}

asio::awaitable<void> RoomService::State::make_subscriber_offer(std::shared_ptr<Participant> participant) {
  const auto pc = participant->subscriber;
  // Each step's pending result is named: g++ 12 frees temporaries in a
  // co_await expression twice.
  const auto& strand = subscriber_strands.at(participant->runtime);
  const media_bindings::OfferOptions options{.ice_restart = std::exchange(participant->subscriber_ice_restart, false)};
  auto creating =
      call_on<media_bindings::SessionDescription>(strand, [pc, options] { return pc->create_offer(options); });
  auto offer = co_await kit_result(std::move(creating));
  if (offer) {
    auto setting = call_on<void>(strand, [pc, description = *offer] { return pc->set_local_description(description); });
    auto applied = co_await kit_result(std::move(setting));
    if (!applied) offer = core::unexpected(applied.error());
  }
  if (participant->subscriber != pc) co_return;  // it left meanwhile
  if (!offer) {
    VORN_WARN(kLogTarget, "Could not make a subscriber offer", {"identity", participant->info.identity()},
              {"error", offer.error().message()});
    participant->subscriber_offer_open = false;
    co_return;
  }
  livekit::SignalResponse response;
  response.mutable_offer()->set_type("offer");
  response.mutable_offer()->set_sdp(offer->sdp);
  response.mutable_offer()->set_id(participant->next_offer_id++);
  if (participant->session) participant->session->send(response);
}

asio::awaitable<void> RoomService::State::apply_subscriber_answer(std::shared_ptr<Participant> participant,
                                                                  std::string sdp) {
  const auto pc = participant->subscriber;
  const media_bindings::SessionDescription description{media_bindings::SdpType::answer, std::move(sdp)};
  auto setting = call_on<void>(subscriber_strands.at(participant->runtime),
                               [pc, description] { return pc->set_remote_description(description); });
  auto applied = co_await kit_result(std::move(setting));
  if (participant->subscriber != pc) co_return;
  if (!applied) {
    VORN_WARN(kLogTarget, "Refused a subscriber answer", {"error", applied.error().message()});
    co_return;  // the offer stays open: a later answer may still apply
  }
  participant->subscriber_offer_open = false;
  if (participant->renegotiate_subscriber) {
    participant->renegotiate_subscriber = false;
    send_subscriber_offer(participant);
  }
}

void RoomService::State::on_offer(const std::shared_ptr<Participant>& participant,
                                  const livekit::SessionDescription& offer) {
  if (!participant->publisher) participant->publisher = new_peer_connection(participant, livekit::PUBLISHER);
  if (!participant->publisher) return;
  if (participant->publisher_offer_busy) {
    participant->publisher_offer_next = offer;
    return;
  }
  participant->publisher_offer_busy = true;
  asio::co_spawn(io, answer_publisher_offer(participant, offer), asio::detached);
}

asio::awaitable<void> RoomService::State::answer_publisher_offer(std::shared_ptr<Participant> participant,
                                                                 livekit::SessionDescription offer) {
  for (;;) {
    const auto pc = participant->publisher;
    const auto& strand = publisher_strands.at(participant->runtime);
    // Set first: the media the offer brings may be forwarded before its
    // answer goes, and choosing a layer reads the sections.
    participant->simulcast = simulcast_sections(offer.sdp());
    const bool simulcast = !participant->simulcast.empty();
    const media_bindings::SessionDescription remote{media_bindings::SdpType::offer,
                                                    simulcast ? simulcast_offer_for_kit(offer.sdp()) : offer.sdp()};
    // Each step's pending result is named: g++ 12 frees temporaries in a
    // co_await expression twice.
    auto setting = call_on<void>(strand, [pc, remote] { return pc->set_remote_description(remote); });
    auto applied = co_await kit_result(std::move(setting));
    if (participant->publisher != pc) co_return;  // it left meanwhile
    if (!applied) {
      VORN_WARN(kLogTarget, "Refused a publisher offer", {"error", applied.error().message()});
      remove(participant, livekit::STATE_MISMATCH);  // told at once, never left waiting for an answer
      co_return;
    }
    auto answering = call_on<media_bindings::SessionDescription>(strand, [pc] { return pc->create_answer(); });
    auto answer = co_await kit_result(std::move(answering));
    if (participant->publisher != pc) co_return;
    if (!answer) {
      VORN_WARN(kLogTarget, "Could not answer a publisher offer", {"error", answer.error().message()});
      remove(participant, livekit::STATE_MISMATCH);
      co_return;
    }
    auto setting_local = call_on<void>(strand, [pc, local = *answer] { return pc->set_local_description(local); });
    applied = co_await kit_result(std::move(setting_local));
    if (participant->publisher != pc) co_return;
    if (!applied) {
      VORN_WARN(kLogTarget, "Could not apply a publisher answer", {"error", applied.error().message()});
      remove(participant, livekit::STATE_MISMATCH);
      co_return;
    }
    // The kit answers a simulcast offer with its layers refused, and receives
    // one stream per section: the publisher gets the layers back in the
    // answer it reads, all but the chosen one paused.
    std::string answer_sdp = answer->sdp;
    if (!participant->simulcast.empty()) {
      answer_sdp = answer_simulcast(answer_sdp, participant->simulcast, participant->sending_rid_by_mid);
      // What its largest simulcast track announced for all its layers.
      std::uint32_t start_bps = 0;
      for (const auto& track : participant->info.tracks()) {
        std::uint32_t total = 0;
        for (const auto& layer : track.layers()) total += layer.bitrate();
        start_bps = std::max(start_bps, total);
      }
      if (start_bps > 0) answer_sdp = with_start_bitrate(answer_sdp, participant->simulcast, start_bps / 1000);
      for (const auto& section : participant->simulcast) {
        VORN_DEBUG(kLogTarget, "Answered a simulcast offer", {"identity", participant->info.identity()},
                   {"mid", section.mid}, {"layers", section.rids.size()},
                   {"sending", participant->sending_rid_by_mid.contains(section.mid)
                                   ? participant->sending_rid_by_mid.at(section.mid)
                                   : section.rids.back()});
      }
    }
    livekit::SignalResponse response;
    response.mutable_answer()->set_type("answer");
    response.mutable_answer()->set_sdp(answer_sdp);
    response.mutable_answer()->set_id(offer.id());
    if (participant->session) participant->session->send(response);
    auto listing = on_strand<std::vector<std::string>>(
        strand, [pc, mids = participant->mid_by_track_sid] { return stopped_publications(*pc, mids); });
    const auto stopped = co_await std::move(listing);
    if (participant->publisher != pc) co_return;
    if (stopped) {
      for (const auto& sid : *stopped) unpublish(participant, sid);
    }
    if (!participant->publisher_offer_next) break;
    offer = std::move(*participant->publisher_offer_next);
    participant->publisher_offer_next.reset();
  }
  participant->publisher_offer_busy = false;
}

void RoomService::State::on_answer(const std::shared_ptr<Participant>& participant,
                                   const livekit::SessionDescription& answer) {
  if (!participant->subscriber || !participant->subscriber_offer_open) return;
  asio::co_spawn(io, apply_subscriber_answer(participant, answer.sdp()), asio::detached);
}

asio::awaitable<void> RoomService::State::adopt_published_media(std::shared_ptr<Participant> participant,
                                                                media_bindings::RtpTransceiver transceiver) {
  const auto pc = participant->publisher;
  const auto& strand = publisher_strands.at(participant->runtime);
  // Each step's pending result is named: g++ 12 frees temporaries in a
  // co_await expression twice.
  auto reading = on_strand<std::pair<std::string, media_bindings::MediaKind>>(strand, [transceiver] {
    const auto remote = transceiver.receiver_track();
    return std::pair{remote.id(), remote.kind()};
  });
  const auto remote = co_await std::move(reading);
  if (!remote || participant->publisher != pc) co_return;
  const auto cid = participant->track_sid_by_cid.find(remote->first);
  if (cid == participant->track_sid_by_cid.end()) {
    VORN_WARN(kLogTarget, "Media for a track that was not announced", {"track", remote->first});
    co_return;
  }
  auto forward = std::make_shared<TrackForward>();
  forward->publisher_sid = participant->info.sid();
  forward->track_sid = cid->second;
  forward->kind = remote->second;
  const livekit::TrackInfo* announced = nullptr;
  for (const auto& track : participant->info.tracks()) {
    if (track.sid() == forward->track_sid) announced = &track;
  }
  const bool encrypted = announced && announced->encryption() != livekit::Encryption::NONE;
  // Key-frame requests go to the publisher through the service's thread,
  // which finds the forward, and are made on the publishers' strand: the
  // kit's encoder threads, where the outlets notice the need, must not wait
  // on its worker thread, and neither must the service's.
  auto ask_key_frame = [weak = weak_from_this(), sid = forward->track_sid, runtime = participant->runtime] {
    const auto self = weak.lock();
    if (!self) return;
    post_to(self->io, [weak, sid, runtime] {
      const auto self = weak.lock();
      if (!self) return;
      const auto it = self->forwards.find(sid);
      if (it == self->forwards.end() || !it->second->publisher_transceiver) return;
      asio::post(self->publisher_strands.at(runtime),
                 [transceiver = *it->second->publisher_transceiver]() mutable { (void)transceiver.request_key_frame(); });
    });
  };
  forward->relay = std::make_shared<FrameRelay>(forward->kind, encrypted, relay_counts, std::move(ask_key_frame));
  forward->publisher_transceiver = transceiver;
  forward->counts = relay_counts;
  if (forward->kind == media_bindings::MediaKind::audio) {
    auto& room = room_named(participant->room);
    forward->audio_clock = room.audio_clock.lock();
    if (!forward->audio_clock) {
      forward->audio_clock = std::make_shared<RoomAudioClock>();
      room.audio_clock = forward->audio_clock;
    }
  } else {
    forward->video_codec = "VP8";
    if (announced && announced->mime_type().starts_with("video/")) {
      forward->video_codec = announced->mime_type().substr(6);
    }
    // The announced size; the carried frames hold their own, which the
    // subscribers decode.
    int width = 640;
    int height = 360;
    if (announced && announced->width() > 0 && announced->height() > 0) {
      width = static_cast<int>(announced->width());
      height = static_cast<int>(announced->height());
    }
    forward->video_width = width;
    forward->video_height = height;
  }
  // The track once per runtime, each made on its runtime's signalling thread.
  auto making = on_strand<std::optional<std::string>>(strand, [forward, factories = factories, transceiver]() mutable {
    if (forward->kind == media_bindings::MediaKind::audio) {
      std::vector<media_bindings::NativeAudioSource*> clocks;
      for (const auto& runtime : factories) {
        forward->audio_sources.push_back(
            std::make_unique<media_bindings::NativeAudioSource>(media_bindings::AudioSourceOptions{}, 48000, 1, 0));
        forward->tracks.push_back(runtime->create_audio_track(forward->track_sid, *forward->audio_sources.back()));
        clocks.push_back(forward->audio_sources.back().get());
      }
      forward->relay->set_clock(std::move(clocks), forward->audio_clock);
    } else {
      std::vector<media_bindings::NativeVideoSource*> clocks;
      for (const auto& runtime : factories) {
        forward->video_sources.push_back(
            std::make_unique<media_bindings::NativeVideoSource>(forward->video_width, forward->video_height, false));
        forward->tracks.push_back(runtime->create_video_track(forward->track_sid, *forward->video_sources.back()));
        clocks.push_back(forward->video_sources.back().get());
      }
      forward->relay->set_clock(std::move(clocks), forward->video_width, forward->video_height);
    }
    transceiver.set_receiver_encoded_frame_hook(forward->relay->inlet());
    return transceiver.mid();
  });
  const auto mid = co_await std::move(making);
  if (!mid || participant->publisher != pc ||
      std::none_of(participant->info.tracks().begin(), participant->info.tracks().end(),
                   [&](const auto& track) { return track.sid() == forward->track_sid; })) {
    co_return;  // it left or withdrew the track meanwhile
  }
  if (*mid) participant->mid_by_track_sid[forward->track_sid] = **mid;
  forwards[forward->track_sid] = forward;
  if (const auto it = rooms.find(participant->room); it != rooms.end()) {
    for (const auto& member : it->second.participants) {
      if (member != participant) subscribe(member, forward);
    }
  }
}

void RoomService::State::unpublish(const std::shared_ptr<Participant>& participant, const std::string& track_sid) {
  auto& tracks = *participant->info.mutable_tracks();
  const auto it = std::find_if(tracks.begin(), tracks.end(), [&](const auto& t) { return t.sid() == track_sid; });
  if (it == tracks.end()) return;
  tracks.erase(it);
  if (const auto mid = participant->mid_by_track_sid.find(track_sid); mid != participant->mid_by_track_sid.end()) {
    // Its section's layer goes with it (a later section may take its mid).
    participant->sending_rid_by_mid.erase(mid->second);
    participant->mid_by_track_sid.erase(mid);
  }
  participant->announced_layer_by_track_sid.erase(track_sid);
  std::erase_if(participant->track_sid_by_cid, [&](const auto& entry) { return entry.second == track_sid; });
  const auto held = forwards.find(track_sid);
  const std::shared_ptr<const TrackForward> forward = held == forwards.end() ? nullptr : held->second;
  if (const auto room = rooms.find(participant->room); room != rooms.end()) {
    for (const auto& member : room->second.participants) {
      // A subscriber's wishes for the track go with it too.
      member->wanted_layer_by_track_sid.erase(track_sid);
      member->unsubscribed_track_sids.erase(track_sid);
      member->disabled_track_sids.erase(track_sid);
      const auto sent = std::find(member->forwarded.begin(), member->forwarded.end(), track_sid);
      if (sent == member->forwarded.end() || !member->subscriber) continue;
      member->forwarded.erase(sent);
      withdraw_sender(*member, track_sid, forward);
      send_subscriber_offer(member);
    }
  }
  forwards.erase(track_sid);  // the withdrawals hold it until the senders let go of its track
  if (participant->session) {
    livekit::SignalResponse response;
    response.mutable_track_unpublished()->set_track_sid(track_sid);
    participant->session->send(response);
  }
  participant->info.set_version(participant->info.version() + 1);
  broadcast_update(participant, false);
}

void RoomService::State::on_track_settings(const std::shared_ptr<Participant>& participant,
                                           const livekit::UpdateTrackSettings& settings) {
  const auto room = rooms.find(participant->room);
  if (room == rooms.end()) return;
  for (const auto& track_sid : settings.track_sids()) {
    for (const auto& publisher : room->second.participants) {
      const auto& tracks = publisher->info.tracks();
      const auto track = std::find_if(tracks.begin(), tracks.end(), [&](const auto& t) { return t.sid() == track_sid; });
      if (track == tracks.end() || publisher == participant) continue;
      // A hidden video: its media stops until the subscriber enables it again.
      const bool was_disabled = participant->disabled_track_sids.contains(track_sid);
      if (settings.disabled()) {
        participant->disabled_track_sids.insert(track_sid);
      } else {
        participant->disabled_track_sids.erase(track_sid);
      }
      if (was_disabled != settings.disabled()) set_forward_flowing(participant, track_sid, !settings.disabled());
      if (track->layers_size() >= 2) {
        // The smallest layer that covers the size asked for; else the quality asked for.
        std::vector<livekit::VideoLayer> layers(track->layers().begin(), track->layers().end());
        std::sort(layers.begin(), layers.end(), [](const auto& a, const auto& b) { return a.width() < b.width(); });
        std::size_t wanted = layers.size() - 1;
        if (settings.width() > 0 || settings.height() > 0) {
          for (std::size_t i = 0; i < layers.size(); ++i) {
            if (layers[i].width() >= settings.width() && layers[i].height() >= settings.height()) {
              wanted = i;
              break;
            }
          }
        } else {
          for (std::size_t i = 0; i < layers.size(); ++i) {
            if (layers[i].quality() == settings.quality()) wanted = i;
          }
        }
        participant->wanted_layer_by_track_sid[track_sid] = wanted;
      }
      choose_layer(publisher, track_sid);
    }
  }
}

bool RoomService::State::receives(const Participant& member, const std::string& track_sid) {
  return std::find(member.forwarded.begin(), member.forwarded.end(), track_sid) != member.forwarded.end() &&
         !member.unsubscribed_track_sids.contains(track_sid) && !member.disabled_track_sids.contains(track_sid);
}

std::shared_ptr<Participant> RoomService::State::participant_by_sid(const std::string& room, const std::string& sid) {
  const auto it = rooms.find(room);
  if (it == rooms.end()) return nullptr;
  for (const auto& member : it->second.participants) {
    if (member->info.sid() == sid) return member;
  }
  return nullptr;
}

void RoomService::State::choose_layers_for(const std::shared_ptr<Participant>& subscriber) {
  for (const auto& track_sid : subscriber->forwarded) {
    const auto forward = forwards.find(track_sid);
    if (forward == forwards.end() || forward->second->kind != media_bindings::MediaKind::video) continue;
    if (const auto publisher = participant_by_sid(subscriber->room, forward->second->publisher_sid)) {
      choose_layer(publisher, track_sid);
    }
  }
}

void RoomService::State::set_forward_flowing(const std::shared_ptr<Participant>& subscriber,
                                             const std::string& track_sid, bool flowing) {
  if (!subscriber->subscriber) return;
  asio::post(subscriber_strands.at(subscriber->runtime), [pc = subscriber->subscriber, track_sid, flowing] {
    for (auto& transceiver : pc->transceivers()) {
      const auto track = transceiver.sender().track();
      if (!track || track->id() != track_sid) continue;
      auto parameters = transceiver.sender().parameters();
      for (auto& encoding : parameters.encodings) encoding.active = flowing;
      if (auto set = transceiver.sender().set_parameters(parameters); !set) {
        VORN_WARN(kLogTarget, "Could not pause or resume a forwarded track", {"track", track_sid},
                  {"error", set.error().message()});
      }
    }
  });
}

void RoomService::State::choose_layer(const std::shared_ptr<Participant>& publisher, const std::string& track_sid) {
  const auto mid = publisher->mid_by_track_sid.find(track_sid);
  if (mid == publisher->mid_by_track_sid.end()) return;
  const auto section = std::find_if(publisher->simulcast.begin(), publisher->simulcast.end(),
                                    [&](const auto& s) { return s.mid == mid->second; });
  if (section == publisher->simulcast.end()) return;
  // Rids rank lowest first; a subscriber that asked nothing wants the highest.
  const std::size_t highest = section->rids.size() - 1;
  std::optional<std::size_t> best;
  const auto room = rooms.find(publisher->room);
  if (room == rooms.end()) return;
  for (const auto& member : room->second.participants) {
    if (member == publisher || !receives(*member, track_sid)) continue;
    const auto wanted = member->wanted_layer_by_track_sid.find(track_sid);
    best = std::max(best.value_or(0),
                    wanted == member->wanted_layer_by_track_sid.end() ? highest : std::min(wanted->second, highest));
  }
  // With nobody receiving, the next answer still names one layer (the
  // highest), and the quality update pauses them all.
  const std::string& rid = section->rids[best.value_or(highest)];
  auto& sending = publisher->sending_rid_by_mid[section->mid];
  const bool first = sending.empty() && best == highest;
  sending = rid;
  const auto announced = publisher->announced_layer_by_track_sid.find(track_sid);
  if (announced == publisher->announced_layer_by_track_sid.end() ? first : announced->second == best) return;
  publisher->announced_layer_by_track_sid[track_sid] = best;
  // The layer goes with the publisher's next answer; a publisher that
  // follows quality updates (LiveKit's dynacast) switches now.
  livekit::SignalResponse response;
  auto& update = *response.mutable_subscribed_quality_update();
  update.set_track_sid(track_sid);
  for (const auto& track : publisher->info.tracks()) {
    if (track.sid() != track_sid) continue;
    std::vector<livekit::VideoLayer> layers(track.layers().begin(), track.layers().end());
    std::sort(layers.begin(), layers.end(), [](const auto& a, const auto& b) { return a.width() < b.width(); });
    // Current clients read the qualities per codec; older ones the plain list.
    auto& codec = *update.add_subscribed_codecs();
    codec.set_codec(core::ascii_lowercase(track.mime_type().starts_with("video/") ? track.mime_type().substr(6)
                                                                              : track.mime_type()));
    for (std::size_t i = 0; i < layers.size(); ++i) {
      auto& quality = *update.add_subscribed_qualities();
      quality.set_quality(layers[i].quality());
      quality.set_enabled(best && i == *best);
      *codec.add_qualities() = quality;
    }
  }
  if (publisher->session) publisher->session->send(response);
  // A client files a track's publication only once its offer is answered,
  // and drops a quality update for a track it has not filed yet; so the
  // first layer a track is told of is told again a few times while its
  // publication settles, unless a later one replaced it.
  if (announced == publisher->announced_layer_by_track_sid.end()) repeat_quality_update(publisher, track_sid, best, response);
  VORN_DEBUG(kLogTarget, "A simulcast track changes layer", {"track", track_sid},
             {"rid", best ? rid : std::string("none")});
}

void RoomService::State::repeat_quality_update(const std::shared_ptr<Participant>& publisher,
                                               const std::string& track_sid, std::optional<std::size_t> layer,
                                               const livekit::SignalResponse& update) {
  for (const auto delay : {std::chrono::milliseconds(500), std::chrono::milliseconds(1500),
                           std::chrono::milliseconds(4000)}) {
    auto timer = std::make_shared<asio::steady_timer>(io, delay);
    timer->async_wait([timer, weak = std::weak_ptr(publisher), track_sid, layer,
                       update](const boost::system::error_code& ec) {
      const auto publisher = weak.lock();
      if (ec || !publisher || !publisher->session) return;
      const auto told = publisher->announced_layer_by_track_sid.find(track_sid);
      if (told == publisher->announced_layer_by_track_sid.end() || told->second != layer) return;
      publisher->session->send(update);
    });
  }
}

void RoomService::State::on_subscription(const std::shared_ptr<Participant>& participant,
                                         const livekit::UpdateSubscription& update) {
  if (!participant->subscriber) return;
  // The tracks it is sent (or about to be: their senders are added on the
  // strand ahead of the directions set below).
  std::set<std::string> sids;
  for (const auto& sid : update.track_sids()) {
    if (std::find(participant->forwarded.begin(), participant->forwarded.end(), sid) == participant->forwarded.end()) {
      continue;
    }
    sids.insert(sid);
    if (update.subscribe()) {
      participant->unsubscribed_track_sids.erase(sid);
    } else {
      participant->unsubscribed_track_sids.insert(sid);
    }
  }
  choose_layers_for(participant);
  if (sids.empty()) return;
  const auto direction = update.subscribe() ? media_bindings::TransceiverDirection::send_only
                                            : media_bindings::TransceiverDirection::inactive;
  asio::post(subscriber_strands.at(participant->runtime),
             [weak = weak_from_this(), member = std::weak_ptr<Participant>(participant), pc = participant->subscriber,
              sids = std::move(sids), direction] {
               bool changed = false;
               for (auto& transceiver : pc->transceivers()) {
                 const auto track = transceiver.sender().track();
                 // Forwarded tracks carry their sid as id.
                 if (!track || !sids.contains(track->id()) || transceiver.direction() == direction) continue;
                 if (transceiver.set_direction(direction)) changed = true;
               }
               const auto self = weak.lock();
               if (!changed || !self) return;
               post_to(self->io, [weak, member, pc] {
                 const auto self = weak.lock();
                 const auto alive = member.lock();
                 if (self && alive && alive->subscriber == pc) self->send_subscriber_offer(alive);
               });
             });
}

void RoomService::State::subscribe(const std::shared_ptr<Participant>& subscriber,
                                   const std::shared_ptr<TrackForward>& forward) {
  if (!subscriber->subscriber || subscriber->runtime >= forward->tracks.size()) return;
  if (std::find(subscriber->forwarded.begin(), subscriber->forwarded.end(), forward->track_sid) !=
      subscriber->forwarded.end()) {
    return;
  }
  // Claimed at once, so that no second call adds it while the kit does.
  subscriber->forwarded.push_back(forward->track_sid);
  // Adding a sender waits for the runtime's signalling thread, which a
  // crowd's renegotiations keep busy: it is made on the subscribers' strand
  // (ahead of the offer that brings it), never on the service's thread,
  // which every participant's signalling needs.
  asio::post(subscriber_strands.at(subscriber->runtime),
             [weak = weak_from_this(), member = std::weak_ptr<Participant>(subscriber), pc = subscriber->subscriber,
              factory = factories.at(subscriber->runtime), runtime = subscriber->runtime, forward] {
               const bool added = add_forwarded_sender(*pc, *factory, *forward, runtime);
               const auto self = weak.lock();
               if (!self) return;
               post_to(self->io, [weak, member, pc, forward, added] {
                 const auto self = weak.lock();
                 const auto alive = member.lock();
                 if (self && alive && alive->subscriber == pc) self->forwarded_sender_added(alive, forward, added);
               });
             });
}

void RoomService::State::forwarded_sender_added(const std::shared_ptr<Participant>& subscriber,
                                                const std::shared_ptr<TrackForward>& forward, bool added) {
  const auto claimed = std::find(subscriber->forwarded.begin(), subscriber->forwarded.end(), forward->track_sid);
  if (!added) {
    if (claimed != subscriber->forwarded.end()) subscriber->forwarded.erase(claimed);
    return;
  }
  if (claimed == subscriber->forwarded.end() || !forwards.contains(forward->track_sid)) {
    withdraw_sender(*subscriber, forward->track_sid, forward);  // unpublished meanwhile
    return;
  }
  send_subscriber_offer(subscriber);
  if (forward->kind == media_bindings::MediaKind::video) {
    if (const auto publisher = participant_by_sid(subscriber->room, forward->publisher_sid)) {
      choose_layer(publisher, forward->track_sid);
    }
  }
}

void RoomService::State::withdraw_sender(const Participant& subscriber, const std::string& track_sid,
                                         std::shared_ptr<const TrackForward> forward) {
  if (!subscriber.subscriber) return;
  asio::post(subscriber_strands.at(subscriber.runtime),
             [pc = subscriber.subscriber, track_sid, forward = std::move(forward)] {
               for (auto& transceiver : pc->transceivers()) {
                 const auto track = transceiver.sender().track();
                 if (!track || track->id() != track_sid) continue;
                 // Stopped, not only left inactive: its section is rejected in
                 // the next offer, and once that is answered the kit drops the
                 // transceiver with its sender, its encoder and their buffers
                 // (a 720p camera's came to about 11.5 MB per subscriber, kept
                 // for every unpublished track until the subscriber left).
                 (void)transceiver.sender().set_track(std::nullopt);
                 if (auto stopped = transceiver.stop(); !stopped) {
                   VORN_WARN(kLogTarget, "Could not stop a withdrawn sender", {"track", track_sid},
                             {"error", stopped.error().message()});
                 }
               }
             });
}

void RoomService::State::on_trickle(const std::shared_ptr<Participant>& participant,
                                    const livekit::TrickleRequest& trickle) {
  const bool subscriber = trickle.target() == livekit::SUBSCRIBER;
  const auto& pc = subscriber ? participant->subscriber : participant->publisher;
  if (!pc) return;
  auto parsed = parse_trickle_candidate(trickle.candidateinit());
  if (!parsed) {
    VORN_WARN(kLogTarget, "Ignored a malformed candidate");
    return;
  }
  const media_bindings::IceCandidate candidate = std::move(*parsed);
  if (candidate.candidate.empty()) return;  // end of candidates
  // Applied in order once the remote description is there, after the
  // negotiation steps before it; the result is not needed.
  const auto& strands = subscriber ? subscriber_strands : publisher_strands;
  asio::post(strands.at(participant->runtime), [pc, candidate] { (void)pc->add_ice_candidate(candidate); });
}

void RoomService::State::adopt_channel(const std::shared_ptr<Participant>& participant,
                                       media_bindings::DataChannelPtr channel) {
  channel->set_observer(std::make_shared<RelayObserver>(weak_from_this(), participant));
  participant->publisher_channels.push_back(std::move(channel));
}

void RoomService::State::relay_data(const std::shared_ptr<Participant>& from, std::string bytes) {
  auto packet = decode_data_packet(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (!packet) {
    VORN_WARN(kLogTarget, "Dropped a malformed data packet", {"error", packet.error()});
    return;
  }
  // User packets, and encrypted ones, which are carried as they are: only
  // their outer routing fields are the service's to read.
  if (!packet->has_user() && !packet->has_encrypted_packet()) return;
  if (!from->info.permission().can_publish_data()) return;
  // The sender is who the service knows, whatever the packet claims;
  // receivers open an encrypted packet under this identity's key.
  packet->set_participant_identity(from->info.identity());
  packet->set_participant_sid(from->info.sid());
  std::vector<std::string> destinations(packet->destination_identities().begin(),
                                        packet->destination_identities().end());
  if (packet->has_user()) {
    packet->mutable_user()->set_participant_identity(from->info.identity());
    packet->mutable_user()->set_participant_sid(from->info.sid());
    for (const auto& identity : packet->user().destination_identities()) destinations.push_back(identity);
    relay_counts->user_packets++;
  } else {
    relay_counts->encrypted_packets++;
  }
  const std::string wire = encode(*packet);
  const char* label = packet->kind() == livekit::DataPacket::LOSSY ? kLossyLabel : kReliableLabel;
  const auto it = rooms.find(from->room);
  if (it == rooms.end()) return;
  for (const auto& member : it->second.participants) {
    if (member == from) continue;
    if (!destinations.empty() &&
        std::find(destinations.begin(), destinations.end(), member->info.identity()) == destinations.end()) {
      continue;
    }
    const auto channel = member->subscriber_channels.find(label);
    if (channel == member->subscriber_channels.end()) continue;
    if (!channel->second->send(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(wire.data()),
                                                              wire.size()),
                               true)) {
      VORN_DEBUG(kLogTarget, "A data packet could not be queued", {"to", member->info.identity()});
      continue;
    }
    member->data_packets_queued++;
  }
}

} // namespace vorn::livekit_room::loopback
