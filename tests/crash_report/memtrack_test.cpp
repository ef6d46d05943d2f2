#include <gtest/gtest.h>

#include <set>

#include "memtrack/memtrack.h"

namespace vorn {
namespace {

constexpr std::uint64_t kMib = 1048576;

std::string frames(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(AllocationStats, EmptyStoresReportTheEmptyState) {
  AllocationStores stores;
  const auto stats = alloc_stats(stores);
  EXPECT_FALSE(stats.enabled);
  EXPECT_EQ(stats.buckets, (std::vector<std::string>{"<4KB: 0.0 MB live across 0 allocs",
                                                     "4KB-64KB: 0.0 MB live across 0 allocs",
                                                     "64KB-1MB: 0.0 MB live across 0 allocs",
                                                     ">=1MB: 0.0 MB live across 0 allocs"}));
  EXPECT_EQ(stats.live_large_total_mb, 0.0);
  EXPECT_TRUE(stats.top_large.empty());
  EXPECT_TRUE(small_alloc_report(stores).empty());

  const auto json = core::json_encode(shell_alloc_stats());
  EXPECT_EQ(json.dump(), R"({"enabled":false,"buckets":["<4KB: 0.0 MB live across 0 allocs",)"
                         R"("4KB-64KB: 0.0 MB live across 0 allocs","64KB-1MB: 0.0 MB live across 0 allocs",)"
                         R"(">=1MB: 0.0 MB live across 0 allocs"],"live_large_total_mb":0.0,"top_large":[]})");
  EXPECT_EQ(core::json_encode(shell_small_alloc_report()).dump(), "[]");
  EXPECT_FALSE(tracking_suppressed());
}

TEST(AllocationStats, BucketsBySizeClass) {
  AllocationStores stores;
  for (const std::uint64_t bytes : std::vector<std::uint64_t>{100, 4095, 4096, 65535, 65536, 1048575, 5 * kMib}) {
    stores.add_live(bytes);
  }
  stores.add_live(kMib / 2 * 3);
  stores.remove_live(kMib / 2 * 3);
  EXPECT_EQ(alloc_stats(stores).buckets,
            (std::vector<std::string>{"<4KB: 0.0 MB live across 2 allocs", "4KB-64KB: 0.1 MB live across 2 allocs",
                                      "64KB-1MB: 1.1 MB live across 2 allocs", ">=1MB: 5.0 MB live across 1 allocs"}));
}

TEST(AllocationStats, TopFifteenLargestWithFilteredFrames) {
  AllocationStores stores;
  std::vector<std::string> lines = {"   0: vorn::memtrack::record", "   1: std::basic_stacktrace<>::current",
                                    "   2: operator new(unsigned long)", "  at /usr/include/c++/12/bits/stl_vector.h:1"};
  for (int i = 0; i < 40; ++i) lines.push_back("  " + std::to_string(i + 3) + ": vorn::frame" + std::to_string(i));
  for (std::uint64_t i = 1; i <= 40; ++i) stores.record_large(0x1000 * i, {i * kMib, frames(lines)});

  const auto stats = alloc_stats(stores);
  EXPECT_DOUBLE_EQ(stats.live_large_total_mb, 820.0);  // 1 + 2 + ... + 40 MiB, all 40 counted
  ASSERT_EQ(stats.top_large.size(), 15U);
  EXPECT_DOUBLE_EQ(stats.top_large.front().size_mb, 40.0);
  EXPECT_DOUBLE_EQ(stats.top_large.back().size_mb, 26.0);
  const auto& bt = stats.top_large.front().backtrace;
  ASSERT_EQ(bt.size(), 28U);
  EXPECT_EQ(bt.front(), "3: vorn::frame0");
  EXPECT_EQ(bt.back(), "30: vorn::frame27");
}

TEST(AllocationStats, RecordWithoutBacktraceEndsTheCopy) {
  AllocationStores stores;
  stores.record_large(1, {kMib, std::nullopt});
  EXPECT_TRUE(stores.collect_large_allocations().empty());
  stores.record_small(1, {64, std::nullopt});
  EXPECT_TRUE(stores.collect_small_samples().empty());
  EXPECT_TRUE(small_alloc_report(stores).empty());
}

TEST(AllocationFrames, NoiseFrames) {
  struct Case {
    const char* line;
    bool noise;
  };
  for (const Case c : {Case{"  4: vorn::memtrack::sample", true}, Case{"std::basic_stacktrace<std::allocator<>>", true},
                       Case{"backtrace_full", true}, Case{"  7: std::allocator<char>::allocate", true},
                       Case{"operator new[](unsigned long)", true}, Case{"std::_Vector_base<int>::_M_allocate", true},
                       Case{"    at /usr/include/c++/12/bits/stl_vector.h:378", true},
                       Case{"  9: vorn::peerweave_store::put", false}, Case{"", false}}) {
    EXPECT_EQ(is_noise_frame(c.line), c.noise) << c.line;
  }
  EXPECT_EQ(filtered_frames("  a\r\n 1: operator new\n  b  \n", 5), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(filtered_frames("a\nb\nc\n", 2), (std::vector<std::string>{"a", "b"}));
}

TEST(AllocationFrames, SmallGroupKeys) {
  struct Case {
    const char* backtrace;
    const char* key;
  };
  for (const Case c : {
           Case{"0: std::vector<int>::push_back\n1: core::ptr::drop\n2: __libc_start_main\n", "(unresolved)"},
           Case{"0: <alloc::vec::Vec<u8>>::push\n1: <vorn::chat::Room as Drop>::drop\n", "<vorn::chat::Room as Drop>::drop"},
           Case{"   at src/x.cpp:3\n  12: vorn::tray::draw_icon\n", "vorn::tray::draw_icon"},
           Case{"x1: vorn::not_a_frame\n: vorn::empty_index\n3:vorn::no_space\n", "(unresolved)"},
           Case{"0: _Unwind_Backtrace\n1: nlohmann::json_abi_v3_11_2::basic_json<>::parse\n2: boost::unordered::map\n"
                "3: vorn_desktop_lib::memtrack::hook\n4: RtlAllocateHeap\n5: BaseThreadInitThunk\n6: backtrace::trace\n",
                "(unresolved)"},
           Case{"0: vorn::a: with colon\n", "vorn::a: with colon"},
           Case{"", "(unresolved)"},
       }) {
    EXPECT_EQ(small_group_key(c.backtrace), c.key) << c.backtrace;
  }
}

TEST(SmallAllocationReport, TwentyLargestGroupsWithRepresentativeFrames) {
  AllocationStores stores;
  std::uint64_t address = 1;
  // Group g has g+1 samples of 1024 bytes.
  for (int g = 0; g < 25; ++g) {
    for (int s = 0; s <= g; ++s) {
      stores.record_small(address++, {1024, "0: std::vector::push\n1: vorn::group" + std::to_string(g) +
                                                "\n2: operator new\n3: vorn::caller" + std::to_string(s) + "\n"});
    }
  }
  const auto report = small_alloc_report(stores);
  ASSERT_EQ(report.size(), 20U);
  EXPECT_EQ(report.front().group_key, "vorn::group24");
  EXPECT_EQ(report.front().sampled_count, 25U);
  EXPECT_DOUBLE_EQ(report.front().estimated_mb, 25.0 * 1024 * 256 / kMib);
  EXPECT_EQ(report.back().group_key, "vorn::group5");
  for (std::size_t i = 1; i < report.size(); ++i) EXPECT_GE(report[i - 1].estimated_mb, report[i].estimated_mb);
  const auto& rep = report.front().representative_frames;
  ASSERT_EQ(rep.size(), 3U);
  EXPECT_EQ(rep[0], "0: std::vector::push");
  EXPECT_EQ(rep[1], "1: vorn::group24");
  EXPECT_TRUE(rep[2].starts_with("3: vorn::caller"));

  const auto json = core::json_encode(report.front());
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"estimated_mb", "sampled_count", "group_key", "representative_frames"}));
}

TEST(CompactShellHeaps, WindowsOnly) {
  const auto result = compact_shell_heaps();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "windows only");
}

} // namespace
} // namespace vorn
