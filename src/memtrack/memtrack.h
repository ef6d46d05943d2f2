#pragma once

// Allocation tracking reports for the memory-diagnostics commands:
// `shell_alloc_stats` (live heap by size class and the largest live
// allocations with their backtraces) and `shell_small_alloc_report` (sampled
// small allocations grouped by the code that made them). Both read the
// process-wide tracking stores and never change them.
//
// The host uses the plain system allocator and nothing fills the stores, so
// in the product the commands report the empty state: `enabled` false, zero
// counters, empty lists. The stores' record methods are the seam an
// allocator wrapper would use. `compact_shell_heaps` exists only on another
// platform and answers "windows only" here.
//
// Any thread: each store is copied under its own mutex (with the calling
// thread's tracking suppressed, so the copy's own allocations are never
// counted), and all grouping and sorting happens after the lock is released.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <vorn/core/expected.h>
#include <vorn/core/json_record.h>

namespace vorn {

inline constexpr std::size_t kSizeClassCount = 4;
inline constexpr std::size_t kMaxTopLarge = 15;
inline constexpr std::size_t kMaxLargeFrames = 28;
inline constexpr std::size_t kMaxSmallGroups = 20;
inline constexpr std::size_t kMaxRepresentativeFrames = 20;
// One small sample stands for this many bytes of its kind.
inline constexpr std::uint64_t kSmallSampleScale = 256;
inline constexpr const char* kUnresolvedGroup = "(unresolved)";
inline constexpr const char* kWindowsOnly = "windows only";

// "<4KB", "4KB-64KB", "64KB-1MB", ">=1MB".
[[nodiscard]] const std::array<const char*, kSizeClassCount>& size_class_labels();
// The size class of an allocation of `bytes`.
[[nodiscard]] std::size_t size_class_of(std::uint64_t bytes);

struct LargeAllocation {
  std::uint64_t size = 0;
  std::optional<std::string> backtrace;  // one frame or source line per line
};

struct SmallSample {
  std::uint64_t size = 0;
  std::optional<std::string> backtrace;
};

struct LargeAllocationReport {
  double size_mb = 0;
  std::vector<std::string> backtrace;
};

struct AllocationStats {
  bool enabled = false;
  std::vector<std::string> buckets;
  double live_large_total_mb = 0;
  std::vector<LargeAllocationReport> top_large;
};

struct SmallAllocationGroup {
  double estimated_mb = 0;
  std::uint64_t sampled_count = 0;
  std::string group_key;
  std::vector<std::string> representative_frames;
};

// The tracking stores. The process has one (`allocation_stores`); tests make
// their own. Any thread: the counters are atomics, each map has its mutex.
class AllocationStores {
 public:
  // Seams for an allocator wrapper: live bytes per size class, large
  // allocations and small samples by address.
  void add_live(std::uint64_t bytes);
  void remove_live(std::uint64_t bytes);
  void record_large(std::uint64_t address, LargeAllocation allocation);
  void forget_large(std::uint64_t address);
  void record_small(std::uint64_t address, SmallSample sample);
  void forget_small(std::uint64_t address);

  // Live bytes and allocation count of one size class, read without a lock.
  [[nodiscard]] std::uint64_t live_bytes(std::size_t size_class) const;
  [[nodiscard]] std::uint64_t live_count(std::size_t size_class) const;

  // Copies of the stores' values in map order, ending at the first record
  // without a backtrace; empty for a store never created.
  [[nodiscard]] std::vector<LargeAllocation> collect_large_allocations() const;
  [[nodiscard]] std::vector<SmallSample> collect_small_samples() const;

 private:
  std::array<std::atomic<std::uint64_t>, kSizeClassCount> live_bytes_{};
  std::array<std::atomic<std::uint64_t>, kSizeClassCount> live_count_{};
  mutable std::mutex large_mutex_;
  std::optional<std::unordered_map<std::uint64_t, LargeAllocation>> large_;  // guarded by large_mutex_
  mutable std::mutex small_mutex_;
  std::optional<std::unordered_map<std::uint64_t, SmallSample>> small_;  // guarded by small_mutex_
};

// The process-wide stores, empty at start.
[[nodiscard]] AllocationStores& allocation_stores();

// Whether the calling thread's allocations are kept out of the stores (set
// while it copies a store).
[[nodiscard]] bool tracking_suppressed();

// A frame line of the tracking itself, the backtrace machinery, the
// allocator or the growable-array buffer.
[[nodiscard]] bool is_noise_frame(std::string_view line);
// The trimmed lines of a backtrace that are not noise, at most `limit`.
[[nodiscard]] std::vector<std::string> filtered_frames(std::string_view backtrace, std::size_t limit);
// The symbol of the first frame line ("<digits>: <symbol>") not skipped as
// library or runtime code, or "(unresolved)".
[[nodiscard]] std::string small_group_key(std::string_view backtrace);

[[nodiscard]] AllocationStats alloc_stats(const AllocationStores& stores);
[[nodiscard]] std::vector<SmallAllocationGroup> small_alloc_report(const AllocationStores& stores);

// Command bodies.
[[nodiscard]] AllocationStats shell_alloc_stats();
[[nodiscard]] std::vector<SmallAllocationGroup> shell_small_alloc_report();
[[nodiscard]] core::Expected<void, std::string> compact_shell_heaps();

constexpr auto json_describe(const LargeAllocationReport*) {
  using core::json_field;
  using R = LargeAllocationReport;
  return core::json_record<R>("LargeAllocationReport", core::UnknownFields::skip, json_field("size_mb", &R::size_mb),
                              json_field("backtrace", &R::backtrace));
}

constexpr auto json_describe(const AllocationStats*) {
  using core::json_field;
  using R = AllocationStats;
  return core::json_record<R>("AllocationStats", core::UnknownFields::skip, json_field("enabled", &R::enabled),
                              json_field("buckets", &R::buckets),
                              json_field("live_large_total_mb", &R::live_large_total_mb),
                              json_field("top_large", &R::top_large));
}

constexpr auto json_describe(const SmallAllocationGroup*) {
  using core::json_field;
  using R = SmallAllocationGroup;
  return core::json_record<R>("SmallAllocationGroup", core::UnknownFields::skip,
                              json_field("estimated_mb", &R::estimated_mb),
                              json_field("sampled_count", &R::sampled_count), json_field("group_key", &R::group_key),
                              json_field("representative_frames", &R::representative_frames));
}

} // namespace vorn
