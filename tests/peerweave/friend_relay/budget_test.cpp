// The daily budget on real files, and the power-supply rule on a sysfs fixture.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "peerweave/friend_relay/budget.h"

namespace vorn::peerweave::friend_relay {
namespace {

namespace fs = std::filesystem;

// Checks the daily byte budget by the files it leaves on disk, and the power-supply rule on small
// directory trees. The budget tests point a FriendRelayBudget at a fresh temporary directory and
// compare what has_room and charge answer with the size, bytes or permissions of the day's usage
// file. That file holds one four-byte record for each reservation, and the budget reserves ahead
// of what is charged, so file size and charged bytes move at different paces. Two tests need a
// second process: one holds a day's lock, the other charges under strace so that its syncs can be
// counted.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/vorn-fr-XXXXXX";
    path_ = ::mkdtemp(name);
  }
  // The tests declare the directory before the budget that uses it, so the budget is destroyed
  // first and its file is no longer open when the tree goes.
  ~TempDir() { fs::remove_all(path_); }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Writes each record low byte first, whatever the host's byte order: 1,048,576 (0x00100000)
// becomes 00 00 10 00.
void write_records(const fs::path& file, const std::vector<std::uint32_t>& records) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  for (auto r : records) {
    const char b[4] = {static_cast<char>(r), static_cast<char>(r >> 8), static_cast<char>(r >> 16),
                       static_cast<char>(r >> 24)};
    out.write(b, 4);
  }
}

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

constexpr std::uint64_t kDay = 20'440;
// Deliberately not a multiple of the reservation step: two steps of 1,048,576 leave 902,848, so a
// day's third reservation is a partial one.
constexpr std::uint64_t kMax = 3'000'000;

TEST(FriendRelayBudget, ReservesAMebibyteAtATimeInAPrivateFile) {
  TempDir tmp;
  const auto dir = tmp.path() / "peerweave" / "friend-relay";
  FriendRelayBudget budget(dir);
  // Asking for room already creates the directory and the file but reserves nothing, which is why
  // the file is still empty below.
  ASSERT_TRUE(budget.has_room(kDay, kMax));
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  const auto file = dir / (std::to_string(kDay) + ".usage");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::file_size(file), 0u);
  ASSERT_TRUE(budget.charge(kDay, kMax, 1000));
  EXPECT_EQ(fs::file_size(file), 4u);
  // With the first charge this makes 1,049 charges, 1,049,000 bytes. The first 1,048 fit the first
  // mebibyte; the last one crosses its end by 424 bytes and so adds the second record.
  for (int i = 0; i < 1048; ++i) ASSERT_TRUE(budget.charge(kDay, kMax, 1000));
  EXPECT_EQ(fs::file_size(file), 8u);
  EXPECT_EQ(budget.reserved(), 2 * kReservationStep);
  // The last reservation is cut to the day's maximum; beyond it nothing is charged.
  ASSERT_TRUE(budget.charge(kDay, kMax, kMax - budget.used()));
  // The charge above needed 902,848 bytes beyond the two reserved mebibytes, exactly what the day
  // had left.
  EXPECT_EQ(budget.reserved(), kMax);
  EXPECT_FALSE(budget.charge(kDay, kMax, 1));
  EXPECT_FALSE(budget.has_room(kDay, kMax));
  // A new day opens a new file; the old day's reservations no longer count.
  EXPECT_TRUE(budget.has_room(kDay + 1, kMax));
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_TRUE(fs::exists(dir / (std::to_string(kDay + 1) + ".usage")));
  // Three records of four bytes: neither the refused charge nor the change of day wrote to the old
  // file.
  EXPECT_EQ(fs::file_size(file), 12u);
}

