#include "peerweave/direct_lan/commands.h"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "bridge/command_binder.h"
#include "bridge/command_binding.h"
#include "bridge/command_tasks.h"
#include "peerweave/direct/policy_records.h"
#include "peerweave/direct/seams.h"
#include "peerweave/direct_lan/configure.h"
#include "peerweave/direct_lan/lan_service.h"

namespace vorn {
namespace {

using Deps = PeerweaveDirectLanCommandDeps;
using Inv = CommandInvocation;
using Answer = core::Expected<std::nullptr_t, std::string>;
namespace asio = boost::asio;

constexpr std::string_view kConfigure = "peerweave_direct_lan_configure";

peerweave::LanServiceSlot& slot_of(const Deps& d) { return d.slot ? *d.slot : peerweave::lan_service_slot(); }

asio::awaitable<Answer> as_answer(asio::awaitable<peerweave::LanResult<void>> task) {
  auto result = co_await std::move(task);
  if (!result) co_return core::unexpected(std::move(result).error());
  co_return nullptr;
}

void configure_cmd(const Deps& d, const Inv& inv, std::string account_id, nlohmann::json registrations,
                   nlohmann::json events) {
  auto read = peerweave::read_record_list<peerweave::Registration>(registrations);
  if (!read) return inv.reply.send(CommandAnswer::error(invalid_args_text("registrations", kConfigure, read.error())));
  peerweave::LanConfigureArgs args{calling_window_label(inv), std::move(account_id), std::move(read).value(),
                                   inv.request.site ? inv.request.site->channel(events) : nullptr};
  answer_task<std::nullptr_t>(
      inv, d.runtime,
      as_answer(peerweave::lan_configure(slot_of(d), peerweave::lan_configure_lock(), std::move(args))),
      peerweave::kLanUnavailable);
}

void send_cmd(const Deps& d, const Inv& inv, std::string account_id, std::string tag, nlohmann::json list) {
  // The binder has checked that every element is a number from 0 to 255.
  std::vector<std::uint8_t> bytes;
  bytes.reserve(list.size());
  for (const auto& value : list) bytes.push_back(value.get<std::uint8_t>());
  answer_task<std::nullptr_t>(inv, d.runtime,
                              as_answer(peerweave::lan_frame_send(slot_of(d), calling_window_label(inv),
                                                                  std::move(account_id), std::move(tag),
                                                                  std::move(bytes))),
                              peerweave::kLanUnavailable);
}

} // namespace

core::Expected<void, std::string> register_peerweave_direct_lan_commands(CommandBodies& bodies,
                                                                         const PeerweaveDirectLanCommandDeps& deps) {
  if (deps.slot == nullptr) {
    peerweave::lan_service_slot().set_runtime(deps.runtime);
    install_lan_recheck([] { peerweave::lan_service_slot().recheck(); });
  }
  CommandBinder<Deps> bind(bodies, deps);
  bind.row<&configure_cmd>(kConfigure, {"accountId", "registrations", "events"})
      .row<&send_cmd>("peerweave_direct_lan_send", {"accountId", "tag", "bytes"});
  return bind.result();
}

} // namespace vorn
