#pragma once

// The environment of programs the host starts (openers, browsers, journal
// look-ups): nothing of an AppImage bundle reaches them (its variables, and
// search-path entries inside the bundle), nor the GDK backend or the library
// preloads that the host chose for itself at start-up.
//
// Thread-safety: pure; any thread.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::mini_browser {

// The host environment as read at the moment of the call.
using EnvSnapshot = std::map<std::string, std::string>;

struct ChildEnvInputs {
  // Either start-up flag that says the host itself exported GDK_BACKEND=x11.
  bool host_forced_gdk_backend = false;
  // Entries the host itself put into LD_PRELOAD when it re-executed with the
  // system's libraries (empty when it did not).
  std::vector<std::string> host_preload_entries;
};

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

} // namespace vorn::mini_browser
