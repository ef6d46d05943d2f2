#include "peerweave/friend_relay/budget.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <vorn/core/owner_only.h>
#include <vorn/core/text.h>

namespace vorn::peerweave::friend_relay {
namespace {

bool sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool sync_directory(const std::filesystem::path& dir) {
  core::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd && sync_fd(fd.get());
}

std::optional<std::uint64_t> read_records(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kMaxUsageFileSize || size % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes(size);
  std::size_t got = 0;
  while (got < size) {
    const auto n = ::pread(fd, bytes.data() + got, size - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < size; i += 4) {
    sum += std::uint64_t{bytes[i]} | (std::uint64_t{bytes[i + 1]} << 8) | (std::uint64_t{bytes[i + 2]} << 16) |
           (std::uint64_t{bytes[i + 3]} << 24);
  }
  if (sum > kMaxBytesPerDay) return std::nullopt;
  return sum;
}

bool append_record(int fd, std::uint32_t value) {
  const std::uint8_t record[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                  static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
  std::size_t done = 0;
  while (done < sizeof record) {
    const auto n = ::write(fd, record + done, sizeof record - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return sync_fd(fd);
}

std::optional<std::string> read_trimmed(const std::filesystem::path& file) {
  core::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  char buffer[256];
  std::string text;
  for (;;) {
    const auto n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > 4096) return std::nullopt;
  }
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::string();
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

} // namespace

bool FriendRelayBudget::open_day(std::uint64_t day) {
  if (day_ == day && file_) return true;
  // Owner-only: the usage files tell when this device relayed and how much.
  auto dir = core::ensure_private_directory(directory_);
  if (!dir) return false;
  const std::string name = std::to_string(day) + ".usage";
  core::UniqueFd file(
      ::openat(dir->get(), name.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (!file) return false;
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) return false;
  if (!sync_fd(dir->get()) || !sync_directory(directory_.parent_path())) return false;
  const auto sum = read_records(file.get());
  if (!sum) return false;
  file_ = std::move(file);
  day_ = day;
  reserved_ = used_ = *sum;
  state_ = State::healthy;
  return true;
}

bool FriendRelayBudget::has_room(std::uint64_t day, std::uint64_t max) {
  return open_day(day) && state_ == State::healthy && used_ < max;
}

bool FriendRelayBudget::charge(std::uint64_t day, std::uint64_t max, std::uint64_t bytes) {
  if (!open_day(day)) return false;
  const std::uint64_t want = used_ + bytes;
  if (want > max || state_ != State::healthy) return false;
  if (want <= reserved_) {
    used_ = want;
    return true;
  }
  std::uint64_t grant = want - reserved_;
  if (grant < kReservationStep) grant = kReservationStep;
  if (grant > max - reserved_) grant = max - reserved_;
  // One record holds at most 2^32 - 1: a whole 4 GiB day takes two.
  while (grant > 0) {
    const auto part = static_cast<std::uint32_t>(std::min<std::uint64_t>(grant, 0xFFFFFFFFu));
    if (!append_record(file_.get(), part)) {
      state_ = State::failed;
      return false;
    }
    reserved_ += part;
    grant -= part;
  }
  used_ = want;
  return true;
}

std::uint64_t RelayDayCharges::friends_max(std::uint64_t day, std::uint64_t max) {
  if (day_ != day) {
    day_ = day;
    strangers_ = 0;
  }
  // A day's file never sums above kMaxBytesPerDay, strangers included.
  return std::min(max, kMaxBytesPerDay - strangers_) + strangers_;
}

bool RelayDayCharges::has_room(FriendRelayBudget& budget, std::uint64_t day, std::uint64_t max) {
  return budget.has_room(day, friends_max(day, max));
}

bool RelayDayCharges::charge(FriendRelayBudget& budget, std::uint64_t day, std::uint64_t max, std::uint64_t bytes,
                             bool stranger) {
  const auto friends_max = this->friends_max(day, max);
  if (!stranger) return budget.charge(day, friends_max, bytes);
  if (strangers_ + bytes <= kUnauthenticatedAllowancePerDay &&
      budget.charge(day, std::min(friends_max + bytes, kMaxBytesPerDay), bytes)) {
    strangers_ += bytes;
    return true;
  }
  return budget.has_room(day, friends_max);
}

bool power_supply_status(const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec);
  if (ec) return false;
  bool offline_external = false;
  bool battery_seen = false;
  bool charging = false;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    const auto entry = it->path();
    if (read_trimmed(entry / "scope") == std::optional<std::string>("Device")) continue;
    const auto type = read_trimmed(entry / "type");
    if (!type) return false;
    if (*type == "Mains" || *type == "USB" || *type == "USB_C" || *type == "USB_PD" || *type == "USB_PD_DRP" ||
        *type == "Wireless") {
      if (read_trimmed(entry / "online") == std::optional<std::string>("1")) return true;
      offline_external = true;
    } else if (*type == "Battery" || *type == "UPS") {
      if (read_trimmed(entry / "present") == std::optional<std::string>("0")) continue;
      battery_seen = true;
      if (read_trimmed(entry / "status") == std::optional<std::string>("Charging")) charging = true;
    }
  }
  if (ec) return false;
  if (offline_external) return false;
  return battery_seen ? charging : true;
}

} // namespace vorn::peerweave::friend_relay
