#pragma once

// Per-account locks and epochs of the record store.
//
// One process-wide map from account id to an AccountSlot; a slot's mutex
// serialises every locking store operation of that account (their file work
// included), and guards the account's epoch: a fencing counter, raised by
// each claim or erase and held in memory only. A write or a remove proceeds
// only with the current epoch, and only with one claimed since the slot was
// made.
//
// Other processes (a second instance starting while the first shuts down, a
// helper tool) may open the same files, so an operation on an account's files
// also holds the account's lock across processes: an exclusive byte-range
// lock (an open-file-description lock, so threads and processes exclude each
// other alike) on "<root>/peerweave/.store-lock", at an offset fixed by the
// account's kind and id. The file is never removed; two accounts whose
// offsets meet only wait for each other. An operation waits for another
// process's hold at most the account's `process_wait` from the moment it asks
// for the account (its wait for operations of this process queued before it
// included, so a queue shares one wait), then fails with "peerweave store is
// busy in another process" without touching a record. After one gave up, the
// hold is taken to last as long again: operations asking meanwhile try the
// lock once and answer at once.
//
// Slots are bounded by the accounts in use, not by every id ever named. A
// slot that no operation holds stays cached until a sweep, which keeps
// kStoreIdleSlots such slots and drops the others: first those never claimed
// since they were made (a read or a list leaves one), then the least recently
// used. A sweep runs when a new slot would bring the map kStoreIdleSlots past
// what the last sweep left (and at least to twice kStoreIdleSlots), so the
// map holds at most the slots held or poisoned at the last sweep plus twice
// kStoreIdleSlots. A slot that is held is never dropped, nor a poisoned
// one. Dropping a slot is no takeover: a claimed slot leaves its epochs
// behind, and when its id is used again the slot is made as it was, so the
// last claim's writer still writes and every earlier epoch stays stale. At
// most kStoreDroppedSlots such records are kept, the oldest forgotten first;
// a slot made without one starts at the largest epoch of every slot dropped
// without a record or forgotten, so no epoch such a slot handed out writes
// again (its writer must claim anew, as after a restart). Only a caller that
// names that many other ids meanwhile gets there, and it could claim the
// account itself. Until a record is forgotten the first claim of an account
// answers 1.
//
// Lock order: the map's mutex to find, insert or drop slots (a dropped slot is
// held by nothing, so its mutex is free); released before the slot's mutex is
// taken; then the lock across processes; never two slots at once.
//
// A slot is poisoned when an operation leaves it by an exception; later
// operations of that account then fail with "peerweave store lock poisoned".
//
// Thread-safety: any thread; operations block, so they run on the blocking pool.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <vorn/core/expected.h>
#include <vorn/core/unique_fd.h>

#include "peerweave/account/account_scope.h"

namespace vorn {

inline constexpr std::string_view kStoreLockPoisoned = "peerweave store lock poisoned";
inline constexpr std::string_view kStoreEpochExhausted = "peerweave store epoch is exhausted";
inline constexpr std::string_view kStoreEpochStale = "peerweave store epoch is stale";
inline constexpr std::string_view kStoreBusy = "peerweave store is busy in another process";

inline constexpr std::string_view kStoreLockFileName = ".store-lock";
// How long an operation waits for another process to let go of the account.
inline constexpr std::chrono::milliseconds kStoreProcessLockWait{10'000};
// Slots held by no operation that the map keeps beyond the last sweep.
inline constexpr std::size_t kStoreIdleSlots = 64;
// Dropped claimed slots whose epochs are kept.
inline constexpr std::size_t kStoreDroppedSlots = 512;

// The account's parsed scope; root is the store root.
struct StoreAccount {
  std::string_view root;
  AccountScope scope;
  std::chrono::milliseconds process_wait = kStoreProcessLockWait;
};

struct AccountSlot {
  std::mutex mutex;
  // Guarded by mutex.
  std::uint64_t epoch = 0;
  // Epochs up to this one were handed out by slots dropped before this one
  // was made; none of them may write here.
  std::uint64_t stale_up_to = 0;
  bool poisoned = false;
  // Until then another process's hold, seen to outlast a whole wait, is
  // taken to last: operations try its lock once instead of waiting again.
  std::chrono::steady_clock::time_point busy_until{};
};

// Holds one account's slot, and its lock across processes when it has one;
// releases both on destruction, that lock first (poisoning the slot when
// destroyed during stack unwinding).
class [[nodiscard]] AccountGuard {
 public:
  AccountGuard(std::shared_ptr<AccountSlot> slot, std::unique_lock<std::mutex> lock,
               core::UniqueFd process_lock = {});
  AccountGuard(AccountGuard&&) noexcept = default;
  AccountGuard& operator=(AccountGuard&&) = delete;
  ~AccountGuard();

  [[nodiscard]] std::uint64_t epoch() const { return slot_->epoch; }
  // The epoch rule of writes and removes.
  [[nodiscard]] core::Expected<void, std::string> require_epoch(std::uint64_t epoch) const;
  // Adds one, or fails with the exhausted text at the largest value.
  [[nodiscard]] core::Expected<std::uint64_t, std::string> raise_epoch();

 private:
  std::shared_ptr<AccountSlot> slot_;
  std::unique_lock<std::mutex> lock_;
  core::UniqueFd process_lock_;
  int uncaught_at_entry_;
};

// Time this thread has waited for account slots since it was last reset; the
// store task frame resets it before each operation and reads it after.
[[nodiscard]] std::chrono::nanoseconds& store_lock_wait();

// Finds or creates the slot of `account_id` and takes it; for work that
// touches no file.
[[nodiscard]] core::Expected<AccountGuard, std::string> lock_account(std::string_view account_id);

// Takes the account's slot, then its lock across processes (creating the
// lock file and the directories to it, 0700, when missing), waiting for
// another process at most `account.process_wait`. The lock file's errors: a
// link or a non-regular file at its name is "peerweave store path is
// invalid", a failing call its system error text.
[[nodiscard]] core::Expected<AccountGuard, std::string> lock_account(const StoreAccount& account);

// How many slots the map holds now.
[[nodiscard]] std::size_t store_slot_count();
// How many dropped slots are remembered now.
[[nodiscard]] std::size_t store_dropped_slot_count();

// Locks the account and raises its epoch; the first claim in a run is 1
// (or, once dropped slots were forgotten, one past the largest epoch they
// reached).
[[nodiscard]] core::Expected<std::uint64_t, std::string> store_claim(const AccountScope& scope);

} // namespace vorn
