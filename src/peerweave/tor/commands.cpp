#include "peerweave/tor/commands.h"

#include <unistd.h>

#include <cstdint>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "bridge/command_binder.h"
#include "bridge/command_tasks.h"
#include "peerweave/tor/packet_codec.h"
#include "peerweave/tor/seams.h"
#include "peerweave/tor/socket_commands.h"
#include "peerweave/tor/socket_tasks.h"
#include "vorn/tor_client/tor_process_client.h"

namespace vorn {

namespace {

using Deps = PeerweaveTorCommandDeps;
using Inv = CommandInvocation;
namespace asio = boost::asio;

template <typename T>
void answer(const Deps& d, const Inv& inv, asio::awaitable<core::Expected<T, std::string>> task) {
  answer_task<T>(inv, d.runtime, std::move(task), peerweave::kTorUnavailable);
}

void configure_cmd(const Deps& d, const Inv& inv, std::string account_id, std::string device_signing_key,
                   std::string tor_auth_private_key, nlohmann::json friends, bool listen, bool require_tor_relays,
                   std::optional<bool> rotate, nlohmann::json on_event, std::optional<std::uint64_t> setup_timeout_ms,
                   std::optional<nlohmann::json> private_call) {
  if (!d.layer) return inv.reply.send(CommandAnswer::error(std::string(peerweave::kTorUnavailable)));
  peerweave::TorConfigureArgs args;
  args.window = calling_window_label(inv);
  args.account_id = std::move(account_id);
  args.device_signing_key = std::move(device_signing_key);
  args.tor_auth_private_key = std::move(tor_auth_private_key);
  args.friends = std::move(friends);
  args.listen = listen;
  args.require_tor_relays = require_tor_relays;
  args.rotate = rotate;
  if (inv.request.site) args.on_event = inv.request.site->channel(on_event);
  args.setup_timeout_ms = setup_timeout_ms;
  args.private_call = std::move(private_call);
  peerweave::TorConfigureDeps deps{d.layer.get(), d.load_onion_seed, d.start_onion_service};
  // The layer is kept alive by the task.
  auto task = [](std::shared_ptr<peerweave::TorLayer> layer, peerweave::TorConfigureDeps deps,
                 peerweave::TorConfigureArgs args) -> asio::awaitable<peerweave::TorExpected<std::string>> {
    (void)layer;
    auto pending = peerweave::peerweave_tor_configure(std::move(deps), std::move(args));
    co_return co_await std::move(pending);
  };
  answer<std::string>(d, inv, task(d.layer, std::move(deps), std::move(args)));
}

void stop_cmd(const Deps& d, const Inv& inv, std::string account_id) {
  if (!d.layer) return inv.reply.send(CommandAnswer::error(std::string(peerweave::kTorUnavailable)));
  auto task = [](std::shared_ptr<peerweave::TorLayer> layer, std::string window,
                 std::string account_id) -> asio::awaitable<core::Expected<std::nullptr_t, std::string>> {
    if (auto allowed = peerweave::require_main_central_account(window, account_id); !allowed) {
      co_return core::unexpected(std::move(allowed).error());
    }
    auto guard = co_await layer->configure_lock().lock();
    layer->stop_account_tor(account_id);
    co_return nullptr;
  };
  answer<std::nullptr_t>(d, inv, task(d.layer, calling_window_label(inv), std::move(account_id)));
}

void prepare_cmd(const Deps& d, const Inv& inv, std::string account_id) {
  answer<std::string>(d, inv, peerweave::peerweave_tor_prepare(d.load_onion_seed, calling_window_label(inv),
                                                               std::move(account_id)));
}

core::Expected<nlohmann::json, std::string> addresses_cmd(const Deps& d, const Inv& inv, std::string account_id) {
  if (!d.layer) return peerweave::tor_unavailable();
  auto addresses = peerweave::peerweave_tor_addresses(*d.layer, calling_window_label(inv), account_id);
  if (!addresses) return core::unexpected(std::move(addresses).error());
  return nlohmann::json(std::move(addresses).value());
}

core::Expected<bool, std::string> private_call_supported_cmd(const Deps&, const Inv& inv, std::string account_id) {
  return peerweave::peerweave_tor_private_call_supported(calling_window_label(inv), account_id);
}

core::Expected<std::nullptr_t, std::string> close_cmd(const Deps& d, const Inv& inv, std::string account_id,
                                                      std::string socket_id) {
  if (!d.layer) return peerweave::tor_unavailable();
  return peerweave::peerweave_tor_close(*d.layer, calling_window_label(inv), account_id, socket_id);
}

core::Expected<std::nullptr_t, std::string> open_cmd(const Deps& d, const Inv& inv, std::string account_id,
                                                     std::string socket_id, std::string onion,
                                                     std::string expected_tls_device_key, nlohmann::json on_event,
                                                     std::optional<nlohmann::json> onions) {
  if (!d.layer) return peerweave::tor_unavailable();
  std::optional<std::vector<std::string>> candidates;
  if (onions && !onions->is_null()) {
    // The binder has checked that it is a list of texts.
    candidates.emplace();
    candidates->reserve(onions->size());
    for (const auto& text : *onions) candidates->push_back(text.get<std::string>());
  }
  std::shared_ptr<EventChannel> events;
  if (inv.request.site) events = inv.request.site->channel(on_event);
  return peerweave::peerweave_tor_open(*d.layer, calling_window_label(inv), account_id, std::move(socket_id), onion,
                                       expected_tls_device_key, std::move(events), candidates);
}

void send_cmd(const Deps& d, const Inv& inv, std::string account_id, std::string socket_id, nlohmann::json packet) {
  if (!d.layer) return inv.reply.send(CommandAnswer::error(std::string(peerweave::kTorUnavailable)));
  // Copied straight into bytes; a packet too long for a socket is refused
  // before anything else (the send itself checks the bounds again).
  auto bytes = peerweave::packet_from_argument(packet, peerweave::kMaxOnionPacket);
  if (!bytes) return inv.reply.send(CommandAnswer::error(std::string(peerweave::kTorUnavailable)));
  packet = nlohmann::json();
  auto task = [](std::shared_ptr<peerweave::TorLayer> layer, std::string window, std::string account_id,
                 std::string socket_id,
                 std::vector<std::uint8_t> bytes) -> asio::awaitable<core::Expected<std::nullptr_t, std::string>> {
    auto pending = peerweave::peerweave_tor_send(*layer, std::move(window), std::move(account_id),
                                                 std::move(socket_id), std::move(bytes));
    co_return co_await std::move(pending);
  };
  answer<std::nullptr_t>(d, inv,
                         task(d.layer, calling_window_label(inv), std::move(account_id), std::move(socket_id),
                              std::move(bytes).value()));
}

} // namespace

core::Expected<void, std::string> register_peerweave_tor_commands(CommandBodies& bodies,
                                                                  const PeerweaveTorCommandDeps& deps) {
  CommandBinder<Deps> bind(bodies, deps);
  bind.row<&configure_cmd>("peerweave_tor_configure",
                           {"accountId", "deviceSigningKey", "torAuthPrivateKey", "friends", "listen",
                            "requireTorRelays", "rotate", "onEvent", "setupTimeoutMs", "privateCall"})
      .row<&stop_cmd>("peerweave_tor_stop", {"accountId"})
      .row<&prepare_cmd>("peerweave_tor_prepare", {"accountId"})
      .row<&addresses_cmd>("peerweave_tor_addresses", {"accountId"})
      .row<&private_call_supported_cmd>("peerweave_tor_private_call_supported", {"accountId"})
      .row<&open_cmd>("peerweave_tor_open",
                      {"accountId", "socketId", "onion", "expectedTlsDeviceKey", "onEvent", "onions"})
      .row<&close_cmd>("peerweave_tor_close", {"accountId", "socketId"})
      .row<&send_cmd>("peerweave_tor_send", {"accountId", "socketId", "packet"});
  return bind.result();
}

std::shared_ptr<peerweave::TorLayer> make_process_tor_layer(core::Runtime& runtime,
                                                            std::function<core::DirResult()> app_data_dir,
                                                            std::function<void()> stop_onion_holder) {
  // Stateless; lives as long as the process.
  static core::SteadyClock clock;
  peerweave::TorLayerDeps deps;
  deps.executor = runtime.executor();
  deps.clock = &clock;
  deps.app_data_dir = std::move(app_data_dir);
  deps.make_client = [executor = runtime.executor()](tor_client::TorrcOptions torrc) {
    tor_client::TorLaunchOptions options;
    options.torrc = std::move(torrc);
    options.torrc.owning_process = ::getpid();
    return tor_client::launch_tor_client(executor, clock, std::move(options));
  };
  deps.stop_onion_holder = std::move(stop_onion_holder);
  deps.close_relay_sockets = [] { close_relay_sockets(); };
  return std::make_shared<peerweave::TorLayer>(std::move(deps));
}

} // namespace vorn
