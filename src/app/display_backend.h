#pragma once

// The two display decisions process entry takes before GTK, GDK or the web
// engine load anything, while the process still has a single thread:
//
// 1. Host-library re-exec: an AppImage restarts itself once with the host's
//    Wayland client and PipeWire libraries in LD_PRELOAD, so the host's copies
//    are the ones in use. VORN_HOST_WAYLAND_PRELOADED marks the second image.
// 2. choose_gdk_backend: on a Wayland session with XWayland, GTK is put on X11
//    when the user chose the system window frame (so the compositor draws the
//    title bar) or when the program runs as an AppImage.
//
// A variable "holds a value" when it is present, not empty and valid UTF-8;
// the re-exec guard alone only asks whether a variable is present at all.
//
// Thread-safety: everything here runs on the main thread before any other
// thread exists. The two flags are set here and read later from any thread.

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/startup_env.h"
#include "vorn/core/child_env.h"

namespace vorn {

using core::kHostPreloadedEnv;
inline constexpr const char* kSetGdkBackendEnv = "VORN_SET_GDK_BACKEND";

// Looked up in this order; the first existing copy of each library wins.
inline const std::array<std::filesystem::path, 3> kHostLibraryDirs = {
    "/usr/lib/x86_64-linux-gnu", "/usr/lib64", "/usr/lib"};
// Preloaded in this order (the Wayland library first).
inline constexpr std::array<std::string_view, 2> kHostLibraries = {"libwayland-client.so.0",
                                                                   "libpipewire-0.3.so.0"};

// The first `dir`/`name` whose metadata can be read (links followed).
[[nodiscard]] std::optional<std::filesystem::path> find_host_library(
    std::string_view name, std::span<const std::filesystem::path> dirs = kHostLibraryDirs);

// What the current process knows about itself.
struct ProcessImage {
  // The running executable (the kernel's link); absent when it cannot be read.
  std::optional<std::string> program;
  // The current arguments, the program name first.
  std::vector<std::string> args;
  // The current environment as NAME=value entries.
  std::vector<std::string> environment;
};

// The new process image of a re-exec.
struct ReexecPlan {
  std::string program;
  // `program`, then the current arguments without the program name.
  std::vector<std::string> args;
  // The current environment plus LD_PRELOAD and VORN_HOST_WAYLAND_PRELOADED=1.
  std::vector<std::string> environment;
  // The LD_PRELOAD value: the found libraries joined by ":".
  std::string preload;
};

// The re-exec decision: a plan when the program runs as an AppImage, its path is
// known, neither the guard nor LD_PRELOAD is present (even empty) and at least
// one host library exists; otherwise absent.
[[nodiscard]] std::optional<ReexecPlan> plan_host_library_reexec(
    const StartupEnv& env, const ProcessImage& image,
    std::span<const std::filesystem::path> library_dirs = kHostLibraryDirs);

// Replaces the process image; returns only on failure, with the errno.
using ExecImage = std::function<int(const ReexecPlan&)>;

// execve(2) of the plan.
[[nodiscard]] int exec_process_image(const ReexecPlan& plan);

// The image of the running process: /proc/self/exe, argv and environ.
[[nodiscard]] ProcessImage current_process_image(int argc, char** argv);

// Step 1 of process entry. On a successful replacement it does not return; when
// the replacement fails it writes "[vorn] could not re-exec with host libraries
// (<error>); continuing" to `write_stderr` and returns so start-up goes on.
// Returns true when a re-exec was attempted.
bool reexec_with_host_libraries(const StartupEnv& env, const ProcessImage& image,
                                const ExecImage& exec,
                                const std::function<void(std::string_view)>& write_stderr,
                                std::span<const std::filesystem::path> library_dirs = kHostLibraryDirs);

// Set at most once by choose_gdk_backend, never cleared. When either is set,
// launched programs must not inherit GDK_BACKEND and VORN_SET_GDK_BACKEND.
// Kept beside the child-environment clean-up, which reads them for every
// program the host starts.
using BackendFlags = core::HostBackendFlags;

// The process-wide flags.
[[nodiscard]] BackendFlags& startup_backend_flags();

// Step 2 of process entry: resets a backend forced by an earlier start, reads
// the window frame from the data directory the environment names, and forces
// X11 (GDK_BACKEND=x11, VORN_SET_GDK_BACKEND=1) by the two rules.
void choose_gdk_backend(StartupEnv& env, BackendFlags& flags);

} // namespace vorn
