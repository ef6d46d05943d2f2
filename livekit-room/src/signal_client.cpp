#include "vorn/livekit_room/signal_client.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "vorn/core/log.h"
#include "vorn/livekit_room/signal_codec.h"

namespace vorn::livekit_room {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr const char* kLogTarget = "livekit_room::signal";
constexpr const char* kSdkName = "cpp";
constexpr const char* kSdkVersion = "0.1.0";

struct ParsedUrl {
  bool secure = false;  // wss:// or https://
  std::string host;
  std::string port;
  std::string path;  // without a trailing slash
};

core::Expected<ParsedUrl, std::string> parse_url(const std::string& url) {
  std::string_view rest(url);
  std::string default_port;
  ParsedUrl parsed;
  if (rest.starts_with("ws://")) {
    rest.remove_prefix(5);
    default_port = "80";
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
    default_port = "80";
  } else if (rest.starts_with("wss://")) {
    rest.remove_prefix(6);
    default_port = "443";
    parsed.secure = true;
  } else if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
    default_port = "443";
    parsed.secure = true;
  } else {
    return core::unexpected("invalid room URL: " + url);
  }
  const auto slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  parsed.path = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash));
  while (!parsed.path.empty() && parsed.path.back() == '/') parsed.path.pop_back();
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) {
    parsed.host = std::string(authority);
    parsed.port = default_port;
  } else {
    parsed.host = std::string(authority.substr(0, colon));
    parsed.port = std::string(authority.substr(colon + 1));
  }
  if (parsed.host.empty() || parsed.port.empty()) return core::unexpected("invalid room URL: " + url);
  return parsed;
}

// OpenSSL's reason for a failed handshake ("certificate verify failed", …).
std::string tls_failure(const beast::error_code& error) {
  if (error.category() == asio::error::get_ssl_category()) {
    const char* reason = ERR_reason_error_string(static_cast<unsigned long>(error.value()));
    if (reason != nullptr) return reason;
  }
  return error.message();
}

std::int64_t unix_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

} // namespace

struct SignalClient::State : std::enable_shared_from_this<SignalClient::State> {
  using PlainSocket = websocket::stream<beast::tcp_stream>;
  using SecureSocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

  asio::io_context io;
  // One of the two, by the URL's scheme; the TLS context outlives its socket.
  std::optional<asio::ssl::context> tls;
  std::optional<PlainSocket> plain;
  std::optional<SecureSocket> secure;
  std::thread thread;
  SignalHandlers handlers;
  beast::flat_buffer buffer;
  std::deque<std::string> outbox;
  bool writing = false;
  bool closing = false;
  bool answered = false;  // the first answer came (io thread only)
  bool ended = false;
  std::optional<asio::steady_timer> ping_timer;
  std::chrono::steady_clock::time_point last_heard = std::chrono::steady_clock::now();

  // What the client's destructor waits for: the channel's end, and the
  // leave written (the close that follows it still to come).
  std::mutex progress_mutex;
  std::condition_variable_any progress;
  bool ended_seen = false;
  bool leave_written = false;

  void note(bool State::*what) {
    {
      std::lock_guard lock(progress_mutex);
      this->*what = true;
    }
    progress.notify_all();
  }

  // Calls `work` with whichever WebSocket this channel has.
  template <typename Work>
  decltype(auto) with_ws(Work&& work) {
    return secure ? work(*secure) : work(*plain);
  }

  beast::tcp_stream& lowest() { return secure ? beast::get_lowest_layer(*secure) : beast::get_lowest_layer(*plain); }

  // The system's trust store (OpenSSL's default paths, which SSL_CERT_FILE
  // and SSL_CERT_DIR override), the server's certificate checked against
  // the URL's host name, TLS 1.2 at least.
  core::Expected<void, std::string> make_socket(const ParsedUrl& url) {
    if (!url.secure) {
      plain.emplace(io);
      return {};
    }
    tls.emplace(asio::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
    beast::error_code error;
    tls->set_default_verify_paths(error);
    if (error) return core::unexpected("could not load the trusted certificates: " + error.message());
    tls->set_verify_mode(asio::ssl::verify_peer);
    secure.emplace(io, *tls);
    auto& stream = secure->next_layer();
    stream.set_verify_callback(asio::ssl::host_name_verification(url.host));
    beast::error_code not_an_address;
    (void)asio::ip::make_address(url.host, not_an_address);
    // Server name indication takes names only, never literal addresses.
    if (not_an_address && SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str()) != 1) {
      return core::unexpected("invalid room URL host: " + url.host);
    }
    return {};
  }

  // Joins the thread once the channel has ended and runs whatever was posted
  // after its last handler: with the socket closed and the timer gone every
  // operation completes and the thread runs out of work, possibly before a
  // last post (the server closes the socket as soon as our leave is in). Left
  // queued, that handler would hold this state, and with it the io_context,
  // its resolver thread and buffers, inside the io_context itself for good.
  // Called off the thread, after the post that ends the channel.
  void finish() {
    thread.join();
    io.restart();
    io.run();
  }

