// Document identifiers, queries and timeliness; directory status, its
// fraction, blockage and text; event flag coalescing.

#include <gtest/gtest.h>

#include <cmath>

#include "vorn/tor_directory/docid.h"
#include "vorn/tor_directory/event.h"
#include "vorn/tor_directory/netdoc/reader.h"

namespace vorn::tor_directory {
namespace {

using namespace std::chrono_literals;

// The parse result is dereferenced unchecked, so pass only well-formed literals such as
// "2026-03-01 12:00:00".
SystemTime at(const char* text) { return *netdoc::parse_time(text); }

// Puts the number into the first two bytes, high byte first, so that digests compare in the same
// order as their numbers: 1100 becomes 4, 76. Numbers above 65535 would repeat.
MdDigest digest(std::uint32_t n) {
  MdDigest d{};
  // Descending so that sorting is visible.
  d[0] = static_cast<std::uint8_t>(n >> 8);
  d[1] = static_cast<std::uint8_t>(n);
  return d;
}

TEST(DocumentQueries, SplitSortsAndChunks) {
  DocumentQuery q = DocumentQuery::from_id(DocumentId::microdesc(digest(1100)));
  for (std::uint32_t n = 1099; n >= 1; --n) q.add_id(DocumentId::microdesc(digest(n)));
  auto parts = split_query(q);
  ASSERT_EQ(parts.size(), 3u);
  std::vector<std::size_t> sizes;
  // All zeros, which is below digest(1), the smallest one added. It is not reset between chunks,
  // so the strict comparison also proves the order across chunk borders and the absence of
  // duplicates.
  MdDigest last{};
  for (const auto& p : parts) {
    const auto& ds = std::get<DocumentQuery::Microdescs>(p.value).digests;
    sizes.push_back(ds.size());
    for (const auto& d : ds) {
      EXPECT_LT(last, d);
      last = d;
    }
  }
  // 1100 ids fill two chunks of 500 and leave 100 for the last.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{500, 500, 100}));

  DocumentQuery empty{DocumentQuery::Microdescs{}};
  EXPECT_TRUE(split_query(empty).empty());
  DocumentQuery five_hundred{DocumentQuery::Microdescs{}};
  for (std::uint32_t n = 0; n < 500; ++n) five_hundred.add_id(DocumentId::microdesc(digest(n)));
  // Exactly 500 ids fit into one chunk, with no empty chunk after it.
  EXPECT_EQ(split_query(five_hundred).size(), 1u);
  auto consensus = DocumentQuery::from_id(DocumentId::consensus(ConsensusCacheUse::MustDownload));
  // A query for the consensus has no list to grow: adding a second id keeps the cache use of the
  // first, and the split returns one part.
  consensus.add_id(DocumentId::consensus(ConsensusCacheUse::FromCacheOnly));
  auto one = split_query(consensus);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(std::get<DocumentQuery::Consensus>(one[0].value).cache_use, ConsensusCacheUse::MustDownload);

  CertKeyIds a{}, b{};
  // A difference in a late byte of one fingerprint must be enough to make the ids differ.
  b.sk_fingerprint[19] = 1;
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(DocumentId::authcert(a) == DocumentId::authcert(b));
}

TEST(DocumentTimes, CutoffAndTimeliness) {
  DirTolerance one_hour{0s, 1h};
  DirTolerance five_hours{0s, 5h};
  // The cutoff falls on a full hour. With five hours of tolerance, 14:25:10 goes back to 09:25:10
  // and up to 10:00. With one hour the result is 12:00, further back than the tolerance alone
  // would put it.
  EXPECT_EQ(consensus_timeliness_window(at("2026-03-01 14:25:10"), one_hour), at("2026-03-01 12:00:00"));
  EXPECT_EQ(consensus_timeliness_window(at("2026-03-01 14:25:10"), five_hours), at("2026-03-01 10:00:00"));
  EXPECT_EQ(consensus_timeliness_window(at("2026-03-01 14:00:00"), one_hour), at("2026-03-01 12:00:00"));

  const SystemTime now = at("2026-03-01 14:00:00");
  // The end of the range is inclusive, and an absent bound leaves that side open. One nanosecond
  // later the check fails and reports exactly that excess.
  EXPECT_TRUE(check_timely({std::nullopt, now}, now));
  auto late = check_timely({std::nullopt, now}, now + 1ns);
  ASSERT_FALSE(late);
  auto* untimely = late.error().get<DirMgrError::UntimelyObject>();
  ASSERT_NE(untimely, nullptr);
  EXPECT_EQ(untimely->error.kind, TimeValidityError::Kind::expired);
  EXPECT_EQ(untimely->error.by, 1ns);
  auto early = check_timely({now + 5s, std::nullopt}, now);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().get<DirMgrError::UntimelyObject>()->error.kind, TimeValidityError::Kind::not_yet_valid);

