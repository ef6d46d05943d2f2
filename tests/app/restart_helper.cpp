// A shell application that restarts itself once through the shell and reports
// each of its two runs on standard output: "first pid=<pid>", then
// "restarted pid=<pid> args=<arguments after the program>".

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "vorn/shell/app.h"

int main(int argc, char** argv) {
  const char* round = std::getenv("SHELL_RESTART_ROUND");
  if (round != nullptr && std::string(round) == "2") {
    std::string args;
    for (int i = 1; i < argc; ++i) args += std::string(i > 1 ? " " : "") + argv[i];
    std::printf("restarted pid=%d args=%s\n", static_cast<int>(::getpid()), args.c_str());
    return 0;
  }
  ::setenv("SHELL_RESTART_ROUND", "2", 1);
  std::printf("first pid=%d\n", static_cast<int>(::getpid()));
  std::fflush(stdout);
  vorn::shell::AppBuilder builder;
  auto app = builder.build();
  if (!app) return 3;
  // From another thread, as the second-start handler may run anywhere.
  std::thread([handle = app.value()] { handle.restart(); }).detach();
  app.value().run();
}
