#include "peerweave/tor/relay_connection.h"

#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "vorn/core/log.h"
#include "vorn/core/race.h"

namespace vorn::peerweave {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using asio::as_tuple;
using asio::use_awaitable;

constexpr auto kDirectAddressAttempt = std::chrono::seconds(3);

std::string tor_error_words(tor_client::TorErrorKind kind) {
  switch (kind) {
    case tor_client::TorErrorKind::invalid_argument: return "invalid argument";
    case tor_client::TorErrorKind::process: return "tor process failed";
    case tor_client::TorErrorKind::control: return "control connection failed";
    case tor_client::TorErrorKind::refused: return "refused by tor";
    case tor_client::TorErrorKind::stream: return "stream failed";
    case tor_client::TorErrorKind::not_bootstrapped: return "not bootstrapped";
    case tor_client::TorErrorKind::service_ended: return "service ended";
  }
  return "other";
}

// One relay connection through Tor: its label, start and current stage.
struct TorAttempt {
  std::string label;
  core::Clock::time_point start;
  const char* stage = "starting Tor";
};

std::int64_t elapsed_ms(core::Clock& clock, core::Clock::time_point start) {
  const auto now = clock.now();
  if (now < start) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
}

void log_failed(core::Clock& clock, const TorAttempt& attempt, std::string_view stage, std::string_view what) {
  VORN_WARN(kRelayLogTarget, "peerweave tor relay connect failed", {"relay", attempt.label}, {"stage", stage},
            {"what", what}, {"ms", elapsed_ms(clock, attempt.start)});
}

void log_connected(core::Clock& clock, const TorAttempt& attempt, bool onion) {
  VORN_INFO(kRelayLogTarget, "peerweave tor relay connected", {"relay", attempt.label}, {"onion", onion},
            {"ms", elapsed_ms(clock, attempt.start)});
}

asio::awaitable<core::Expected<RelayStreamPtr, std::string>> tor_stream_handshake(
    RelayConnectDeps deps, SharedTorClient client, std::string host, std::uint16_t port, std::string url) {
  auto stream = co_await client->connect(host, port);
  if (!stream) co_return core::unexpected(tor_error_words(stream.error().kind));
  auto handshake = await_relay_stream(deps, RelaySocket(std::move(stream).value()), url, {});
  co_return co_await std::move(handshake);
}

asio::awaitable<std::optional<RelayStreamPtr>> connect_relay_through_tor(RelayConnectDeps deps,
                                                                        TorRuntimePtr runtime,
                                                                        std::shared_ptr<TorAttempt> attempt,
                                                                        RelayTarget target, std::string url) {
  auto& clock = *deps.clock;
  attempt->stage = "starting Tor";
  auto client = co_await deps.layer->start_tor_client(runtime);
  if (!client) {
    log_failed(clock, *attempt, "starting Tor", "unavailable");
    co_return std::nullopt;
  }
  attempt->stage = "building a circuit";
  std::optional<std::string> twin;
  std::optional<std::string> resting_twin;
  {
    auto lock = deps.rests->lock();
    twin = relay_onion_twin(*deps.pool, target.host, target.port, deps.rests->entries(), clock.now());
    if (!twin) resting_twin = relay_twin_of(*deps.pool, target.host, target.port);
  }
  std::optional<std::string> failed_twin;
  if (twin) {
    auto attempt_twin = tor_stream_handshake(deps, client.value(), *twin, target.port, url);
    auto limited = core::with_timeout(clock, kRelayTwinDeadline, std::move(attempt_twin));
    auto outcome = co_await std::move(limited);
    if (outcome && *outcome) {
      {
        auto lock = deps.rests->lock();
        deps.rests->set_resting(*twin, false, clock.now());
      }
      log_connected(clock, *attempt, true);
      co_return std::move(*outcome).value();
    }
    log_failed(clock, *attempt, "its onion address", outcome ? outcome->error() : std::string("timed out"));
    failed_twin = twin;
  }
  auto forget_rest = [&] {
    if (!resting_twin) return;
    auto lock = deps.rests->lock();
    deps.rests->set_resting(*resting_twin, false, clock.now());
  };
  auto stream = co_await client.value()->connect(target.host, target.port);
  if (!stream) {
    forget_rest();
    log_failed(clock, *attempt, "building a circuit", tor_error_words(stream.error().kind));
    co_return std::nullopt;
  }
  attempt->stage = "handshake";
  auto handshake = await_relay_stream(deps, RelaySocket(std::move(stream).value()), url, {});
  auto connected = co_await std::move(handshake);
  if (!connected) {
    forget_rest();
    log_failed(clock, *attempt, "handshake", connected.error());
    co_return std::nullopt;
  }
  if (failed_twin) {
    {
      auto lock = deps.rests->lock();
      deps.rests->set_resting(*failed_twin, true, clock.now());
    }
    VORN_INFO(kRelayLogTarget, "peerweave tor relay onion address resting", {"relay", attempt->label},
              {"minutes", 30});
  }
  log_connected(clock, *attempt, false);
  co_return std::move(connected).value();
}

} // namespace

