#include "bridge/command_lookup.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

namespace vorn {
namespace {

static_assert(std::endian::native == std::endian::little,
              "name words are built as little-endian loads");

constexpr std::size_t kLengthSlots = kLongestCommandName - kShortestCommandName + 1;

// Little-endian word of eight name bytes, as an unaligned load reads them.
constexpr std::uint64_t word_at(std::string_view name, std::size_t offset) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    word |= static_cast<std::uint64_t>(static_cast<unsigned char>(name[offset + i])) << (8 * i);
  }
  return word;
}

std::uint64_t load_word(const char* bytes) noexcept {
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

// Every name, grouped by length; within a group the names are ordered by their
// first and last eight bytes, so a lookup is a binary search on two words and
// only a name equal in both is compared in full.
struct NameEntry {
  std::uint64_t head = 0;
  std::uint64_t tail = 0;
  CommandId id = 0;
};

struct NameIndex {
  std::array<NameEntry, kCommandCount> entries{};
  std::array<std::uint16_t, kLengthSlots + 1> group_start{};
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

constexpr NameIndex build_index() {
  NameIndex index;
  std::array<CommandId, kCommandCount> order{};
  for (std::size_t i = 0; i < kCommandCount; ++i) order[i] = static_cast<CommandId>(i);
  std::sort(order.begin(), order.end(), [](CommandId a, CommandId b) {
    const auto na = kCommandDeclarations[a].name;
    const auto nb = kCommandDeclarations[b].name;
    if (na.size() != nb.size()) return na.size() < nb.size();
    const auto ka = std::pair(word_at(na, 0), word_at(na, na.size() - 8));
    const auto kb = std::pair(word_at(nb, 0), word_at(nb, nb.size() - 8));
    return ka != kb ? ka < kb : na < nb;
  });
  std::size_t slot = 0;
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    const auto name = kCommandDeclarations[order[i]].name;
    const std::size_t length_slot = name.size() - kShortestCommandName;
    while (slot <= length_slot) index.group_start[slot++] = static_cast<std::uint16_t>(i);
    index.entries[i] = {word_at(name, 0), word_at(name, name.size() - 8), order[i]};
  }
  while (slot <= kLengthSlots) index.group_start[slot++] = static_cast<std::uint16_t>(kCommandCount);
  return index;
}

constexpr NameIndex kIndex = build_index();

} // namespace

std::optional<CommandId> find_command(std::string_view name) noexcept {
  // One unsigned comparison refuses both the too short and the too long.
  const std::size_t slot = name.size() - kShortestCommandName;
  if (slot >= kLengthSlots) return std::nullopt;
  const std::uint64_t head = load_word(name.data());
  const std::uint64_t tail = load_word(name.data() + name.size() - 8);
  const auto* first = kIndex.entries.data() + kIndex.group_start[slot];
  const auto* last = kIndex.entries.data() + kIndex.group_start[slot + 1];
  const auto* entry = std::lower_bound(first, last, std::pair(head, tail),
                                       [](const NameEntry& e, const std::pair<std::uint64_t, std::uint64_t>& key) {
                                         return std::pair(e.head, e.tail) < key;
                                       });
  // Bytes 8 .. size-8 are left; names of up to 16 bytes are fully covered.
  for (; entry != last && entry->head == head && entry->tail == tail; ++entry) {
    const auto declared = kCommandDeclarations[entry->id].name;
    if (name.size() <= 16 ||
        std::memcmp(name.data() + 8, declared.data() + 8, name.size() - 16) == 0) {
      return entry->id;
    }
  }
  return std::nullopt;
}

const CommandDecl& command_decl(CommandId id) noexcept { return kCommandDeclarations[id]; }

} // namespace vorn
