#pragma once

// The host's description of itself at one moment: version, webview windows,
// memory of the host and of each web engine process, worker-thread setting and
// the Linux session and graphics environment. Shared by the shell snapshot
// file, the crash and diagnostics reports and the `shell_diagnostics` command.
// Fields filled only on other platforms hold fixed values here. Every key is
// always written; absent optionals are null.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <vorn/core/json_record.h>

namespace vorn {

struct WebviewProcess {
  std::uint32_t pid = 0;
  std::string kind;
  std::uint64_t working_set_mb = 0;
  std::uint64_t private_mb = 0;
  std::vector<std::string> frame_sources;

  bool operator==(const WebviewProcess&) const = default;
};

struct WebkitMediaSettings {
  bool media_stream_enabled = false;
  bool webrtc_setting_enabled = false;
  std::string hardware_acceleration_policy;

  bool operator==(const WebkitMediaSettings&) const = default;
};

struct MainWindowState {
  bool hung = false;
  bool enabled = false;
  bool visible = false;
  bool foreground = false;
  bool click_through = false;
  bool no_activate = false;
  std::string style;
  std::string ex_style;
};

struct MacEnvironment {
  std::string product_version;
  std::string build_version;
  std::string arch;
  bool translated = false;
  std::optional<bool> microphone_usage_description;
  std::optional<bool> camera_usage_description;
  std::optional<bool> audio_input_entitlement;
};

struct EnvironmentSnapshot {
  std::string distro;
  std::string session_type;
  std::string gdk_backend;
  bool wayland_display = false;
  std::string desktop;
  std::string package_format;
  std::vector<std::string> gpu_drivers;
  bool dmabuf_renderer_disabled = false;
  bool compositing_disabled = false;
  bool gst_registry_isolated = false;
  std::string webkit_library_source;
  std::optional<std::vector<std::string>> egl_client_platforms;
  std::vector<std::string> gl_libraries;
  std::vector<std::string> graphics_env;
  std::optional<WebkitMediaSettings> media_settings;
};

struct ShellDiagnostics {
  std::string package_version;
  std::string build_profile;
  std::vector<std::string> webview_labels;
  bool native_denoise_active = false;
  bool streamdeck_bridge_running = false;
  std::uint64_t shell_working_set_mb = 0;
  std::uint64_t shell_private_commit_mb = 0;
  std::string webview2_runtime_version;
  std::uint32_t thread_count = 0;
  std::uint32_t handle_count = 0;
  std::vector<std::string> thread_names;
  std::vector<std::string> loaded_modules;
  std::uint64_t vm_private_mb = 0;
  std::uint64_t vm_image_mb = 0;
  std::uint64_t vm_mapped_mb = 0;
  std::vector<std::string> top_private_allocations;
  std::optional<MainWindowState> main_window;
  std::vector<WebviewProcess> webview_processes;
  std::uint32_t runtime_worker_threads = 0;
  std::optional<EnvironmentSnapshot> linux_env;
  std::optional<MacEnvironment> mac_env;
  std::string priority_class;
};

// Two-space indented JSON, for files and report texts.
[[nodiscard]] std::string shell_diagnostics_pretty(const ShellDiagnostics& report);
// JSON without white space, for command answers.
[[nodiscard]] std::string shell_diagnostics_compact(const ShellDiagnostics& report);

constexpr auto json_describe(const WebviewProcess*) {
  using core::json_field;
  using R = WebviewProcess;
  return core::json_record<R>("WebviewProcess", core::UnknownFields::skip, json_field("pid", &R::pid),
                              json_field("kind", &R::kind), json_field("working_set_mb", &R::working_set_mb),
                              json_field("private_mb", &R::private_mb), json_field("frame_sources", &R::frame_sources));
}

constexpr auto json_describe(const WebkitMediaSettings*) {
  using core::json_field;
  using R = WebkitMediaSettings;
  return core::json_record<R>("WebkitMediaSettings", core::UnknownFields::skip,
                              json_field("media_stream_enabled", &R::media_stream_enabled),
                              json_field("webrtc_setting_enabled", &R::webrtc_setting_enabled),
                              json_field("hardware_acceleration_policy", &R::hardware_acceleration_policy));
}

constexpr auto json_describe(const MainWindowState*) {
  using core::json_field;
  using R = MainWindowState;
  return core::json_record<R>("MainWindowState", core::UnknownFields::skip, json_field("hung", &R::hung),
                              json_field("enabled", &R::enabled), json_field("visible", &R::visible),
                              json_field("foreground", &R::foreground), json_field("click_through", &R::click_through),
                              json_field("no_activate", &R::no_activate), json_field("style", &R::style),
                              json_field("ex_style", &R::ex_style));
}

constexpr auto json_describe(const MacEnvironment*) {
  using core::json_field;
  using R = MacEnvironment;
  return core::json_record<R>(
      "MacEnvironment", core::UnknownFields::skip, json_field("product_version", &R::product_version),
      json_field("build_version", &R::build_version), json_field("arch", &R::arch),
      json_field("translated", &R::translated),
      json_field("microphone_usage_description", &R::microphone_usage_description),
      json_field("camera_usage_description", &R::camera_usage_description),
      json_field("audio_input_entitlement", &R::audio_input_entitlement));
}

constexpr auto json_describe(const EnvironmentSnapshot*) {
  using core::json_field;
  using R = EnvironmentSnapshot;
  return core::json_record<R>(
      "EnvironmentSnapshot", core::UnknownFields::skip, json_field("distro", &R::distro),
      json_field("session_type", &R::session_type), json_field("gdk_backend", &R::gdk_backend),
      json_field("wayland_display", &R::wayland_display), json_field("desktop", &R::desktop),
      json_field("package_format", &R::package_format), json_field("gpu_drivers", &R::gpu_drivers),
      json_field("dmabuf_renderer_disabled", &R::dmabuf_renderer_disabled),
      json_field("compositing_disabled", &R::compositing_disabled),
      json_field("gst_registry_isolated", &R::gst_registry_isolated),
      json_field("webkit_library_source", &R::webkit_library_source),
      json_field("egl_client_platforms", &R::egl_client_platforms), json_field("gl_libraries", &R::gl_libraries),
      json_field("graphics_env", &R::graphics_env), json_field("media_settings", &R::media_settings));
}

constexpr auto json_describe(const ShellDiagnostics*) {
  using core::json_field;
  using R = ShellDiagnostics;
  return core::json_record<R>(
      "ShellDiagnostics", core::UnknownFields::skip, json_field("package_version", &R::package_version),
      json_field("build_profile", &R::build_profile), json_field("webview_labels", &R::webview_labels),
      json_field("native_denoise_active", &R::native_denoise_active),
      json_field("streamdeck_bridge_running", &R::streamdeck_bridge_running),
      json_field("shell_working_set_mb", &R::shell_working_set_mb),
      json_field("shell_private_commit_mb", &R::shell_private_commit_mb),
      json_field("webview2_runtime_version", &R::webview2_runtime_version),
      json_field("thread_count", &R::thread_count), json_field("handle_count", &R::handle_count),
      json_field("thread_names", &R::thread_names), json_field("loaded_modules", &R::loaded_modules),
      json_field("vm_private_mb", &R::vm_private_mb), json_field("vm_image_mb", &R::vm_image_mb),
      json_field("vm_mapped_mb", &R::vm_mapped_mb),
      json_field("top_private_allocations", &R::top_private_allocations),
      json_field("main_window", &R::main_window), json_field("webview_processes", &R::webview_processes),
      json_field("runtime_worker_threads", &R::runtime_worker_threads), json_field("linux_env", &R::linux_env),
      json_field("mac_env", &R::mac_env), json_field("priority_class", &R::priority_class));
}

} // namespace vorn
