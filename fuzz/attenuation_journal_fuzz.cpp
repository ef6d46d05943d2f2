// The attenuation journal's text as a later run reads it back (a file that a
// crash, a full disk or another program may have left in any state). What the
// reader accepts, the writer writes again as text the reader takes to the same
// entries: the journal is rewritten from the leftovers it read.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "voice/attenuation/journal.h"

namespace {

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn::attenuation;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = read_journal_text(text);
  if (!read) {
    (void)read.error().text();
    return 0;
  }
  auto again = read_journal_text(journal_text(read->entries));
  if (!again || again->entries.size() != read->entries.size()) std::abort();
  for (std::size_t i = 0; i < read->entries.size(); ++i) {
    const JournalEntry& a = read->entries[i];
    const JournalEntry& b = again->entries[i];
    if (a.app != b.app || !same_bits(a.original, b.original) || !same_bits(a.floor, b.floor) || a.at != b.at) {
      std::abort();
    }
  }
  return 0;
}
