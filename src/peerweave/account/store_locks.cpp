#include "peerweave/account/store_locks.h"

#include <exception>
#include <limits>
#include <map>

#include "peerweave/account/account_scope.h"

namespace vorn {
namespace {

struct StoreLocks {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<AccountSlot>, std::less<>> slots;
};

// The process-wide slot map; entries stay for the life of the process.
StoreLocks& store_locks() {
  static StoreLocks locks;
  return locks;
}

} // namespace

AccountGuard::AccountGuard(std::shared_ptr<AccountSlot> slot, std::unique_lock<std::mutex> lock)
    : slot_(std::move(slot)), lock_(std::move(lock)), uncaught_at_entry_(std::uncaught_exceptions()) {}

AccountGuard::~AccountGuard() {
  if (slot_ && lock_.owns_lock() && std::uncaught_exceptions() > uncaught_at_entry_) {
    slot_->poisoned = true;
  }
}

core::Expected<void, std::string> AccountGuard::require_epoch(std::uint64_t epoch) const {
  if (epoch == 0 || epoch != slot_->epoch) return core::unexpected(std::string(kStoreEpochStale));
  return {};
}

core::Expected<std::uint64_t, std::string> AccountGuard::raise_epoch() {
  if (slot_->epoch == std::numeric_limits<std::uint64_t>::max()) {
    return core::unexpected(std::string(kStoreEpochExhausted));
  }
  return ++slot_->epoch;
}

std::chrono::nanoseconds& store_lock_wait() {
  thread_local std::chrono::nanoseconds wait{0};
  return wait;
}

core::Expected<AccountGuard, std::string> lock_account(std::string_view account_id) {
  std::shared_ptr<AccountSlot> slot;
  {
    auto& locks = store_locks();
    std::lock_guard map_lock(locks.mutex);
    auto found = locks.slots.find(account_id);
    if (found == locks.slots.end()) {
      found = locks.slots.emplace(std::string(account_id), std::make_shared<AccountSlot>()).first;
    }
    slot = found->second;
  }
  const auto before = std::chrono::steady_clock::now();
  std::unique_lock slot_lock(slot->mutex);
  store_lock_wait() += std::chrono::steady_clock::now() - before;
  if (slot->poisoned) return core::unexpected(std::string(kStoreLockPoisoned));
  return AccountGuard(std::move(slot), std::move(slot_lock));
}

core::Expected<std::uint64_t, std::string> store_claim(const AccountScope& scope) {
  auto guard = lock_account(scope.account_id());
  if (!guard) return core::unexpected(guard.error());
  return guard->raise_epoch();
}

} // namespace vorn
