#include "general/download_folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <system_error>

#include <fmt/format.h>
#include <vorn/core/atomic_file.h>

#include "vorn/core/files.h"
#include "vorn/core/text.h"
#include "vorn/core/utf8.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSystemAutostart = "/etc/xdg/autostart";
constexpr std::string_view kProtectedText = "Vorn can't save files in that folder. Pick another one.";
constexpr std::string_view kPickAgainText = "Pick your download folder again in Settings.";

// Top-level folders of the operating system that never hold user downloads.
constexpr std::array<std::string_view, 14> kSystemFolders = {
    "/bin", "/boot", "/dev", "/etc", "/lib", "/lib32", "/lib64", "/libx32", "/proc", "/run", "/sbin", "/sys", "/usr",
    "/var"};

std::optional<fs::path> canonical_of(const fs::path& path) {
  std::error_code error;
  auto canonical = fs::canonical(path, error);
  if (error) return std::nullopt;
  return canonical;
}

bool is_folder(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

std::vector<fs::path> canonical_all(const std::vector<fs::path>& paths) {
  std::vector<fs::path> out;
  for (const auto& path : paths) {
    if (auto canonical = canonical_of(path)) out.push_back(*canonical);
  }
  return out;
}

std::vector<fs::path> canonical_strings(const std::vector<std::string>& texts) {
  std::vector<fs::path> out;
  for (const auto& text : texts) {
    if (auto canonical = canonical_of(text)) out.push_back(*canonical);
  }
  return out;
}

std::optional<fs::path> canonical_default(const DownloadFolderContext& context) {
  auto folder = default_downloads_dir(context);
  if (!folder) return std::nullopt;
  return canonical_of(*folder);
}

bool scope_allows(const DownloadFolderContext& context, const fs::path& path) {
  return context.scope_allows && context.scope_allows(path);
}

std::optional<fs::path> home_folder(const EnvLookup& env) {
  if (auto home = env("HOME"); home && !home->empty()) return fs::path(*home);
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::array<char, 4096> buffer{};
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

// `inner` relative to `outer` by what is on disk: from the first of `inner`
// and its parents that is `outer`'s own folder (the same device and inode),
// under whatever spelling; none when `inner` is not inside. On a
// case-insensitive file system ".config/Autostart" is ".config/autostart"
// and a bind mount shows a folder under a second path; neither spelling
// leads the other's components, so the components alone would let a
// protected folder take downloads.
std::optional<fs::path> relative_on_disk(const fs::path& inner, const fs::path& outer) {
  if (is_inside(inner, outer)) return inner.lexically_relative(outer);
  struct stat root {};
  if (::stat(outer.c_str(), &root) != 0) return std::nullopt;
  for (fs::path folder = inner; !folder.empty(); folder = folder.parent_path()) {
    struct stat at {};
    if (::stat(folder.c_str(), &at) == 0 && at.st_dev == root.st_dev && at.st_ino == root.st_ino) {
      return inner.lexically_relative(folder);
    }
    if (folder == folder.parent_path()) break;
  }
  return std::nullopt;
}

bool is_inside_on_disk(const fs::path& inner, const fs::path& outer) {
  return relative_on_disk(inner, outer).has_value();
}

} // namespace

bool is_inside(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o) {
    if (o->empty()) continue;  // a trailing slash
    while (i != inner.end() && i->empty()) ++i;
    if (i == inner.end() || *i != *o) return false;
    ++i;
  }
  return true;
}

