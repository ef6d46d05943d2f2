#include "peerweave/holder/commands.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "bridge/command_binder.h"
#include "bridge/command_tasks.h"

namespace vorn {

namespace {

using Deps = PeerweaveHolderCommandDeps;
using Inv = CommandInvocation;
namespace asio = boost::asio;

template <typename T>
void answer(const Deps& d, const Inv& inv, asio::awaitable<core::Expected<T, std::string>> task) {
  answer_task<T>(inv, d.runtime, std::move(task), peerweave::kTorUnavailable);
}

[[nodiscard]] bool ready(const Deps& d, const Inv& inv) {
  if (d.layer && d.slot) return true;
  inv.reply.send(CommandAnswer::error(std::string(peerweave::kTorUnavailable)));
  return false;
}

void listen_cmd(const Deps& d, const Inv& inv, std::string account_id, nlohmann::json on_request) {
  if (!ready(d, inv)) return;
  std::shared_ptr<EventChannel> channel;
  if (inv.request.site) channel = inv.request.site->channel(on_request);
  // The layer and the slot are kept alive by the task.
  auto task = [](std::shared_ptr<peerweave::TorLayer> layer, std::shared_ptr<peerweave::HolderSlot> slot,
                 peerweave::OnionSeedLoader load, std::string window, std::string account_id,
                 std::shared_ptr<EventChannel> channel) -> asio::awaitable<peerweave::TorExpected<std::string>> {
    auto pending = peerweave::peerweave_tor_holder_listen(*layer, *slot, std::move(load), std::move(window),
                                                          std::move(account_id), std::move(channel));
    co_return co_await std::move(pending);
  };
  answer<std::string>(d, inv, task(d.layer, d.slot, d.load_seed, calling_window_label(inv), std::move(account_id),
                                   std::move(channel)));
}

void prepare_cmd(const Deps& d, const Inv& inv, std::string account_id) {
  answer<std::string>(d, inv, peerweave::peerweave_tor_holder_prepare(d.load_seed, calling_window_label(inv),
                                                                      std::move(account_id)));
}

void call_cmd(const Deps& d, const Inv& inv, std::string account_id, std::string onion, std::string body) {
  if (!ready(d, inv)) return;
  auto task = [](std::shared_ptr<peerweave::TorLayer> layer, std::shared_ptr<peerweave::HolderSlot> slot,
                 std::string window, std::string account_id, std::string onion,
                 std::string body) -> asio::awaitable<peerweave::TorExpected<std::string>> {
    auto pending = peerweave::peerweave_tor_holder_call(*layer, *slot, std::move(window), std::move(account_id),
                                                        std::move(onion), std::move(body));
    co_return co_await std::move(pending);
  };
  answer<std::string>(d, inv, task(d.layer, d.slot, calling_window_label(inv), std::move(account_id),
                                   std::move(onion), std::move(body)));
}

core::Expected<std::nullptr_t, std::string> respond_cmd(const Deps& d, const Inv& inv, std::string account_id,
                                                        std::string request_id, std::string body) {
  if (!d.slot) return peerweave::tor_unavailable();
  return peerweave::peerweave_tor_holder_respond(*d.slot, calling_window_label(inv), account_id, request_id,
                                                 std::move(body));
}

core::Expected<std::nullptr_t, std::string> stop_cmd(const Deps& d, const Inv& inv, std::string account_id) {
  if (!d.slot) return peerweave::tor_unavailable();
  return peerweave::peerweave_tor_holder_stop(*d.slot, calling_window_label(inv), account_id);
}

} // namespace

core::Expected<void, std::string> register_peerweave_holder_commands(CommandBodies& bodies,
                                                                     const PeerweaveHolderCommandDeps& deps) {
  CommandBinder<Deps> bind(bodies, deps);
  bind.row<&listen_cmd>("peerweave_tor_holder_listen", {"accountId", "onRequest"})
      .row<&prepare_cmd>("peerweave_tor_holder_prepare", {"accountId"})
      .row<&call_cmd>("peerweave_tor_holder_call", {"accountId", "onion", "body"})
      .row<&respond_cmd>("peerweave_tor_holder_respond", {"accountId", "requestId", "body"})
      .row<&stop_cmd>("peerweave_tor_holder_stop", {"accountId"});
  return bind.result();
}

} // namespace vorn
