#pragma once

// The link protocol's cells as a bridge sends them (bridge_circuit.h), read
// from the bytes received so far: the bridge's VERSIONS cell (2-byte circuit
// id), then cells with 4-byte circuit ids, VERSIONS and commands from 128 up
// carrying their own 2-byte length, the rest a fixed 509-byte payload.
//
// The handshake reads the VERSIONS cell, picks link protocol 4 or 5, and
// reads past the cells before the bridge's NETINFO (CERTS, AUTH_CHALLENGE,
// padding), at most kMaxCellsBeforeNetinfo of them: a bridge that sends more
// ends the handshake instead of holding it.
//
// Thread-safety: pure functions; a LinkHandshake belongs to one connection.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vorn::tor_directory::link_cell {

inline constexpr std::uint8_t kPadding = 0;
inline constexpr std::uint8_t kVersions = 7;
inline constexpr std::uint8_t kNetinfo = 8;
inline constexpr std::size_t kFixedPayload = 509;
// CERTS and AUTH_CHALLENGE come before NETINFO, with room for padding.
inline constexpr std::size_t kMaxCellsBeforeNetinfo = 8;

struct Cell {
  std::uint32_t circuit = 0;
  std::uint8_t command = 0;
  std::vector<std::uint8_t> payload;

  friend bool operator==(const Cell&, const Cell&) = default;
};

// The cell at the front of `input`, which then starts after it; none (and
// `input` unchanged) while it holds less than the whole cell.
[[nodiscard]] std::optional<Cell> take_cell(std::span<const std::uint8_t>& input);

// The highest link protocol of 4 and 5 among a VERSIONS payload's 2-byte
// versions; none when neither is offered.
[[nodiscard]] std::optional<int> pick_link_version(std::span<const std::uint8_t> offered);

class LinkHandshake {
 public:
  enum class Step { more, done, failed };
  // Reads what it can from the front of `input` and leaves the rest (what
  // follows the NETINFO cell, once done).
  [[nodiscard]] Step take(std::span<const std::uint8_t>& input);
  // The link protocol agreed, once the VERSIONS cell was read.
  [[nodiscard]] int version() const { return version_; }
  // Why it failed.
  [[nodiscard]] const std::string& error() const { return error_; }
  // Cells read past so far before NETINFO.
  [[nodiscard]] std::size_t skipped() const { return skipped_; }

 private:
  Step fail(std::string why);

  int version_ = 0;
  std::size_t skipped_ = 0;
  std::string error_;
  bool done_ = false;
};

} // namespace vorn::tor_directory::link_cell
