// The service's signalling: HTTP and the signal WebSocket, joins, resumes,
// leaves and every participant's requests.

#include "service_state.h"
#include "signal_session.h"

namespace vorn::livekit_room::loopback {

std::int64_t unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::int64_t unix_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes a query key or value: `+` becomes a space and `%2F` becomes 2 * 16 + 15 = 47, a slash.
// An escape that is cut short or has a non-hex digit, such as `%4` or `%zz`, is copied unchanged.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

struct Target {
  std::string path;
  std::map<std::string, std::string> query;
};

// Splits at the first `?` and leaves the path undecoded, so route compares it as it was sent.
// `/rtc?sid=a&x` gives the path `/rtc` and the pairs sid = a and x = empty. A repeated key keeps
// its last value.
Target parse_target(std::string_view target) {
  Target parsed;
  const auto question = target.find('?');
  parsed.path = std::string(target.substr(0, question));
  if (question == std::string_view::npos) return parsed;
  std::string_view rest = target.substr(question + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    // Pairs are split before decoding, so an encoded `%26` or `%3D` stays part of its value.
    parsed.query[percent_decode(pair.substr(0, eq))] =
        eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return parsed;
}

std::optional<livekit::TrackSource> source_from_grant(const std::string& name) {
  if (name == "camera") return livekit::CAMERA;
  if (name == "microphone") return livekit::MICROPHONE;
  if (name == "screen_share") return livekit::SCREEN_SHARE;
  if (name == "screen_share_audio") return livekit::SCREEN_SHARE_AUDIO;
  return std::nullopt;
}

livekit::ParticipantPermission permission_from_grant(const VideoGrant& grant) {
  livekit::ParticipantPermission permission;
  permission.set_can_subscribe(grant.can_subscribe);
  permission.set_can_publish(grant.can_publish);
  permission.set_can_publish_data(grant.can_publish_data);
  permission.set_can_update_metadata(grant.can_update_own_metadata);
  permission.set_hidden(grant.hidden);
  for (const auto& name : grant.can_publish_sources) {
    if (const auto source = source_from_grant(name)) permission.add_can_publish_sources(*source);
  }
  return permission;
}

// can_publish is the master switch; after it, an empty source list allows every source. With only
// CAMERA listed, CAMERA passes and MICROPHONE is refused.
bool may_publish(const livekit::ParticipantPermission& permission, livekit::TrackSource source) {
  if (!permission.can_publish()) return false;
  if (permission.can_publish_sources_size() == 0) return true;
  for (const int allowed : permission.can_publish_sources()) {
    if (allowed == source) return true;
  }
  return false;
}

// One HTTP connection until it upgrades to a signal WebSocket or is answered.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(std::shared_ptr<RoomService::State> service, tcp::socket socket)
      : service_(std::move(service)), stream_(std::move(socket)) {}

  // Kept apart from the constructor because shared_from_this needs a shared_ptr that already owns
  // the object. If the request is malformed, too large or slower than 30 seconds, the handler does
  // nothing, its reference is released and the connection closes unanswered.
  void start() {
    parser_.emplace();
    parser_->body_limit(kMaxHttpBodyBytes);
    stream_.expires_after(std::chrono::seconds(30));
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code error, std::size_t) {
      if (!error) self->route();
    });
  }

 private:
  // Every answer lets a page of any origin read it, as a LiveKit server's
  // do: the access token, never the origin, decides who may join. Without it
  // a browser cannot read the 404 of `/rtc/v1/validate` and never falls
  // back to `/rtc`.
  void allow_any_origin(http::response<http::string_body>& response) const {
    const auto& request = parser_->get();
    const auto origin = request[http::field::origin];
    if (origin.empty()) {
      response.set(http::field::access_control_allow_origin, "*");
    } else {
      response.set(http::field::access_control_allow_origin, origin);
    }
    response.set(http::field::vary, "Origin");
  }

  // A browser's preflight: every method the SDK uses, and the headers it asked for.
  void answer_preflight() {
    auto response = std::make_shared<http::response<http::string_body>>(http::status::no_content, 11);
    allow_any_origin(*response);
    response->set(http::field::access_control_allow_methods, "GET, POST, OPTIONS");
    const auto asked = parser_->get()[http::field::access_control_request_headers];
    if (asked.empty()) {
      response->set(http::field::access_control_allow_headers, "*");
    } else {
      response->set(http::field::access_control_allow_headers, asked);
    }
    response->set(http::field::access_control_max_age, "600");
    send(std::move(response));
  }

  void answer(http::status status, std::string text) {
    auto response = std::make_shared<http::response<http::string_body>>(status, 11);
    allow_any_origin(*response);
    response->set(http::field::content_type, "text/plain");
    response->body() = std::move(text);
    send(std::move(response));
  }

  // Ends every plain HTTP exchange. The body must be set before prepare_payload, which works out
  // the content length from it. The handler captures the response because async_write only refers
  // to it, and closing the sending side afterwards tells the client that no more follows.
  void send(std::shared_ptr<http::response<http::string_body>> response) {
    response->prepare_payload();
    response->keep_alive(false);
    http::async_write(stream_, *response, [self = shared_from_this(), response](beast::error_code, std::size_t) {
      beast::error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    });
  }

  // The header wins over the query. The `access_token` parameter serves browsers, whose WebSocket
  // API cannot set an Authorization header; a header with another scheme also falls through to it.
  std::string bearer_or_query_token(const Target& target) const {
    const auto& request = parser_->get();
    const auto authorization = request[http::field::authorization];
    constexpr std::string_view kBearer = "Bearer ";
    if (authorization.starts_with(kBearer)) return std::string(authorization.substr(kBearer.size()));
    const auto it = target.query.find("access_token");
    return it == target.query.end() ? std::string() : it->second;
  }

  // Runs for both the validate path and the join itself, so a token is judged by the same rules in
  // each. The signature and time limits are checked first, then the grant: joining must be
  // allowed, and both a room and an identity must be named, since join looks participants up by
  // that pair.
  core::Expected<AccessClaims, std::string> check_token(const Target& target) const {
    const std::string token = bearer_or_query_token(target);
    if (token.empty()) return core::unexpected(std::string("no authorization token"));
    auto claims = verify_access_token(token, service_->options.api_key, service_->options.api_secret, unix_seconds());
    if (!claims) return claims;
    if (!claims->video.room_join) return core::unexpected(std::string("permissions denied: no roomJoin grant"));
    if (claims->video.room.empty()) return core::unexpected(std::string("permissions denied: no room in the grant"));
    if (claims->identity.empty()) return core::unexpected(std::string("permissions denied: no identity"));
    return claims;
  }

  void route() {
    const auto& request = parser_->get();
    // Preflights carry no credentials, so they are answered before any token is checked.
    if (request.method() == http::verb::options) {
      answer_preflight();
      return;
    }
    const Target target = parse_target(std::string_view(request.target().data(), request.target().size()));
    if (target.path == "/rtc/v1" || target.path.starts_with("/rtc/v1/")) {
      answer(http::status::not_found, "not found");
      return;
    }
    if (target.path == "/rtc/validate") {
      auto claims = check_token(target);
      if (claims) {
        answer(http::status::ok, "success");
      } else {
        answer(http::status::unauthorized, claims.error());
      }
      return;
    }
    if (target.path != "/rtc" && target.path != "/rtc/") {
      answer(http::status::not_found, "not found");
      return;
    }
    // The token is judged before the upgrade, so a refusal is still a plain HTTP answer with a
    // readable reason.
    auto claims = check_token(target);
    if (!claims) {
      VORN_INFO(kLogTarget, "Refused a join", {"reason", claims.error()});
      answer(http::status::unauthorized, claims.error());
      return;
    }
    if (!websocket::is_upgrade(request)) {
      answer(http::status::bad_request, "expected a WebSocket upgrade");
      return;
    }
    // Lifts the 30-second limit set in start, which would otherwise cut off the signal connection.
    stream_.expires_never();
    auto session = std::make_shared<SignalSession>(service_, websocket::stream<beast::tcp_stream>(std::move(stream_)));
    const bool reconnect = target.query.contains("reconnect") && target.query.at("reconnect") == "1";
    const std::string sid = target.query.contains("sid") ? target.query.at("sid") : std::string();
    const bool auto_subscribe = !target.query.contains("auto_subscribe") || target.query.at("auto_subscribe") != "0";
    auto accepted = std::make_shared<AccessClaims>(*claims);
    // release() moves the request out of the parser, so `request` must not be used after this; the
    // claims and query values were copied before.
    auto upgrade = std::make_shared<http::request<http::string_body>>(parser_->release());
    session->accept_upgrade(upgrade, [service = service_, session, accepted, reconnect, sid, auto_subscribe]() {
      // A held session is stored so that it stays open, yet it is neither attached nor read and
      // gets no response here.
      if (service->holds(reconnect ? ServiceHold::unanswered_resume : ServiceHold::join_response)) {
        service->held_sessions.push_back(session);
        return;
      }
      if (reconnect) {
        service->resume(session, accepted->video.room, sid);
      } else {
        service->join(session, *accepted, auto_subscribe);
      }
    });
  }

  std::shared_ptr<RoomService::State> service_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

} // namespace

