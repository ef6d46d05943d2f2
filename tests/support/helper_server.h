#pragma once

// A test's own Python server on 127.0.0.1: started as a child that prints its
// port on its first line once it listens, and stopped by its pid. It dies
// with the test process, so a test that crashes does not leave it holding
// ctest's output pipe open.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace vorn::testing {

class HelperServer {
 public:
  // `script` relative to the source tree, e.g. "tests/updater/fault_server.py";
  // `environment` is set in the child only.
  explicit HelperServer(const std::string& script, std::vector<std::string> args = {},
                        std::vector<std::pair<std::string, std::string>> environment = {}) {
    const char* source = std::getenv("VORN_SOURCE_DIR");
    std::vector<std::string> argv{"python3", std::string(source ? source : ".") + "/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execvp(raw[0], raw.data());
      ::_exit(127);
    }
    ::close(out[1]);
    FILE* f = ::fdopen(out[0], "r");
    char line[32] = {};
    if (std::fgets(line, sizeof line, f) != nullptr) port_ = std::atoi(line);
    std::fclose(f);
  }
  ~HelperServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  HelperServer(const HelperServer&) = delete;
  HelperServer& operator=(const HelperServer&) = delete;

  // 0 when the server did not start.
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace vorn::testing
