// The bridge's side of the link, as the bridge circuit reads it: the input is
// what the bridge sends, arriving in pieces whose sizes the first bytes pick.
// The handshake (VERSIONS, then the cells before NETINFO, at most
// kMaxCellsBeforeNetinfo of them) and then the cells that follow read the
// same however the bytes are cut; a finished handshake agreed on 4 or 5; no
// cell claims more than its length field allows; nothing is read twice.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "vorn/tor_directory/link_cell.h"

namespace {

using namespace vorn::tor_directory::link_cell;

struct Outcome {
  LinkHandshake::Step step = LinkHandshake::Step::more;
  int version = 0;
  std::vector<Cell> cells;
};

// Feeds `stream` in pieces of the sizes `cuts` cycles through, as reads would bring it.
Outcome read(std::span<const std::uint8_t> stream, std::span<const std::uint8_t> cuts) {
  Outcome out;
  LinkHandshake handshake;
  std::vector<std::uint8_t> input;
  std::size_t next_cut = 0;
  while (true) {
    std::span<const std::uint8_t> rest(input);
    if (out.step == LinkHandshake::Step::more) {
      out.step = handshake.take(rest);
      if (handshake.skipped() > kMaxCellsBeforeNetinfo + 1) std::abort();
      if (out.step == LinkHandshake::Step::failed) {
        if (handshake.error().empty()) std::abort();
        return out;
      }
    }
    if (out.step == LinkHandshake::Step::done) {
      out.version = handshake.version();
      if (out.version != 4 && out.version != 5) std::abort();
      while (auto cell = take_cell(rest)) {
        const bool sized = cell->command == kVersions || cell->command >= 128;
        if (!sized && cell->payload.size() != kFixedPayload) std::abort();
        if (cell->payload.size() > 0xffff) std::abort();
        out.cells.push_back(std::move(*cell));
      }
    }
    input.erase(input.begin(), input.end() - static_cast<std::ptrdiff_t>(rest.size()));
    if (stream.empty()) return out;
    const std::size_t piece = cuts.empty() ? stream.size() : std::max<std::size_t>(1, cuts[next_cut++ % cuts.size()]);
    const auto taken = stream.first(std::min(piece, stream.size()));
    input.insert(input.end(), taken.begin(), taken.end());
    stream = stream.subspan(taken.size());
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t cut_count = std::min<std::size_t>(data[0] % 8, size - 1);
  const std::span<const std::uint8_t> cuts(data + 1, cut_count);
  const std::span<const std::uint8_t> stream(data + 1 + cut_count, size - 1 - cut_count);
  const Outcome whole = read(stream, {});
  const Outcome pieces = read(stream, cuts);
  if (whole.step != pieces.step || whole.version != pieces.version || whole.cells != pieces.cells) std::abort();
  return 0;
}
