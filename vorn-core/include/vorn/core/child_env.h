#pragma once

// The environment of programs the host starts (openers, browsers, journal
// look-ups): nothing of an AppImage bundle reaches them (its variables, and
// search-path entries inside the bundle), nor the GDK backend or the library
// preloads that the host chose for itself at start-up. Every program the host
// starts gets its environment from child_environment (or from
// sanitize_child_env over the same inputs, when the caller adds its own
// variables after the clean-up).
//
// Thread-safety: the pure functions on any thread; the start-up flags are
// written once by start-up, before any child is started, and read anywhere.

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::core {

// The host environment as read at the moment of the call.
using EnvSnapshot = std::map<std::string, std::string>;

struct ChildEnvInputs {
  // Either start-up flag that says the host itself exported GDK_BACKEND=x11.
  bool host_forced_gdk_backend = false;
  // Entries the host itself put into LD_PRELOAD when it re-executed with the
  // system's libraries (empty when it did not).
  std::vector<std::string> host_preload_entries;
};

// The two ways start-up forces GDK_BACKEND=x11 (with VORN_SET_GDK_BACKEND=1)
// for the host itself; each is set once and never cleared.
struct HostBackendFlags {
  std::atomic<bool> system_frame_on_xwayland{false};
  std::atomic<bool> appimage_on_xwayland{false};
};

// The process's flags, written by start-up only.
[[nodiscard]] HostBackendFlags& host_backend_flags();

// Marks a re-execution of the host with the system's libraries in
// LD_PRELOAD: it is only done when no LD_PRELOAD was there before, so with
// this marker every LD_PRELOAD entry is the host's own.
inline constexpr const char* kHostPreloadedEnv = "VORN_HOST_WAYLAND_PRELOADED";

// The host environment now.
[[nodiscard]] EnvSnapshot current_environment();

// What the host did to its own environment: the start-up flags and, after a
// re-execution, its own LD_PRELOAD entries.
[[nodiscard]] ChildEnvInputs host_child_env_inputs(const EnvSnapshot& env, const HostBackendFlags& flags);

// One change to the inherited environment: a value to set, or none to remove.
using EnvChange = std::pair<std::string, std::optional<std::string>>;

// The roots of the running bundle: APPDIR as written and as resolved (none
// when APPDIR is unset, empty, relative or "/").
[[nodiscard]] std::vector<std::string> bundle_roots(const EnvSnapshot& env);

// Whether `path` lies in the bundle: one of `roots` is a leading run of its
// components, or a component begins with ".mount_" and is 7 bytes or longer.
[[nodiscard]] bool is_bundle_path(const std::vector<std::string>& roots, std::string_view path);

// The changes, in order, that clean the environment for a child.
[[nodiscard]] std::vector<EnvChange> sanitize_child_env(const EnvSnapshot& env, const ChildEnvInputs& inputs);

// `env` with `changes` applied, as NAME=value entries for execve.
[[nodiscard]] std::vector<std::string> apply_env_changes(const EnvSnapshot& env,
                                                         const std::vector<EnvChange>& changes);

// The cleaned environment of a program the host starts now, as NAME=value
// entries: the current environment through sanitize_child_env with the
// host's own inputs.
[[nodiscard]] std::vector<std::string> child_environment();

// Where a program the host starts is found in `search_path` (a PATH value):
// the first of its folders that holds `program` as a regular file the host
// may execute. An absolute name is taken as given; a relative one holding
// a "/" is refused (nullopt). Empty and relative folders are skipped, so
// nothing is ever run from the folder the host happens to be in.
[[nodiscard]] std::optional<std::string> find_program(std::string_view program, std::string_view search_path);

// child_environment as an execve/posix_spawn environment block: `data()` is
// valid, null-terminated, for as long as the block lives.
class ChildEnvBlock {
 public:
  ChildEnvBlock();
  ChildEnvBlock(const ChildEnvBlock&) = delete;
  ChildEnvBlock& operator=(const ChildEnvBlock&) = delete;
  [[nodiscard]] char** data() { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

} // namespace vorn::core
