/*
 * Opens, feeds and closes relay sockets for the main window, in two classes, card and lifeline,
 * that share one registry. Opening checks the request, chooses a Tor or direct route, reserves a
 * registry entry and spawns a task that connects through a stored closure. Sending and closing
 * reach that task only through the registry, by socket id, so they need a successful open first.
 * Direct routes carry the epoch read when they were chosen, from which a guard is built for
 * connecting.
 */
#include "peerweave/card_relay/card_relay.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "peerweave/card_relay/socket_task.h"
#include "peerweave/relay_frames/frame_checks.h"

namespace vorn::peerweave {
namespace {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;

constexpr auto kCardLifetime = std::chrono::seconds(30);
constexpr auto kTorConnectDeadline = std::chrono::seconds(60);
constexpr auto kDirectConnectDeadline = std::chrono::seconds(10);
constexpr auto kLifelineAddressAttempt = std::chrono::seconds(3);
constexpr std::uint64_t kCardBytes = 2 * 1024 * 1024;
constexpr std::uint64_t kLifelineInboundBytes = 16 * 1024 * 1024;

core::Unexpected<std::string> unavailable() { return core::unexpected(std::string(kCardRelayUnavailable)); }

// A lifeline relay is any public host: every address it resolves to must be
// public (one private address refuses them all), each tried for 3 s.
asio::awaitable<std::optional<RelayStreamPtr>> connect_lifeline_direct(RelaySocketDeps deps, std::string url,
                                                                       RelayStream::Guard guard) {
  auto target = relay_target(url);
  if (!target) co_return std::nullopt;
  // An empty guard means no restriction. The check is repeated after each wait, since the
  // permission for direct traffic may be withdrawn while the coroutine is suspended.
  auto allowed = [&guard] { return !guard || guard(); };
  if (!allowed()) co_return std::nullopt;
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(executor);
  // Resolved here so that the addresses checked below are the very ones dialled; a second lookup
  // by name could return others.
  auto [resolve_error, results] =
      co_await resolver.async_resolve(target->host, std::to_string(target->port), as_tuple(use_awaitable));
  if (resolve_error || results.empty() || !allowed()) co_return std::nullopt;
  if (deps.lifeline_public_addresses_only &&
      !std::all_of(results.begin(), results.end(),
                   [](const auto& entry) { return is_public_ip(entry.endpoint().address()); })) {
    co_return std::nullopt;
  }
  // Holds raw pointers into deps, so the by-value deps in this frame must live until the
  // connection attempt is over.
  RelayConnectDeps connect{deps.pool.get(), deps.tls, deps.clock, deps.layer.get(), deps.rests};
  for (const auto& entry : results) {
    auto attempt = [](asio::ip::tcp::endpoint endpoint) -> asio::awaitable<std::optional<asio::ip::tcp::socket>> {
      asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
      auto [error] = co_await socket.async_connect(endpoint, as_tuple(use_awaitable));
      if (error) co_return std::nullopt;
      co_return std::move(socket);
    };
    // Each address has its own limit so that one silent address does not use up the 10 s direct
    // deadline: three of them cost 9 s and leave at most 1 s for a fourth.
    auto socket = co_await core::with_timeout(*deps.clock, kLifelineAddressAttempt, attempt(entry.endpoint()));
    if (!allowed()) co_return std::nullopt;
    if (!socket || !*socket) continue;
    // The first address that accepts TCP is final. If the relay stream then fails, the remaining
    // addresses are not tried.
    auto stream = co_await await_relay_stream(connect, RelaySocket(std::move(**socket)), url, guard);
    if (!stream || !allowed()) co_return std::nullopt;
    co_return std::move(stream).value();
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<RelayStreamPtr>> connect_card_route(RelaySocketDeps deps, RelayRoute route,
                                                                  std::string url, bool lifeline) {
  // Only a direct lifeline needs the address check above. Tor routes must not resolve the host
  // locally, and direct cards were matched against the relay pool on opening.
  if (route.via_tor || !lifeline) {
    auto stream = co_await connect_relay_route(std::move(deps), std::move(route), url);
    co_return stream;
  }
  RelayStream::Guard guard;
  if (deps.layer && route.direct_epoch) guard = direct_relay_guard(*deps.layer, *route.direct_epoch);
  co_return co_await connect_lifeline_direct(std::move(deps), std::move(url), std::move(guard));
}

} // namespace

RelaySocketDeps process_relay_socket_deps(core::Runtime& runtime, std::shared_ptr<TorLayer> layer) {
  // Stateless; lives as long as the process.
  static core::SteadyClock clock;
  RelaySocketDeps deps;
  deps.runtime = &runtime;
  deps.layer = std::move(layer);
  // The built-in pool is not owned here, hence the deleter that does nothing.
  deps.pool = std::shared_ptr<const RelayPool>(&built_in_relay_pool(), [](const RelayPool*) {});
  deps.tls = system_relay_trust();
  deps.clock = &clock;
  deps.rests = &process_onion_twin_rests();
  return deps;
}

// Exactly 32 lower-case hex digits: 31 digits or an upper-case A are refused.
bool valid_relay_socket_id(std::string_view socket_id) {
  return socket_id.size() == 32 && std::all_of(socket_id.begin(), socket_id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// A missing `via` means direct. With a layer, a direct route needs a current epoch; without one it
// is refused, and without a layer the route has no epoch and so no guard. Tor needs an account
// that passes the window check. An unknown `via`, or Tor without an account, is an error and never
// falls back to direct.
core::Expected<RelayRoute, std::string> choose_relay_route(TorLayer* layer, std::string_view window,
                                                           const std::optional<std::string>& via,
                                                           const std::optional<std::string>& account_id,
                                                           std::string_view unavailable_text) {
  RelayRoute route;
  if (!via || *via == "direct") {
    if (layer) {
      route.direct_epoch = layer->direct_relay_epoch();
      if (!route.direct_epoch) return core::unexpected(std::string(unavailable_text));
    }
    return route;
  }
  if (*via != "tor" || !account_id) return core::unexpected(std::string(unavailable_text));
  if (auto accepted = require_main_central_account(window, *account_id); !accepted) {
    return core::unexpected(std::move(accepted).error());
  }
  route.via_tor = true;
  route.account_id = *account_id;
  return route;
}

asio::awaitable<std::optional<RelayStreamPtr>> connect_relay_route(RelaySocketDeps deps, RelayRoute route,
                                                                   std::string url) {
  RelayConnectDeps connect{deps.pool.get(), deps.tls, deps.clock, deps.layer.get(), deps.rests};
  if (route.via_tor) {
    auto stream = co_await connect_relay_socket(connect, route.account_id, std::move(url));
    co_return stream;
  }
  RelayStream::Guard guard;
  if (deps.layer && route.direct_epoch) guard = direct_relay_guard(*deps.layer, *route.direct_epoch);
  co_return co_await connect_relay_tcp(connect, std::move(url), std::move(guard));
}

RelayCommandResult peerweave_card_relay_open(const RelaySocketDeps& deps, CardRelayOpenArgs args) {
  if (args.window != "main" || !deps.runtime) return unavailable();
  auto route = choose_relay_route(deps.layer.get(), args.window, args.via, args.account_id, kCardRelayUnavailable);
  if (!route) return core::unexpected(std::move(route).error());
  const bool lifeline = args.lifeline.value_or(false);
  const bool admitted = lifeline ? public_relay_url(args.url) : relay_url_in_pool(*deps.pool, args.url);
  if (!admitted || !valid_relay_socket_id(args.socket_id)) return unavailable();
  auto& registry = card_relay_registry();
  // The page check runs under the registry lock the page-load drain takes.
  const EventChannel* caller = args.on_event.get();
  // Counting and inserting happen under one lock, so two opens cannot both take the last place.
  // Only entries of the same class count, so a full set of cards does not keep a lifeline out.
  auto ends = registry.insert(args.socket_id, lifeline, [lifeline, caller](const auto& entries) {
    if (!page_still_current(caller)) return false;
    const auto same_class = std::count_if(entries.begin(), entries.end(),
                                          [lifeline](const auto& entry) { return entry.second.lifeline == lifeline; });
    return static_cast<std::size_t>(same_class) < (lifeline ? kMaxLifelineSockets : kMaxCardSockets);
  });
  if (!ends) return unavailable();

  RelaySocketRules rules;
  rules.label = lifeline ? "room" : "card";
  rules.check = lifeline ? &room_frame_allowed : &card_frame_allowed;
  rules.lifetime = kCardLifetime;
  rules.outbound_bytes = kCardBytes;
  // Only the inbound allowance differs: a lifeline may receive 16 MiB, a card 2 MiB, and both may
  // send 2 MiB.
  rules.inbound_bytes = lifeline ? kLifelineInboundBytes : kCardBytes;
  const core::Clock::duration connect_deadline = route->via_tor ? core::Clock::duration(kTorConnectDeadline)
                                         : core::Clock::duration(kDirectConnectDeadline);
  // Captures copies because the closure runs in the task, after this call has returned. The URL is
  // copied, not moved, as the task needs it too.
  RelayConnector connect = [deps, route = *route, url = args.url, lifeline] {
    return connect_card_route(deps, route, url, lifeline);
  };
  RelaySocketTask task{args.socket_id, args.url, rules, connect_deadline, std::move(connect),
                       std::move(args.on_event), std::move(*ends), &registry, deps.clock};
  (void)deps.runtime->spawn(run_relay_socket(std::move(task)));
  // Success means the task was handed to the runtime; connecting may still fail later.
  return nullptr;
}

RelayCommandResult peerweave_card_relay_send(std::string_view window, const std::string& socket_id,
                                             std::string message) {
  // The size is checked before queueing, so an oversized message never reaches the socket's task.
  if (window != "main" || message.size() > kMaxRelayFrameBytes) return unavailable();
  if (!card_relay_registry().try_queue(socket_id, std::move(message))) return unavailable();
  return nullptr;
}

RelayCommandResult peerweave_card_relay_close(std::string_view window, const std::string& socket_id) {
  if (window != "main") return unavailable();
  // Succeeds whether or not the id was registered, so closing twice is no error for the page.
  card_relay_registry().close(socket_id);
  return nullptr;
}

} // namespace vorn::peerweave