RelayStream::RelayStream(RelayWebSocket socket, Guard guard)
    : socket_(std::move(socket)), guard_(std::move(guard)), inbound_(socket_.get_executor(), 1) {
  socket_.read_message_max(kRelayMessageLimit);
  socket_.auto_fragment(false);
  socket_.write_buffer_bytes(kRelayWriteBuffer);
  socket_.text(true);
  socket_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
    if (kind != websocket::frame_type::close) control_bytes_ += payload.size();
  });
}

RelayStream::~RelayStream() { drop(); }

void RelayStream::start(const asio::any_io_executor& executor) {
  asio::co_spawn(executor, read_loop(shared_from_this()), asio::detached);
}

asio::awaitable<void> RelayStream::read_loop(std::shared_ptr<RelayStream> self) {
  (void)self;  // the stream lives while its reader runs
  for (;;) {
    RelayInbound item;
    if (allowed()) {
      beast::flat_buffer buffer;
      auto [error, count] = co_await socket_.async_read(buffer, as_tuple(use_awaitable));
      (void)count;
      // Checked again after the read: a direct socket whose Tor settings
      // changed meanwhile delivers nothing more.
      if (!error && socket_.got_text() && allowed()) {
        item.kind = RelayInbound::Kind::text;
        item.text = beast::buffers_to_string(buffer.data());
      }
    }
    const bool ended = item.kind == RelayInbound::Kind::ended;
    auto [send_error] = co_await inbound_.async_send(boost::system::error_code{}, std::move(item),
                                                     as_tuple(use_awaitable));
    if (send_error || ended) co_return;
  }
}

asio::awaitable<RelayInbound> RelayStream::next() {
  auto [error, item] = co_await inbound_.async_receive(as_tuple(use_awaitable));
  if (error) co_return RelayInbound{};
  co_return std::move(item);
}

asio::awaitable<bool> RelayStream::write_text(std::string_view text) {
  if (dropped_ || !allowed()) co_return false;
  auto [error, count] = co_await socket_.async_write(asio::buffer(text.data(), text.size()), as_tuple(use_awaitable));
  (void)count;
  co_return !error;
}

std::uint64_t RelayStream::take_control_bytes() { return std::exchange(control_bytes_, 0); }

void RelayStream::drop() {
  if (dropped_) return;
  dropped_ = true;
  boost::system::error_code ignored;
  beast::get_lowest_layer(socket_).close(ignored);
  inbound_.close();
}

