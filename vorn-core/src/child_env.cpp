#include "vorn/core/child_env.h"

#include <algorithm>
#include <array>
#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

#include "vorn/core/utf8.h"

namespace vorn::core {
namespace {

constexpr std::array<std::string_view, 8> kSinglePaths = {
    "LD_PRELOAD", "GST_PLUGIN_SCANNER", "GDK_PIXBUF_MODULE_FILE", "GDK_PIXBUF_MODULEDIR",
    "GIO_MODULE_DIR", "GTK_EXE_PREFIX", "GTK_DATA_PREFIX", "PYTHONHOME"};
constexpr std::array<std::string_view, 12> kPathLists = {
    "LD_LIBRARY_PATH", "PATH", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS", "GTK_PATH", "GSETTINGS_SCHEMA_DIR",
    "GST_PLUGIN_PATH", "GST_PLUGIN_PATH_1_0", "GST_PLUGIN_SYSTEM_PATH", "GST_PLUGIN_SYSTEM_PATH_1_0",
    "QT_PLUGIN_PATH", "PERLLIB"};
constexpr std::array<std::string_view, 4> kAppImageVars = {"APPDIR", "APPIMAGE", "ARGV0", "OWD"};

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i)
    if (i == s.size() || s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  return out;
}

bool has_mount_component(std::string_view path) {
  for (auto c : split(path, '/'))
    if (c.size() >= 7 && c.starts_with(".mount_")) return true;
  return false;
}

// `root` is a leading run of whole components of `path`.
bool under_root(std::string_view root, std::string_view path) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  if (!path.starts_with(root)) return false;
  return path.size() == root.size() || path[root.size()] == '/' || root == "/";
}

} // namespace

std::vector<std::string> bundle_roots(const EnvSnapshot& env) {
  std::vector<std::string> roots;
  const auto it = env.find("APPDIR");
  if (it == env.end() || it->second.empty() || it->second.front() != '/') return roots;
  const std::filesystem::path dir(it->second);
  if (dir.relative_path().empty()) return roots;  // "/" itself, or only slashes
  roots.push_back(core::utf8_lossy(it->second));
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(dir, ec);
  if (!ec && std::find(roots.begin(), roots.end(), canonical.string()) == roots.end())
    roots.push_back(canonical.string());
  std::erase_if(roots, [](const std::string& r) { return r.size() < 2; });
  return roots;
}

bool is_bundle_path(const std::vector<std::string>& roots, std::string_view path) {
  const std::string text = core::utf8_lossy(path);
  for (const auto& r : roots)
    if (under_root(r, text)) return true;
  return has_mount_component(text);
}

std::vector<EnvChange> sanitize_child_env(const EnvSnapshot& env, const ChildEnvInputs& inputs) {
  std::vector<EnvChange> changes;
  const auto roots = bundle_roots(env);
  auto valid = [&](std::string_view name) -> const std::string* {
    const auto it = env.find(std::string(name));
    if (it == env.end() || !core::is_valid_utf8(it->second)) return nullptr;
    return &it->second;
  };
  for (auto name : kSinglePaths) {
    const auto* value = valid(name);
    if (!value) continue;
    if (name == "LD_PRELOAD") {
      // A list of libraries: bundle pieces and the host's own additions go,
      // plain names the user preloaded stay.
      std::string kept;
      bool dropped = false;
      for (auto piece : split(*value, ':')) {
        const bool host_own = std::find(inputs.host_preload_entries.begin(), inputs.host_preload_entries.end(),
                                        piece) != inputs.host_preload_entries.end();
        if (piece.empty() || host_own || is_bundle_path(roots, piece)) {
          dropped = true;
          continue;
        }
        kept += (kept.empty() ? "" : ":") + std::string(piece);
      }
      if (kept.empty()) changes.emplace_back(std::string(name), std::nullopt);
      else if (dropped) changes.emplace_back(std::string(name), kept);
      continue;
    }
    if (is_bundle_path(roots, *value)) changes.emplace_back(std::string(name), std::nullopt);
  }
  for (auto name : kPathLists) {
    const auto* value = valid(name);
    if (!value) continue;
    std::string kept;
    for (auto entry : split(*value, ':')) {
      if (entry.empty() || is_bundle_path(roots, entry)) continue;
      kept += (kept.empty() ? "" : ":") + std::string(entry);
    }
    if (kept.empty()) changes.emplace_back(std::string(name), std::nullopt);
    else changes.emplace_back(std::string(name), kept);
  }
  for (auto name : kAppImageVars) changes.emplace_back(std::string(name), std::nullopt);
  if (inputs.host_forced_gdk_backend) {
    changes.emplace_back("GDK_BACKEND", std::nullopt);
    changes.emplace_back("VORN_SET_GDK_BACKEND", std::nullopt);
  }
  return changes;
}

std::vector<std::string> apply_env_changes(const EnvSnapshot& env, const std::vector<EnvChange>& changes) {
  EnvSnapshot out = env;
  for (const auto& [name, value] : changes) {
    if (value) out[name] = *value;
    else out.erase(name);
  }
  std::vector<std::string> entries;
  for (const auto& [k, v] : out) entries.push_back(k + "=" + v);
  return entries;
}

HostBackendFlags& host_backend_flags() {
  static HostBackendFlags flags;
  return flags;
}

EnvSnapshot current_environment() {
  EnvSnapshot env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

ChildEnvInputs host_child_env_inputs(const EnvSnapshot& env, const HostBackendFlags& flags) {
  ChildEnvInputs inputs;
  inputs.host_forced_gdk_backend = flags.system_frame_on_xwayland.load() || flags.appimage_on_xwayland.load();
  const auto marker = env.find(kHostPreloadedEnv);
  const auto preload = env.find("LD_PRELOAD");
  if (marker != env.end() && marker->second == "1" && preload != env.end()) {
    for (const auto piece : split(preload->second, ':')) {
      if (!piece.empty()) inputs.host_preload_entries.emplace_back(piece);
    }
  }
  return inputs;
}

std::vector<std::string> child_environment() {
  const EnvSnapshot env = current_environment();
  return apply_env_changes(env, sanitize_child_env(env, host_child_env_inputs(env, host_backend_flags())));
}

std::optional<std::string> find_program(std::string_view program, std::string_view search_path) {
  if (program.find('/') != std::string_view::npos) {
    // Only an absolute name is taken as given: "bin/x" would be the current
    // folder's.
    if (program.front() != '/') return std::nullopt;
    return std::string(program);
  }
  for (const auto folder : split(search_path, ':')) {
    if (folder.empty() || folder.front() != '/') continue;
    const std::string path = std::string(folder) + "/" + std::string(program);
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

ChildEnvBlock::ChildEnvBlock() : entries_(child_environment()) {
  for (auto& entry : entries_) pointers_.push_back(entry.data());
  pointers_.push_back(nullptr);
}

} // namespace vorn::core
