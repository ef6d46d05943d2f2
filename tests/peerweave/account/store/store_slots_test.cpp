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

// Far past the cache and the dropped slots kept: the counts must not follow
// the ids.
constexpr std::size_t kDistinctIds = 10'000;
static_assert(kDistinctIds >= 100 * kStoreIdleSlots);
static_assert(kDistinctIds >= 10 * kStoreDroppedSlots);
// The most slots the map may hold with `held` of them in use.
constexpr std::size_t slot_bound(std::size_t held) { return held + 2 * kStoreIdleSlots; }

class StoreSlotsAlone : public ::testing::Test {
 protected:
  StoreSlotsAlone() : root_(temp_.path().string()) {}

  StoreAccount fresh() { return test::account_of(root_, "central", ids_.emplace_back(test::fresh_account_id())); }

  // Names `count` fresh ids through `operation`; the largest slot count
  // seen (and the largest count of dropped slots kept, in most_dropped_).
  std::size_t churn(const std::function<void(const StoreAccount&)>& operation,
                    std::size_t count = kDistinctIds) {
    std::size_t most = 0;
    for (std::size_t i = 0; i < count; ++i) {
      operation(fresh());
      most = std::max(most, store_slot_count());
      most_dropped_ = std::max(most_dropped_, store_dropped_slot_count());
    }
    return most;
  }

  test::TempDir temp_;
  std::string root_;
  std::vector<std::string> ids_;
  std::size_t most_dropped_ = 0;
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
    EXPECT_LE(most_dropped_, kStoreDroppedSlots) << name;
  }
}

// Dropping an idle slot is no takeover. A writer's slot pushed out by other
// accounts' claims (the cheapest way to push it: each leaves a slot that is
// kept before an unclaimed one) is made again as it was, however often: the
// writer's epoch still writes, an epoch its own later claim superseded does
// not, and only a claim or an erase of the same account meanwhile makes the
// writer's epoch stale.
TEST_F(StoreSlotsAlone, DISABLED_ADroppedSlotIsNoTakeover) {
  const auto record = test::checked(record_path('a', {'1'}));
  // Past the cache (a sweep keeps the newest kStoreIdleSlots) twice over in
  // one case, and short of the dropped slots kept.
  constexpr std::size_t kPushOut = 3 * kStoreIdleSlots;
  static_assert(2 * kPushOut + 2 * kStoreIdleSlots <= kStoreDroppedSlots);
  const auto claim = [](const StoreAccount& a) { (void)store_claim(a.scope); };
  auto push_out = [&] { (void)churn(claim, kPushOut); };
  struct Case {
    const char* name;
    // What else happens to the account while its slot is out; the epoch a
    // claim meanwhile handed out, or 0.
    std::function<std::uint64_t(const StoreAccount&)> meanwhile;
    bool writer_current;
    // What the other accounts do to push the slot out; claims when empty.
    std::function<void(const StoreAccount&)> pusher = {};
  };
  const std::vector<Case> cases = {
      {"pushed out", [](const StoreAccount&) { return std::uint64_t{0}; }, true},
      {"pushed out by erases", [](const StoreAccount&) { return std::uint64_t{0}; }, true,
       [](const StoreAccount& a) { (void)store_erase(a); }},
      {"read, then pushed out again",
       [&](const StoreAccount& a) {
         EXPECT_EQ(store_read(a, record).value(), test::bytes_of("first"));
         push_out();
         return std::uint64_t{0};
       },
       true},
      {"claimed by another writer", [](const StoreAccount& a) { return store_open_writer(a).value(); }, false},
      {"claimed by another writer, then pushed out again",
       [&](const StoreAccount& a) {
         const std::uint64_t taken = store_open_writer(a).value();
         push_out();
         return taken;
       },
       false},
      {"erased",
       [](const StoreAccount& a) {
         EXPECT_TRUE(store_erase(a).has_value());
         return std::uint64_t{0};
       },
       false},
  };
  for (const auto& [name, meanwhile, writer_current, pusher] : cases) {
    const StoreAccount writer = fresh();
    const std::uint64_t superseded = store_open_writer(writer).value();
    const std::uint64_t epoch = store_open_writer(writer).value();
    ASSERT_TRUE(store_write(writer, record, epoch, test::bytes_of("first")).has_value()) << name;
    (void)churn(pusher ? pusher : claim, kPushOut);
    const std::uint64_t taken = meanwhile(writer);

    EXPECT_EQ(store_write(writer, record, superseded, test::bytes_of("old")).error(), kStoreEpochStale) << name;
    auto written = store_write(writer, record, epoch, test::bytes_of("second"));
    if (writer_current) {
      EXPECT_TRUE(written.has_value()) << name << ": " << written.error();
      EXPECT_EQ(store_read(writer, record).value(), test::bytes_of("second")) << name;
    } else {
      EXPECT_EQ(written.error(), kStoreEpochStale) << name;
    }
    if (taken != 0) {
      EXPECT_GT(taken, epoch) << name;
      EXPECT_TRUE(store_write(writer, record, taken, test::bytes_of("taken")).has_value()) << name;
    }
    EXPECT_LE(most_dropped_, kStoreDroppedSlots) << name;
  }
}

