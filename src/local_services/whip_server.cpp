#include "local_services/whip_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <thread>

#include <vorn/core/fs_error.h>
#include <vorn/core/log.h>
#include <vorn/core/socket_io.h>
#include <vorn/core/utf8.h>
#include <vorn/media_bindings/sdp.h>

namespace vorn {

namespace {

using Clock = std::chrono::steady_clock;
namespace mb = media_bindings;

constexpr std::string_view kEndpointPrefix = "obs endpoint: ";
constexpr std::string_view kNotAccepted = "Vorn could not accept this stream";

std::string endpoint_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/whip"; }

bool loopback_peer(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
    return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
  }
  if (peer.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
    return IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr);
  }
  return false;
}

// A listening socket on 127.0.0.1:port, or the system's error number.
core::Expected<int, int> bind_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::unexpected(errno);
  // A restart must get the saved port back while old connections linger in
  // TIME_WAIT; a port another program listens on still refuses the bind.
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The longest queue the system allows: the connection gate, not the
  // queue, decides who stays, and a connection the full queue dropped would
  // wait a second or more for its next try, however good its request.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    const int error = errno;
    ::close(fd);
    return core::unexpected(error);
  }
  return fd;
}

void run_obs_accept_loop(int listener, ObsIngestPtr ingest, std::uint16_t port) {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) {
      std::this_thread::sleep_for(ingest->timings.accept_retry);
      continue;
    }
    if (!loopback_peer(peer)) {
      ::close(fd);
      continue;
    }
    // Every connection is admitted; a newcomer may push out the oldest head.
    // Admitted first, so that a full queue (every thread busy) waits only
    // until a thread lets go of a connection the gate has shut.
    auto place = std::make_shared<core::ConnectionGate::Place>(ingest->open_connections.admit(fd));
    // Refused, the place closes the connection.
    (void)ingest->connection_workers.submit([place, ingest, port] { serve_obs_connection(*place, ingest, port); });
  }
}

// The peer connection's handlers: they reach the stream only while it lives
// and only until it is closed.
class ObsObserver final : public mb::PeerConnectionObserver {
 public:
  explicit ObsObserver(std::shared_ptr<ObsHandlers> handlers) : handlers_(std::move(handlers)) {}

  void on_track(mb::RtpTransceiver transceiver, std::vector<std::string>) override {
    if (!handlers_->tracks_on.load()) return;
    auto stream = handlers_->stream.lock();
    if (!stream) return;
    auto track = transceiver.receiver_track();
    if (track.kind() == mb::MediaKind::video) {
      std::lock_guard lock(stream->video_lock);
      if (!stream->video_track) stream->video_track = std::move(track);
    } else {
      std::lock_guard lock(stream->audio_lock);
      if (!stream->audio_track) stream->audio_track = std::move(track);
    }
    stream->changed.notify_all();
  }

  void on_connection_change(mb::PeerConnectionState state) override {
    if (state != mb::PeerConnectionState::failed && state != mb::PeerConnectionState::closed) return;
    if (!handlers_->state_on.load()) return;
    auto stream = handlers_->stream.lock();
    if (!stream) return;
    VORN_INFO(kObsLogTarget, "obs connection closed",
              {"state", state == mb::PeerConnectionState::failed ? "Failed" : "Closed"});
    stream->end();
  }

  void on_ice_gathering_change(mb::IceGatheringState state) override {
    if (state != mb::IceGatheringState::complete) return;
    std::function<void()> fire;
    {
      std::lock_guard lock(handlers_->gathering_lock);
      fire = std::move(handlers_->gathered);
      handlers_->gathered = nullptr;
    }
    if (fire) fire();
  }

 private:
  std::shared_ptr<ObsHandlers> handlers_;
};

mb::PeerConnectionFactoryPtr obs_factory(ObsIngestShared& ingest) {
  std::lock_guard lock(ingest.factory_lock);
  if (ingest.shut_down) return nullptr;
  if (!ingest.factory) {
    // OBS is on this machine: only the loopback networks take part in ICE,
    // so no LAN or public address is ever offered to it.
    mb::FactoryOptions options;
    options.loopback_networks_only = true;
    ingest.factory = mb::NewStandardFactory(options);
  }
  return ingest.factory;
}