// Keeps one accept outstanding: each connection gets its own HttpSession, which then keeps itself
// alive through its handlers, and the next accept is started. An error ends the loop.
void RoomService::State::accept() {
  acceptor.async_accept([self = shared_from_this()](beast::error_code error, tcp::socket socket) {
    if (error) return;  // closed on shutdown
    std::make_shared<HttpSession>(self, std::move(socket))->start();
    self->accept();
  });
}

namespace {

livekit::SignalResponse leave_response(livekit::DisconnectReason reason) {
  livekit::SignalResponse response;
  auto& leave = *response.mutable_leave();
  leave.set_can_reconnect(false);
  leave.set_reason(reason);
  leave.set_action(livekit::LeaveRequest::DISCONNECT);
  return response;
}

} // namespace

// Admits a participant whose token has been verified. An earlier participant with the same
// identity in the room is removed first, so the two are not listed together. The order of the rest
// matters: the join response is built, the participant is listed, and the response is queued ahead
// of the subscriber offer and of any reply to the client's requests.
void RoomService::State::join(std::shared_ptr<SignalSession> session, const AccessClaims& claims,
                              bool auto_subscribe) {
  auto& room = room_named(claims.video.room);
  if (const auto existing = find(claims.video.room, claims.identity)) {
    remove(existing, livekit::DUPLICATE_IDENTITY);
  }
  auto participant = std::make_shared<Participant>();
  participant->room = claims.video.room;
  // Deals participants out in turn: with three factories they get 0, 1, 2, 0 and so on. At least
  // one factory must exist, as the remainder by zero is undefined.
  participant->runtime = next_runtime++ % factories.size();
  participant->auto_subscribe = auto_subscribe;
  participant->session = session;
  auto& info = participant->info;
  info.set_sid(new_sid("PA_"));
  info.set_identity(claims.identity);
  info.set_name(claims.name);
  info.set_metadata(claims.metadata);
  info.set_state(livekit::ParticipantInfo::JOINED);
  info.set_joined_at(unix_seconds());
  info.set_joined_at_ms(unix_millis());
  info.set_version(1);
  *info.mutable_permission() = permission_from_grant(claims.video);

  livekit::SignalResponse response;
  auto& joined = *response.mutable_join();
  // The newcomer is not in the list yet, hence the + 1: joining two others reports 3. For the same
  // reason the loop below does not list it among the others.
  room.info.set_num_participants(static_cast<std::uint32_t>(room.participants.size() + 1));
  *joined.mutable_room() = room.info;
  *joined.mutable_participant() = info;
  for (const auto& other : room.participants) *joined.add_other_participants() = other->info;
  joined.set_server_version("vorn-loopback");
  joined.set_ping_interval(static_cast<std::int32_t>(options.ping_interval.count()));
  joined.set_ping_timeout(static_cast<std::int32_t>(options.ping_timeout.count()));
  joined.mutable_client_configuration()->set_resume_connection(livekit::ENABLED);
  joined.mutable_server_info()->set_version("vorn-loopback");
  joined.mutable_server_info()->set_protocol(kServerProtocol);

  room.participants.push_back(participant);
  session->attach(participant);
  session->send(response);
  session->start_reading();
  offer_subscriber(participant);
  broadcast_update(participant, false);
  VORN_INFO(kLogTarget, "Participant joined", {"room", participant->room}, {"identity", info.identity()});
}

