#pragma once

// Tests that mount (a small tmpfs to fill up, a read-only remount, /proc
// hidden) do it in a child with a mount namespace of its own, so nothing they
// mount outlives the child or shows anywhere else.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace vorn::testing {

// The child's exit code that says this machine gives no namespace, or
// refused a mount the test needs: the test is skipped, visibly.
inline constexpr int kNoMountNamespace = 77;

// Runs `body` in a forked child with a private mount namespace; its result
// is the child's exit code, 0 when every check held.
inline void in_mount_namespace(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      ::_exit(kNoMountNamespace);
    }
    ::_exit(body());
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kNoMountNamespace) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace vorn::testing
