#include "general/system_report.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include <webkit2/webkit2.h>
#include <vorn/core/worker_count.h>

#include "vorn/core/files.h"
#include "vorn/core/text.h"
#include "vorn/core/utf8.h"
#include "general/process_samplers.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

constexpr unsigned kEglExtensions = 0x3055;

// A variable's value when set and valid UTF-8.
std::optional<std::string> utf8_env(const EnvLookup& env, const char* name) {
  auto value = env(name);
  if (!value || !core::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

void replace_all(std::string& text, const std::string& from, std::string_view to) {
  if (from.empty()) return;
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

std::vector<std::string> gpu_drivers(const fs::path& sys_root) {
  std::vector<std::string> drivers;
  std::error_code error;
  fs::directory_iterator it(sys_root / "class" / "drm", error);
  for (fs::directory_iterator end; !error && it != end; it.increment(error)) {
    std::string name = core::utf8_lossy(it->path().filename().string());
    if (!name.starts_with("card") || name.find('-') != std::string::npos) continue;
    auto uevent = core::try_read_file(it->path() / "device" / "uevent");
    if (!uevent) continue;
    for (auto line : core::split_lines(*uevent)) {
      if (!line.starts_with("DRIVER=")) continue;
      std::string driver(core::trim_unicode(core::utf8_lossy(line.substr(7))));
      if (std::find(drivers.begin(), drivers.end(), driver) == drivers.end()) drivers.push_back(driver);
      break;
    }
  }
  std::sort(drivers.begin(), drivers.end());
  return drivers;
}

std::vector<std::string> gl_libraries(const fs::path& maps, const std::optional<std::string>& home) {
  std::vector<std::string> libraries;
  auto text = core::try_read_file(maps);
  if (!text) return libraries;
  std::string valid = core::utf8_lossy(*text);
  for (auto line : core::split_lines(valid)) {
    auto start = line.find(" /");
    if (start == std::string_view::npos) continue;
    std::string path(line.substr(start + 1));
    std::string_view file = std::string_view(path).substr(path.rfind('/') + 1);
    if (!is_gl_library_name(file)) continue;
    if (home) replace_all(path, *home, "~");
    if (std::find(libraries.begin(), libraries.end(), path) == libraries.end()) libraries.push_back(path);
  }
  std::sort(libraries.begin(), libraries.end());
  return libraries;
}

std::string distro_of(const fs::path& etc_root) {
  auto text = core::try_read_file(etc_root / "os-release");
  if (!text || !core::is_valid_utf8(*text)) return "unknown";
  return pretty_name(*text).value_or("unknown");
}

std::optional<std::string> usable_home(const EnvLookup& env) {
  auto home = utf8_env(env, "HOME");
  if (!home || core::scalar_count(*home) < 2) return std::nullopt;
  return home;
}

std::uint32_t worker_threads(const EnvLookup& env) {
  auto value = utf8_env(env, core::kWorkerThreadsEnv);
  return core::reported_worker_threads(value ? value->c_str() : nullptr, core::available_processors());
}

} // namespace

const std::vector<const char*>& graphics_env_names() {
  static const std::vector<const char*> names = {
      "__EGL_VENDOR_LIBRARY_FILENAMES", "__EGL_VENDOR_LIBRARY_DIRS",   "__GLX_VENDOR_LIBRARY_NAME",
      "__NV_PRIME_RENDER_OFFLOAD",      "EGL_PLATFORM",                "GBM_BACKEND",
      "GDK_GL",                         "LIBGL_ALWAYS_SOFTWARE",       "MESA_LOADER_DRIVER_OVERRIDE",
      "WEBKIT_DISABLE_COMPOSITING_MODE", "WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_DMABUF_RENDERER_FORCE_SHM",
      "WEBKIT_FORCE_COMPOSITING_MODE",  "WEBKIT_FORCE_DMABUF_RENDERER", "WEBKIT_GST_DISABLE_GL_SINK",
      "WEBKIT_SKIA_ENABLE_CPU_RENDERING", "WEBKIT_SKIA_GPU_PAINTING_THREADS"};
  return names;
}

bool is_gl_library_name(std::string_view file_name) {
  if (file_name.size() < 6) return false;
  for (std::string_view prefix : {"libEGL", "libGLX", "libGL.", "libGLdispatch", "libOpenGL", "libgbm", "libgallium",
                                  "libnvidia-egl", "libnvidia-glcore"}) {
    if (file_name.starts_with(prefix)) return true;
  }
  return file_name.ends_with("_dri.so");
}

std::optional<std::string> pretty_name(std::string_view os_release) {
  for (auto line : core::split_lines(os_release)) {
    if (!line.starts_with("PRETTY_NAME=")) continue;
    std::string_view value = core::trim_unicode(line.substr(12));
    while (value.starts_with('"')) value.remove_prefix(1);
    while (value.ends_with('"')) value.remove_suffix(1);
    return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> egl_client_platforms() {
  // No-load: a diagnostics call must never pull a GL driver into the host.
  void* egl = ::dlopen("libEGL.so.1", RTLD_NOW | RTLD_NOLOAD);
  if (egl == nullptr) return std::nullopt;
  using QueryString = const char* (*)(void*, int);
  auto query = reinterpret_cast<QueryString>(::dlsym(egl, "eglQueryString"));
  const char* answer = query == nullptr ? nullptr : query(nullptr, static_cast<int>(kEglExtensions));
  if (answer == nullptr) {
    ::dlclose(egl);
    return std::nullopt;
  }
  std::string text = core::utf8_lossy(answer);
  ::dlclose(egl);
  std::vector<std::string> platforms;
  for (auto token : core::split_unicode_white_space(text)) {
    if (token.find("_platform_") != std::string_view::npos) platforms.emplace_back(token);
  }
  std::sort(platforms.begin(), platforms.end());
  platforms.erase(std::unique(platforms.begin(), platforms.end()), platforms.end());
  return platforms;
}

std::string webkit_version_text() {
  return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
}

ShellDiagnostics collect_system_report(const SystemReportInputs& inputs, const SystemReportProbes& probes) {
  const auto& env = probes.env;
  const std::uint32_t pid = probes.self_pid != 0 ? probes.self_pid : static_cast<std::uint32_t>(::getpid());
  ShellDiagnostics report;
  report.webview_labels = inputs.webview_labels;
  report.streamdeck_bridge_running = inputs.streamdeck_bridge_running;
  report.shell_working_set_mb = process_rss_mb(probes.roots.proc, pid);

  ProcSampler sampler(probes.roots.proc, pid);
  for (const auto& row : sampler.process_memory_rows(sampler.sample_process_tree())) {
    report.webview_processes.push_back(WebviewProcess{row.pid, row.kind, row.working_set_mb, row.private_mb, {}});
  }
  std::stable_sort(report.webview_processes.begin(), report.webview_processes.end(),
                   [](const WebviewProcess& a, const WebviewProcess& b) { return a.working_set_mb > b.working_set_mb; });

  report.package_version = inputs.package_version;
  report.webview2_runtime_version = inputs.webkit_version.value_or(webkit_version_text());

  EnvironmentSnapshot snapshot;
  snapshot.distro = distro_of(probes.roots.etc);
  snapshot.gpu_drivers = gpu_drivers(probes.roots.sys);
  auto home = usable_home(env);
  snapshot.gl_libraries = gl_libraries(probes.roots.proc / "self" / "maps", home);
  for (const char* name : graphics_env_names()) {
    auto value = utf8_env(env, name);
    if (!value) continue;
    if (home) replace_all(*value, *home, "~");
    snapshot.graphics_env.push_back(std::string(name) + "=" + *value);
  }
  snapshot.session_type = utf8_env(env, "XDG_SESSION_TYPE").value_or("");
  snapshot.gdk_backend = utf8_env(env, "GDK_BACKEND").value_or("");
  auto wayland = utf8_env(env, "WAYLAND_DISPLAY");
  snapshot.wayland_display = wayland && !wayland->empty();
  snapshot.desktop = utf8_env(env, "XDG_CURRENT_DESKTOP").value_or("");
  snapshot.package_format = env("APPIMAGE") ? "appimage" : "native";
  snapshot.dmabuf_renderer_disabled = utf8_env(env, "WEBKIT_DISABLE_DMABUF_RENDERER") == "1";
  auto compositing = utf8_env(env, "WEBKIT_DISABLE_COMPOSITING_MODE");
  snapshot.compositing_disabled = compositing && *compositing != "0";
  snapshot.gst_registry_isolated = env("GST_REGISTRY").has_value();
  snapshot.webkit_library_source = inputs.webkit_library_source;
  snapshot.egl_client_platforms = egl_client_platforms();
  snapshot.media_settings = inputs.media_settings;

  report.build_profile = "release";
  report.priority_class = "n/a";
  report.runtime_worker_threads = worker_threads(env);
  report.linux_env = std::move(snapshot);
  return report;
}

std::string shell_diagnostics(const SystemReportInputs& inputs) {
  return shell_diagnostics_compact(collect_system_report(inputs));
}

} // namespace vorn