std::string kit_text(const mb::BridgeException& error) { return error.message(); }

// The WebRTC answer of a new stream, or the failed step's text. `made`
// receives the stream as soon as it exists, so a failure can close it.
core::Expected<std::string, std::string> make_answer(ObsIngestShared& ingest, const std::string& offer,
                                                     ObsStreamPtr& made) {
  using core::unexpected;
  const auto& timings = ingest.timings;
  auto factory = obs_factory(ingest);
  if (!factory) return unexpected(std::string("the application is quitting"));
  auto stream = std::make_shared<ObsStream>();
  stream->id = new_obs_stream_id();
  stream->handlers = std::make_shared<ObsHandlers>();
  stream->handlers->stream = stream;
  auto gathered = std::make_shared<std::promise<void>>();
  auto gathered_future = gathered->get_future();
  {
    std::lock_guard lock(stream->handlers->gathering_lock);
    stream->handlers->gathered = [gathered] { gathered->set_value(); };
  }
  const auto drop_gathering = [&] {
    std::lock_guard lock(stream->handlers->gathering_lock);
    stream->handlers->gathered = nullptr;
  };
  mb::RtcConfiguration configuration;  // no ICE servers, gathered once, every candidate type
  auto created = factory->CreatePeerConnection(configuration, std::make_unique<ObsObserver>(stream->handlers));
  if (!created) {
    drop_gathering();
    return unexpected(kit_text(created.error()));
  }
  stream->peer_connection = std::move(created).value();
  made = stream;
  auto& pc = *stream->peer_connection;

  auto result = [&]() -> core::Expected<std::string, std::string> {
    auto parsed = mb::parse_session_description(mb::SdpType::offer, offer);
    if (!parsed) return unexpected("offer: " + kit_text(parsed.error()));
    auto remote = mb::wait_result(pc.set_remote_description(*parsed), timings.kit_step);
    if (!remote) return unexpected("remote description: " + kit_text(remote.error()));
    auto answer = mb::wait_result(pc.create_answer(), timings.kit_step);
    if (!answer) return unexpected("answer: " + kit_text(answer.error()));
    auto local = mb::wait_result(pc.set_local_description(*answer), timings.kit_step);
    if (!local) return unexpected("local description: " + kit_text(local.error()));
    if (pc.ice_gathering_state() != mb::IceGatheringState::complete) {
      (void)gathered_future.wait_for(timings.ice_gathering);  // running out of time is no failure
    }
    auto description = pc.local_description();
    if (!description) return unexpected(std::string("no local description"));
    return description->sdp;
  }();
  drop_gathering();
  return result;
}

void install_stream(ObsIngestShared& ingest, const ObsStreamPtr& stream) {
  ObsStreamPtr replaced;
  {
    std::lock_guard lock(ingest.stream_lock);
    replaced = std::exchange(ingest.current_stream, stream);
  }
  if (replaced) replaced->close();
  ingest.stream_arrived.notify_all();
  ingest.moved.store(false);
  {
    std::lock_guard lock(ingest.rejection_lock);
    ingest.last_rejection.reset();
  }
  if (!load_obs_settings(ingest).used) {
    (void)update_obs_settings(ingest, [](ObsSettings& settings) { settings.used = true; });
  }
  VORN_INFO(kObsLogTarget, "obs connected");
}

// Clears `connecting` on every way out of an offer that set it.
class ConnectingClaim {
 public:
  explicit ConnectingClaim(ObsIngestShared& ingest) : ingest_(ingest) {}
  ~ConnectingClaim() { ingest_.connecting.store(false); }
  ConnectingClaim(const ConnectingClaim&) = delete;
  ConnectingClaim& operator=(const ConnectingClaim&) = delete;

 private:
  ObsIngestShared& ingest_;
};

