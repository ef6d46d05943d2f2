#include "peerweave/mailbox_relay/mailbox_relay.h"

#include <boost/url/parse.hpp>

#include "peerweave/card_relay/socket_task.h"
#include "peerweave/relay_frames/frame_checks.h"

namespace vorn::peerweave {
namespace {

namespace asio = boost::asio;

constexpr auto kMailboxLifetime = std::chrono::seconds(3600);
constexpr auto kMailboxIdle = std::chrono::seconds(300);
constexpr auto kInboundWindow = std::chrono::seconds(300);
constexpr auto kTorConnectDeadline = std::chrono::seconds(60);
constexpr auto kDirectConnectDeadline = std::chrono::seconds(10);
constexpr auto kSendWait = std::chrono::seconds(10);
constexpr auto kSendRetry = std::chrono::milliseconds(50);
constexpr std::uint64_t kMailboxBytes = 8 * 1024 * 1024;

core::Unexpected<std::string> unavailable() { return core::unexpected(std::string(kMailboxRelayUnavailable)); }

} // namespace

bool personal_relay_url(std::string_view text) {
  if (text.size() > kMaxRelayUrlBytes) return false;
  auto url = boost::urls::parse_uri(text);
  if (!url || url->scheme() != "wss" || !url->has_authority() || url->encoded_host().empty()) return false;
  if ((url->has_userinfo() && !url->encoded_user().empty()) || url->has_password() || url->has_fragment()) {
    return false;
  }
  return true;
}

RelayCommandResult peerweave_mailbox_relay_open(const RelaySocketDeps& deps, MailboxRelayOpenArgs args) {
  if (args.window != "main" || !deps.runtime) return unavailable();
  auto route = choose_relay_route(deps.layer.get(), args.window, args.via, args.account_id, kMailboxRelayUnavailable);
  if (!route) return core::unexpected(std::move(route).error());
  if (!valid_relay_socket_id(args.socket_id)) return unavailable();
  const bool personal = args.personal.value_or(false) && route->via_tor;
  if (!relay_url_in_pool(*deps.pool, args.url) && !(personal && personal_relay_url(args.url))) return unavailable();
  auto& registry = mailbox_relay_registry();
  // The page check runs under the registry lock the page-load drain takes.
  const EventChannel* caller = args.on_event.get();
  auto ends = registry.insert(args.socket_id, false, [caller](const auto& entries) {
    return page_still_current(caller) && entries.size() < kMaxMailboxSockets;
  });
  if (!ends) return unavailable();

  RelaySocketRules rules;
  rules.label = "mailbox";
  rules.check = &mailbox_frame_allowed;
  rules.lifetime = kMailboxLifetime;
  rules.idle = kMailboxIdle;
  rules.outbound_bytes = kMailboxBytes;
  rules.inbound_bytes = kMailboxBytes;
  rules.inbound_window = kInboundWindow;
  const core::Clock::duration connect_deadline = route->via_tor ? core::Clock::duration(kTorConnectDeadline)
                                         : core::Clock::duration(kDirectConnectDeadline);
  RelayConnector connect = [deps, route = *route, url = args.url] { return connect_relay_route(deps, route, url); };
  RelaySocketTask task{args.socket_id, args.url, rules, connect_deadline, std::move(connect),
                       std::move(args.on_event), std::move(*ends), &registry, deps.clock};
  (void)deps.runtime->spawn(run_relay_socket(std::move(task)));
  return nullptr;
}

asio::awaitable<RelayCommandResult> peerweave_mailbox_relay_send(core::Clock& clock, std::string window,
                                                                 std::string socket_id, std::string message) {
  if (window != "main" || message.size() > kMaxRelayFrameBytes) co_return unavailable();
  auto sender = mailbox_relay_registry().sender(socket_id);
  if (!sender) co_return unavailable();
  const auto give_up = clock.now() + kSendWait;
  for (;;) {
    auto sent = sender->try_send(message);
    if (sent) co_return nullptr;
    if (sent.error() == core::TrySendError::closed || clock.now() >= give_up) co_return unavailable();
    co_await clock.sleep_until(std::min(give_up, clock.now() + kSendRetry));
  }
}

RelayCommandResult peerweave_mailbox_relay_close(std::string_view window, const std::string& socket_id) {
  if (window != "main") return unavailable();
  mailbox_relay_registry().close(socket_id);
  return nullptr;
}

} // namespace vorn::peerweave