// Gives an existing participant a new socket, keeping its sid and info. The participant is found
// by room and sid; if there is none, or resumes are being refused, the client gets a leave message
// and the session closes once that is written.
void RoomService::State::resume(std::shared_ptr<SignalSession> session, const std::string& room_name,
                                const std::string& sid) {
  std::shared_ptr<Participant> participant;
  if (const auto it = rooms.find(room_name); it != rooms.end()) {
    for (const auto& candidate : it->second.participants) {
      if (candidate->info.sid() == sid) participant = candidate;
    }
  }
  if (!participant || refuse_resumes) {
    VORN_INFO(kLogTarget, "Refused a resume", {"room", room_name}, {"sid", sid});
    session->send(leave_response(livekit::STATE_MISMATCH));
    session->close_after_flush();
    return;
  }
  // The old socket's failed read reports back later, through a handler; by then
  // participant->session is the new one and on_socket_gone ignores the report.
  if (participant->session) participant->session->drop();
  // Destroying the timer cancels the removal that on_socket_gone scheduled.
  participant->resume_timer.reset();
  participant->session = session;
  session->attach(participant);
  livekit::SignalResponse response;
  auto& reconnect = *response.mutable_reconnect();
  reconnect.mutable_client_configuration()->set_resume_connection(livekit::ENABLED);
  reconnect.mutable_server_info()->set_version("vorn-loopback");
  reconnect.mutable_server_info()->set_protocol(kServerProtocol);
  session->send(response);
  session->start_reading();
}

