// The environment that started programs inherit, as a table of host
// environments and the child's resulting variables.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "vorn/core/child_env.h"

using namespace vorn::core;

namespace {
// The child's value of `name` after the changes (nullopt: absent).
std::optional<std::string> child(const EnvSnapshot& env, const ChildEnvInputs& in, const std::string& name) {
  EnvSnapshot out = env;
  for (const auto& [k, v] : sanitize_child_env(env, in)) {
    if (v) out[k] = *v;
    else out.erase(k);
  }
  const auto it = out.find(name);
  if (it == out.end()) return std::nullopt;
  return it->second;
}
} // namespace

TEST(ChildEnv, Table) {
  const auto none = std::nullopt;
  struct Case {
    EnvSnapshot env;
    ChildEnvInputs in;
    std::string var;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{{"PATH", "/usr/bin::/bin"}}, {}, "PATH", "/usr/bin:/bin"},
      {{{"APPIMAGE", "/x.AppImage"}, {"OWD", "/home"}, {"ARGV0", "x"}}, {}, "APPIMAGE", none},
      {{{"LD_LIBRARY_PATH", "/tmp/.mount_x1/usr/lib:/usr/lib"}}, {}, "LD_LIBRARY_PATH", "/usr/lib"},
      {{{"APPDIR", "/tmp/.mount_Ab12"}, {"XDG_DATA_DIRS", "/tmp/.mount_Ab12/usr/share:/usr/local/share:/usr/share"}},
       {}, "XDG_DATA_DIRS", "/usr/local/share:/usr/share"},
      {{{"APPDIR", "/tmp/.mount_Ab12"}, {"PYTHONHOME", "/tmp/.mount_Ab12/usr"}}, {}, "PYTHONHOME", none},
      {{{"APPDIR", "/tmp/.mount_Ab12"}, {"LD_LIBRARY_PATH", "/tmp/.mount_Ab12/a:/tmp/.mount_Ab12/b"}}, {},
       "LD_LIBRARY_PATH", none},
      // Roots are compared by whole components: a sibling that shares the
      // prefix stays.
      {{{"APPDIR", "/opt/app"}, {"PATH", "/opt/app/bin:/opt/application/bin:/usr/bin"}}, {}, "PATH",
       "/opt/application/bin:/usr/bin"},
      {{{"APPDIR", "/"}, {"PATH", "/usr/bin"}}, {}, "PATH", "/usr/bin"},
      {{{"APPDIR", "relative/dir"}, {"PATH", "relative/dir/bin:/usr/bin"}}, {}, "PATH", "relative/dir/bin:/usr/bin"},
      {{{"APPDIR", "/tmp/.mount_Ab12"}, {"PATH", "/tmp/.mount_Ab12/usr/bin"}}, {}, "PATH", none},
      {{{"LD_PRELOAD", "libfoo.so"}}, {}, "LD_PRELOAD", "libfoo.so"},
      {{{"LD_PRELOAD", "/usr/lib/x86_64-linux-gnu/libwayland-client.so.0:libfoo.so"}},
       {false, {"/usr/lib/x86_64-linux-gnu/libwayland-client.so.0"}}, "LD_PRELOAD", "libfoo.so"},
      {{{"LD_PRELOAD", "/usr/lib/x86_64-linux-gnu/libwayland-client.so.0"}},
       {false, {"/usr/lib/x86_64-linux-gnu/libwayland-client.so.0"}}, "LD_PRELOAD", none},
      {{{"GDK_BACKEND", "wayland"}}, {}, "GDK_BACKEND", "wayland"},
      {{{"GDK_BACKEND", "x11"}, {"VORN_SET_GDK_BACKEND", "1"}}, {true, {}}, "GDK_BACKEND", none},
      {{{"GDK_BACKEND", "x11"}, {"VORN_SET_GDK_BACKEND", "1"}}, {true, {}}, "VORN_SET_GDK_BACKEND", none},
      {{{"PATH", "/tmp/.mount_\xff\xfe/bin:/usr/bin"}}, {}, "PATH", "/tmp/.mount_\xff\xfe/bin:/usr/bin"},  // not Unicode
      {{{"HOME", "/home/u"}}, {}, "HOME", "/home/u"},
  };
  for (const auto& c : cases) {
    std::string desc;
    for (const auto& [k, v] : c.env) desc += k + "=" + v + " ";
    EXPECT_EQ(child(c.env, c.in, c.var), c.expected) << desc << "→ " << c.var;
  }
}

