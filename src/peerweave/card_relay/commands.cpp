#include "peerweave/card_relay/commands.h"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "bridge/command_binder.h"
#include "bridge/command_tasks.h"

namespace vorn {
namespace {

using Deps = PeerweaveCardRelayCommandDeps;
using Inv = CommandInvocation;
using Result = peerweave::RelayCommandResult;

Result open_cmd(const Deps& d, const Inv& inv, std::string socket_id, std::string url, nlohmann::json on_event,
                std::optional<bool> lifeline, std::optional<std::string> account_id, std::optional<std::string> via) {
  peerweave::CardRelayOpenArgs args;
  args.window = calling_window_label(inv);
  args.socket_id = std::move(socket_id);
  args.url = std::move(url);
  if (inv.request.site) args.on_event = inv.request.site->channel(on_event);
  args.lifeline = lifeline;
  args.account_id = std::move(account_id);
  args.via = std::move(via);
  return peerweave::peerweave_card_relay_open(d.relays, std::move(args));
}

Result send_cmd(const Deps&, const Inv& inv, std::string socket_id, std::string message) {
  return peerweave::peerweave_card_relay_send(calling_window_label(inv), socket_id, std::move(message));
}

Result close_cmd(const Deps&, const Inv& inv, std::string socket_id) {
  return peerweave::peerweave_card_relay_close(calling_window_label(inv), socket_id);
}

} // namespace

core::Expected<void, std::string> register_peerweave_card_relay_commands(CommandBodies& bodies,
                                                                        const PeerweaveCardRelayCommandDeps& deps) {
  CommandBinder<Deps> bind(bodies, deps);
  bind.row<&open_cmd>("peerweave_card_relay_open", {"socketId", "url", "onEvent", "lifeline", "accountId", "via"})
      .row<&send_cmd>("peerweave_card_relay_send", {"socketId", "message"})
      .row<&close_cmd>("peerweave_card_relay_close", {"socketId"});
  return bind.result();
}

} // namespace vorn
