// The account slots stay bounded however many account ids are named. The
// cases run in a child process of their own (this program run again), so
// the slot map starts empty and no other test sees its slots dropped.

#include <sys/wait.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "peerweave/account/store_batch.h"
#include "peerweave/account/store_locks.h"
#include "peerweave/account/store_ops.h"
#include "store_test_support.h"

namespace vorn {
namespace {

using test::record_path;
using test::space_base;

// Far past the cache: the count must not follow the ids.
constexpr std::size_t kDistinctIds = 10'000;
static_assert(kDistinctIds >= 100 * kStoreIdleSlots);
// The most slots the map may hold with `held` of them in use.
constexpr std::size_t slot_bound(std::size_t held) { return held + 2 * kStoreIdleSlots; }

class StoreSlotsAlone : public ::testing::Test {
 protected:
  StoreSlotsAlone() : root_(temp_.path().string()) {}

  StoreAccount fresh() { return test::account_of(root_, "central", ids_.emplace_back(test::fresh_account_id())); }

  // Names kDistinctIds fresh ids through `operation`; the largest slot count seen.
  std::size_t churn(const std::function<void(const StoreAccount&)>& operation) {
    std::size_t most = 0;
    for (std::size_t i = 0; i < kDistinctIds; ++i) {
      operation(fresh());
      most = std::max(most, store_slot_count());
    }
    return most;
  }

  test::TempDir temp_;
  std::string root_;
  std::vector<std::string> ids_;
};

// Every operation that takes an account's slot, fed a new id each time (the
// cheapest way to a new slot: most of these fail, or find nothing, after the
// slot is taken).
TEST_F(StoreSlotsAlone, DISABLED_EveryOperationKeepsTheSlotCountBounded) {
  const auto record = test::checked(record_path('a', {'1'}));
  const std::string journal = space_base() + "journal";
  const std::string revision = space_base() + "revision";
  const std::string prefix = space_base() + "records/";
  const std::vector<std::pair<const char*, std::function<void(const StoreAccount&)>>> operations = {
      {"claim", [](const StoreAccount& a) { (void)store_claim(a.scope); }},
      {"open writer", [](const StoreAccount& a) { (void)store_open_writer(a); }},
      {"stale write", [&](const StoreAccount& a) { (void)store_write(a, record, 1, test::bytes_of("x")); }},
      {"stale remove", [&](const StoreAccount& a) { (void)store_remove(a, record, 1); }},
      {"read", [&](const StoreAccount& a) { (void)store_read(a, record); }},
      {"list", [&](const StoreAccount& a) { (void)store_list(a, prefix, std::nullopt, 10); }},
      {"erase", [](const StoreAccount& a) { (void)store_erase(a); }},
      {"read together", [&](const StoreAccount& a) { (void)store_read_together(a, journal, revision, {}); }},
      {"scan together",
       [&](const StoreAccount& a) { (void)store_scan_together(a, journal, revision, prefix, std::nullopt, 10); }},
  };
  for (const auto& [name, operation] : operations) {
    EXPECT_LE(churn(operation), slot_bound(0)) << name;
  }
}

// A slot in use is never dropped, however many ids pass meanwhile; an idle
// claimed one outlives any number of read-only ones, and when claims push it
// out what it fenced stays fenced: its old epoch is stale everywhere and the
// next claim is larger.
TEST_F(StoreSlotsAlone, DISABLED_HeldSlotsStayAndDroppedEpochsStayStale) {
  const auto record = test::checked(record_path('a', {'1'}));
  const StoreAccount held = fresh();
  const StoreAccount idle = fresh();
  const std::uint64_t held_epoch = store_open_writer(held).value();
  const std::uint64_t idle_epoch = store_open_writer(idle).value();
  ASSERT_TRUE(store_write(idle, record, idle_epoch, test::bytes_of("idle")).has_value());

  const std::string poisoned_id = test::fresh_account_id();
  try {
    auto guard = lock_account(poisoned_id);
    throw std::runtime_error("fails while holding the slot");
  } catch (const std::runtime_error&) {
  }

  {
    auto guard = lock_account(held);  // as a write in progress holds it
    ASSERT_TRUE(guard.has_value());
    EXPECT_LE(churn([&](const StoreAccount& a) { (void)store_read(a, record); }), slot_bound(1) + 1);
    EXPECT_TRUE(store_write(idle, record, idle_epoch, test::bytes_of("still idle")).has_value());
    EXPECT_LE(churn([](const StoreAccount& a) { (void)store_claim(a.scope); }), slot_bound(1) + 1);
    EXPECT_EQ(guard->epoch(), held_epoch);
  }
  EXPECT_TRUE(store_write(held, record, held_epoch, test::bytes_of("held")).has_value());
  EXPECT_EQ(lock_account(poisoned_id).error(), kStoreLockPoisoned);

  EXPECT_EQ(store_write(idle, record, idle_epoch, test::bytes_of("lost")).error(), kStoreEpochStale);
  EXPECT_EQ(store_read(idle, record).value(), test::bytes_of("still idle"));
  const std::uint64_t reclaimed = store_open_writer(idle).value();
  EXPECT_GT(reclaimed, idle_epoch);
  EXPECT_TRUE(store_write(idle, record, reclaimed, test::bytes_of("again")).has_value());
  // A new slot of any id starts past every dropped epoch, so no epoch a
  // dropped slot handed out can write anywhere.
  const StoreAccount later = fresh();
  EXPECT_EQ(store_write(later, record, idle_epoch, test::bytes_of("x")).error(), kStoreEpochStale);
  EXPECT_GT(store_claim(later.scope).value(), idle_epoch);
}

TEST(StoreSlots, StayBoundedByTheIdsInUse) {
  const pid_t child = test::spawn_self("StoreSlotsAlone.DISABLED_*", {});
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the slot cases failed (their output is above)";
}

} // namespace
} // namespace vorn
