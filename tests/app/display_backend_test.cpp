#include "app/display_backend.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace vorn {
namespace {

using testing::read_all;
using testing::TempDir;
using testing::write_plain;

// Host library directories under a temp root, in the search order.
class HostLibraries {
 public:
  HostLibraries() {
    for (const char* sub : {"x86_64-linux-gnu", "lib64", "lib"}) {
      dirs_.push_back(root_.path() / sub);
      std::filesystem::create_directories(dirs_.back());
    }
  }
  std::filesystem::path add(std::size_t dir_index, const char* name) {
    write_plain(dirs_[dir_index] / name, "");
    return dirs_[dir_index] / name;
  }
  [[nodiscard]] const std::vector<std::filesystem::path>& dirs() const { return dirs_; }

 private:
  TempDir root_;
  std::vector<std::filesystem::path> dirs_;
};

ProcessImage image_with_args() {
  return ProcessImage{"/opt/Vorn.AppImage.mount/vorn", {"vorn", "--vorn-autostart", "vorn://x"}, {"HOME=/home/u"}};
}

TEST(HostLibraryReexec, DecisionTable) {
  HostLibraries libs;
  const auto wayland = libs.add(0, "libwayland-client.so.0");
  const auto pipewire = libs.add(0, "libpipewire-0.3.so.0");

  struct Case {
    const char* name;
    EnvVars env;
    bool program_known;
    bool expect_plan;
  };
  const Case cases[] = {
      {"appimage", {{"APPIMAGE", "/a/Vorn.AppImage"}}, true, true},
      {"empty APPIMAGE is present", {{"APPIMAGE", ""}}, true, true},
      {"not an appimage", {}, true, false},
      {"program path unknown", {{"APPIMAGE", "/a"}}, false, false},
      {"second start", {{"APPIMAGE", "/a"}, {"VORN_HOST_WAYLAND_PRELOADED", "1"}}, true, false},
      {"empty guard is present", {{"APPIMAGE", "/a"}, {"VORN_HOST_WAYLAND_PRELOADED", ""}}, true, false},
      {"user preload", {{"APPIMAGE", "/a"}, {"LD_PRELOAD", "/x.so"}}, true, false},
      {"empty preload still counts", {{"APPIMAGE", "/a"}, {"LD_PRELOAD", ""}}, true, false},
  };
  for (const auto& c : cases) {
    MapEnv env(c.env);
    auto image = image_with_args();
    if (!c.program_known) image.program.reset();
    const auto plan = plan_host_library_reexec(env, image, libs.dirs());
    ASSERT_EQ(plan.has_value(), c.expect_plan) << c.name;
    if (!plan) continue;
    EXPECT_EQ(plan->program, "/opt/Vorn.AppImage.mount/vorn");
    EXPECT_EQ(plan->args, (std::vector<std::string>{"/opt/Vorn.AppImage.mount/vorn", "--vorn-autostart", "vorn://x"}));
    EXPECT_EQ(plan->preload, wayland.string() + ":" + pipewire.string());
    EXPECT_EQ(plan->environment,
              (std::vector<std::string>{"HOME=/home/u", "LD_PRELOAD=" + plan->preload, "VORN_HOST_WAYLAND_PRELOADED=1"}));
  }
}

TEST(HostLibraryReexec, LibrarySearchOrder) {
  MapEnv env(EnvVars{{"APPIMAGE", "/a"}});
  {
    HostLibraries libs;
    EXPECT_FALSE(plan_host_library_reexec(env, image_with_args(), libs.dirs())) << "no library on the host";
  }
  {
    HostLibraries libs;
    const auto pipewire = libs.add(1, "libpipewire-0.3.so.0");
    const auto plan = plan_host_library_reexec(env, image_with_args(), libs.dirs());
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->preload, pipewire.string());
  }
  {
    HostLibraries libs;
    const auto wayland = libs.add(0, "libwayland-client.so.0");
    const auto pipewire = libs.add(0, "libpipewire-0.3.so.0");
    libs.add(2, "libwayland-client.so.0");
    libs.add(2, "libpipewire-0.3.so.0");
    const auto plan = plan_host_library_reexec(env, image_with_args(), libs.dirs());
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->preload, wayland.string() + ":" + pipewire.string());
  }
  {
    HostLibraries libs;
    // A dangling link has no metadata to read once followed.
    std::filesystem::create_symlink(libs.dirs()[0] / "gone", libs.dirs()[0] / "libwayland-client.so.0");
    const auto wayland = libs.add(2, "libwayland-client.so.0");
    EXPECT_EQ(find_host_library("libwayland-client.so.0", libs.dirs()), wayland);
  }
}