WhipResponse answer_offer(const WhipRequest& request, ObsIngestShared& ingest) {
  if (!core::is_valid_utf8(request.body)) return text_response("400 Bad Request", "the offer is not text");
  const OfferTraits traits = analyze_obs_offer(request.body);
  if (!traits.has_video || !traits.h264) {
    record_obs_rejection(ingest, "codec", true);
    return text_response("406 Not Acceptable", "Vorn takes H.264 video. Set OBS's video encoder to H.264.");
  }
  if (traits.simulcast) {
    record_obs_rejection(ingest, "simulcast", true);
    return text_response("406 Not Acceptable", "Turn off simulcast in OBS's stream settings.");
  }
  if (ingest.connecting.exchange(true)) return text_response("409 Conflict", "another OBS is connecting");
  ConnectingClaim connecting(ingest);
  bool busy = false;
  {
    std::lock_guard lock(ingest.stream_lock);
    busy = ingest.current_stream && ingest.current_stream->claimed.load() && !ingest.current_stream->ended.load();
  }
  if (busy) {
    record_obs_rejection(ingest, "busy", ingest.waiting_consumers.load() > 0);
    return text_response("409 Conflict", "another OBS is already streaming into Vorn");
  }
  ObsStreamPtr stream;
  auto answer = make_answer(ingest, request.body, stream);
  if (!answer) {
    VORN_WARN(kObsLogTarget, "obs offer refused", {"error", answer.error()});
    if (stream) stream->close();
    return text_response("400 Bad Request", kNotAccepted);
  }
  install_stream(ingest, stream);
  return WhipResponse{"201 Created",
                      {{"Content-Type", "application/sdp"}, {"Location", "/whip/" + stream->id}},
                      std::move(answer).value()};
}

WhipResponse end_stream(const WhipRequest& request, ObsIngestShared& ingest) {
  const std::string id = whip_resource_id(request.target);
  ObsStreamPtr stream;
  {
    std::lock_guard lock(ingest.stream_lock);
    stream = ingest.current_stream;
  }
  if (!stream || stream->id != id) return text_response("404 Not Found", "not found");
  stream->end();
  if (!stream->claimed.load()) {
    clear_current_obs_stream(ingest, stream);
    stream->close();
  }
  return text_response("200 OK", "");
}

} // namespace

WhipResponse handle_whip_request(const WhipRequest& request, const ObsIngestPtr& ingest, std::uint16_t port) {
  // The token is read for every request, so a renewed one applies to the next.
  const std::string token = load_obs_settings(*ingest).token;
  switch (route_whip_request(request, port, token)) {
    case WhipRoute::forbidden: return text_response("403 Forbidden", "forbidden");
    case WhipRoute::not_found: return text_response("404 Not Found", "not found");
    case WhipRoute::unauthorized:
      if (request.method == "POST") record_obs_rejection(*ingest, "token", ingest->waiting_consumers.load() > 0);
      return text_response("401 Unauthorized", "the bearer token does not match Vorn's");
    case WhipRoute::post_elsewhere:
    case WhipRoute::method_not_allowed: return text_response("405 Method Not Allowed", "method not allowed");
    case WhipRoute::patch: return text_response("405 Method Not Allowed", "trickle ICE is not supported");
    case WhipRoute::post_offer: return answer_offer(request, *ingest);
    case WhipRoute::delete_stream: return end_stream(request, *ingest);
  }
  return text_response("405 Method Not Allowed", "method not allowed");
}

void serve_obs_connection(core::ConnectionGate::Place& place, const ObsIngestPtr& ingest, std::uint16_t port) {
  place.begin_reading();
  const int fd = place.fd();
  const auto start = Clock::now();
  const auto deadline = start + ingest->timings.connection;
  std::string buffer;
  WhipRead read;
  bool head_judged = false;
  const auto step = [&](const std::string& received, bool ended) {
    read = read_whip_request(received, ended);
    switch (read.step) {
      case WhipReadStep::complete: return core::ReceiveStep::done;
      case WhipReadStep::bad: return core::ReceiveStep::fail;
      case WhipReadStep::more: return core::ReceiveStep::more;
      case WhipReadStep::head: break;
    }
    // Only an offer that passed the guards waits for its body; every other
    // answer (a wrong token above all) is known from the head, so a caller
    // cannot hold a slot by trickling a body nobody reads.
    if (!head_judged) {
      head_judged = true;
      if (route_whip_request(read.request, port, load_obs_settings(*ingest).token) != WhipRoute::post_offer)
        return core::ReceiveStep::done;
      // An offer waits for its body in a served place, or is closed unanswered.
      if (!place.pass_head()) {
        read.step = WhipReadStep::more;
        return core::ReceiveStep::fail;
      }
    }
    return core::ReceiveStep::head_whole;
  };
  const bool whole = core::receive_until(fd, buffer, start + ingest->timings.request_head,
                                         ingest->timings.request_body, deadline, step);
  std::optional<WhipResponse> response;
  if (whole) {
    response = handle_whip_request(read.request, ingest, port);
  } else if (read.step == WhipReadStep::bad) {
    // A bad head, a bad length, a short body, or a peer that closed early.
    response = text_response("400 Bad Request", "bad request");
  }
  // Otherwise the time ran out (or the socket failed): no answer.
  // Past the bound the exchange is abandoned without an answer.
  if (response && Clock::now() < deadline) {
    (void)core::send_all_until(fd, whip_response_bytes(*response), deadline);
    ::shutdown(fd, SHUT_WR);
  }
}