  // Widening past the representable range leaves that side open.
  auto wide = widen({SystemTime::min() + 1h, SystemTime::max() - 1h}, DirTolerance{2h, 2h});
  // The start lies one hour above the minimum and is widened by two, so the subtraction would
  // leave the range; the end does the same at the maximum.
  EXPECT_FALSE(wide.start);
  EXPECT_FALSE(wide.end);
}

// Valid from 12:00, fresh until 13:00 and valid until 15:00. The times used in the tests below are
// chosen around these bounds.
Lifetime lifetime() {
  return *Lifetime::create(at("2026-03-01 12:00:00"), at("2026-03-01 13:00:00"), at("2026-03-01 15:00:00"));
}
// One hour before and two hours after the lifetime, which gives 11:00 to 17:00.
UsableLifetime usable() { return usable_lifetime(lifetime(), DirTolerance{1h, 2h}); }

DirectoryProgress certs(std::uint16_t have, std::uint16_t needed) {
  return {DirectoryProgress::FetchingCertificates{have, needed, lifetime(), usable()}};
}
// The first argument states usability directly; it is not derived from the counts, so a directory
// with 0 of 0 can still be marked unusable.
DirectoryProgress mds(bool is_usable, std::uint32_t have, std::uint32_t needed) {
  return {DirectoryProgress::ConsensusValidated{is_usable, have, needed, lifetime(), usable()}};
}

TEST(DirectoryStatusTable, FractionsStallsAndText) {
  DirectoryStatus status;
  EXPECT_EQ(status.text(), "not downloading");
  EXPECT_EQ(status.fraction_at(at("2026-03-01 12:30:00")), 0.0f);
  AttemptId a{10};
  status.apply_progress(a, certs(0, 4));
  status.apply_progress(a, certs(1, 4));
  ASSERT_TRUE(status.current());
  EXPECT_EQ(status.current()->n_stalls, 0u);
  // Certificates cover the span from 0.25 to 0.35, so one of four gives 0.25 + 0.10 / 4 = 0.275.
  EXPECT_FLOAT_EQ(status.fraction_at(at("2026-03-01 12:30:00")), 0.275f);
  status.status_entry(a)->n_errors = 3;
  // The same count again is no advance: it adds a stall and keeps the errors. The step to two of
  // four below clears both.
  status.apply_progress(a, certs(1, 4));
  EXPECT_EQ(status.current()->n_stalls, 1u);
  EXPECT_EQ(status.current()->n_errors, 3u);
  status.apply_progress(a, certs(2, 4));
  EXPECT_EQ(status.current()->n_stalls, 0u);
  EXPECT_EQ(status.current()->n_errors, 0u);
  EXPECT_EQ(status.text(), "directory is fetching authority certificates (2/4)");

  // Outside the consensus lifetime but inside the usable one: 0.9 of it.
  EXPECT_FLOAT_EQ(status.fraction_at(at("2026-03-01 11:30:00")), 0.9f * 0.30f);
  // 20:00 is past the usable end at 17:00, so the progress counts for nothing.
  EXPECT_EQ(status.fraction_at(at("2026-03-01 20:00:00")), 0.0f);

  // Nothing needed is complete, never NaN.
  status.apply_progress(a, mds(false, 0, 0));
  EXPECT_FALSE(std::isnan(status.fraction_at(at("2026-03-01 12:30:00"))));
  EXPECT_FLOAT_EQ(status.fraction_at(at("2026-03-01 12:30:00")), 1.0f);
  // Zero of zero counts as a finished stage and gives its upper end instead of a division by zero.
  EXPECT_FLOAT_EQ(progress_fraction(certs(0, 0)), 0.35f);

  // A newer attempt becomes current once usable, its counts kept.
  AttemptId b{11};
  status.apply_progress(b, mds(false, 1, 10));
  status.status_entry(b)->n_resets = 1;
  EXPECT_EQ(status.text(),
            "directory is fetching microdescriptors (0/0); next directory is fetching microdescriptors (1/10)");
  // Attempt 9 is older than both tracked attempts, so it gets no entry and the lookup returns
  // null.
  EXPECT_EQ(status.status_entry(AttemptId{9}), nullptr);
  // Becoming usable moves attempt 11 from next to current and drops attempt 10, along with its
  // finished but unusable state.
  status.apply_progress(b, mds(true, 10, 10));
  ASSERT_FALSE(status.next());
  EXPECT_EQ(status.current()->attempt, b);
  EXPECT_EQ(status.current()->n_resets, 1u);
  EXPECT_EQ(status.text(),
            "directory is usable, fresh until 2026-03-01 13:00:00 UTC, and valid until 2026-03-01 15:00:00 UTC");
}

TEST(DirectoryStatusTable, Blockage) {
  struct Case {
    std::uint64_t resets, errors, stalls;
    bool usable;
    const char* now;
    std::optional<DirectoryBlockage> expected;
  };
  // The rows stand on both sides of each limit: 2 resets, 6 errors or 8 stalls block, while 1, 5
  // and 7 together do not. A usable directory is exempt at 12:30 even with 3 resets, but at 16:00,
  // past valid-until, the limit applies although the tolerance runs to 17:00.
  const Case cases[] = {
      {3, 0, 0, true, "2026-03-01 12:30:00", std::nullopt},
      {3, 0, 0, true, "2026-03-01 16:00:00", DirectoryBlockage::ResetLimit},
      {1, 5, 7, false, "2026-03-01 12:30:00", std::nullopt},
      {2, 0, 0, false, "2026-03-01 12:30:00", DirectoryBlockage::ResetLimit},
      {0, 6, 0, false, "2026-03-01 12:30:00", DirectoryBlockage::ErrorLimit},
      {0, 0, 8, false, "2026-03-01 12:30:00", DirectoryBlockage::StallLimit},
  };
  for (const auto& c : cases) {
    DirectoryStatus status;
    status.apply_progress(AttemptId{1}, mds(c.usable, 1, 2));
    // The counts are set after the progress has been applied, because that call creates the entry.
    auto* e = status.status_entry(AttemptId{1});
    e->n_resets = c.resets;
    e->n_errors = c.errors;
    e->n_stalls = c.stalls;
    EXPECT_EQ(status.blockage(at(c.now)), c.expected) << c.resets << c.errors << c.stalls;
  }
  EXPECT_EQ(describe(DirectoryBlockage::StallLimit), "Can't make progress.");
}

TEST(DirectoryStatusStreams, LatestValueAndEnd) {
  auto sender = std::make_unique<DirStatusSender>();
  sender->modify([](DirectoryStatus& s) { s.apply_progress(AttemptId{1}, certs(0, 2)); });
  auto late = sender->subscribe();
  auto first = late.try_next();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->current());
  // A value is delivered once; the next read stays empty until the sender publishes again.
  EXPECT_FALSE(late.try_next());
  sender->modify([](DirectoryStatus& s) { s.apply_progress(AttemptId{1}, certs(1, 2)); });
  sender->modify([](DirectoryStatus& s) { s.apply_progress(AttemptId{1}, certs(2, 2)); });
  // Two changes were made since the last read, and only the later state, 2/2, is seen.
  auto only_last = late.try_next();
  ASSERT_TRUE(only_last);
  EXPECT_EQ(only_last->text(), "directory is fetching authority certificates (2/2)");
  EXPECT_FALSE(late.try_next());
  // Even a callback that changes nothing publishes. That leaves one unread value when the sender
  // goes away, so the stream reports its end only after that value has been read.
  sender->modify([](DirectoryStatus&) {});
  sender.reset();
  EXPECT_FALSE(late.ended());
  EXPECT_TRUE(late.try_next());
  EXPECT_TRUE(late.ended());
}

