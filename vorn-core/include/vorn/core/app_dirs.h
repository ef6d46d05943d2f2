#pragma once

// The application's identity and its own directories (data, config, cache),
// resolved by one rule from the XDG base directory variables: a variable
// counts when it holds an absolute path (a relative one is invalid by the XDG
// rules and ignored), else HOME joined with the usual fallback when HOME is
// an absolute path. Nothing here creates a directory.
//
// Thread-safety: pure apart from reading the environment through `env`; any
// thread.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vorn/core/expected.h"

namespace vorn::core {

// The application identifier: the folder name under each XDG base directory.
inline constexpr std::string_view kAppIdentifier = "chat.vorn.desktop";

// Reads one environment variable; absent when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

[[nodiscard]] std::optional<std::string> process_env(const char* name);

enum class XdgBase { data, config, cache };

// "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME".
[[nodiscard]] const char* xdg_variable(XdgBase base);

// HOME when it holds an absolute path.
[[nodiscard]] std::optional<std::filesystem::path> home_from_env(const EnvLookup& env);

// The base directory: its variable when absolute, else `home` joined with
// ".local/share", ".config" or ".cache"; absent without either.
[[nodiscard]] std::optional<std::filesystem::path> xdg_base_dir(XdgBase base, const EnvLookup& env,
                                                                const std::optional<std::filesystem::path>& home);

// xdg_base_dir with HOME from home_from_env, or the error
// "Neither <variable> nor HOME names an absolute directory".
[[nodiscard]] Expected<std::filesystem::path, std::string> require_xdg_base_dir(XdgBase base,
                                                                                const EnvLookup& env = process_env);

// The application's directory under the base: require_xdg_base_dir joined
// with kAppIdentifier.
[[nodiscard]] Expected<std::filesystem::path, std::string> app_dir(XdgBase base,
                                                                   const EnvLookup& env = process_env);

} // namespace vorn::core
