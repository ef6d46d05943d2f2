#include "bridge/command_lookup.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace vorn {
namespace {

static_assert(std::endian::native == std::endian::little,
              "name words are built as little-endian loads");

// A perfect hash over the declared names, built at compile time: a name's
// hash picks a bucket, the bucket's seed turns the hash into a slot no other
// declared name occupies, and one comparison with that slot's name decides.
// Every lookup costs the same few instructions whatever the order of calls,
// with no branch history to learn.

constexpr std::size_t kSlots = std::bit_ceil(2 * kCommandCount);
constexpr std::size_t kBuckets = kSlots / 4;
constexpr int kSlotShift = 64 - std::countr_zero(kSlots);
constexpr std::uint16_t kEmpty = 0xFFFF;
static_assert(kCommandCount < kEmpty);

constexpr std::uint64_t kMix = 0x9E3779B97F4A7C15ull;
constexpr std::uint64_t kSpread = 0xD6E8FEB86659FD93ull;

// Little-endian word of eight name bytes, as an unaligned load reads them.
constexpr std::uint64_t word_at(std::string_view name, std::size_t offset) {
  if (std::is_constant_evaluated()) {
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      word |= static_cast<std::uint64_t>(static_cast<unsigned char>(name[offset + i])) << (8 * i);
    }
    return word;
  }
  std::uint64_t word;
  std::memcpy(&word, name.data() + offset, sizeof word);
  return word;
}

// Whole-name hash for names of 8 to 40 bytes: each full word, then the last
// eight bytes (overlapping the previous word when the length is not a
// multiple of eight), folded with the length.
constexpr std::uint64_t name_hash(std::string_view name) {
  std::uint64_t h = name.size() * kMix;
  std::size_t offset = 0;
  for (; offset + 8 <= name.size(); offset += 8) h = (h ^ word_at(name, offset)) * kMix;
  if (offset < name.size()) h = (h ^ word_at(name, name.size() - 8)) * kMix;
  return h ^ (h >> 29);
}

constexpr std::size_t bucket_of(std::uint64_t hash) { return (hash >> 40) % kBuckets; }

constexpr std::size_t slot_of(std::uint64_t hash, std::uint32_t seed) {
  return static_cast<std::size_t>(((hash ^ seed) * kSpread) >> kSlotShift);
}

struct NameIndex {
  std::array<std::uint32_t, kBuckets> seeds{};
  std::array<std::uint16_t, kSlots> slots{};
};

constexpr bool declarations_are_sound() {
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    const auto name = kCommandDeclarations[i].name;
    if (name.size() < kShortestCommandName || name.size() > kLongestCommandName) return false;
    for (std::size_t j = i + 1; j < kCommandCount; ++j) {
      if (kCommandDeclarations[j].name == name) return false;
    }
  }
  return true;
}
static_assert(declarations_are_sound(),
              "every command name is declared once and is 8 to 40 bytes long");

// Hash and displace: the fullest buckets choose their seeds first, while most
// slots are still free. Kept cheap enough for every compiler's constant
// evaluation limits: the names are grouped by bucket once.
constexpr NameIndex build_index() {
  NameIndex index;
  for (auto& slot : index.slots) slot = kEmpty;
  std::array<std::uint64_t, kCommandCount> hashes{};
  std::array<std::uint16_t, kBuckets + 1> starts{};
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    hashes[i] = name_hash(kCommandDeclarations[i].name);
    ++starts[bucket_of(hashes[i]) + 1];
  }
  std::size_t fullest = 0;
  for (std::size_t bucket = 0; bucket < kBuckets; ++bucket) {
    if (starts[bucket + 1] > fullest) fullest = starts[bucket + 1];
    starts[bucket + 1] = static_cast<std::uint16_t>(starts[bucket + 1] + starts[bucket]);
  }
  std::array<std::uint16_t, kCommandCount> members{};
  std::array<std::uint16_t, kBuckets> filled{};
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    const auto bucket = bucket_of(hashes[i]);
    members[starts[bucket] + filled[bucket]++] = static_cast<std::uint16_t>(i);
  }
  for (std::size_t size = fullest; size > 0; --size) {
    for (std::size_t bucket = 0; bucket < kBuckets; ++bucket) {
      if (static_cast<std::size_t>(starts[bucket + 1] - starts[bucket]) != size) continue;
      const std::uint16_t* group = members.data() + starts[bucket];
      for (std::uint32_t seed = 0;; ++seed) {
        bool fits = true;
        for (std::size_t m = 0; m < size && fits; ++m) {
          const auto slot = slot_of(hashes[group[m]], seed);
          if (index.slots[slot] != kEmpty) fits = false;
          for (std::size_t earlier = 0; earlier < m && fits; ++earlier) {
            if (slot_of(hashes[group[earlier]], seed) == slot) fits = false;
          }
        }
        if (!fits) continue;
        for (std::size_t m = 0; m < size; ++m) index.slots[slot_of(hashes[group[m]], seed)] = group[m];
        index.seeds[bucket] = seed;
        break;
      }
    }
  }
  return index;
}

constexpr NameIndex kIndex = build_index();

} // namespace

std::optional<CommandId> find_command(std::string_view name) noexcept {
  // One unsigned comparison refuses both the too short and the too long.
  if (name.size() - kShortestCommandName > kLongestCommandName - kShortestCommandName) {
    return std::nullopt;
  }
  const std::uint64_t hash = name_hash(name);
  const std::uint16_t id = kIndex.slots[slot_of(hash, kIndex.seeds[bucket_of(hash)])];
  if (id == kEmpty) return std::nullopt;
  const auto declared = kCommandDeclarations[id].name;
  if (declared.size() != name.size() || std::memcmp(declared.data(), name.data(), name.size()) != 0) {
    return std::nullopt;
  }
  return static_cast<CommandId>(id);
}

const CommandDecl& command_decl(CommandId id) noexcept { return kCommandDeclarations[id]; }

} // namespace vorn
