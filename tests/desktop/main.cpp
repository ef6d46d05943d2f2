#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "child_bus.h"

// Without a child mode the session bus is pointed at a socket that does not
// exist, so no plain case reaches a real keyring or portal by accident; the
// bus cases run this binary again under buses of their own.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (vorn::desktop_testing::child_mode().empty()) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vorn-no-session-bus", 1);
    std::string filter = ::testing::GTEST_FLAG(filter);
    filter += filter.find('-') == std::string::npos ? "-" : ":";
    filter += "*Child.*";
    ::testing::GTEST_FLAG(filter) = filter;
  }
  return RUN_ALL_TESTS();
}