  void end(const std::string& reason, bool malformed = false) {
    if (ended) return;
    ended = true;
    note(&State::ended_seen);
    ping_timer.reset();
    beast::error_code ignored;
    lowest().socket().close(ignored);
    if (handlers.on_closed) handlers.on_closed(reason, malformed);
  }

  void read() {
    with_ws([&](auto& ws) { ws.async_read(buffer, [self = shared_from_this()](beast::error_code error, std::size_t) {
      if (error) {
        const bool too_big = error == websocket::error::message_too_big;
        if (too_big) VORN_WARN(kLogTarget, "Ending the signal connection on an oversized message");
        self->end(too_big ? "signal message over the size limit" : "signal connection closed: " + error.message(),
                  too_big);
        return;
      }
      const auto data = self->buffer.cdata();
      auto response = decode_signal_response(
          std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data.data()), data.size()));
      self->buffer.consume(self->buffer.size());
      if (!response) {
        VORN_WARN(kLogTarget, "Ending the signal connection on a bad message", {"error", response.error()});
        self->end(response.error(), true);
        return;
      }
      if (self->handlers.on_message) self->handlers.on_message(*response);
      // Heard, and counted from the handler's end: one that held this thread
      // (a crowded renegotiation on a busy machine) kept us from reading, not
      // the server from answering, whose pongs wait unread in the socket.
      self->last_heard = std::chrono::steady_clock::now();
      if (!self->ended) self->read();
    }); });
  }

  void queue(std::string bytes) {
    if (ended || closing) return;
    outbox.push_back(std::move(bytes));
    if (!writing) write_next();
  }

  void write_next() {
    if (outbox.empty()) {
      writing = false;
      if (closing) note(&State::leave_written);
      if (closing && !ended) {
        with_ws([&](auto& ws) {
          ws.async_close(websocket::close_code::normal, [self = shared_from_this()](beast::error_code) {
            self->end("left the room");
          });
        });
      }
      return;
    }
    writing = true;
    with_ws([&](auto& ws) {
      ws.async_write(asio::buffer(outbox.front()), [self = shared_from_this()](beast::error_code error, std::size_t) {
        self->outbox.pop_front();
        if (error) {
          self->outbox.clear();
          self->writing = false;
          self->end("signal connection closed: " + error.message());
          return;
        }
        self->write_next();
      });
    });
  }

  void ping(std::chrono::seconds interval, std::chrono::seconds timeout) {
    if (ended) return;
    if (std::chrono::steady_clock::now() - last_heard > timeout) {
      VORN_WARN(kLogTarget, "The server stopped answering pings");
      end("ping timeout");
      return;
    }
    livekit::SignalRequest request;
    request.mutable_ping_req()->set_timestamp(unix_millis());
    queue(encode(request));
    ping_timer.emplace(io, interval);
    ping_timer->async_wait([self = shared_from_this(), interval, timeout](beast::error_code error) {
      if (!error) self->ping(interval, timeout);
    });
  }

  asio::awaitable<livekit::SignalResponse> open(ParsedUrl url, std::string target, std::string token,
                                                std::chrono::milliseconds timeout, std::string* refusal) {
    tcp::resolver resolver(io);
    const auto endpoints = co_await resolver.async_resolve(url.host, url.port, asio::use_awaitable);
    auto& stream = lowest();
    stream.expires_after(timeout);
    co_await stream.async_connect(endpoints, asio::use_awaitable);
    beast::error_code error;
    if (secure) {
      co_await secure->next_layer().async_handshake(asio::ssl::stream_base::client,
                                                    asio::redirect_error(asio::use_awaitable, error));
      if (error) {
        *refusal = "could not connect: TLS handshake failed: " + tls_failure(error);
        throw beast::system_error(error);
      }
    }
    websocket::response_type response;
    const std::string host = url.host + ":" + url.port;
    auto handshake = [&](auto& ws) {
      ws.set_option(websocket::stream_base::decorator([token](websocket::request_type& request) {
        request.set(http::field::authorization, "Bearer " + token);
      }));
      return ws.async_handshake(response, host, target, asio::redirect_error(asio::use_awaitable, error));
    };
    auto handshaking = with_ws(handshake);
    co_await std::move(handshaking);
    if (error) {
      *refusal = response.body().empty() ? "could not connect: " + error.message()
                                         : std::string(response.body());
      if (response.result_int() != 0 && response.body().empty()) {
        *refusal = "could not connect: HTTP " + std::to_string(response.result_int());
      }
      throw beast::system_error(error);
    }
    auto first_read = [&](auto& ws) {
      ws.binary(true);
      ws.read_message_max(kMaxSignalMessageBytes);
      return ws.async_read(buffer, asio::use_awaitable);
    };
    auto reading = with_ws(first_read);
    co_await std::move(reading);
    stream.expires_never();
    const auto data = buffer.cdata();
    auto first = decode_signal_response(
        std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data.data()), data.size()));
    buffer.consume(buffer.size());
    if (!first) {
      *refusal = first.error();
      throw beast::system_error(beast::errc::make_error_code(beast::errc::bad_message));
    }
    co_return *first;
  }
};

