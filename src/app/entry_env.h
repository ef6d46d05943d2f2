#pragma once

// The environment fixes of process entry that belong to an AppImage: the
// GStreamer registry in the application's cache directory, and the WebKit
// sandbox switch on systems whose AppArmor forbids unprivileged user
// namespaces (the web process would not start there). Plus the autostart
// switch test shared by the start-up code.
//
// Thread-safety: the two apply_ functions change the environment they are
// given; with the process environment they must run while the process has a
// single thread. is_autostart_launch is pure.

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "app/startup_env.h"

namespace vorn {

inline constexpr const char* kGstRegistryEnv = "GST_REGISTRY";
inline constexpr const char* kWebkitForceSandboxEnv = "WEBKIT_FORCE_SANDBOX";
inline constexpr std::string_view kGstRegistryFileName = "gstreamer-registry.bin";
inline constexpr const char* kAppArmorUsernsSwitch =
    "/proc/sys/kernel/apparmor_restrict_unprivileged_userns";
inline constexpr std::string_view kAutostartSwitch = "--vorn-autostart";
inline constexpr std::string_view kAppArmorSandboxNotice =
    "[vorn] AppArmor restricts unprivileged user namespaces on this system; launching WebKit "
    "without its sandbox so the app can start. Prefer the .deb package where possible.\n";

// Creates a directory with all missing parents; false on failure.
using MakeDirs = std::function<bool(const std::filesystem::path&)>;
using WriteText = std::function<void(std::string_view)>;

// create_directories with mode 0777 before the umask.
[[nodiscard]] bool make_dirs(const std::filesystem::path& dir);

// Only under an AppImage (APPIMAGE present, any value) and with GST_REGISTRY
// absent: points GST_REGISTRY at <cache base>/chat.vorn.desktop/gstreamer-registry.bin,
// the base being XDG_CACHE_HOME as it stands when present, else HOME/.cache.
// Without either base, or when the directory cannot be made, nothing changes.
// Returns true when it set the variable.
bool apply_gst_registry(StartupEnv& env, const MakeDirs& make = make_dirs);

// Only under an AppImage and with WEBKIT_FORCE_SANDBOX absent: when the
// AppArmor switch file reads "1" (white space around it ignored), writes the
// notice and sets WEBKIT_FORCE_SANDBOX=0. Any other content or a read failure
// changes nothing. Returns true when it set the variable.
bool apply_webkit_sandbox_switch(StartupEnv& env, const std::filesystem::path& switch_file,
                                 const WriteText& write_stderr);

// True when one of the arguments (the program path included) is exactly
// "--vorn-autostart".
[[nodiscard]] bool is_autostart_launch(std::span<const std::string> args);

} // namespace vorn