// A small budget that strangers' answers once drained, leaving the friends
// none: their allowance is charged above the friends' maximum instead.
TEST(FriendRelayBudget, StrangersAreChargedApartFromTheFriends) {
  TempDir tmp;
  FriendRelayBudget budget(tmp.path() / "friend-relay");
  RelayDayCharges charges;
  // Small enough that 2,000 answers of 100 bytes, 200,000 in all, would use it up three times over
  // if strangers were charged to it.
  constexpr std::uint64_t kSmall = 65'536;
  constexpr std::uint64_t kChallenge = 28 + 72;
  int sent = 0;
  for (int i = 0; i < 2000; ++i) sent += charges.charge(budget, kDay, kSmall, kChallenge, true) ? 1 : 0;
  EXPECT_EQ(sent, 2000) << "strangers are answered past their allowance too";
  // The division rounds down to whole answers, because an answer that no longer fits the allowance
  // is not charged in part.
  EXPECT_EQ(budget.used(), kUnauthenticatedAllowancePerDay / kChallenge * kChallenge) << "but charged up to it only";
  EXPECT_TRUE(charges.has_room(budget, kDay, kSmall));
  // The friends have their whole day.
  for (std::uint64_t used = 0; used + 1000 <= kSmall; used += 1000) {
    ASSERT_TRUE(charges.charge(budget, kDay, kSmall, 1000, false)) << used;
  }
  // The loop took 65 charges, 65,000 of 65,536 bytes. A 66th does not fit and is refused without
  // taking anything, so the remaining 536 can still be charged exactly.
  EXPECT_FALSE(charges.charge(budget, kDay, kSmall, 1000, false));
  EXPECT_TRUE(charges.charge(budget, kDay, kSmall, kSmall % 1000, false));
  EXPECT_FALSE(charges.has_room(budget, kDay, kSmall));
  // A day with no room for friends answers nobody.
  EXPECT_FALSE(charges.charge(budget, kDay, kSmall, kChallenge, true));
  // The next day the strangers' allowance starts again, and still apart.
  EXPECT_TRUE(charges.charge(budget, kDay + 1, kSmall, kChallenge, true));
  // A stranger's answer came first on this day, and the friends' full maximum still fits after it:
  // 65,536 + 100 = 65,636 bytes used.
  EXPECT_TRUE(charges.charge(budget, kDay + 1, kSmall, kSmall, false));
  EXPECT_EQ(budget.used(), kSmall + kChallenge);
}

