#include "peerweave/account/store_locks.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <limits>
#include <map>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <vector>

#include <vorn/core/fs_error.h>

#include "peerweave/account/account_scope.h"
#include "peerweave/account/store_dirs.h"
#include "peerweave/account/store_paths.h"

namespace vorn {
namespace {

struct CachedSlot {
  std::shared_ptr<AccountSlot> slot;
  std::uint64_t last_used = 0;
};

// What a dropped slot that had been claimed leaves behind: enough to make it
// again as it was, so its writer's epoch stays the current one.
struct DroppedSlot {
  std::uint64_t epoch = 0;
  std::uint64_t stale_up_to = 0;
  std::uint64_t order = 0;
};

struct StoreLocks {
  std::mutex mutex;
  // Guarded by mutex, like everything below.
  std::map<std::string, CachedSlot, std::less<>> slots;
  std::uint64_t uses = 0;
  // At most kStoreDroppedSlots, the oldest forgotten first.
  std::map<std::string, DroppedSlot, std::less<>> dropped;
  std::map<std::uint64_t, decltype(dropped)::iterator> dropped_by_age;
  std::uint64_t drops = 0;
  // The largest epoch of a dropped slot of which nothing is kept; a new
  // slot starts there.
  std::uint64_t forgotten_epoch = 0;
  std::size_t sweep_at = 2 * kStoreIdleSlots;
};

// The process-wide slot map.
StoreLocks& store_locks() {
  static StoreLocks locks;
  return locks;
}

// Keeps what a dropped slot needs to be made again; past kStoreDroppedSlots
// the oldest is forgotten, and its epoch joins the floor of new slots.
void remember_dropped(StoreLocks& locks, std::string id, const AccountSlot& slot) {
  if (locks.dropped.size() >= kStoreDroppedSlots) {
    const auto oldest = locks.dropped_by_age.begin();
    locks.forgotten_epoch = std::max(locks.forgotten_epoch, oldest->second->second.epoch);
    locks.dropped.erase(oldest->second);
    locks.dropped_by_age.erase(oldest);
  }
  // An id is either in the map or here, never both; a leftover is replaced.
  auto [entry, added] = locks.dropped.try_emplace(std::move(id));
  if (!added) locks.dropped_by_age.erase(entry->second.order);
  entry->second = DroppedSlot{slot.epoch, slot.stale_up_to, ++locks.drops};
  locks.dropped_by_age.emplace(entry->second.order, entry);
}

// Drops idle slots (held by nothing) beyond kStoreIdleSlots of them: first
// those never claimed since they were made (a read leaves one), then the
// least recently used. A claimed one is remembered; of one never claimed only
// its epoch counts, which no writer holds. Only this thread can reach a slot
// whose one reference is the map's, so its mutex is free.
void sweep_idle_slots(StoreLocks& locks) {
  struct Idle {
    decltype(locks.slots)::iterator entry;
    bool claimed = false;
    std::uint64_t last_used = 0;
  };
  std::vector<Idle> idle;
  for (auto it = locks.slots.begin(); it != locks.slots.end(); ++it) {
    AccountSlot& slot = *it->second.slot;
    if (it->second.slot.use_count() != 1) continue;
    std::lock_guard slot_lock(slot.mutex);
    if (slot.poisoned) continue;
    idle.push_back({it, slot.epoch > slot.stale_up_to, it->second.last_used});
  }
  if (idle.size() > kStoreIdleSlots) {
    const auto drop_end = idle.end() - static_cast<std::ptrdiff_t>(kStoreIdleSlots);
    std::nth_element(idle.begin(), drop_end, idle.end(), [](const Idle& a, const Idle& b) {
      return std::tie(a.claimed, a.last_used) < std::tie(b.claimed, b.last_used);
    });
    for (auto it = idle.begin(); it != drop_end; ++it) {
      AccountSlot& slot = *it->entry->second.slot;
      {
        std::lock_guard slot_lock(slot.mutex);
        if (it->claimed) {
          remember_dropped(locks, it->entry->first, slot);
        } else {
          locks.forgotten_epoch = std::max(locks.forgotten_epoch, slot.epoch);
        }
      }
      locks.slots.erase(it->entry);
    }
  }
  locks.sweep_at = std::max(locks.slots.size() + kStoreIdleSlots, 2 * kStoreIdleSlots);
}

// Finds or makes the slot of `account_id` and shares it.
[[nodiscard]] std::shared_ptr<AccountSlot> find_slot(std::string_view account_id) {
  auto& locks = store_locks();
  std::lock_guard map_lock(locks.mutex);
  auto found = locks.slots.find(account_id);
  if (found == locks.slots.end()) {
    if (locks.slots.size() >= locks.sweep_at) sweep_idle_slots(locks);
    auto slot = std::make_shared<AccountSlot>();
    if (auto kept = locks.dropped.find(account_id); kept != locks.dropped.end()) {
      slot->epoch = kept->second.epoch;
      slot->stale_up_to = kept->second.stale_up_to;
      locks.dropped_by_age.erase(kept->second.order);
      locks.dropped.erase(kept);
    } else {
      slot->epoch = locks.forgotten_epoch;
      slot->stale_up_to = locks.forgotten_epoch;
    }
    found = locks.slots.emplace(std::string(account_id), CachedSlot{std::move(slot), 0}).first;
  }
  found->second.last_used = ++locks.uses;
  return found->second.slot;
}

// The offset of the account's byte in the lock file: FNV-1a of "kind/id",
// the same in every build, kept well inside the positive file offsets.
[[nodiscard]] off_t lock_offset(const AccountScope& scope) {
  std::uint64_t hash = 14695981039346656037ull;
  auto mix = [&hash](std::string_view text) {
    for (const char c : text) {
      hash ^= static_cast<unsigned char>(c);
      hash *= 1099511628211ull;
    }
  };
  mix(scope.kind());
  mix("/");
  mix(scope.account_id());
  return static_cast<off_t>(hash >> 2);
}

// Opens the lock file and takes the account's byte in it, trying until
// `deadline` (at least once) while another process holds it, with a short
// pause, doubling up to 10 ms, between tries.
[[nodiscard]] core::Expected<core::UniqueFd, std::string> lock_account_files(
    const StoreAccount& account, std::chrono::steady_clock::time_point deadline) {
  auto dir = open_store_dir(account.root, {std::string(kStoreDirName)}, MissingDirs::create);
  if (!dir) return core::unexpected(dir.error());
  const std::string name(kStoreLockFileName);
  core::UniqueFd file(::openat((*dir)->get(), name.c_str(),
                               O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kStoreFileMode));
  if (!file) {
    if (errno == ELOOP || errno == EISDIR) return core::unexpected(std::string(kStorePathInvalid));
    // A read-only store can still be read; its writes fail on their own.
    if (errno == EROFS) return core::UniqueFd{};
    return core::unexpected(core::os_error_text(errno));
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return core::unexpected(core::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return core::unexpected(std::string(kStorePathInvalid));

  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = lock_offset(account.scope);
  range.l_len = 1;
  std::chrono::microseconds pause{200};
  while (::fcntl(file.get(), F_OFD_SETLK, &range) != 0) {
    if (errno == EINTR) continue;
    // Mounts without record locks (some network and FUSE file systems) keep
    // the store as it was before this lock: guarded within this process.
    if (errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL) return core::UniqueFd{};
    if (errno != EAGAIN && errno != EACCES) return core::unexpected(core::os_error_text(errno));
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return core::unexpected(std::string(kStoreBusy));
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::microseconds{10'000});
  }
  return file;
}

} // namespace

AccountGuard::AccountGuard(std::shared_ptr<AccountSlot> slot, std::unique_lock<std::mutex> lock,
                           core::UniqueFd process_lock)
    : slot_(std::move(slot)),
      lock_(std::move(lock)),
      process_lock_(std::move(process_lock)),
      uncaught_at_entry_(std::uncaught_exceptions()) {}

AccountGuard::~AccountGuard() {
  if (slot_ && lock_.owns_lock() && std::uncaught_exceptions() > uncaught_at_entry_) {
    slot_->poisoned = true;
  }
}

core::Expected<void, std::string> AccountGuard::require_epoch(std::uint64_t epoch) const {
  if (epoch <= slot_->stale_up_to || epoch != slot_->epoch) return core::unexpected(std::string(kStoreEpochStale));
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
  auto slot = find_slot(account_id);
  const auto before = std::chrono::steady_clock::now();
  std::unique_lock slot_lock(slot->mutex);
  store_lock_wait() += std::chrono::steady_clock::now() - before;
  if (slot->poisoned) return core::unexpected(std::string(kStoreLockPoisoned));
  return AccountGuard(std::move(slot), std::move(slot_lock));
}

core::Expected<AccountGuard, std::string> lock_account(const StoreAccount& account) {
  auto slot = find_slot(account.scope.account_id());
  const auto before = std::chrono::steady_clock::now();
  std::unique_lock slot_lock(slot->mutex);
  if (slot->poisoned) {
    store_lock_wait() += std::chrono::steady_clock::now() - before;
    return core::unexpected(std::string(kStoreLockPoisoned));
  }
  // The wait for another process counts from the moment the operation asked
  // for the account, so operations queued behind one that waits share its
  // wait; and while a hold that outlasted one operation's wait may last, the
  // next ones only try once. Either way queued operations answer within
  // about one wait of asking, not one wait each in turn.
  const auto slot_held = std::chrono::steady_clock::now();
  const auto deadline = slot->busy_until > slot_held ? slot_held : before + account.process_wait;
  auto files = lock_account_files(account, deadline);
  const auto done = std::chrono::steady_clock::now();
  store_lock_wait() += done - before;
  if (!files) {
    // Seen held for as long as this one tried: assume it lasts as long again.
    if (files.error() == kStoreBusy && deadline > slot_held) slot->busy_until = done + (done - slot_held);
    return core::unexpected(files.error());
  }
  slot->busy_until = {};
  return AccountGuard(std::move(slot), std::move(slot_lock), std::move(*files));
}

std::size_t store_slot_count() {
  auto& locks = store_locks();
  std::lock_guard map_lock(locks.mutex);
  return locks.slots.size();
}

std::size_t store_dropped_slot_count() {
  auto& locks = store_locks();
  std::lock_guard map_lock(locks.mutex);
  return locks.dropped.size();
}

core::Expected<std::uint64_t, std::string> store_claim(const AccountScope& scope) {
  auto guard = lock_account(scope.account_id());
  if (!guard) return core::unexpected(guard.error());
  return guard->raise_epoch();
}

} // namespace vorn
