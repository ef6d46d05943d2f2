#include "general/system_report.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <cstdio>
#include <memory>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "general_test_support.h"

namespace vorn {
namespace {

using general_testing::env_of;
using general_testing::put_file;
using general_testing::TempDir;

constexpr std::uint32_t kHostPid = 4242;

// A fake /proc, /sys and /etc: two renderers and a network process of the
// host (one renderer of another parent), two DRM cards on one driver.
class ReportFixture {
 public:
  ReportFixture() {
    probes_.roots = {dir_ / "proc", dir_ / "sys", dir_ / "etc"};
    probes_.self_pid = kHostPid;
    add_process(kHostPid, 1, "/opt/vorn/vorn", 300 * 1024, 200 * 1024);
    add_process(5001, kHostPid, "/usr/lib/webkit/WebKitWebProcess", 100 * 1024, 80 * 1024);
    add_process(5002, kHostPid, "/usr/lib/webkit/WebKitNetworkProcess", 40 * 1024, 10 * 1024);
    add_process(5003, kHostPid, "/usr/lib/webkit/WebKitWebProcess", 400 * 1024, 350 * 1024);
    add_process(5004, 77, "/usr/lib/webkit/WebKitWebProcess", 999 * 1024, 1);
    put_file(probes_.roots.proc / std::to_string(kHostPid) / "statm", "1000 76800 0 0 0 0 0\n");
    put_file(probes_.roots.proc / "self" / "maps",
             "7f00-7f01 r-xp 00000000 08:01 1 /usr/lib/x86_64-linux-gnu/libEGL.so.1.1.0\n"
             "7f01-7f02 r--p 00001000 08:01 1 /usr/lib/x86_64-linux-gnu/libEGL.so.1.1.0\n"
             "7f02-7f03 r-xp 00000000 08:01 2 /home/ann/.local/lib/libGLX_nvidia.so.0\n"
             "7f03-7f04 r-xp 00000000 08:01 3 /usr/lib/dri/radeonsi_dri.so\n"
             "7f04-7f05 r-xp 00000000 08:01 4 /usr/lib/libGLESv2.so.2\n"
             "7f05-7f06 r-xp 00000000 08:01 5 /usr/lib/libgl.so\n"
             "7f06-7f07 rw-p 00000000 00:00 0 \n"
             "7f07-7f08 r-xp 00000000 08:01 6 /usr/lib/libEGL_mesa.so.0\r\n");
    put_file(probes_.roots.sys / "class/drm/card0/device/uevent", "MAJOR=226\nDRIVER=amdgpu\nDRIVER=second\n");
    put_file(probes_.roots.sys / "class/drm/card1/device/uevent", "DRIVER= amdgpu \n");
    put_file(probes_.roots.sys / "class/drm/card2/device/uevent", "DRIVER=i915\n");
    put_file(probes_.roots.sys / "class/drm/card1-DP-2/device/uevent", "DRIVER=connector\n");
    put_file(probes_.roots.sys / "class/drm/renderD128/device/uevent", "DRIVER=render\n");
    put_file(probes_.roots.sys / "class/drm/card9/other", "no uevent\n");
    put_file(probes_.roots.etc / "os-release", "NAME=Debian\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  }

  void add_process(std::uint32_t pid, std::uint32_t parent, const std::string& exe, std::uint64_t rss_kb,
                   std::uint64_t anon_kb) {
    auto dir = probes_.roots.proc / std::to_string(pid);
    put_file(dir / "stat", std::to_string(pid) + " (" + exe.substr(exe.rfind('/') + 1, 15) + ") S " +
                               std::to_string(parent) + " 1 1 0 -1 0 0 0 0 0 5 6 0 0 20 0 3 0 1 1 1\n");
    put_file(dir / "cmdline", exe + std::string("\0--flag\0", 8));
    put_file(dir / "status", "Name:\tx\nVmRSS:\t" + std::to_string(rss_kb) + " kB\nRssAnon:\t" +
                                 std::to_string(anon_kb) + " kB\n");
  }

  SystemReportProbes probes(std::map<std::string, std::string> env) {
    probes_.env = env_of(std::move(env));
    return probes_;
  }

 private:
  TempDir dir_;
  SystemReportProbes probes_;
};

SystemReportInputs fixed_inputs() {
  SystemReportInputs inputs;
  inputs.package_version = "1.2.3-beta.1+build.5";
  inputs.webview_labels = {"main", "studio"};
  inputs.streamdeck_bridge_running = true;
  inputs.webkit_library_source = "system";
  inputs.webkit_version = "2.50.6";
  return inputs;
}

TEST(SystemReport, FixtureReportEqualsTheExpectedJson) {
  ReportFixture fixture;
  auto report = collect_system_report(
      fixed_inputs(), fixture.probes({{"HOME", "/home/ann"},
                                      {"XDG_SESSION_TYPE", "wayland"},
                                      {"WAYLAND_DISPLAY", ""},
                                      {"APPIMAGE", ""},
                                      {"WEBKIT_DISABLE_DMABUF_RENDERER", "true"},
                                      {"WEBKIT_DISABLE_COMPOSITING_MODE", "false"},
                                      {"__EGL_VENDOR_LIBRARY_DIRS", "/home/ann/egl:/usr/share/egl"},
                                      {"GDK_GL", "gles"},
                                      {"VORN_WORKER_THREADS", "+6"}}));
  report.linux_env->egl_client_platforms.reset();  // depends on this process, checked separately
  const auto expected = nlohmann::ordered_json::parse(R"j({
    "package_version": "1.2.3-beta.1+build.5", "build_profile": "release", "webview_labels": ["main", "studio"],
    "native_denoise_active": false, "streamdeck_bridge_running": true, "shell_working_set_mb": 300,
    "shell_private_commit_mb": 0, "webview2_runtime_version": "2.50.6", "thread_count": 0, "handle_count": 0,
    "thread_names": [], "loaded_modules": [], "vm_private_mb": 0, "vm_image_mb": 0, "vm_mapped_mb": 0,
    "top_private_allocations": [], "main_window": null,
    "webview_processes": [
      {"pid": 5003, "kind": "renderer", "working_set_mb": 400, "private_mb": 350, "frame_sources": []},
      {"pid": 5001, "kind": "renderer", "working_set_mb": 100, "private_mb": 80, "frame_sources": []},
      {"pid": 5002, "kind": "network", "working_set_mb": 40, "private_mb": 10, "frame_sources": []}],
    "runtime_worker_threads": 6,
    "linux_env": {
      "distro": "Debian GNU/Linux 12 (bookworm)", "session_type": "wayland", "gdk_backend": "",
      "wayland_display": false, "desktop": "", "package_format": "appimage", "gpu_drivers": ["amdgpu", "i915"],
      "dmabuf_renderer_disabled": false, "compositing_disabled": true, "gst_registry_isolated": false,
      "webkit_library_source": "system", "egl_client_platforms": null,
      "gl_libraries": ["/usr/lib/dri/radeonsi_dri.so", "/usr/lib/libEGL_mesa.so.0",
                       "/usr/lib/x86_64-linux-gnu/libEGL.so.1.1.0", "~/.local/lib/libGLX_nvidia.so.0"],
      "graphics_env": ["__EGL_VENDOR_LIBRARY_DIRS=~/egl:/usr/share/egl", "GDK_GL=gles",
                       "WEBKIT_DISABLE_COMPOSITING_MODE=false", "WEBKIT_DISABLE_DMABUF_RENDERER=true"],
      "media_settings": null},
    "mac_env": null, "priority_class": "n/a"})j");
  EXPECT_EQ(nlohmann::ordered_json::parse(shell_diagnostics_compact(report)), expected);
  EXPECT_EQ(shell_diagnostics_compact(report), expected.dump());
  EXPECT_EQ(shell_diagnostics_pretty(report), expected.dump(2));
  EXPECT_EQ(nlohmann::json::parse(shell_diagnostics_pretty(report)),
            nlohmann::json::parse(shell_diagnostics_compact(report)));
}

TEST(SystemReport, EnvironmentSwitchTable) {
  ReportFixture fixture;
  struct Case {
    std::map<std::string, std::string> env;
    bool dmabuf, compositing, wayland, gst;
    std::string format;
    std::uint32_t workers;  // 0: the processor count
  };
  const std::vector<Case> cases = {
      {{}, false, false, false, false, "native", 0},
      {{{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}, {"WEBKIT_DISABLE_COMPOSITING_MODE", "0"}}, true, false, false, false,
       "native", 0},
      {{{"WEBKIT_DISABLE_COMPOSITING_MODE", ""}, {"WAYLAND_DISPLAY", "wayland-0"}, {"GST_REGISTRY", ""}}, false, true,
       true, true, "native", 0},
      {{{"VORN_WORKER_THREADS", "0"}}, false, false, false, false, "native", 0},
      {{{"VORN_WORKER_THREADS", "6 "}}, false, false, false, false, "native", 0},
      {{{"VORN_WORKER_THREADS", "-1"}}, false, false, false, false, "native", 0},
      {{{"VORN_WORKER_THREADS", "4294967296"}}, false, false, false, false, "native", 0},
      {{{"VORN_WORKER_THREADS", "4294967295"}, {"APPIMAGE", "/x.AppImage"}}, false, false, false, false, "appimage",
       4294967295u},
  };
  const auto processors = static_cast<std::uint32_t>(::sysconf(_SC_NPROCESSORS_ONLN));
  for (const auto& c : cases) {
    auto report = collect_system_report(fixed_inputs(), fixture.probes(c.env));
    const auto& env = *report.linux_env;
    EXPECT_EQ(env.dmabuf_renderer_disabled, c.dmabuf);
    EXPECT_EQ(env.compositing_disabled, c.compositing);
    EXPECT_EQ(env.wayland_display, c.wayland);
    EXPECT_EQ(env.gst_registry_isolated, c.gst);
    EXPECT_EQ(env.package_format, c.format);
    const bool explicit_zero = c.env.contains("VORN_WORKER_THREADS") && c.env.at("VORN_WORKER_THREADS") == "0";
    if (c.workers != 0 || explicit_zero) {
      EXPECT_EQ(report.runtime_worker_threads, c.workers);
    } else {
      EXPECT_LE(report.runtime_worker_threads, processors);
      EXPECT_GT(report.runtime_worker_threads, 0u);
    }
  }
  // HOME of "/" changes nothing.
  auto report = collect_system_report(fixed_inputs(), fixture.probes({{"HOME", "/"}, {"GDK_GL", "/x/y"}}));
  EXPECT_EQ(report.linux_env->graphics_env, std::vector<std::string>{"GDK_GL=/x/y"});
  EXPECT_EQ(report.linux_env->gl_libraries.back(), "/usr/lib/x86_64-linux-gnu/libEGL.so.1.1.0");
}

TEST(SystemReport, DistroAndLibraryRules) {
  EXPECT_EQ(pretty_name("PRETTY_NAME=\"Ubuntu 24.04 LTS\"\r\n"), "Ubuntu 24.04 LTS");
  EXPECT_EQ(pretty_name(" PRETTY_NAME=\"x\"\n"), std::nullopt);
  EXPECT_EQ(pretty_name("PRETTY_NAME=\nPRETTY_NAME=late\n"), "");
  EXPECT_EQ(pretty_name("PRETTY_NAME='single'\n"), "'single'");
  EXPECT_TRUE(is_gl_library_name("libGLX_nvidia.so.0"));
  EXPECT_TRUE(is_gl_library_name("libGL.so.1"));
  EXPECT_TRUE(is_gl_library_name("i965_dri.so"));
  EXPECT_FALSE(is_gl_library_name("libGLESv2.so.2"));
  EXPECT_FALSE(is_gl_library_name("libgl.so"));
  EXPECT_TRUE(is_gl_library_name("_dri.so"));
}

TEST(SystemReport, EglPlatformsOnlyWhenAlreadyLoaded) {
  if (::dlopen("libEGL.so.1", RTLD_NOW | RTLD_NOLOAD) == nullptr) {
    EXPECT_EQ(egl_client_platforms(), std::nullopt);
  }
  void* egl = ::dlopen("libEGL.so.1", RTLD_NOW);
  if (egl == nullptr) GTEST_SKIP() << "no libEGL.so.1 on this machine";
  auto platforms = egl_client_platforms();
  ASSERT_TRUE(platforms);
  EXPECT_TRUE(std::is_sorted(platforms->begin(), platforms->end()));
  for (const auto& p : *platforms) EXPECT_NE(p.find("_platform_"), std::string::npos) << p;
  ::dlclose(egl);
}

TEST(SystemReport, ThisMachine) {
  SystemReportInputs inputs;
  inputs.package_version = "0.1.0";
  auto report = collect_system_report(inputs);
  EXPECT_GT(report.shell_working_set_mb, 0u);
  std::string ps = "ps -o rss= -p " + std::to_string(::getpid());
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(ps.c_str(), "r"), ::pclose);
  ASSERT_TRUE(pipe);
  unsigned long long rss_kb = 0;
  ASSERT_EQ(std::fscanf(pipe.get(), "%llu", &rss_kb), 1);
  EXPECT_NEAR(static_cast<double>(report.shell_working_set_mb), static_cast<double>(rss_kb / 1024), 8.0);
  EXPECT_TRUE(report.webview_processes.empty()) << "the test starts no web engine";
  EXPECT_EQ(report.webview2_runtime_version, webkit_version_text());
  EXPECT_EQ(std::count(report.webview2_runtime_version.begin(), report.webview2_runtime_version.end(), '.'), 2);
  ASSERT_TRUE(report.linux_env);
  EXPECT_NE(report.linux_env->distro, "unknown");
  EXPECT_TRUE(std::is_sorted(report.linux_env->gpu_drivers.begin(), report.linux_env->gpu_drivers.end()));
  auto compact = shell_diagnostics(inputs);
  auto parsed = nlohmann::json::parse(compact);
  EXPECT_TRUE(parsed["main_window"].is_null());
  EXPECT_TRUE(parsed["mac_env"].is_null());
  EXPECT_TRUE(parsed["linux_env"].is_object());
  EXPECT_EQ(compact.find('\n'), std::string::npos);
}

} // namespace
} // namespace vorn
