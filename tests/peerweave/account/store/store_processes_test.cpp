// Several processes on one account's store: each child is this test program
// run again (fork and exec) with one role, so it shares nothing with the
// parent but the files.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "peerweave/account/store_batch.h"
#include "peerweave/account/store_locks.h"
#include "peerweave/account/store_ops.h"
#include "store_test_support.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRoleEnv = "VORN_STORE_CHILD_ROLE";
constexpr const char* kRootEnv = "VORN_STORE_CHILD_ROOT";
constexpr const char* kAccountEnv = "VORN_STORE_CHILD_ACCOUNT";
constexpr const char* kWriterEnv = "VORN_STORE_CHILD_WRITER";
constexpr const char* kChildTest = "StoreProcessChild.DISABLED_Run";

constexpr std::uint32_t kWriters = 3;
constexpr std::uint32_t kWritesEach = 120;
// Every few writes a writer opens the store anew, which sweeps temporary files.
constexpr std::uint32_t kReopenEvery = 8;
constexpr std::size_t kBodyBytes = 192 * 1024;

std::string shared_record() { return test::record_path('a', {'1'}); }

// A body that says whose it is and lets a reader check every byte.
StoreBytes body_of(std::uint32_t writer, std::uint32_t seq) {
  StoreBytes body(kBodyBytes + seq % 7 * 1000);
  const std::uint32_t header[3] = {writer, seq, static_cast<std::uint32_t>(body.size())};
  std::memcpy(body.data(), header, sizeof header);
  for (std::size_t i = sizeof header; i < body.size(); ++i) {
    body[i] = static_cast<std::uint8_t>(writer * 131 + seq * 17 + i);
  }
  return body;
}

// The writer and sequence of a body written whole, or nullopt for anything else.
std::optional<std::pair<std::uint32_t, std::uint32_t>> whole_body(const StoreBytes& body) {
  std::uint32_t header[3];
  if (body.size() < sizeof header) return std::nullopt;
  std::memcpy(header, body.data(), sizeof header);
  if (header[0] >= kWriters || header[1] >= kWritesEach) return std::nullopt;
  if (body != body_of(header[0], header[1])) return std::nullopt;
  return std::pair{header[0], header[1]};
}

// The error text of a result, or "no error".
template <typename Result>
std::string error_of(const Result& result) {
  return result ? std::string("no error") : result.error();
}

std::vector<std::string> child_env(const std::string& role, const std::string& root, const std::string& id) {
  return {std::string(kRoleEnv) + "=" + role, std::string(kRootEnv) + "=" + root,
          std::string(kAccountEnv) + "=" + id};
}

// Exit codes of a writer child.
constexpr int kAllWritten = 0;
constexpr int kWriteFailed = 3;

// A writer writes the shared record kWritesEach times, going on after a
// failure, and exits with kAllWritten only when every write succeeded.
int run_writer(const StoreAccount& account, std::uint32_t writer) {
  const auto record = test::checked(shared_record());
  std::uint64_t epoch = 0;
  int outcome = kAllWritten;
  for (std::uint32_t seq = 0; seq < kWritesEach; ++seq) {
    if (epoch == 0 || seq % kReopenEvery == 0) {
      auto opened = store_open_writer(account);
      if (!opened) {
        std::fprintf(stderr, "writer %u: open failed: %s\n", writer, opened.error().c_str());
        return kWriteFailed;
      }
      epoch = *opened;
    }
    auto written = store_write(account, record, epoch, body_of(writer, seq));
    if (!written) {
      std::fprintf(stderr, "writer %u: write %u failed: %s\n", writer, seq, written.error().c_str());
      outcome = kWriteFailed;
    }
  }
  return outcome;
}

// Runs only as a child of the tests below.
TEST(StoreProcessChild, DISABLED_Run) {
  const char* role = std::getenv(kRoleEnv);
  const char* root = std::getenv(kRootEnv);
  const char* id = std::getenv(kAccountEnv);
  if (role == nullptr || root == nullptr || id == nullptr) GTEST_SKIP() << "only run by the process tests";
  const StoreAccount account = test::account_of(root, "central", id);
  if (std::string_view(role) == "writer") {
    const char* writer = std::getenv(kWriterEnv);
    ASSERT_NE(writer, nullptr);
    std::fflush(nullptr);
    ::_exit(run_writer(account, static_cast<std::uint32_t>(std::atoi(writer))));
  }
  if (std::string_view(role) == "holder") {
    // Holds the account, says so on stdout with a zero byte (the test
    // program's own output is text), and lets go when stdin closes.
    auto held = lock_account(account);
    if (!held) ::_exit(2);
    const char ready = '\0';
    if (::write(STDOUT_FILENO, &ready, 1) != 1) ::_exit(2);
    char ignored = 0;
    while (::read(STDIN_FILENO, &ignored, 1) > 0) {
    }
    ::_exit(0);
  }
  FAIL() << "unknown role " << role;
}

