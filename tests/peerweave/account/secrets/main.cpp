#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "secrets_test_support.h"

// Without a child mode the session bus is pointed at a socket that does not
// exist, so no test of the plain run can reach a real keyring by accident;
// the Secret Service cases run this binary again under buses of their own.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (vorn::test::child_mode().empty()) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vorn-no-session-bus", 1);
    std::string filter = ::testing::GTEST_FLAG(filter);
    filter += filter.find('-') == std::string::npos ? "-" : ":";
    filter += "*Child.*";
    ::testing::GTEST_FLAG(filter) = filter;
  }
  return RUN_ALL_TESTS();
}
