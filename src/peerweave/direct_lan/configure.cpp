#include "peerweave/direct_lan/configure.h"

#include "peerweave/account/account_scope.h"
#include "peerweave/direct/signals.h"

namespace vorn::peerweave {

core::AsyncMutex& lan_configure_lock() {
  static core::AsyncMutex lock;
  return lock;
}

boost::asio::awaitable<LanResult<void>> lan_configure(LanServiceSlot& slot, core::AsyncMutex& lock,
                                                     LanConfigureArgs args) {
  const std::string unavailable(kLanUnavailable);
  if (args.window != "main") co_return core::unexpected(std::string(kDirectUnavailable));
  if (auto scope = parse_account_scope("central", args.account_id); !scope)
    co_return core::unexpected(std::move(scope).error());
  const auto counter = slot.stop_counter();
  auto guard = co_await lock.lock();
  if (slot.stop_counter() != counter) co_return core::unexpected(unavailable);
  if (args.registrations.empty()) {
    slot.stop(args.account_id);
    co_return LanResult<void>{};
  }
  const auto context = slot.context();
  if (args.registrations.size() > kMaxLanRegistrations || context.layer == nullptr ||
      !context.layer->lan_allowed(args.account_id))
    co_return core::unexpected(unavailable);
  for (const auto& registration : args.registrations) {
    if (auto scope = parse_account_scope("central", registration.peerAccount); !scope)
      co_return core::unexpected(std::move(scope).error());
    if (!valid_identifier(registration.peerDevice)) co_return core::unexpected(unavailable);
  }
  if (slot.stop_counter() != counter) co_return core::unexpected(unavailable);
  if (auto running = slot.service_of(args.account_id)) {
    if (slot.update(running, args.account_id, args.registrations, args.events)) co_return LanResult<void>{};
    slot.stop(args.account_id);
    co_return core::unexpected(unavailable);
  }
  if (context.runtime == nullptr || !context.list_interfaces) co_return core::unexpected(unavailable);
  auto list = context.list_interfaces;
  auto job = [list] { return list(); };
  auto listing = context.runtime->run_blocking(std::move(job));
  auto interfaces = co_await std::move(listing);
  if (!interfaces) co_return core::unexpected(unavailable);
  co_return slot.start(args.account_id, args.registrations, std::move(*interfaces), std::move(args.events), counter);
}

} // namespace vorn::peerweave