class StoreProcesses : public ::testing::Test {
 protected:
  StoreProcesses()
      : root_((temp_.path() / "data" / "chat.vorn.desktop").string()),
        id_(test::fresh_account_id()),
        account_(test::account_of(root_, "central", id_)) {}

  // Starts a child that holds the account until release_holder(); false
  // when it did not take the account.
  bool start_holder() {
    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0) return false;
    if (::pipe2(from_child, O_CLOEXEC) != 0) return false;
    holder_ = test::spawn_self(kChildTest, child_env("holder", root_, id_), to_child[0], from_child[1]);
    ::close(to_child[0]);
    ::close(from_child[1]);
    release_ = to_child[1];
    char seen = 1;
    while (seen != '\0' && ::read(from_child[0], &seen, 1) == 1) {
    }
    ::close(from_child[0]);
    return holder_ > 0 && seen == '\0';
  }

  // Lets the holder go and waits for it; true when it ended well.
  bool release_holder() {
    ::close(release_);
    release_ = -1;
    int status = 0;
    const bool reaped = holder_ > 0 && ::waitpid(holder_, &status, 0) == holder_;
    holder_ = -1;
    return reaped && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  ~StoreProcesses() override {
    if (holder_ > 0) (void)release_holder();
  }

  test::TempDir temp_;
  std::string root_;
  std::string id_;
  StoreAccount account_;
  pid_t holder_ = -1;
  int release_ = -1;
};

// Writers in three processes replace one record over and over (opening the
// store anew now and then, which sweeps temporary files) while this process
// reads it: every read is one body written whole, every write succeeds, and
// the record left at the end is some writer's last.
TEST_F(StoreProcesses, WritersInSeveralProcessesNeverTearARecord) {
  std::vector<pid_t> writers;
  for (std::uint32_t writer = 0; writer < kWriters; ++writer) {
    auto env = child_env("writer", root_, id_);
    env.push_back(std::string(kWriterEnv) + "=" + std::to_string(writer));
    const pid_t pid = test::spawn_self(kChildTest, env);
    ASSERT_GT(pid, 0);
    writers.push_back(pid);
  }

  const auto record = test::checked(shared_record());
  std::size_t whole_reads = 0;
  std::vector<std::string> torn;
  std::vector<std::string> failed;
  std::vector<int> statuses(writers.size(), -1);
  std::size_t running = writers.size();
  while (running > 0) {
    auto read = store_read(account_, record);
    if (read) {
      if (whole_body(*read)) {
        ++whole_reads;
      } else if (torn.size() < 5) {
        torn.push_back(std::to_string(read->size()) + " bytes");
      }
    } else if (read.error() != kStoreAbsent && failed.size() < 5) {
      failed.push_back(read.error());
    }
    for (std::size_t i = 0; i < writers.size(); ++i) {
      if (statuses[i] != -1) continue;
      int status = 0;
      if (::waitpid(writers[i], &status, WNOHANG) == writers[i]) {
        statuses[i] = status;
        --running;
      }
    }
  }

  EXPECT_TRUE(torn.empty()) << torn.size() << " torn reads, the first " << torn.front();
  EXPECT_TRUE(failed.empty()) << failed.front();
  for (const int status : statuses) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kAllWritten) << "a writer lost a write";
  }
  auto last = store_read(account_, record);
  ASSERT_TRUE(last) << last.error();
  const auto whose = whole_body(*last);
  ASSERT_TRUE(whose) << "the record left is torn";
  EXPECT_EQ(whose->second, kWritesEach - 1);
  // Nothing half-written stays beside the record.
  const fs::path dir = fs::path(root_) / "peerweave" / "central" / id_ / "peerweave" / test::hex_key('a') / "records";
  for (const auto& entry : fs::directory_iterator(dir)) {
    EXPECT_EQ(entry.path().filename(), test::hex_key('1') + ".r");
  }
  std::printf("%zu whole reads while the writers ran\n", whole_reads);
}

