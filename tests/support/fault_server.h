#pragma once

// The misbehaving HTTP server of the update tests (tests/updater/fault_server.py)
// on 127.0.0.1, started as a child and stopped by its pid. With a directory,
// it also serves that directory's files under /files/.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace vorn::testing {

class FaultServer {
 public:
  explicit FaultServer(const std::filesystem::path& files = {}) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    const std::string script = std::string(std::getenv("VORN_SOURCE_DIR")) + "/tests/updater/fault_server.py";
    if (!files.empty()) ::setenv("FAULT_FILES", files.c_str(), 1);
    pid_ = ::fork();
    if (pid_ == 0) {
      // A test that crashes must not leave the server holding ctest's output pipe open.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execlp("python3", "python3", script.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    // The server prints its port once it listens.
    FILE* f = ::fdopen(out[0], "r");
    char line[32] = {};
    if (std::fgets(line, sizeof line, f) != nullptr) port_ = std::atoi(line);
    std::fclose(f);
  }
  ~FaultServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

} // namespace vorn::testing
