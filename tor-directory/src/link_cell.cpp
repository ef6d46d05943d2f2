#include "vorn/tor_directory/link_cell.h"

namespace vorn::tor_directory::link_cell {
namespace {

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

constexpr std::size_t kHead = 5;           // circuit id (4) and command
constexpr std::size_t kVersionsHead = 5;   // circuit id (2), command, length (2)

} // namespace

std::optional<Cell> take_cell(std::span<const std::uint8_t>& input) {
  if (input.size() < kHead) return std::nullopt;
  const std::uint8_t command = input[4];
  std::size_t start = kHead;
  std::size_t length = kFixedPayload;
  if (command == kVersions || command >= 128) {
    if (input.size() < kHead + 2) return std::nullopt;
    length = be16(input.data() + kHead);
    start += 2;
  }
  if (input.size() - start < length) return std::nullopt;
  Cell cell;
  cell.circuit = be32(input.data());
  cell.command = command;
  cell.payload.assign(input.begin() + static_cast<std::ptrdiff_t>(start),
                      input.begin() + static_cast<std::ptrdiff_t>(start + length));
  input = input.subspan(start + length);
  return cell;
}

std::optional<int> pick_link_version(std::span<const std::uint8_t> offered) {
  int version = 0;
  for (std::size_t i = 0; i + 1 < offered.size(); i += 2) {
    const int v = be16(offered.data() + i);
    if ((v == 4 || v == 5) && v > version) version = v;
  }
  if (version == 0) return std::nullopt;
  return version;
}

LinkHandshake::Step LinkHandshake::fail(std::string why) {
  error_ = std::move(why);
  return Step::failed;
}

LinkHandshake::Step LinkHandshake::take(std::span<const std::uint8_t>& input) {
  if (!error_.empty()) return Step::failed;
  if (done_) return Step::done;
  if (version_ == 0) {
    if (input.size() < kVersionsHead) return Step::more;
    if (input[2] != kVersions) return fail("the bridge answered no VERSIONS cell");
    const std::size_t length = be16(input.data() + 3);
    if (input.size() - kVersionsHead < length) return Step::more;
    const auto version = pick_link_version(input.subspan(kVersionsHead, length));
    if (!version) return fail("no link protocol in common");
    version_ = *version;
    input = input.subspan(kVersionsHead + length);
  }
  // CERTS and AUTH_CHALLENGE come before the bridge's NETINFO; we
  // authenticate nothing, so they are read past.
  while (auto cell = take_cell(input)) {
    if (cell->command == kNetinfo) {
      done_ = true;
      return Step::done;
    }
    if (++skipped_ > kMaxCellsBeforeNetinfo) return fail("the bridge sent too many cells before its NETINFO");
  }
  return Step::more;
}

} // namespace vorn::tor_directory::link_cell
