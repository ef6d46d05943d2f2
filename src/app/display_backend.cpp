#include "app/display_backend.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "vorn/core/files.h"
#include "app/window_frame.h"

extern char** environ;

namespace vorn {

namespace {

constexpr const char* kReexecFailedPrefix = "[vorn] could not re-exec with host libraries (";
constexpr const char* kReexecFailedSuffix = "); continuing\n";

bool holds_value(const StartupEnv& env, std::string_view name) {
  return env_value(env, name).has_value();
}

bool is_wayland_session(const StartupEnv& env) {
  return holds_value(env, "WAYLAND_DISPLAY") || env_value(env, "XDG_SESSION_TYPE") == "wayland";
}

bool system_frame_chosen(const StartupEnv& env) {
  const auto data_dir = startup_app_data_dir(env);
  if (!data_dir) {
    return false;
  }
  const auto bytes = core::read_whole_file(*data_dir / kWindowFrameFileName);
  return bytes && parse_window_frame(bytes.value()) == WindowFrame::system;
}

void force_x11(StartupEnv& env) {
  env.set("GDK_BACKEND", "x11");
  env.set(kSetGdkBackendEnv, "1");
}

} // namespace

std::optional<std::filesystem::path> find_host_library(std::string_view name,
                                                       std::span<const std::filesystem::path> dirs) {
  for (const auto& dir : dirs) {
    std::filesystem::path candidate = dir / name;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

std::optional<ReexecPlan> plan_host_library_reexec(const StartupEnv& env, const ProcessImage& image,
                                                   std::span<const std::filesystem::path> library_dirs) {
  if (!env.get("APPIMAGE") || !image.program || env.get(kHostPreloadedEnv) || env.get("LD_PRELOAD")) {
    return std::nullopt;
  }
  std::string preload;
  for (const auto name : kHostLibraries) {
    if (auto found = find_host_library(name, library_dirs)) {
      if (!preload.empty()) preload += ':';
      preload += found->string();
    }
  }
  if (preload.empty()) {
    return std::nullopt;
  }
  ReexecPlan plan;
  plan.program = *image.program;
  plan.args.push_back(*image.program);
  if (!image.args.empty()) {
    plan.args.insert(plan.args.end(), image.args.begin() + 1, image.args.end());
  }
  plan.environment = image.environment;
  plan.environment.push_back("LD_PRELOAD=" + preload);
  plan.environment.push_back(std::string(kHostPreloadedEnv) + "=1");
  plan.preload = std::move(preload);
  return plan;
}

int exec_process_image(const ReexecPlan& plan) {
  std::vector<char*> argv;
  for (const auto& arg : plan.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& entry : plan.environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  ::execve(plan.program.c_str(), argv.data(), envp.data());
  return errno;
}

ProcessImage current_process_image(int argc, char** argv) {
  ProcessImage image;
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    image.program = exe.string();
  }
  for (int i = 0; i < argc; ++i) {
    image.args.emplace_back(argv[i]);
  }
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    image.environment.emplace_back(*entry);
  }
  return image;
}

bool reexec_with_host_libraries(const StartupEnv& env, const ProcessImage& image, const ExecImage& exec,
                                const std::function<void(std::string_view)>& write_stderr,
                                std::span<const std::filesystem::path> library_dirs) {
  const auto plan = plan_host_library_reexec(env, image, library_dirs);
  if (!plan) {
    return false;
  }
  const int error = exec(*plan);
  write_stderr(std::string(kReexecFailedPrefix) + core::os_error_text(error) + kReexecFailedSuffix);
  return true;
}

BackendFlags& startup_backend_flags() { return core::host_backend_flags(); }

void choose_gdk_backend(StartupEnv& env, BackendFlags& flags) {
  if (holds_value(env, kSetGdkBackendEnv) && env_value(env, "GDK_BACKEND") == "x11") {
    env.unset("GDK_BACKEND");
  }
  env.unset(kSetGdkBackendEnv);

  const bool system_frame = system_frame_chosen(env);
  const auto xwayland_without_backend = [&env] {
    return !holds_value(env, "GDK_BACKEND") && is_wayland_session(env) && holds_value(env, "DISPLAY");
  };
  if (system_frame && xwayland_without_backend()) {
    force_x11(env);
    flags.system_frame_on_xwayland.store(true);
  }
  if (holds_value(env, "APPIMAGE") && xwayland_without_backend()) {
    force_x11(env);
    flags.appimage_on_xwayland.store(true);
  }
}

} // namespace vorn
