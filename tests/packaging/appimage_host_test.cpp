// The host's own AppImage, made by scripts/package.sh from this build, started
// as a user starts it: through our runtime, from the mounted image (or
// unpacked where FUSE is missing), on the test's display. It must come up as an
// AppImage would (its window, its start-up record) with the web engine the
// system's.

#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "host_process.h"
#include "minisign_keys.h"
#include "sanitized_build.h"
#include "temp_dir.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using testing::HostLaunch;
using testing::HostProcess;
using testing::read_all;
using testing::shell_quote;
using testing::wait_until;

// Guards against a host that never comes up; not measures.
constexpr auto kGuard = std::chrono::seconds(30);

TEST(HostAppImage, StartsFromItsImageWithTheSystemsWebEngine) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs on the test display";
  ASSERT_NE(std::getenv("VORN_SOURCE_DIR"), nullptr) << "names the source folder (ctest sets it)";
  testing::TempDir root;
  const std::string script = std::string(std::getenv("VORN_SOURCE_DIR")) + "/scripts/package.sh";
  const fs::path out = root.path() / "packages";
  const std::string made = testing::shell_output(
      "TMPDIR=" + shell_quote(root.path().string()) + " bash " + shell_quote(script) + " --fast --kinds appimage --build " +
      shell_quote(VORN_BUILD_DIR) + " --out " + shell_quote(out.string()) + " --binary " +
      shell_quote(VORN_DESKTOP_BINARY) + " 2>/dev/null");
  const fs::path image = out / "Vorn-0.9.697-x86_64.AppImage";
  ASSERT_TRUE(fs::is_regular_file(image)) << made;

  // The image in the host's place: the shell drops the host path it is given.
  HostLaunch launch;
  launch.exec_through = {"/bin/sh", "-c", "shift; exec \"$0\" \"$@\"", image.string()};
  launch.env = {"TMPDIR=" + root.path().string(), "VORN_LOG=debug"};
  if (vorn::testing::kSanitizedBuild) {
    // A sanitized host carries its own libasan in the image; started from the
    // mount, AddressSanitizer's start-up check of the library order refuses it
    // though that copy loads first (the loader's own record shows it so).
    const char* options = std::getenv("ASAN_OPTIONS");
    launch.env.push_back(std::string("ASAN_OPTIONS=") + (options != nullptr ? options : "") +
                         ":verify_asan_link_order=0");
  }
  HostProcess host(root.path(), launch);

  const fs::path crumbs = root.path() / "data" / "chat.vorn.desktop" / ".vorn-breadcrumbs.txt";
  const bool shown = wait_until(
      [&] { return read_all(crumbs).find("main window shown (") != std::string::npos || !host.running(); }, kGuard);
  ASSERT_TRUE(shown && host.running()) << "host output:\n" << read_all(root.path() / "host.log");
  EXPECT_FALSE(testing::visible_vorn_windows().empty());
  EXPECT_NE(read_all(crumbs).find("=== STARTUP === version=0.9.697"), std::string::npos) << read_all(crumbs);

  // The web engine was loaded from the system, not from the image.
  const fs::path logs = root.path() / "data" / "chat.vorn.desktop" / "logs";
  std::string log;
  (void)wait_until(
      [&] {
        log.clear();
        if (fs::is_directory(logs)) {
          for (const auto& e : fs::directory_iterator(logs)) log += read_all(e.path());
        }
        return log.find("webkit_library_source") != std::string::npos;
      },
      kGuard);
  EXPECT_NE(log.find("webkit_library_source=system"), std::string::npos) << log.substr(0, 4000);

  // It ran from a mount or an unpacked copy in its TMPDIR, gone once it ends.
  bool from_image = false;
  for (const auto& e : fs::directory_iterator(root.path())) {
    const std::string name = e.path().filename().string();
    from_image = from_image || name.starts_with(".mount_Vorn-0") || name.starts_with("appimage_extracted_");
  }
  EXPECT_TRUE(from_image);
  // SIGTERM is an orderly quit, passed on by the runtime when it runs the
  // host unpacked: anything but a clean exit (a sanitizer's report in the
  // host, a crash on the way out) is a fault.
  const int status = host.end_with(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "wait status " << status << "; host output:\n" << read_all(root.path() / "host.log");
  const bool cleaned = wait_until(
      [&] {
        for (const auto& e : fs::directory_iterator(root.path())) {
          const std::string name = e.path().filename().string();
          if (name.starts_with(".mount_") || name.starts_with("appimage_extracted_")) return false;
        }
        return true;
      },
      std::chrono::seconds(10));
  EXPECT_TRUE(cleaned) << "the image's mount or copy outlived the host";
}

} // namespace
} // namespace vorn