TEST(HostLibraryReexec, FailedReplacementReportsAndContinues) {
  HostLibraries libs;
  libs.add(0, "libwayland-client.so.0");
  MapEnv env(EnvVars{{"APPIMAGE", "/a"}});
  int exec_calls = 0;
  std::string err;
  EXPECT_TRUE(reexec_with_host_libraries(
      env, image_with_args(), [&](const ReexecPlan&) { ++exec_calls; return ENOENT; },
      [&](std::string_view text) { err += text; }, libs.dirs()));
  EXPECT_EQ(exec_calls, 1);
  EXPECT_EQ(err, "[vorn] could not re-exec with host libraries (No such file or directory (os error 2)); continuing\n");

  MapEnv second(EnvVars{{"APPIMAGE", "/a"}, {"VORN_HOST_WAYLAND_PRELOADED", "1"}});
  EXPECT_FALSE(reexec_with_host_libraries(
      second, image_with_args(), [&](const ReexecPlan&) { ++exec_calls; return 0; },
      [&](std::string_view text) { err += text; }, libs.dirs()));
  EXPECT_EQ(exec_calls, 1);
}

// The real thing: a fake AppImage re-executes itself exactly once with both
// fake host libraries preloaded, keeping its arguments.
TEST(HostLibraryReexec, RealProcessReexecutesOnceUnderStrace) {
  if (std::system("command -v strace >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "strace is not installed";
  }
  TempDir temp;
  const auto lib_dir = temp.path() / "hostlib";
  write_plain(lib_dir / "libwayland-client.so.0", "");
  write_plain(lib_dir / "libpipewire-0.3.so.0", "");
  const std::string helper = STARTUP_REEXEC_HELPER;
  const auto trace = temp.path() / "trace";
  const auto out = temp.path() / "out";
  const std::string command = "strace -f -qq -v -s 4096 -e trace=execve -o '" + trace.string() + "'" +
                              " -E APPIMAGE=/tmp/Vorn.AppImage -E VORN_TEST_HOST_LIB_DIR='" + lib_dir.string() +
                              "' -E LD_PRELOAD -E VORN_HOST_WAYLAND_PRELOADED '" + helper +
                              "' one 'two words' >'" + out.string() + "' 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  const std::string preload = (lib_dir / "libwayland-client.so.0").string() + ":" +
                              (lib_dir / "libpipewire-0.3.so.0").string();
  std::vector<std::string> execs;
  std::istringstream lines(read_all(trace));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("execve(\"" + helper + "\"") != std::string::npos && line.ends_with("= 0")) {
      execs.push_back(line);
    }
  }
  ASSERT_EQ(execs.size(), 2u) << read_all(trace);  // the start and one re-exec
  EXPECT_EQ(execs[0].find("LD_PRELOAD="), std::string::npos);
  EXPECT_NE(execs[1].find("\"LD_PRELOAD=" + preload + "\""), std::string::npos) << execs[1];
  EXPECT_NE(execs[1].find("\"VORN_HOST_WAYLAND_PRELOADED=1\""), std::string::npos);
  EXPECT_NE(execs[1].find("\"one\", \"two words\"]"), std::string::npos) << execs[1];

  EXPECT_EQ(read_all(out),
            "arg=one\narg=two words\nLD_PRELOAD=" + preload + "\nVORN_HOST_WAYLAND_PRELOADED=1\n");
}

class GdkBackendTest : public ::testing::Test {
 protected:
  void choose_system_frame() {
    write_plain(temp_.path() / "chat.vorn.desktop" / "window-frame.json", "\"system\"");
  }
  MapEnv env(EnvVars vars) {
    vars.emplace("XDG_DATA_HOME", temp_.path().string());
    return MapEnv(std::move(vars));
  }

  TempDir temp_;
  BackendFlags flags_;
};