SignalClient::SignalClient(std::shared_ptr<State> state) : state_(std::move(state)) {}

core::Expected<std::pair<std::unique_ptr<SignalClient>, livekit::SignalResponse>, std::string> SignalClient::connect(
    const std::string& url, const std::string& token, const SignalConnectOptions& options, SignalHandlers handlers) {
  auto parsed = parse_url(url);
  if (!parsed) return core::unexpected(parsed.error());
  std::string target = parsed->path + "/rtc?access_token=" + token +
                       "&protocol=" + std::to_string(kClientProtocol) +
                       "&auto_subscribe=" + (options.auto_subscribe ? "1" : "0") + "&sdk=" + kSdkName +
                       "&version=" + kSdkVersion;
  if (options.resume_sid) target += "&reconnect=1&sid=" + *options.resume_sid;

  auto state = std::make_shared<State>();
  if (auto made = state->make_socket(*parsed); !made) return core::unexpected(made.error());
  state->handlers = std::move(handlers);
  std::promise<livekit::SignalResponse> opened;
  auto result = opened.get_future();
  auto refusal = std::make_shared<std::string>();
  asio::co_spawn(state->io, state->open(*parsed, target, token, options.timeout, refusal.get()),
                 [&opened, state, refusal](std::exception_ptr failure, livekit::SignalResponse first) {
                   if (failure) {
                     opened.set_exception(failure);
                     return;
                   }
                   state->answered = true;
                   opened.set_value(std::move(first));
                   state->read();
                 });
  state->thread = std::thread([state] { state->io.run(); });
  {
    // Once answered, the connection is the caller's to end.
    std::stop_callback give_up(options.abandon, [state] {
      asio::post(state->io, [state] {
        if (!state->answered) state->end("abandoned");
      });
    });
    // The socket's own deadline ends a silent server; this wait only adds slack.
    if (result.wait_for(options.timeout + std::chrono::seconds(5)) != std::future_status::ready) {
      asio::post(state->io, [state] { state->end("time-out"); });
    }
  }
  try {
    auto first = result.get();
    return std::make_pair(std::make_unique<SignalClient>(state), std::move(first));
  } catch (const std::exception& error) {
    asio::post(state->io, [state] {
      state->handlers = {};
      state->end("failed");
    });
    state->finish();
    if (!refusal->empty()) return core::unexpected(*refusal);
    return core::unexpected("could not connect: " + std::string(error.what()));
  }
}

SignalClient::~SignalClient() {
  // A leave that is on its way gets a moment to go out; one that was given
  // up only the moment to be written, not the server's close.
  if (left_) {
    std::unique_lock lock(state_->progress_mutex);
    state_->progress.wait_for(lock, give_up_, std::chrono::seconds(2), [&] { return state_->ended_seen; });
    if (give_up_.stop_requested()) {
      state_->progress.wait_for(lock, kGivenUpLeaveLimit,
                                [&] { return state_->ended_seen || state_->leave_written; });
    }
  }
  asio::post(state_->io, [state = state_] {
    state->handlers = {};
    state->end("closed");
  });
  state_->finish();
}

void SignalClient::send(const livekit::SignalRequest& request) {
  asio::post(state_->io, [state = state_, bytes = encode(request)]() mutable { state->queue(std::move(bytes)); });
}

void SignalClient::leave(std::stop_token give_up) {
  left_ = true;
  give_up_ = std::move(give_up);
  livekit::SignalRequest request;
  request.mutable_leave()->set_reason(livekit::CLIENT_INITIATED);
  request.mutable_leave()->set_action(livekit::LeaveRequest::DISCONNECT);
  asio::post(state_->io, [state = state_, bytes = encode(request)]() mutable {
    state->queue(std::move(bytes));
    state->closing = true;
    if (!state->writing) state->write_next();
  });
}

void SignalClient::start_pinging(std::chrono::seconds interval, std::chrono::seconds timeout) {
  if (interval.count() <= 0) return;
  asio::post(state_->io, [state = state_, interval, timeout] {
    // A channel that ended meanwhile gets no timer: it would hold the io
    // thread, and the client's end that joins it, for a whole interval.
    if (state->ended) return;
    state->last_heard = std::chrono::steady_clock::now();
    state->ping_timer.emplace(state->io, interval);
    state->ping_timer->async_wait([state, interval, timeout](beast::error_code error) {
      if (!error) state->ping(interval, timeout);
    });
  });
}

} // namespace vorn::livekit_room
