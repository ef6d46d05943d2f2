#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "peerweave/account/key_file.h"
#include "peerweave/account/secret_ops.h"
#include "secrets_test_support.h"

namespace vorn {
namespace {

// How long the lock is held while the operation must stay blocked.
constexpr auto kHeldWindow = std::chrono::milliseconds(300);
constexpr auto kPollStep = std::chrono::milliseconds(10);

// A forked process that holds an exclusive flock on `path` until told to let go.
class ForeignLock {
 public:
  explicit ForeignLock(const std::string& path) {
    int ready[2];
    int release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls in the child.
      ::close(ready[0]);
      ::close(release[1]);
      const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      char status = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 'L' : 'E';
      (void)!::write(ready[1], &status, 1);
      char byte = 0;
      (void)!::read(release[0], &byte, 1);
      ::_exit(status == 'L' ? 0 : 1);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_fd_ = release[1];
    char status = 0;
    locked_ = pid_ > 0 && ::read(ready[0], &status, 1) == 1 && status == 'L';
    ::close(ready[0]);
  }
  ForeignLock(const ForeignLock&) = delete;
  ForeignLock& operator=(const ForeignLock&) = delete;
  ~ForeignLock() { release(); }

  [[nodiscard]] bool locked() const { return locked_; }

  // Closing the pipe wakes the child, whose exit drops the lock.
  void release() {
    if (release_fd_ >= 0) ::close(release_fd_);
    release_fd_ = -1;
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
  bool locked_ = false;
};

TEST(KeyFileLock, SecretOperationWaitsForAnotherProcessHoldingTheKeyDirectory) {
  test::SecretsHome home;
  const std::string id = test::fresh_account_id();
  ASSERT_TRUE(set_account_secret(home.context(), "central", id, "store", "value-1", false).has_value());
  const auto key_dir = home.data() / std::string(kKeyDirName);
  ASSERT_TRUE(std::filesystem::is_directory(key_dir));

  ForeignLock lock(key_dir.string());
  ASSERT_TRUE(lock.locked());

  std::atomic<bool> done{false};
  std::optional<core::Expected<std::optional<std::string>, std::string>> result;
  std::thread reader([&] {
    result.emplace(get_account_secret(home.context(), "central", id, "store"));
    done.store(true);
  });

  bool finished_while_held = false;
  for (auto waited = std::chrono::milliseconds(0); waited < kHeldWindow; waited += kPollStep) {
    if (done.load()) finished_while_held = true;
    std::this_thread::sleep_for(kPollStep);
  }
  EXPECT_FALSE(finished_while_held || done.load());

  lock.release();
  reader.join();
  ASSERT_TRUE(done.load());
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value()) << result->error();
  ASSERT_TRUE(result->value().has_value());
  EXPECT_EQ(*result->value(), "value-1");
}

} // namespace
} // namespace vorn
