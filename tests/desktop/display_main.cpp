#include <gtk/gtk.h>

#include <gtest/gtest.h>

// Runs under Xvfb and a private session bus (tests/support/with-display.sh).
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  gtk_init(&argc, &argv);
  return RUN_ALL_TESTS();
}