// While another process holds the account, every operation on its files
// gives up after its bounded wait with the busy text and changes nothing;
// once that process is gone the same operations go through.
TEST_F(StoreProcesses, AHeldAccountIsBusyForABoundedWait) {
  const auto record = test::checked(shared_record());
  const auto epoch = store_open_writer(account_).value();
  ASSERT_TRUE(store_write(account_, record, epoch, test::bytes_of("before")).has_value());

  ASSERT_TRUE(start_holder()) << "the holder did not take the account";

  StoreAccount impatient = account_;
  impatient.process_wait = std::chrono::milliseconds{50};
  const std::string journal = test::space_base() + "journal";
  const std::string revision = test::space_base() + "revision";
  const std::string prefix = test::space_base() + "records/";
  const std::vector<std::pair<const char*, std::function<std::string()>>> operations = {
      {"write", [&] { return error_of(store_write(impatient, record, epoch, test::bytes_of("lost"))); }},
      {"read", [&] { return error_of(store_read(impatient, record)); }},
      {"remove", [&] { return error_of(store_remove(impatient, record, epoch)); }},
      {"list", [&] { return error_of(store_list(impatient, prefix, std::nullopt, 10)); }},
      {"erase", [&] { return error_of(store_erase(impatient)); }},
      {"open writer", [&] { return error_of(store_open_writer(impatient)); }},
      {"read together", [&] { return error_of(store_read_together(impatient, journal, revision, {})); }},
      {"scan together",
       [&] { return error_of(store_scan_together(impatient, journal, revision, prefix, std::nullopt, 10)); }},
  };
  for (const auto& [name, operation] : operations) {
    EXPECT_EQ(operation(), std::string(kStoreBusy)) << name;
  }

  EXPECT_TRUE(release_holder());
  // Nothing moved while busy: the epoch still writes and the record is the old one.
  EXPECT_EQ(store_read(impatient, record).value(), test::bytes_of("before"));
  EXPECT_TRUE(store_write(impatient, record, epoch, test::bytes_of("after")).has_value());
  EXPECT_EQ(store_read(account_, record).value(), test::bytes_of("after"));
}

// Operations of this process queued on an account another process holds
// share one bounded wait instead of taking it in turn: each answers busy at
// most about one wait after it asked, however many queue (in turn, the last
// of them answered only after all their waits together). Once one has given
// up, those that ask while the hold lasts answer at once; when the hold
// ends, the next one goes through.
TEST_F(StoreProcesses, QueuedOperationsShareOneBoundedWait) {
  const auto record = test::checked(shared_record());
  const auto epoch = store_open_writer(account_).value();
  ASSERT_TRUE(start_holder()) << "the holder did not take the account";

  StoreAccount impatient = account_;
  impatient.process_wait = std::chrono::milliseconds{1500};
  const std::string prefix = test::space_base() + "records/";
  const std::vector<std::function<std::string()>> operations = {
      [&] { return error_of(store_write(impatient, record, epoch, test::bytes_of("lost"))); },
      [&] { return error_of(store_read(impatient, record)); },
      [&] { return error_of(store_list(impatient, prefix, std::nullopt, 10)); },
      [&] { return error_of(store_remove(impatient, record, epoch)); },
  };
  constexpr std::size_t kQueued = 16;
  struct Outcome {
    std::string error;
    std::chrono::steady_clock::duration took{};
  };
  // Runs kQueued operations at once; what each answered and how long it took.
  auto queue = [&] {
    std::vector<Outcome> outcomes(kQueued);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < kQueued; ++i) {
      threads.emplace_back([&, i] {
        const auto asked = std::chrono::steady_clock::now();
        outcomes[i].error = operations[i % operations.size()]();
        outcomes[i].took = std::chrono::steady_clock::now() - asked;
      });
    }
    for (auto& thread : threads) thread.join();
    return outcomes;
  };

  for (const auto& outcome : queue()) {
    EXPECT_EQ(outcome.error, std::string(kStoreBusy));
    EXPECT_LT(outcome.took, 2 * impatient.process_wait);
  }
  for (const auto& outcome : queue()) {
    EXPECT_EQ(outcome.error, std::string(kStoreBusy));
    EXPECT_LT(outcome.took, impatient.process_wait / 2);
  }

  EXPECT_TRUE(release_holder());
  EXPECT_TRUE(store_write(impatient, record, epoch, test::bytes_of("after")).has_value());
  EXPECT_EQ(store_read(account_, record).value(), test::bytes_of("after"));
}

} // namespace
} // namespace vorn
