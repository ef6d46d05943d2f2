#pragma once

// The friend relay's daily byte budget: one usage file per UTC day,
// `<day>.usage` in the budget directory, holding 4-byte little-endian
// reservation records. Bytes are charged in memory and reserved on disk a
// mebibyte at a time (one record and one sync), so the file never holds less
// than was charged; after a restart the day's records count as used.
//
// The directory is owner-only (0700) and the files 0600, opened without
// following links. The open day's file is held under an exclusive flock:
// while another process holds it, this budget refuses. A malformed file (size
// over 4 MiB, a length not a multiple of 4, records summing above 4 GiB) is
// refused and left as it is; a failed write or sync refuses everything until
// another day's file opens.
//
// Thread-safety: none of its own; used under the friend relay state's lock.
// Blocks on disk.

#include <cstdint>
#include <filesystem>
#include <optional>

#include <vorn/core/unique_fd.h>

namespace vorn::peerweave::friend_relay {

inline constexpr std::uint64_t kReservationStep = 1'048'576;
inline constexpr std::uint64_t kDayMs = 86'400'000;
inline constexpr std::uint64_t kMaxBytesPerDay = 4'294'967'296;
inline constexpr std::uint64_t kMaxUsageFileSize = 4'194'304;

class FriendRelayBudget {
 public:
  explicit FriendRelayBudget(std::filesystem::path directory) : directory_(std::move(directory)) {}

  // Opens the day; true when it opened, is healthy and less than `max` is used.
  [[nodiscard]] bool has_room(std::uint64_t day, std::uint64_t max);
  // Charges `bytes` to the day; false (nothing charged) when over `max` or refused.
  [[nodiscard]] bool charge(std::uint64_t day, std::uint64_t max, std::uint64_t bytes);

  [[nodiscard]] const std::filesystem::path& directory() const { return directory_; }
  [[nodiscard]] std::optional<std::uint64_t> day() const { return day_; }
  [[nodiscard]] std::uint64_t used() const { return used_; }
  [[nodiscard]] std::uint64_t reserved() const { return reserved_; }

 private:
  enum class State { none_open, healthy, failed };
  [[nodiscard]] bool open_day(std::uint64_t day);

  std::filesystem::path directory_;
  std::optional<std::uint64_t> day_;
  std::uint64_t reserved_ = 0;
  std::uint64_t used_ = 0;
  core::UniqueFd file_;
  State state_ = State::none_open;
};

// What answers to strangers (challenges to requests without credentials,
// which anyone may send from any address) may be charged to a day.
inline constexpr std::uint64_t kUnauthenticatedAllowancePerDay = 65'536;

// The day's charges for the relay's answers, with strangers' apart from
// friends': a stranger's answer is charged to the day above the friends'
// maximum while the strangers' allowance lasts, and past it is sent
// uncharged while the day has room, so a flood of strangers never spends
// what friends may relay. What strangers were charged is counted in memory:
// after a restart the day's file counts it as the friends' (at most the
// allowance, once per start).
//
// Thread-safety: none of its own; used under the friend relay state's lock.
class RelayDayCharges {
 public:
  // Charges an answer of `bytes` (received plus sent) to `day` of `budget`,
  // whose friends may use `max`; false when the answer must not be sent.
  [[nodiscard]] bool charge(FriendRelayBudget& budget, std::uint64_t day, std::uint64_t max, std::uint64_t bytes,
                            bool stranger);
  // The budget's has_room for friends: what strangers were charged is not theirs.
  [[nodiscard]] bool has_room(FriendRelayBudget& budget, std::uint64_t day, std::uint64_t max);

 private:
  [[nodiscard]] std::uint64_t friends_max(std::uint64_t day, std::uint64_t max);

  std::uint64_t day_ = 0;
  std::uint64_t strangers_ = 0;
};

// True when relaying may run on this machine's power: an external supply
// online, or a charging battery, or no battery and no external supply at all.
// `root` is /sys/class/power_supply on a real machine.
[[nodiscard]] bool power_supply_status(const std::filesystem::path& root);

} // namespace vorn::peerweave::friend_relay
