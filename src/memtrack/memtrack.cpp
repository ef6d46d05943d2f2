#include "memtrack/memtrack.h"

#include <algorithm>
#include <compare>
#include <cstdio>
#include <utility>

#include "vorn/core/text.h"

namespace vorn {
namespace {

constexpr double kBytesPerMib = 1048576.0;
constexpr std::uint64_t kFourKib = 4096;
constexpr std::uint64_t kSixtyFourKib = 65536;
constexpr std::uint64_t kOneMib = 1048576;

// Markers of frames that say nothing about who allocated: the tracking
// itself, the backtrace machinery, the allocator and the vector's buffer.
constexpr std::array<std::string_view, 7> kNoiseMarkers = {
    "memtrack",         "std::basic_stacktrace", "backtrace_",   "std::allocator",
    "operator new",     "std::_Vector_base",     "stl_vector.h",
};

// Symbol prefixes of library and runtime code a small allocation is never
// charged to.
constexpr std::array<std::string_view, 13> kSkippedSymbolPrefixes = {
    "std",
    "core",
    "alloc",
    "backtrace",
    "__",
    "Rtl",
    "BaseThread",
    "vorn_desktop_lib::memtrack",
    "_Unwind_",                            // the unwinder's entry points
    "boost::unordered",                    // hash tables
    "boost::container::small_vector",      // small vectors
    "nlohmann::",                          // serialisation
    "nlohmann::json_abi_v3_11_2::detail::parser",  // its JSON reader
};

thread_local bool t_tracking_suppressed = false;

// Keeps the calling thread's allocations out of the stores while it copies one.
class SuppressTracking {
 public:
  SuppressTracking() { t_tracking_suppressed = true; }
  ~SuppressTracking() { t_tracking_suppressed = false; }
  SuppressTracking(const SuppressTracking&) = delete;
  SuppressTracking& operator=(const SuppressTracking&) = delete;
};

std::optional<std::string_view> frame_symbol(std::string_view line) {
  const auto start = line.find_first_not_of(" \t\n\v\f\r");
  if (start == std::string_view::npos) return std::nullopt;
  line.remove_prefix(start);
  const auto sep = line.find(": ");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  for (std::size_t i = 0; i < sep; ++i) {
    if (line[i] < '0' || line[i] > '9') return std::nullopt;
  }
  return line.substr(sep + 2);
}

bool skipped_symbol(std::string_view symbol) {
  while (!symbol.empty() && symbol.front() == '<') symbol.remove_prefix(1);
  return std::any_of(kSkippedSymbolPrefixes.begin(), kSkippedSymbolPrefixes.end(),
                     [&](std::string_view prefix) { return symbol.starts_with(prefix); });
}

template <typename Record>
std::vector<Record> copy_until_missing_backtrace(const std::optional<std::unordered_map<std::uint64_t, Record>>& map) {
  std::vector<Record> out;
  if (!map) return out;
  for (const auto& [address, record] : *map) {
    if (!record.backtrace) break;
    out.push_back(record);
  }
  return out;
}

} // namespace

const std::array<const char*, kSizeClassCount>& size_class_labels() {
  static constexpr std::array<const char*, kSizeClassCount> kLabels = {"<4KB", "4KB-64KB", "64KB-1MB", ">=1MB"};
  return kLabels;
}

std::size_t size_class_of(std::uint64_t bytes) {
  if (bytes < kFourKib) return 0;
  if (bytes < kSixtyFourKib) return 1;
  if (bytes < kOneMib) return 2;
  return 3;
}

void AllocationStores::add_live(std::uint64_t bytes) {
  const auto c = size_class_of(bytes);
  live_bytes_[c].fetch_add(bytes);
  live_count_[c].fetch_add(1);
}

void AllocationStores::remove_live(std::uint64_t bytes) {
  const auto c = size_class_of(bytes);
  live_bytes_[c].fetch_sub(std::min(bytes, live_bytes_[c].load()));
  if (live_count_[c].load() > 0) live_count_[c].fetch_sub(1);
}

void AllocationStores::record_large(std::uint64_t address, LargeAllocation allocation) {
  std::lock_guard lock(large_mutex_);
  if (!large_) large_.emplace();
  (*large_)[address] = std::move(allocation);
}

void AllocationStores::forget_large(std::uint64_t address) {
  std::lock_guard lock(large_mutex_);
  if (large_) large_->erase(address);
}

void AllocationStores::record_small(std::uint64_t address, SmallSample sample) {
  std::lock_guard lock(small_mutex_);
  if (!small_) small_.emplace();
  (*small_)[address] = std::move(sample);
}

void AllocationStores::forget_small(std::uint64_t address) {
  std::lock_guard lock(small_mutex_);
  if (small_) small_->erase(address);
}

std::uint64_t AllocationStores::live_bytes(std::size_t size_class) const { return live_bytes_[size_class].load(); }
std::uint64_t AllocationStores::live_count(std::size_t size_class) const { return live_count_[size_class].load(); }

std::vector<LargeAllocation> AllocationStores::collect_large_allocations() const {
  SuppressTracking suppress;
  std::lock_guard lock(large_mutex_);
  return copy_until_missing_backtrace(large_);
}

std::vector<SmallSample> AllocationStores::collect_small_samples() const {
  SuppressTracking suppress;
  std::lock_guard lock(small_mutex_);
  return copy_until_missing_backtrace(small_);
}

AllocationStores& allocation_stores() {
  static AllocationStores stores;
  return stores;
}

bool tracking_suppressed() { return t_tracking_suppressed; }

bool is_noise_frame(std::string_view line) {
  const auto trimmed = core::trim_ascii(line);
  return std::any_of(kNoiseMarkers.begin(), kNoiseMarkers.end(),
                     [&](std::string_view marker) { return trimmed.find(marker) != std::string_view::npos; });
}

std::vector<std::string> filtered_frames(std::string_view backtrace, std::size_t limit) {
  std::vector<std::string> out;
  for (const auto line : core::split_lines(backtrace)) {
    if (out.size() >= limit) break;
    if (is_noise_frame(line)) continue;
    out.emplace_back(core::trim_ascii(line));
  }
  return out;
}

std::string small_group_key(std::string_view backtrace) {
  for (const auto line : core::split_lines(backtrace)) {
    const auto symbol = frame_symbol(line);
    if (symbol && !skipped_symbol(*symbol)) return std::string(*symbol);
  }
  return kUnresolvedGroup;
}

AllocationStats alloc_stats(const AllocationStores& stores) {
  AllocationStats stats;
  for (std::size_t c = 0; c < kSizeClassCount; ++c) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "%s: %.1f MB live across %llu allocs", size_class_labels()[c],
                  static_cast<double>(stores.live_bytes(c)) / kBytesPerMib,
                  static_cast<unsigned long long>(stores.live_count(c)));
    stats.buckets.emplace_back(buf);
  }
  auto large = stores.collect_large_allocations();
  std::sort(large.begin(), large.end(),
            [](const LargeAllocation& a, const LargeAllocation& b) { return a.size > b.size; });
  std::uint64_t total = 0;
  for (const auto& a : large) total += a.size;
  stats.live_large_total_mb = static_cast<double>(total) / kBytesPerMib;
  for (std::size_t i = 0; i < large.size() && i < kMaxTopLarge; ++i) {
    if (!large[i].backtrace) break;
    stats.top_large.push_back(LargeAllocationReport{static_cast<double>(large[i].size) / kBytesPerMib,
                                                    filtered_frames(*large[i].backtrace, kMaxLargeFrames)});
  }
  stats.enabled = false;
  return stats;
}