core::Expected<std::uint16_t, std::string> start_obs_endpoint(const ObsIngestPtr& ingest) {
  using core::unexpected;
  {
    std::lock_guard lock(ingest->port_lock);
    if (ingest->endpoint_port) return *ingest->endpoint_port;
  }
  std::lock_guard start(ingest->start_lock);
  {
    std::lock_guard lock(ingest->port_lock);
    if (ingest->endpoint_port) return *ingest->endpoint_port;
  }
  const ObsSettings settings = load_obs_settings(*ingest);
  auto listener = bind_loopback(settings.port);
  if (!listener && settings.port != 0) {
    ingest->moved.store(true);
    listener = bind_loopback(0);
  }
  if (!listener) return unexpected(std::string(kEndpointPrefix) + core::os_error_text(listener.error()));
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(*listener, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    const int error = errno;
    ::close(*listener);
    return unexpected(core::os_error_text(error));
  }
  const std::uint16_t port = ntohs(local.sin_port);
  if (port != settings.port) {
    (void)update_obs_settings(*ingest, [port](ObsSettings& saved) { saved.port = port; });
  }
  try {
    std::thread(run_obs_accept_loop, *listener, ingest, port).detach();
  } catch (const std::system_error& error) {
    ::close(*listener);
    return unexpected(std::string(kEndpointPrefix) + error.what());
  }
  {
    std::lock_guard lock(ingest->port_lock);
    ingest->endpoint_port = port;
  }
  VORN_INFO(kObsLogTarget, "obs endpoint listening", {"port", port});
  return port;
}

core::Expected<ObsEndpointInfo, std::string> describe_obs_endpoint(const ObsIngestPtr& ingest) {
  auto port = start_obs_endpoint(ingest);
  if (!port) return core::unexpected(std::move(port).error());
  ObsEndpointInfo info;
  info.url = endpoint_url(*port);
  info.token = load_obs_settings(*ingest).token;
  info.connected = obs_stream_connected(*ingest);
  info.moved = ingest->moved.load();
  info.rejected = recent_obs_rejection(*ingest);
  return info;
}

core::Expected<ObsEndpointInfo, std::string> renew_obs_token(const ObsIngestPtr& ingest) {
  (void)update_obs_settings(*ingest, [](ObsSettings& settings) { settings.token = new_obs_token(); });
  return describe_obs_endpoint(ingest);
}

void run_obs_startup(const ObsIngestPtr& ingest) {
  std::this_thread::sleep_for(ingest->timings.startup_delay);
  if (!load_obs_settings(*ingest).used) return;
  if (auto started = start_obs_endpoint(ingest); !started) {
    VORN_WARN(kObsLogTarget, "obs endpoint did not start", {"error", started.error()});
  }
}

bool shut_down_obs_ingest(ObsIngestShared& ingest) {
  mb::PeerConnectionFactoryPtr factory;
  {
    std::lock_guard lock(ingest.factory_lock);
    ingest.shut_down = true;
    factory = std::move(ingest.factory);
  }
  ObsStreamPtr stream;
  {
    std::lock_guard lock(ingest.stream_lock);
    stream = std::move(ingest.current_stream);
  }
  const bool live = stream != nullptr;
  if (stream) stream->close();
  stream.reset();
  // The factory joins its threads when the last reference goes; never on one of them.
  if (factory) std::thread([factory = std::move(factory)]() mutable { factory.reset(); }).join();
  return live;
}

} // namespace vorn
