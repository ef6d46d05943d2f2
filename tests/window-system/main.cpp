/*
 * Runs a requested child scenario and exits, or else the GoogleTest suite.
 */
#include <gtest/gtest.h>

#include "child_process.h"

int main(int argc, char** argv) {
  if (vorn::window_system::testing::run_child_if_requested(argc, argv)) return 0;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