// Starts the resume window rather than removing at once. The participant stays in its room without
// a session; if no resume gives it one before the timer runs out, remove is called.
void RoomService::State::on_socket_gone(const std::shared_ptr<Participant>& participant,
                                        const SignalSession* session) {
  if (participant->session.get() != session) return;  // an older socket of a resumed participant
  participant->session.reset();
  participant->resume_timer = std::make_unique<asio::steady_timer>(io, options.resume_window);
  // The timer belongs to the participant, so the handler holds the participant only weakly and
  // cannot prolong its life.
  participant->resume_timer->async_wait([self = shared_from_this(), weak = std::weak_ptr<Participant>(participant)](
                                            beast::error_code error) {
    const auto participant = weak.lock();
    // A timer that expired just before a resume cancelled it still arrives without an error, so
    // the session is checked as well.
    if (error || !participant || participant->session) return;
    self->remove(participant, std::nullopt);
  });
}

// Takes a participant out of its room for good. A second call finds it no longer listed and
// returns, so several paths may end the same participant. Pass a pointer of your own, not a
// reference to the entry in the room's list: erase destroys that entry while later lines still use
// `participant`.
void RoomService::State::remove(const std::shared_ptr<Participant>& participant,
                                std::optional<livekit::DisconnectReason> reason) {
  const auto it = rooms.find(participant->room);
  if (it == rooms.end()) return;
  auto& members = it->second.participants;
  const auto position = std::find(members.begin(), members.end(), participant);
  if (position == members.end()) return;
  members.erase(position);
  participant->resume_timer.reset();
  std::erase_if(forwards, [&](const auto& entry) { return entry.second->publisher_sid == participant->info.sid(); });
  // Gone from the room, it wants no layer: its publishers may drop those only it wanted.
  choose_layers_for(participant);
  participant->close_media();
  if (participant->session) {
    // The leave message has to be queued before close_after_flush, which makes the session ignore
    // further sends.
    if (reason) participant->session->send(leave_response(*reason));
    participant->session->close_after_flush();
    // With no session here, the closing socket's later read error is ignored by on_socket_gone
    // instead of opening a resume window.
    participant->session.reset();
  }
  participant->info.set_state(livekit::ParticipantInfo::DISCONNECTED);
  // Without a reason no leave message is sent, and the others see CLIENT_INITIATED.
  participant->info.set_disconnect_reason(reason.value_or(livekit::CLIENT_INITIATED));
  participant->info.set_version(participant->info.version() + 1);
  broadcast_update(participant, false);
  VORN_INFO(kLogTarget, "Participant left", {"room", participant->room}, {"identity", participant->info.identity()});
}