TEST(DirEvents, ListenersCoalesceAndEnd) {
  auto publisher = std::make_unique<DirEventPublisher>();
  // Sent before the subscription, so the listener must not see it.
  publisher->publish(static_cast<std::size_t>(DirEvent::DirectoryChanged));
  DirEventStream listener(publisher->subscribe());
  EXPECT_FALSE(listener.poll());
  // Ten publications of one event collapse into a single pending flag.
  for (int i = 0; i < 10; ++i) publisher->publish(static_cast<std::size_t>(DirEvent::DescriptorsChanged));
  publisher->publish(static_cast<std::size_t>(DirEvent::DirectoryChanged));
  // DirectoryChanged was published last but is delivered first: the order of delivery does not
  // follow the order of publication.
  EXPECT_EQ(listener.poll(), DirEvent::DirectoryChanged);
  EXPECT_EQ(listener.poll(), DirEvent::DescriptorsChanged);
  EXPECT_FALSE(listener.poll());
  publisher->publish(static_cast<std::size_t>(DirEvent::NewProtocolRecommendation));
  // An event still pending when the publisher is destroyed is delivered before the stream runs
  // dry.
  publisher.reset();
  EXPECT_EQ(listener.poll(), DirEvent::NewProtocolRecommendation);
  EXPECT_FALSE(listener.poll());
}

} // namespace
} // namespace vorn::tor_directory
