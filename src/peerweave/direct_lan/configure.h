#pragma once

// `peerweave_direct_lan_configure`: starts, updates or stops the account's LAN
// service. Calls run one at a time (the configure lock); a stop that lands
// between the moment a call reads the slot's stop counter and its own work
// makes the call fail, so a call queued behind "turn LAN off" never turns it on.
//
// Thread-safety: any thread; the body is a task of the async runtime.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <vorn/core/sync.h>

#include "peerweave/direct_lan/lan_service.h"

namespace vorn::peerweave {

struct LanConfigureArgs {
  std::string window;
  std::string account_id;
  std::vector<Registration> registrations;
  std::shared_ptr<EventChannel> events;
};

// The process's configure lock.
[[nodiscard]] core::AsyncMutex& lan_configure_lock();

[[nodiscard]] boost::asio::awaitable<LanResult<void>> lan_configure(LanServiceSlot& slot, core::AsyncMutex& lock,
                                                                   LanConfigureArgs args);

} // namespace vorn::peerweave