TEST_F(GdkBackendTest, DecisionTable) {
  struct Case {
    const char* name;
    bool system_frame;
    EnvVars vars;
    std::optional<std::string> backend;
    bool system_flag;
    bool appimage_flag;
  };
  const Case cases[] = {
      {"user backend kept", true, {{"GDK_BACKEND", "x11"}, {"WAYLAND_DISPLAY", "w"}, {"DISPLAY", ":0"}}, "x11", false, false},
      {"user wayland kept", true, {{"GDK_BACKEND", "wayland"}, {"WAYLAND_DISPLAY", "w"}, {"DISPLAY", ":0"}}, "wayland", false, false},
      {"x session", true, {{"DISPLAY", ":0"}, {"APPIMAGE", "/a"}}, std::nullopt, false, false},
      {"wayland without xwayland", true, {{"WAYLAND_DISPLAY", "w"}, {"APPIMAGE", "/a"}}, std::nullopt, false, false},
      {"system frame on xwayland", true, {{"WAYLAND_DISPLAY", "w"}, {"DISPLAY", ":0"}}, "x11", true, false},
      {"session type names wayland", true, {{"XDG_SESSION_TYPE", "wayland"}, {"DISPLAY", ":0"}}, "x11", true, false},
      {"capitalised session type", true, {{"XDG_SESSION_TYPE", "Wayland"}, {"DISPLAY", ":0"}}, std::nullopt, false, false},
      {"appimage on xwayland", false, {{"WAYLAND_DISPLAY", "w"}, {"DISPLAY", ":0"}, {"APPIMAGE", "/a"}}, "x11", false, true},
      {"appimage and system frame", true, {{"WAYLAND_DISPLAY", "w"}, {"DISPLAY", ":0"}, {"APPIMAGE", "/a"}}, "x11", true, false},
      {"empty APPIMAGE holds no value", false, {{"WAYLAND_DISPLAY", "w"}, {"DISPLAY", ":0"}, {"APPIMAGE", ""}}, std::nullopt, false, false},
      {"plain wayland", false, {{"WAYLAND_DISPLAY", "w"}, {"DISPLAY", ":0"}}, std::nullopt, false, false},
      {"own x11 reset, then decided again", false,
       {{"GDK_BACKEND", "x11"}, {"VORN_SET_GDK_BACKEND", "1"}, {"WAYLAND_DISPLAY", "w"}, {"DISPLAY", ":0"}}, std::nullopt, false, false},
      {"own x11 reset, forced again", true,
       {{"GDK_BACKEND", "x11"}, {"VORN_SET_GDK_BACKEND", "1"}, {"WAYLAND_DISPLAY", "w"}, {"DISPLAY", ":0"}}, "x11", true, false},
      {"marker with wayland keeps it", false,
       {{"GDK_BACKEND", "wayland"}, {"VORN_SET_GDK_BACKEND", "1"}, {"WAYLAND_DISPLAY", "w"}, {"DISPLAY", ":0"}}, "wayland", false, false},
      {"non-UTF-8 display is unset", true, {{"WAYLAND_DISPLAY", "w"}, {"DISPLAY", "\xff"}}, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(temp_.path() / "chat.vorn.desktop");
    if (c.system_frame) choose_system_frame();
    auto e = env(c.vars);
    BackendFlags flags;
    choose_gdk_backend(e, flags);
    EXPECT_EQ(e.get("GDK_BACKEND"), c.backend) << c.name;
    EXPECT_EQ(e.get("VORN_SET_GDK_BACKEND"), c.backend && (c.system_flag || c.appimage_flag)
                                                  ? std::optional<std::string>("1")
                                                  : std::nullopt)
        << c.name;
    EXPECT_EQ(flags.system_frame_on_xwayland.load(), c.system_flag) << c.name;
    EXPECT_EQ(flags.appimage_on_xwayland.load(), c.appimage_flag) << c.name;
  }
}

TEST_F(GdkBackendTest, FrameFileFollowsTheXdgRules) {
  // HOME/.local/share holds the system frame; XDG_DATA_HOME holds nothing.
  const auto home = temp_.path() / "home";
  write_plain(home / ".local/share/chat.vorn.desktop/window-frame.json", "\"system\"\n");
  const std::string ignored_values[] = {"relative/data", "", "/data\xff"};
  for (const auto& xdg : ignored_values) {
    MapEnv e(EnvVars{{"HOME", home.string()}, {"XDG_DATA_HOME", xdg}, {"WAYLAND_DISPLAY", "w"}, {"DISPLAY", ":0"}});
    BackendFlags flags;
    choose_gdk_backend(e, flags);
    EXPECT_TRUE(flags.system_frame_on_xwayland) << "XDG_DATA_HOME=" << xdg;
  }
  MapEnv absolute(EnvVars{{"HOME", home.string()}, {"XDG_DATA_HOME", (temp_.path() / "empty").string()},
                   {"WAYLAND_DISPLAY", "w"}, {"DISPLAY", ":0"}});
  BackendFlags flags;
  choose_gdk_backend(absolute, flags);
  EXPECT_FALSE(flags.system_frame_on_xwayland);

  MapEnv no_home(EnvVars{{"WAYLAND_DISPLAY", "w"}, {"DISPLAY", ":0"}});
  choose_gdk_backend(no_home, flags);
  EXPECT_FALSE(flags.system_frame_on_xwayland);
}

} // namespace
} // namespace vorn
