// The suite's own setenv (tests/support/environment_writes.c): tests change
// variables while the web engine's and GLib's threads read the environment.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string probe(int i) { return "VORN_ENVIRONMENT_PROBE_" + std::to_string(i); }

TEST(EnvironmentWrites, VariablesAddedWhileAnotherThreadReadsLeaveItsWalkWhole) {
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0};
  std::thread reader([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      EXPECT_EQ(std::getenv("VORN_ENVIRONMENT_NEVER_SET"), nullptr);
      reads.fetch_add(1, std::memory_order_relaxed);
    }
  });
  // Each added variable is followed by an allocation that keeps the array from
  // growing where it is; the C library's setenv then moves it and frees the
  // old one under the reader, and the scribbled blocks make that a crash.
  while (reads.load() == 0) std::this_thread::yield();
  std::vector<void*> held;
  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i < 400; ++i) {
      ASSERT_EQ(::setenv(probe(i).c_str(), "x", 1), 0);
      held.push_back(std::malloc(48));
      for (void* block : held) std::memset(block, 0xa5, 48);
    }
    for (int i = 0; i < 400; ++i) ASSERT_EQ(::unsetenv(probe(i).c_str()), 0);
    for (void* block : held) std::free(block);
    held.clear();
  }
  stop = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
}

// A forked child sets its own variables before it execs, as the packaging
// tests' helpers do, while another thread of the parent keeps changing the
// environment: the child must never find the writers' lock held.
TEST(EnvironmentWrites, AForkedChildCanSetVariablesWhileTheParentWrites) {
  std::atomic<bool> stop{false};
  std::atomic<long> writes{0};
  std::thread writer([&] {
    for (long i = 0; !stop.load(std::memory_order_relaxed); ++i) {
      ::setenv(probe(static_cast<int>(i % 8)).c_str(), "x", 1);
      writes.fetch_add(1, std::memory_order_relaxed);
    }
  });
  while (writes.load() == 0) std::this_thread::yield();
  std::string failure;
  for (int round = 0; round < 100 && failure.empty(); ++round) {
    const pid_t child = ::fork();
    if (child == 0) {
      alarm(10);  // a child stuck on the lock ends by SIGALRM
      ::setenv("VORN_ENVIRONMENT_CHILD", "1", 1);
      ::_exit(0);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      failure = "round " + std::to_string(round) + ": the child ended with status " + std::to_string(status);
    }
  }
  stop = true;
  writer.join();
  EXPECT_EQ(failure, "");
  for (int i = 0; i < 8; ++i) ::unsetenv(probe(i).c_str());
}

TEST(EnvironmentWrites, KeepTheCLibrarysMeaning) {
  const std::string name = probe(1000);
  ASSERT_EQ(::setenv(name.c_str(), "one", 1), 0);
  EXPECT_STREQ(std::getenv(name.c_str()), "one");
  ASSERT_EQ(::setenv(name.c_str(), "two", 0), 0);  // no replace: kept
  EXPECT_STREQ(std::getenv(name.c_str()), "one");
  ASSERT_EQ(::setenv(name.c_str(), "", 1), 0);
  EXPECT_STREQ(std::getenv(name.c_str()), "");

  static char entry[] = "VORN_ENVIRONMENT_PROBE_1000=three";
  ASSERT_EQ(::putenv(entry), 0);
  EXPECT_STREQ(std::getenv(name.c_str()), "three");
  std::memcpy(entry + std::strlen(entry) - 5, "four!", 5);  // putenv keeps the string itself
  EXPECT_STREQ(std::getenv(name.c_str()), "four!");
  static char removal[] = "VORN_ENVIRONMENT_PROBE_1000";
  ASSERT_EQ(::putenv(removal), 0);
  EXPECT_EQ(std::getenv(name.c_str()), nullptr);

  ASSERT_EQ(::unsetenv(name.c_str()), 0);  // not there: nothing to do
  for (const char* bad : {"", "A=B"}) {
    errno = 0;
    EXPECT_EQ(::setenv(bad, "x", 1), -1) << bad;
    EXPECT_EQ(errno, EINVAL) << bad;
    errno = 0;
    EXPECT_EQ(::unsetenv(bad), -1) << bad;
    EXPECT_EQ(errno, EINVAL) << bad;
  }
  int count = 0;
  for (char** entry_at = environ; *entry_at != nullptr; ++entry_at) {
    if (std::strncmp(*entry_at, "PATH=", 5) == 0) ++count;
  }
  EXPECT_EQ(count, 1);  // the variables already there stay, once each
}

} // namespace
