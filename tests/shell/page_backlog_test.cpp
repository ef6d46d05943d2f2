// The page backlog's bookkeeping on its own: room per channel and in total,
// waiters run once room comes back or the page goes, late tickets of a page
// that went count for nothing, and free memory is given back only after a
// large backlog has drained.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "page_backlog.h"

namespace vorn::shell::detail {
namespace {

constexpr std::size_t kMiB = 1u << 20;

TEST(PageBacklogBookkeeping, RoomPerChannelAndInTotalWaitersAndForgetting) {
  int trims = 0;
  auto backlog = std::make_shared<PageBacklog>([&] { ++trims; });
  auto a = backlog->open_flow("main");
  auto b = backlog->open_flow("main");
  auto other = backlog->open_flow("other");

  // One channel at its bound has no room; the others still do.
  auto held_a = backlog->hold(a, kChannelBacklogBytes);
  EXPECT_FALSE(backlog->has_room(*a));
  EXPECT_TRUE(backlog->has_room(*b));
  int woke = 0;
  backlog->when_room(a, [&] { ++woke; });
  backlog->when_room(b, [&] { ++woke; });  // room now: at once
  EXPECT_EQ(woke, 1);

  // All channels together at the total bound: none has room, also one far
  // below its own.
  auto c = backlog->open_flow("other");
  std::vector<std::shared_ptr<BacklogTicket>> held;
  held.push_back(backlog->hold(b, kChannelBacklogBytes - 1));
  held.push_back(backlog->hold(c, kChannelBacklogBytes - 1));
  held.push_back(backlog->hold(other, kChannelBacklogBytes - 1));
  auto small_flow = backlog->open_flow("other");
  held.push_back(backlog->hold(small_flow, kPageBacklogBytes - backlog->total_bytes()));
  EXPECT_FALSE(backlog->has_room(*small_flow));
  EXPECT_FALSE(backlog->has_room(*b));
  backlog->when_room(small_flow, [&] { woke += 10; });

  // A's message taken: A's waiter runs, and the total is back under its
  // bound, so the small channel's runs too.
  held_a.reset();
  EXPECT_EQ(woke, 12);

  // The page of "main" goes: what its channels hold stops counting, their
  // waiters run, and tickets given back later change nothing.
  auto again = backlog->hold(a, kChannelBacklogBytes);
  backlog->when_room(a, [&] { woke += 100; });
  backlog->forget("main");
  EXPECT_EQ(woke, 112);
  EXPECT_TRUE(backlog->has_room(*a));
  const auto left = backlog->total_bytes();
  again.reset();
  held[0].reset();
  EXPECT_EQ(backlog->total_bytes(), left);

  // Over 8 MiB had been outstanding: the allocator is asked once, when it drains.
  EXPECT_EQ(trims, 0);
  held.clear();
  EXPECT_EQ(backlog->total_bytes(), 0u);
  EXPECT_EQ(trims, 1);

  // A small backlog that drains does not.
  auto small = backlog->hold(other, kMiB);
  small.reset();
  EXPECT_EQ(trims, 1);
}

} // namespace
} // namespace vorn::shell::detail