// Sends the current info of one participant to the members of its room. A member that is between
// sockets has no session and is passed over. `about` itself need not be listed any more: remove
// calls this after erasing it.
void RoomService::State::broadcast_update(const std::shared_ptr<Participant>& about, bool include_self) {
  const auto it = rooms.find(about->room);
  if (it == rooms.end()) return;
  livekit::SignalResponse response;
  *response.mutable_update()->add_participants() = about->info;
  for (const auto& member : it->second.participants) {
    if (member == about && !include_self) continue;
    if (member->session) member->session->send(response);
  }
}

// Handles one decoded message from a participant's socket. The metadata, track and mute cases
// raise the info's version by one before broadcasting, so receivers can tell newer info from
// older. A request caught by a service hold gets no answer here, and message types without a case
// are ignored.
void RoomService::State::on_request(const std::shared_ptr<Participant>& participant,
                                    const livekit::SignalRequest& request) {
  auto& info = participant->info;
  switch (request.message_case()) {
    case livekit::SignalRequest::kPing: {
      livekit::SignalResponse response;
      response.set_pong(request.ping());
      participant->session->send(response);
      break;
    }
    case livekit::SignalRequest::kPingReq: {
      livekit::SignalResponse response;
      // Returns the client's own timestamp, from which it can work out the round trip without
      // comparing clocks.
      response.mutable_pong_resp()->set_last_ping_timestamp(request.ping_req().timestamp());
      response.mutable_pong_resp()->set_timestamp(unix_millis());
      participant->session->send(response);
      break;
    }
    case livekit::SignalRequest::kLeave:
      remove(participant, std::nullopt);
      break;
    case livekit::SignalRequest::kUpdateMetadata: {
      const auto& update = request.update_metadata();
      if (!info.permission().can_update_metadata()) {
        livekit::SignalResponse response;
        auto& answer = *response.mutable_request_response();
        answer.set_request_id(update.request_id());
        answer.set_reason(livekit::RequestResponse::NOT_ALLOWED);
        answer.set_message("does not have permission to update own metadata");
        *answer.mutable_update_metadata() = update;
        participant->session->send(response);
        break;
      }
      // An empty field means no change, so this request cannot clear a name or metadata.
      // Attributes are merged by key, and keys not sent keep their values.
      if (!update.metadata().empty()) info.set_metadata(update.metadata());
      if (!update.name().empty()) info.set_name(update.name());
      for (const auto& [key, value] : update.attributes()) (*info.mutable_attributes())[key] = value;
      info.set_version(info.version() + 1);
      broadcast_update(participant, true);
      // Id 0 is what protobuf reports for an unset number, so a request without an id gets no
      // confirmation.
      if (update.request_id() != 0) {
        livekit::SignalResponse response;
        response.mutable_request_response()->set_request_id(update.request_id());
        response.mutable_request_response()->set_reason(livekit::RequestResponse::OK);
        participant->session->send(response);
      }
      break;
    }
    case livekit::SignalRequest::kAddTrack: {
      if (holds(ServiceHold::publication_answer)) break;
      if (holds(ServiceHold::unread_publication)) {
        // Stops after this message, so whatever the client sends next stays unread on the open
        // socket.
        participant->session->stop_reading();
        break;
      }
      const auto& add = request.add_track();
      if (!may_publish(info.permission(), add.source())) {
        livekit::SignalResponse response;
        auto& answer = *response.mutable_request_response();
        answer.set_reason(livekit::RequestResponse::NOT_ALLOWED);
        answer.set_message("does not have permission to publish this source");
        *answer.mutable_add_track() = add;
        participant->session->send(response);
        break;
      }
      livekit::TrackInfo track;
      track.set_sid(new_sid(add.type() == livekit::VIDEO ? "TR_V" : "TR_A"));
      track.set_type(add.type());
      track.set_name(add.name());
      track.set_muted(add.muted());
      track.set_width(add.width());
      track.set_height(add.height());
      track.set_disable_dtx(add.disable_dtx());
      track.set_source(add.source());
      track.set_stereo(add.stereo());
      track.set_disable_red(add.disable_red());
      track.set_encryption(add.encryption());
      track.set_stream(add.stream());
      *track.mutable_layers() = add.layers();
      // Simulcast is inferred from the number of layers: three count as simulcast, one does not.
      track.set_simulcast(add.layers_size() > 1);
      track.set_mime_type(add.type() == livekit::VIDEO ? "video/VP8" : "audio/opus");
      // Video defaults to VP8; the first listed codec replaces it, so `h264` gives `video/h264`.
      // Further codecs are not looked at.
      if (add.type() == livekit::VIDEO && add.simulcast_codecs_size() > 0 && !add.simulcast_codecs(0).codec().empty()) {
        track.set_mime_type("video/" + add.simulcast_codecs(0).codec());
      }
      *info.add_tracks() = track;
      // The client knows the track by the cid it sent, the service by the new sid; the reply below
      // carries both so the client can match them.
      participant->track_sid_by_cid[add.cid()] = track.sid();
      info.set_is_publisher(true);
      info.set_version(info.version() + 1);
      livekit::SignalResponse response;
      response.mutable_track_published()->set_cid(add.cid());
      *response.mutable_track_published()->mutable_track() = track;
      participant->session->send(response);
      broadcast_update(participant, false);
      break;
    }
    case livekit::SignalRequest::kMute: {
      for (auto& track : *info.mutable_tracks()) {
        if (track.sid() == request.mute().sid()) track.set_muted(request.mute().muted());
      }
      info.set_version(info.version() + 1);
      broadcast_update(participant, false);
      break;
    }
    case livekit::SignalRequest::kOffer:
      if (holds(ServiceHold::publisher_answer)) break;
      if (holds(ServiceHold::unread_close)) {
        participant->session->stop_reading();
        break;
      }
      if (hold == ServiceHold::unanswered_resume) {
        // Cuts the socket while the offer is unanswered, which starts the resume window; a resume
        // that follows is tested against the same hold in route.
        participant->session->drop();
        break;
      }
      on_offer(participant, request.offer());
      break;
    case livekit::SignalRequest::kAnswer:
      on_answer(participant, request.answer());
      break;
    case livekit::SignalRequest::kTrickle:
      on_trickle(participant, request.trickle());
      break;
    case livekit::SignalRequest::kSubscription:
      on_subscription(participant, request.subscription());
      break;
    case livekit::SignalRequest::kTrackSetting:
      on_track_settings(participant, request.track_setting());
      break;
    default:
      break;
  }
}

} // namespace vorn::livekit_room::loopback
