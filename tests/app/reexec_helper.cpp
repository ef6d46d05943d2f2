// Runs the host-library re-exec of process entry with the host library
// directory taken from VORN_TEST_HOST_LIB_DIR, then prints its arguments and
// LD_PRELOAD so the test can see what the (re-executed) image received.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <vector>

#include "app/display_backend.h"

int main(int argc, char** argv) {
  const char* lib_dir = std::getenv("VORN_TEST_HOST_LIB_DIR");
  const std::vector<std::filesystem::path> dirs = {lib_dir != nullptr ? lib_dir : "/nonexistent"};
  vorn::ProcessEnv env;
  (void)vorn::reexec_with_host_libraries(
      env, vorn::current_process_image(argc, argv), vorn::exec_process_image,
      [](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }, dirs);
  for (int i = 1; i < argc; ++i) {
    std::printf("arg=%s\n", argv[i]);
  }
  const char* preload = std::getenv("LD_PRELOAD");
  const char* marker = std::getenv(vorn::kHostPreloadedEnv);
  std::printf("LD_PRELOAD=%s\n", preload != nullptr ? preload : "(unset)");
  std::printf("%s=%s\n", vorn::kHostPreloadedEnv, marker != nullptr ? marker : "(unset)");
  return 0;
}