asio::awaitable<core::Expected<RelayStreamPtr, std::string>> await_relay_stream(const RelayConnectDeps& deps,
                                                                                RelaySocket socket,
                                                                                std::string_view url,
                                                                                RelayStream::Guard guard) {
  auto target = relay_target(url);
  if (!target || !relay_url_uses_tls(url)) co_return core::unexpected(std::string("url"));
  asio::ssl::context* context = co_await deps.tls->context();
  RelayWebSocket ws(std::move(socket), *context);
  auto& tls = ws.next_layer();
  boost::system::error_code not_an_address;
  (void)asio::ip::make_address(target->host, not_an_address);
  if (not_an_address) SSL_set_tlsext_host_name(tls.native_handle(), target->host.c_str());
  tls.set_verify_mode(asio::ssl::verify_peer);
  tls.set_verify_callback(asio::ssl::host_name_verification(target->host));
  auto [tls_error] = co_await tls.async_handshake(asio::ssl::stream_base::client, as_tuple(use_awaitable));
  if (tls_error) co_return core::unexpected(std::string("tls"));
  websocket::response_type response;
  auto [error] = co_await ws.async_handshake(response, target->host_header, target->target, as_tuple(use_awaitable));
  if (error) co_return core::unexpected(relay_error_class(error, response.result_int()));
  auto stream = std::make_shared<RelayStream>(std::move(ws), std::move(guard));
  co_return stream;
}

asio::awaitable<std::optional<RelayStreamPtr>> connect_relay_tcp(const RelayConnectDeps& deps, std::string url,
                                                                RelayStream::Guard guard) {
  auto target = relay_target(url);
  if (!target) co_return std::nullopt;
  auto allowed = [&guard] { return !guard || guard(); };
  if (!allowed()) co_return std::nullopt;
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(executor);
  auto [resolve_error, results] =
      co_await resolver.async_resolve(target->host, std::to_string(target->port), as_tuple(use_awaitable));
  if (resolve_error || !allowed()) co_return std::nullopt;
  for (const auto& entry : results) {
    asio::ip::tcp::socket socket(executor);
    auto [error] = co_await socket.async_connect(entry.endpoint(), as_tuple(use_awaitable));
    if (!allowed()) co_return std::nullopt;
    if (error) continue;
    auto handshake = await_relay_stream(deps, RelaySocket(std::move(socket)), url, guard);
    auto stream = co_await std::move(handshake);
    if (!stream || !allowed()) co_return std::nullopt;
    co_return std::move(stream).value();
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<RelayStreamPtr>> connect_relay_socket(RelayConnectDeps deps, std::string account_id,
                                                                   std::string url) {
  auto target = admit_tor_relay_url(url);
  if (!target || !deps.layer) co_return std::nullopt;
  auto& clock = *deps.clock;
  auto attempt = std::make_shared<TorAttempt>();
  attempt->label = relay_log_label(deps.pool->text(), target->host);
  attempt->start = clock.now();
  auto runtime = deps.layer->with_tor_state(account_id);
  if (!runtime) {
    log_failed(clock, *attempt, "starting Tor", "no Tor for this account");
    co_return std::nullopt;
  }
  const auto& settings = runtime.value()->settings();
  if (!settings.require_tor_relays && !(settings.listen && !settings.setup_deadline)) {
    log_failed(clock, *attempt, "starting Tor", "relays through Tor are off");
    co_return std::nullopt;
  }
  auto closed = runtime.value()->closed_watch();
  // Named local: g++ 12 may destroy the temporaries of a co_await twice.
  auto pending = core::race(until_closed(std::move(closed)),
                            connect_relay_through_tor(deps, runtime.value(), attempt, *target, url),
                            clock.sleep_for(kRelayTorDeadline));
  auto outcome = co_await std::move(pending);
  if (outcome.index() == 1) co_return std::move(std::get<1>(outcome));
  if (outcome.index() == 2) log_failed(clock, *attempt, attempt->stage, "timed out");
  co_return std::nullopt;
}

RelayStream::Guard direct_relay_guard(TorLayer& layer, std::uint64_t epoch) {
  return [&layer, epoch] { return layer.direct_relay_epoch() == epoch; };
}

} // namespace vorn::peerweave
