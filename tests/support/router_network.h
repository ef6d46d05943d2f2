#pragma once

// The home network of the router tests (built by a script such as
// tests/peerweave/port_mapping/router_netns.sh: a router namespace and a
// client namespace per tag). The test process itself becomes the client.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace vorn::testing {

// The output of a shell command, with its standard error unless the command redirects that itself.
inline std::string run_merged(const std::string& command) {
  std::string out;
  const bool own_errors = command.find("2>") != std::string::npos;
  FILE* pipe = ::popen((own_errors ? command : command + " 2>&1").c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  while (auto n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// Builds the network `tag` with `script`, moves this process into its client
// namespace (threads made later inherit it), runs every test and takes the
// network down again; the tests' exit code, or 1 when the network could not be made.
inline int run_tests_in_router_client(int argc, char** argv, const std::string& script, const std::string& tag) {
  if (std::system((script + " up " + tag).c_str()) != 0) {
    std::system((script + " down " + tag).c_str());
    std::fprintf(stderr, "could not build the test network\n");
    return 1;
  }
  const std::string client = "/var/run/netns/vornpm-c-" + tag;
  int fd = ::open(client.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
    std::system((script + " down " + tag).c_str());
    std::perror("setns");
    return 1;
  }
  ::close(fd);
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  std::system((script + " down " + tag).c_str());
  return result;
}

} // namespace vorn::testing
