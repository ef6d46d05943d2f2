#include <gtk/gtk.h>

#include <string>

#include <gtest/gtest.h>

#include "child_bus.h"

// Runs under Xvfb and a private session bus (tests/support/with-display.sh).
// The *Child cases run only when a case runs this binary again under a bus of
// its own.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (vorn::desktop_testing::child_mode().empty()) {
    std::string filter = ::testing::GTEST_FLAG(filter);
    filter += filter.find('-') == std::string::npos ? "-" : ":";
    filter += "*Child.*";
    ::testing::GTEST_FLAG(filter) = filter;
  }
  gtk_init(&argc, &argv);
  return RUN_ALL_TESTS();
}