TEST(FriendRelayBudget, RestartCountsTheDaysRecordsAsUsed) {
  TempDir tmp;
  const auto dir = tmp.path() / "relay";
  // Two whole mebibytes count as used after a restart, since the file tells what was reserved and
  // not how much of it was spent. Of 3,000,000 bytes that leaves 902,848, so one byte more is
  // refused.
  write_records(dir / (std::to_string(kDay) + ".usage"), {1'048'576, 1'048'576});
  FriendRelayBudget budget(dir);
  EXPECT_FALSE(budget.charge(kDay, kMax, 902'849));
  EXPECT_TRUE(budget.charge(kDay, kMax, 902'848));
  EXPECT_FALSE(budget.charge(kDay, kMax, 1));
}

TEST(FriendRelayBudget, RefusesAMalformedFileAndLeavesItAlone) {
  // Each content breaks one rule: seven bytes are no whole number of records, 4,294,967,295 + 2 is
  // one above 2^32, and 4,194,308 bytes are one record more than 4 MiB. The explicit length 8
  // keeps the zero bytes, at the first of which the literal would otherwise end.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"seven bytes", std::string(7, '\1')},
      {"records above 4 GiB", std::string("\xff\xff\xff\xff\x02\x00\x00\x00", 8)},
      {"over 4 MiB", std::string(4'194'308, '\0')},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const auto file = tmp.path() / (std::to_string(kDay) + ".usage");
    {
      // The inner block closes the stream, so the bytes are on file before the budget opens it.
      std::ofstream out(file, std::ios::binary);
      out << c.bytes;
    }
    FriendRelayBudget budget(tmp.path());
    EXPECT_FALSE(budget.has_room(kDay, kMaxBytesPerDay)) << c.name;
    EXPECT_FALSE(budget.charge(kDay, kMaxBytesPerDay, 1)) << c.name;
    EXPECT_EQ(read_all(file), c.bytes) << c.name;
    // The damage is confined to its own day: the next one gets a new file.
    EXPECT_TRUE(budget.has_room(kDay + 1, kMaxBytesPerDay)) << c.name;
  }
}

TEST(FriendRelayBudget, RefusesWhileAnotherProcessHoldsTheDay) {
  TempDir tmp;
  FriendRelayBudget first(tmp.path());
  // Opens one day first, so that the failed move to the next can be shown to leave it usable.
  ASSERT_TRUE(first.has_room(kDay, kMax));
  // The child writes a byte once it has the lock, and the parent waits for that byte; without it
  // the parent could ask before the lock is taken.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  // The child stays within plain system calls and holds the lock until it is killed, so it never
  // runs on into the rest of the test program.
  if (child == 0) {
    const auto file = tmp.path() / (std::to_string(kDay + 1) + ".usage");
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0600);
    ::flock(fd, LOCK_EX);
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_FALSE(first.has_room(kDay + 1, kMax));
  // The open day stays in use.
  EXPECT_TRUE(first.charge(kDay, kMax, 10));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The lock went with the child's descriptor, and waitpid made sure the child was gone, so the
  // same question now succeeds.
  EXPECT_TRUE(first.has_room(kDay + 1, kMax));
  ::close(ready[0]);
  ::close(ready[1]);
}

// Run by SyncsOncePerMebibyte under strace: charges 3 MiB in 1,200-byte steps.
TEST(FriendRelayBudget, DISABLED_ChargeChild) {
  const char* dir = std::getenv("VORN_FR_CHARGE_DIR");
  ASSERT_NE(dir, nullptr) << "run by SyncsOncePerMebibyte";
  FriendRelayBudget budget(dir);
  // Runs 2,622 times, 3,146,400 bytes in all, which is 672 more than three mebibytes.
  for (std::uint64_t charged = 0; charged < 3 * kReservationStep; charged += 1200) {
    ASSERT_TRUE(budget.charge(kDay, kMaxBytesPerDay, 1200));
  }
}

TEST(FriendRelayBudget, SyncsOncePerMebibyte) {
  TempDir tmp;
  const auto trace = tmp.path() / "trace";
  // Resolved here, in the test's own process; inside the command line the same link would name
  // another program.
  const auto self = fs::read_symlink("/proc/self/exe");
  const std::string command = "VORN_FR_CHARGE_DIR=" + (tmp.path() / "usage").string() +
                              " strace -f -qq -y -e trace=fsync,fdatasync -o " + trace.string() + " " + self.string() +
                              " --gtest_also_run_disabled_tests --gtest_filter=FriendRelayBudget.DISABLED_ChargeChild > /dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(trace);
  std::string line;
  // Matching "sync(" covers both fsync and fdatasync. The path that -y prints after the descriptor
  // picks out the usage file, so syncs of other files or of the directory are not counted.
  int syncs = 0;
  while (std::getline(in, line)) syncs += line.find("sync(") != std::string::npos && line.find(".usage>") != std::string::npos ? 1 : 0;
  // One per reserved mebibyte: the last charge reaches into a fourth.
  EXPECT_EQ(syncs, 4);
}

void supply(const fs::path& root, const std::string& name, const std::map<std::string, std::string>& files) {
  fs::create_directories(root / name);
  for (const auto& [file, text] : files) std::ofstream(root / name / file) << text << "\n";
}

TEST(PowerSupply, ExternalPowerChargingOrNoBattery) {
  using Files = std::map<std::string, std::string>;
  const Files battery_discharging{{"type", "Battery"}, {"present", "1"}, {"status", "Discharging"}};
  // An external supply that is online permits the relay whatever the battery does, and one that is
  // offline forbids it even beside a charging battery. Without an external supply the battery
  // decides: charging or absent permits, discharging forbids. An entry whose type cannot be read
  // forbids.
  const struct {
    const char* name;
    std::map<std::string, Files> entries;
    bool allowed;
  } cases[] = {
      {"no entries", {}, true},
      {"discharging battery", {{"BAT0", battery_discharging}}, false},
      {"charging battery", {{"BAT0", {{"type", "Battery"}, {"status", "Charging"}}}}, true},
      {"absent battery", {{"BAT0", {{"type", "Battery"}, {"present", "0"}}}}, true},
      {"wireless online beside a discharging battery",
       {{"BAT0", battery_discharging}, {"wls", {{"type", "Wireless"}, {"online", "1"}}}},
       true},
      {"mains offline", {{"AC", {{"type", "Mains"}, {"online", "0"}}}}, false},
      {"mains offline, charging battery",
       {{"AC", {{"type", "Mains"}, {"online", "0"}}}, {"BAT0", {{"type", "Battery"}, {"status", "Charging"}}}},
       false},
      {"a device's own battery is skipped",
       {{"hid", {{"type", "Battery"}, {"scope", "Device"}, {"status", "Discharging"}}}},
       true},
      {"unreadable type", {{"odd", {{"online", "1"}}}}, false},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    for (const auto& [name, files] : c.entries) supply(tmp.path(), name, files);
    EXPECT_EQ(power_supply_status(tmp.path()), c.allowed) << c.name;
  }
  // A missing directory refuses, unlike the empty one of the first case: not being able to look is
  // not the same as finding no battery.
  EXPECT_FALSE(power_supply_status("/nonexistent/power_supply"));
}

} // namespace
} // namespace vorn::peerweave::friend_relay