std::optional<fs::path> parse_user_download_dir(std::string_view user_dirs, const std::optional<fs::path>& home) {
  while (!user_dirs.empty()) {
    auto nl = user_dirs.find('\n');
    std::string_view line = user_dirs.substr(0, nl);
    user_dirs = nl == std::string_view::npos ? std::string_view{} : user_dirs.substr(nl + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";
    if (!line.starts_with(kKey)) continue;
    std::string_view value = line.substr(kKey.size());
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.remove_suffix(1);
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    if (value.starts_with("$HOME")) {
      if (!home) return std::nullopt;
      std::string_view rest = value.substr(5);
      if (!rest.empty() && rest.front() != '/') continue;
      while (rest.starts_with('/')) rest.remove_prefix(1);
      return rest.empty() ? *home : *home / std::string(rest);
    }
    if (value.starts_with('/')) return fs::path(std::string(value));
  }
  return std::nullopt;
}

DownloadFolderContext download_folder_context(const EnvLookup& env, ScopeAllows scope) {
  DownloadFolderContext context;
  context.home = home_folder(env);
  context.data_home = core::xdg_base_dir(core::XdgBase::data, env, context.home);
  context.config_home = core::xdg_base_dir(core::XdgBase::config, env, context.home);
  context.cache_home = core::xdg_base_dir(core::XdgBase::cache, env, context.home);
  if (context.data_home) {
    context.app_data_dir = *context.data_home / core::kAppIdentifier;
    context.app_local_data_dir = context.app_data_dir;
  }
  if (context.config_home) context.app_config_dir = *context.config_home / core::kAppIdentifier;
  if (context.cache_home) context.app_cache_dir = *context.cache_home / core::kAppIdentifier;
  std::error_code error;
  if (auto exe = fs::read_symlink("/proc/self/exe", error); !error) context.executable_dir = exe.parent_path();
  if (context.config_home) {
    if (auto text = core::try_read_file(*context.config_home / "user-dirs.dirs")) {
      context.xdg_download_dir = parse_user_download_dir(*text, context.home);
    }
  }
  context.scope_allows = std::move(scope);
  return context;
}

std::optional<fs::path> default_downloads_dir(const DownloadFolderContext& context) {
  const auto& user_dir = context.xdg_download_dir;
  const auto& home = context.home;
  if (user_dir && !home) {
    if (is_folder(*user_dir)) return user_dir;
    return std::nullopt;
  }
  bool names_home = false;
  if (user_dir && home) {
    auto a = canonical_of(*user_dir);
    auto b = canonical_of(*home);
    names_home = (a && b) ? *a == *b : *user_dir == *home;
  }
  if (user_dir && !names_home && is_folder(*user_dir)) return user_dir;
  if (!home) return std::nullopt;
  auto candidate = *home / "Downloads";
  if (is_folder(candidate)) return candidate;
  std::error_code error;
  fs::create_directories(candidate, error);
  if (is_folder(candidate)) return candidate;
  return home;
}

std::vector<fs::path> protected_download_roots(const DownloadFolderContext& context) {
  std::vector<fs::path> roots;
  for (const auto& root : {context.app_data_dir, context.app_local_data_dir, context.app_config_dir,
                           context.executable_dir}) {
    if (root) roots.push_back(*root);
  }
  if (context.config_home) roots.push_back(*context.config_home / "autostart");
  roots.emplace_back(kSystemAutostart);
  return roots;
}

bool is_system_or_private_folder(const fs::path& canonical, const DownloadFolderContext& context) {
  if (canonical == canonical.root_path()) return true;
  std::optional<fs::path> home = context.home ? canonical_of(*context.home) : std::nullopt;
  for (const auto& private_root : {context.app_cache_dir, context.config_home, context.data_home, context.cache_home}) {
    if (!private_root) continue;
    if (auto root = canonical_of(*private_root); root && is_inside_on_disk(canonical, *root)) return true;
  }
  if (home && *home != home->root_path()) {
    if (auto relative = relative_on_disk(canonical, *home)) {
      // Hidden folders of the home folder belong to programs (.ssh, .config, .mozilla...).
      return !relative->empty() && relative->begin()->string().starts_with('.');
    }
  }
  return std::any_of(kSystemFolders.begin(), kSystemFolders.end(),
                     [&](std::string_view folder) { return is_inside_on_disk(canonical, fs::path(folder)); });
}

std::optional<fs::path> download_folders_path(const DownloadFolderContext& context) {
  if (!context.app_data_dir) return std::nullopt;
  return *context.app_data_dir / kDownloadFoldersFile;
}

DownloadFolderRecord load_download_folders(const DownloadFolderContext& context) {
  auto path = download_folders_path(context);
  if (!path) return {};
  auto text = core::try_read_file(*path);
  if (!text || !core::is_valid_utf8(*text)) return {};
  auto record = core::json_read<DownloadFolderRecord>(*text);
  if (!record) return {};
  return std::move(record).value();
}

core::Expected<void, std::string> save_download_folders(const DownloadFolderContext& context,
                                                        const DownloadFolderRecord& record) {
  auto path = download_folders_path(context);
  if (!path) return core::unexpected(std::string("No app data folder"));
  if (auto made = core::create_parent_dirs(*path); !made) return made;
  auto text = core::json_dump(record);
  if (!text) return core::unexpected(text.error());
  auto written = core::write_file_atomically(*path, *text);
  if (!written) return core::unexpected(written.error().text());
  return {};
}

void remember_download_folder(DownloadFolderRecord& record, const std::string& folder) {
  std::erase(record.folders, folder);
  record.folders.insert(record.folders.begin(), folder);
  if (record.folders.size() > kMaxApprovedDownloadFolders) record.folders.resize(kMaxApprovedDownloadFolders);
}

core::Expected<void, std::string> download_folder_verdict(const fs::path& target,
                                                          const std::vector<fs::path>& protected_roots,
                                                          const std::vector<fs::path>& approved,
                                                          const std::optional<fs::path>& default_folder,
                                                          bool scope_allowed) {
  if (default_folder && *default_folder == target) return {};
  for (const auto& root : protected_roots) {
    if (is_inside_on_disk(target, root)) return core::unexpected(std::string(kProtectedText));
  }
  if (scope_allowed) return {};
  if (std::find(approved.begin(), approved.end(), target) != approved.end()) return {};
  return core::unexpected(std::string(kPickAgainText));
}

std::optional<std::string> check_download_target(const DownloadFolderContext& context, std::string_view directory,
                                                  const fs::path& candidate) {
  auto target = canonical_of(std::string(directory));
  if (!target) return std::string(kPickAgainText);
  auto default_folder = canonical_default(context);
  auto roots = canonical_all(protected_download_roots(context));
  auto approved = canonical_strings(load_download_folders(context).folders);
  bool scope = scope_allows(context, *target) || scope_allows(context, candidate);
  auto verdict = download_folder_verdict(*target, roots, approved, default_folder, scope);
  if (!verdict) return verdict.error();
  return std::nullopt;
}

std::mutex& download_folders_lock() {
  static std::mutex lock;
  return lock;
}

core::Expected<std::string, std::string> download_default_directory(const DownloadFolderContext& context) {
  auto folder = default_downloads_dir(context);
  if (!folder) return core::unexpected(std::string("Could not locate a downloads folder"));
  std::string text = core::utf8_lossy(folder->string());
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

core::Expected<std::string, std::string> download_approve_folder(const DownloadFolderContext& context,
                                                                 const std::string& path) {
  const auto not_a_folder = [&] { return core::unexpected(fmt::format("{} is not a folder", path)); };
  // The page cannot know the host's working directory: relative paths name nothing.
  if (!fs::path(path).is_absolute()) return not_a_folder();
  auto folder = canonical_of(path);
  if (!folder || !is_folder(*folder)) return not_a_folder();

  std::lock_guard lock(download_folders_lock());
  auto record = load_download_folders(context);
  auto default_folder = canonical_default(context);
  auto roots = canonical_all(protected_download_roots(context));
  auto approved = canonical_strings(record.folders);
  auto verdict = download_folder_verdict(*folder, roots, approved, default_folder, scope_allows(context, *folder));
  if (!verdict) return core::unexpected(verdict.error());
  remember_download_folder(record, folder->string());
  if (auto saved = save_download_folders(context, record); !saved) return core::unexpected(saved.error());
  return path;
}

core::Expected<bool, std::string> download_adopt_saved_folder(const DownloadFolderContext& context,
                                                              const std::optional<std::string>& path) {
  std::lock_guard lock(download_folders_lock());
  auto record = load_download_folders(context);
  if (record.adopted) return false;
  record.adopted = true;
  bool added = false;
  if (path && fs::path(*path).is_absolute()) {
    auto folder = canonical_of(*path);
    if (folder && is_folder(*folder)) {
      auto roots = canonical_all(protected_download_roots(context));
      bool refused = std::any_of(roots.begin(), roots.end(), [&](const fs::path& root) { return is_inside_on_disk(*folder, root); }) ||
                     is_system_or_private_folder(*folder, context);
      if (!refused) {
        remember_download_folder(record, folder->string());
        added = true;
      }
    }
  }
  if (auto saved = save_download_folders(context, record); !saved) return core::unexpected(saved.error());
  return added;
}

} // namespace vorn