// A slot in use is never dropped, however many ids pass meanwhile; an idle
// claimed one outlives any number of read-only ones, and when claims of ten
// times more accounts than the dropped slots kept push out even its record,
// what it fenced stays fenced: its old epoch is stale everywhere and the next
// claim is larger.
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

// However many other accounts push a writer's record out (up to the records
// kept, one past them, ten times past them, and by short-lived accounts made
// only to push), forgetting costs at most a claim anew, never a stale accept:
// an epoch a later claim superseded never writes, the writer's own epoch
// either writes or is refused as stale without touching the record, and an
// epoch handed out before the record was forgotten never writes again after a
// later claim. The record always holds the last accepted write.
TEST_F(StoreSlotsAlone, DISABLED_ForgottenRecordsCostAClaimNeverAStaleAccept) {
  const auto record = test::checked(record_path('a', {'1'}));
  struct Case {
    const char* name;
    std::size_t others;
    std::function<void(const StoreAccount&)> pusher;
    // Far enough past the records kept that the writer's is surely forgotten.
    bool forgotten;
  };
  const auto claim = [](const StoreAccount& a) { (void)store_claim(a.scope); };
  const auto short_lived_writer = [&](const StoreAccount& a) {
    const std::uint64_t e = store_open_writer(a).value();
    (void)store_write(a, record, e, test::bytes_of("push"));
  };
  const auto eraser = [](const StoreAccount& a) { (void)store_erase(a); };
  // The writer's slot is the least recently used: this many others surely
  // forget it, with room for those the map still holds (at most twice the
  // idle slots) and for those dropped in the same sweep as the writer's.
  constexpr std::size_t kSurelyForgotten = kStoreDroppedSlots + 4 * kStoreIdleSlots;
  const std::vector<Case> cases = {
      {"at the records kept", kStoreDroppedSlots, claim, false},
      {"one past the records kept", kStoreDroppedSlots + 1, claim, false},
      {"surely forgotten, by short-lived writers", kSurelyForgotten, short_lived_writer, true},
      {"ten times past, by claims", 10 * kStoreDroppedSlots, claim, true},
      {"ten times past, by erases", 10 * kStoreDroppedSlots, eraser, true},
  };
  for (const auto& [name, others, pusher, forgotten] : cases) {
    const StoreAccount writer = fresh();
    const std::uint64_t superseded = store_open_writer(writer).value();
    const std::uint64_t epoch = store_open_writer(writer).value();
    ASSERT_TRUE(store_write(writer, record, epoch, test::bytes_of("first")).has_value()) << name;
    std::string last = "first";
    // Writes `text` with `with`: accepted only if `may_write`, and then it is
    // what the record holds; refused as stale otherwise, the record unchanged.
    const auto attempt = [&](std::uint64_t with, const char* text, bool may_write, bool must_write) {
      auto written = store_write(writer, record, with, test::bytes_of(text));
      if (written) {
        EXPECT_TRUE(may_write) << name << ": epoch " << with << " wrote";
        last = text;
      } else {
        EXPECT_EQ(written.error(), kStoreEpochStale) << name;
        EXPECT_FALSE(must_write) << name << ": epoch " << with << " was refused";
      }
      EXPECT_EQ(store_read(writer, record).value(), test::bytes_of(last)) << name;
    };

    (void)churn(pusher, others);
    attempt(superseded, "superseded", false, false);
    attempt(epoch, "current", !forgotten, false);

    const std::uint64_t taken = store_open_writer(writer).value();
    EXPECT_GT(taken, epoch) << name;
    attempt(taken, "taken", true, true);
    (void)churn(pusher, others);
    attempt(epoch, "before the claim", false, false);
    attempt(superseded, "superseded again", false, false);
    attempt(taken, "taken again", !forgotten, false);
    EXPECT_LE(most_dropped_, kStoreDroppedSlots) << name;
  }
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