TEST(ChildEnv, SymlinkedAppdirCountsBothPaths) {
  namespace fs = std::filesystem;
  const auto base = fs::temp_directory_path() / ("vorn-appdir-" + std::to_string(getpid()));
  fs::create_directories(base / "real-bundle");
  fs::create_directory_symlink(base / "real-bundle", base / "link");
  const EnvSnapshot env = {{"APPDIR", (base / "link").string()},
                           {"PATH", (base / "link/bin").string() + ":" + (base / "real-bundle/bin").string() + ":/usr/bin"}};
  EXPECT_EQ(child(env, {}, "PATH"), "/usr/bin");
  fs::remove_all(base);
}

// What the host did to itself: its own preloads only after its own
// re-execution (the marker), and the forced backend from either start-up flag.
TEST(ChildEnv, HostInputsFollowTheReexecMarkerAndTheStartupFlags) {
  HostBackendFlags flags;
  const EnvSnapshot reexec = {{"LD_PRELOAD", "/usr/lib/a.so::/usr/lib/b.so"}, {kHostPreloadedEnv, "1"}};
  auto in = host_child_env_inputs(reexec, flags);
  EXPECT_EQ(in.host_preload_entries, (std::vector<std::string>{"/usr/lib/a.so", "/usr/lib/b.so"}));
  EXPECT_FALSE(in.host_forced_gdk_backend);
  EXPECT_EQ(child(reexec, in, "LD_PRELOAD"), std::nullopt);
  // A user's preload without the marker is theirs and stays.
  const EnvSnapshot user = {{"LD_PRELOAD", "/usr/lib/a.so"}};
  EXPECT_TRUE(host_child_env_inputs(user, flags).host_preload_entries.empty());
  flags.appimage_on_xwayland.store(true);
  EXPECT_TRUE(host_child_env_inputs(user, flags).host_forced_gdk_backend);
}

// A program the host starts is found only as an executable regular file in
// an absolute folder of the search path, the first such folder winning.
TEST(ChildEnv, FindProgramTakesTheFirstExecutableFileInAnAbsoluteFolder) {
  namespace fs = std::filesystem;
  const auto base = fs::temp_directory_path() / ("vorn-find-program-" + std::to_string(getpid()));
  fs::remove_all(base);
  for (const char* folder : {"plain", "dir", "exec", "later"}) fs::create_directories(base / folder);
  const auto make = [](const fs::path& path, fs::perms perms) {
    std::ofstream(path) << "#!/bin/sh\n";
    fs::permissions(path, perms);
  };
  make(base / "plain/tool", fs::perms::owner_read | fs::perms::owner_write);  // not executable
  fs::create_directories(base / "dir/tool");                                  // a folder, not a file
  make(base / "exec/tool", fs::perms::owner_all);
  make(base / "later/tool", fs::perms::owner_all);
  const std::string b = base.string();
  struct Case {
    std::string program;
    std::string search_path;
    std::optional<std::string> found;
  };
  const std::vector<Case> cases = {
      {"tool", b + "/plain:" + b + "/dir:" + b + "/exec:" + b + "/later", b + "/exec/tool"},
      {"tool", "::" + b + "/later", b + "/later/tool"},
      {"tool", "", std::nullopt},
      {"tool", b + "/plain:" + b + "/dir", std::nullopt},
      {"/bin/anything", "", "/bin/anything"},  // a path is taken as given
  };
  for (const auto& c : cases) EXPECT_EQ(find_program(c.program, c.search_path), c.found) << c.search_path;
  // A relative folder is never searched, even when it holds the program.
  const auto here = fs::current_path();
  fs::current_path(base);
  EXPECT_EQ(find_program("tool", "exec"), std::nullopt);
  // Nor is a relative name with a folder in it, whatever the search path.
  for (const char* relative : {"exec/tool", "./exec/tool", "../" , "exec/"})
    EXPECT_EQ(find_program(relative, b + "/exec"), std::nullopt) << relative;
  fs::current_path(here);
  fs::remove_all(base);
}
