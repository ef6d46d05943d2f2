// The controller tests run in a network namespace of their own: the router
// (10.77.0.1) and this device (10.77.0.2) both sit on its loopback, which also
// carries the SSDP multicast group. Nothing reaches the host's network.

#include <gtest/gtest.h>

#include <sched.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (::unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare(CLONE_NEWNET)");
    return 1;
  }
  const char* setup[] = {
      "ip link set lo up",
      "ip link set lo multicast on",
      "ip addr add 10.77.0.1/24 dev lo",
      "ip addr add 10.77.0.2/24 dev lo",
      "ip addr add 10.77.0.66/24 dev lo",
      "ip route add 239.0.0.0/8 dev lo",
  };
  for (const char* command : setup) {
    if (std::system(command) != 0) {
      std::fprintf(stderr, "network namespace set-up failed: %s\n", command);
      return 1;
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
