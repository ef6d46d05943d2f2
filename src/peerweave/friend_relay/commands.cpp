#include "peerweave/friend_relay/commands.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "bridge/command_binder.h"
#include "bridge/command_binding.h"
#include "bridge/command_tasks.h"
#include "peerweave/direct/seams.h"
#include "peerweave/friend_relay/friend_relay.h"
#include "peerweave/port_mapping/leases.h"

namespace vorn {
namespace {

namespace fr = peerweave::friend_relay;
using Deps = PeerweaveFriendRelayCommandDeps;
using Inv = CommandInvocation;

constexpr std::string_view kConfigure = "peerweave_friend_relay_configure";
constexpr std::string_view kOpen = "peerweave_friend_relay_open";
constexpr std::string_view kClose = "peerweave_friend_relay_close";

std::shared_ptr<fr::FriendRelay> relay_of(const Deps& d) { return d.relay ? d.relay : fr::process_friend_relay(); }

core::Expected<std::vector<fr::RelayDevice>, std::string> read_devices(std::string_view command,
                                                                       std::string_view key,
                                                                       const nlohmann::json& list) {
  auto read = core::json_bind<std::vector<fr::RelayDevice>>(list);
  if (!read) return core::unexpected(invalid_args_text(key, command, read.error().text()));
  return std::move(read).value();
}

boost::asio::awaitable<core::Expected<nlohmann::json, std::string>> configure_task(
    std::shared_ptr<fr::FriendRelay> relay, fr::ConfigureRequest request) {
  auto pending_status = relay->configure(std::move(request));
  auto status = co_await std::move(pending_status);
  if (!status) co_return core::unexpected(std::move(status).error());
  co_return nlohmann::json{{"state", std::string(fr::status_text(*status))}};
}

void configure_cmd(const Deps& d, const Inv& inv, std::string account_id, bool enabled,
                   std::uint64_t max_bytes_per_day, nlohmann::json peers) {
  auto read = read_devices(kConfigure, "peers", peers);
  if (!read) return inv.reply.send(CommandAnswer::error(read.error()));
  fr::ConfigureRequest request{calling_window_label(inv), std::move(account_id), enabled, max_bytes_per_day,
                               std::move(read).value()};
  answer_task<nlohmann::json>(inv, d.runtime, configure_task(relay_of(d), std::move(request)),
                              fr::kRelayUnavailable);
}

core::Expected<nlohmann::json, std::string> open_cmd(const Deps& d, const Inv& inv, std::string account_id,
                                                     std::string request_id, nlohmann::json devices,
                                                     std::uint64_t expires_at) {
  auto read = read_devices(kOpen, "devices", devices);
  if (!read) return core::unexpected(read.error());
  fr::OpenRequest request{calling_window_label(inv), std::move(account_id), std::move(request_id),
                          std::move(read).value(), expires_at};
  auto sides = relay_of(d)->open(request);
  if (!sides) return core::unexpected(std::move(sides).error());
  const auto side = [](const fr::SideToken& s) { return nlohmann::json{{"url", s.url}, {"token", s.token}}; };
  return nlohmann::json{{"first", side((*sides)[0])}, {"second", side((*sides)[1])}};
}

core::Expected<std::nullptr_t, std::string> close_cmd(const Deps& d, const Inv& inv, std::string account_id,
                                                      std::string request_id) {
  auto closed = relay_of(d)->close(calling_window_label(inv), account_id, request_id);
  if (!closed) return core::unexpected(std::move(closed).error());
  return nullptr;
}

} // namespace

core::Expected<void, std::string> register_peerweave_friend_relay_commands(
    CommandBodies& bodies, const PeerweaveFriendRelayCommandDeps& deps) {
  if (!deps.relay) {
    auto relay = fr::process_friend_relay();
    auto data_dir = deps.app_data_dir;
    relay->attach(deps.runtime, data_dir, fr::make_kernel_relay_network([data_dir]() -> std::optional<std::filesystem::path> {
                    if (!data_dir) return std::nullopt;
                    auto dir = data_dir();
                    if (!dir) return std::nullopt;
                    return dir.value() / peerweave::port_mapping::kLeaseDirName;
                  }));
    install_friend_relay(
        [](const std::optional<std::string>& account, const FriendRelayDevices& devices) {
          fr::process_friend_relay()->apply_policy(account, devices);
        },
        [] { fr::process_friend_relay()->stop(); });
  }
  CommandBinder<Deps> bind(bodies, deps);
  bind.row<&configure_cmd>(kConfigure, {"accountId", "enabled", "maxBytesPerDay", "peers"})
      .row<&open_cmd>(kOpen, {"accountId", "requestId", "devices", "expiresAt"})
      .row<&close_cmd>(kClose, {"accountId", "requestId"});
  return bind.result();
}

} // namespace vorn