std::vector<SmallAllocationGroup> small_alloc_report(const AllocationStores& stores) {
  struct Group {
    std::uint64_t bytes = 0;
    std::uint64_t count = 0;
    std::optional<std::vector<std::string>> frames;
  };
  std::unordered_map<std::string, Group> groups;
  for (const auto& sample : stores.collect_small_samples()) {
    if (!sample.backtrace) break;
    auto& group = groups[small_group_key(*sample.backtrace)];
    group.bytes += sample.size;
    ++group.count;
    if (!group.frames) group.frames = filtered_frames(*sample.backtrace, kMaxRepresentativeFrames);
  }
  std::vector<SmallAllocationGroup> out;
  out.reserve(groups.size());
  for (auto& [key, group] : groups) {
    out.push_back(SmallAllocationGroup{static_cast<double>(group.bytes * kSmallSampleScale) / kBytesPerMib,
                                       group.count, key, std::move(group.frames).value_or(std::vector<std::string>{})});
  }
  std::sort(out.begin(), out.end(), [](const SmallAllocationGroup& a, const SmallAllocationGroup& b) {
    return std::strong_order(a.estimated_mb, b.estimated_mb) > 0;
  });
  if (out.size() > kMaxSmallGroups) out.resize(kMaxSmallGroups);
  return out;
}

AllocationStats shell_alloc_stats() { return alloc_stats(allocation_stores()); }

std::vector<SmallAllocationGroup> shell_small_alloc_report() { return small_alloc_report(allocation_stores()); }

core::Expected<void, std::string> compact_shell_heaps() { return core::unexpected(std::string(kWindowsOnly)); }

} // namespace vorn
