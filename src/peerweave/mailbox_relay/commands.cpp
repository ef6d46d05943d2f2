#include "peerweave/mailbox_relay/commands.h"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "bridge/command_binder.h"
#include "bridge/command_tasks.h"
#include "peerweave/mailbox_relay/mailbox_relay.h"

namespace vorn {
namespace {

using Deps = PeerweaveMailboxRelayCommandDeps;
using Inv = CommandInvocation;
using Result = peerweave::RelayCommandResult;

Result open_cmd(const Deps& d, const Inv& inv, std::string socket_id, std::string url, nlohmann::json on_event,
                std::optional<std::string> account_id, std::optional<std::string> via, std::optional<bool> personal) {
  peerweave::MailboxRelayOpenArgs args;
  args.window = calling_window_label(inv);
  args.socket_id = std::move(socket_id);
  args.url = std::move(url);
  if (inv.request.site) args.on_event = inv.request.site->channel(on_event);
  args.account_id = std::move(account_id);
  args.via = std::move(via);
  args.personal = personal;
  return peerweave::peerweave_mailbox_relay_open(d.relays, std::move(args));
}

void send_cmd(const Deps& d, const Inv& inv, std::string socket_id, std::string message) {
  if (!d.relays.clock) {
    return inv.reply.send(CommandAnswer::error(std::string(peerweave::kMailboxRelayUnavailable)));
  }
  answer_task<std::nullptr_t>(inv, d.relays.runtime,
                              peerweave::peerweave_mailbox_relay_send(*d.relays.clock, calling_window_label(inv),
                                                                      std::move(socket_id), std::move(message)),
                              peerweave::kMailboxRelayUnavailable);
}

Result close_cmd(const Deps&, const Inv& inv, std::string socket_id) {
  return peerweave::peerweave_mailbox_relay_close(calling_window_label(inv), socket_id);
}

} // namespace

core::Expected<void, std::string> register_peerweave_mailbox_relay_commands(
    CommandBodies& bodies, const PeerweaveMailboxRelayCommandDeps& deps) {
  CommandBinder<Deps> bind(bodies, deps);
  bind.row<&open_cmd>("peerweave_mailbox_relay_open",
                      {"socketId", "url", "onEvent", "accountId", "via", "personal"})
      .row<&send_cmd>("peerweave_mailbox_relay_send", {"socketId", "message"})
      .row<&close_cmd>("peerweave_mailbox_relay_close", {"socketId"});
  return bind.result();
}

} // namespace vorn
