#include "mini_browser/system_opener.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>


namespace vorn::mini_browser {
namespace {

std::string lower_prefix(std::string_view s, std::size_t n) {
  std::string out(s.substr(0, n));
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

bool unicode_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && unicode_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && unicode_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The program's path in the child's PATH (as given when it holds a "/").
std::optional<std::string> find_program(const std::string& program, const std::vector<std::string>& child_env) {
  std::string_view path;
  for (const auto& e : child_env)
    if (e.starts_with("PATH=")) path = std::string_view(e).substr(5);
  return core::find_program(program, path);
}

// Waits for a child that took the link and stays running, so that it never
// lingers as a zombie.
void reap_later(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

} // namespace

bool is_http_url(std::string_view url) {
  return lower_prefix(url, 7) == "http://" || lower_prefix(url, 8) == "https://";
}

std::vector<OpenerCandidate> opener_candidates(std::string_view url, const EnvSnapshot& env) {
  const std::string u(url);
  std::vector<OpenerCandidate> out = {{"xdg-open", {u}}, {"gio", {"open", u}}};
  if (!is_http_url(url)) return out;
  if (const auto it = env.find("BROWSER"); it != env.end()) {
    const auto browser = trim(it->second);
    if (!browser.empty() && browser.find('%') == std::string_view::npos &&
        std::none_of(browser.begin(), browser.end(), [](char c) { return unicode_space(static_cast<unsigned char>(c)); }))
      out.push_back({std::string(browser), {u}});
  }
  for (const char* p : {"x-www-browser", "sensible-browser", "firefox", "chromium", "google-chrome-stable",
                        "google-chrome", "brave-browser"})
    out.push_back({p, {u}});
  return out;
}

core::Expected<std::string, std::string> open_with_system_opener(std::string_view url,
                                                                 const std::optional<std::string>& startup_id,
                                                                 const std::optional<std::string>& activation_token,
                                                                 const EnvSnapshot& env, const ChildEnvInputs& inputs) {
  auto changes = core::sanitize_child_env(env, inputs);
  changes.emplace_back("DESKTOP_STARTUP_ID", startup_id && !startup_id->empty() ? startup_id : std::nullopt);
  changes.emplace_back("XDG_ACTIVATION_TOKEN",
                       activation_token && !activation_token->empty() ? activation_token : std::nullopt);
  const auto child_env = core::apply_env_changes(env, changes);
  std::vector<char*> envp;
  for (const auto& e : child_env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::optional<std::string> workdir;
  if (const auto home = env.find("HOME"); home != env.end()) {
    std::error_code ec;
    if (std::filesystem::is_directory(home->second, ec)) workdir = home->second;
  }

  std::string pending;
  bool refused = false;
  for (const auto& candidate : opener_candidates(url, env)) {
    const auto path = find_program(candidate.program, child_env);
    if (!path) {
      if (!refused) pending = candidate.program + ": " + std::strerror(ENOENT);
      continue;
    }
    std::vector<std::string> argv_s = {candidate.program};
    argv_s.insert(argv_s.end(), candidate.args.begin(), candidate.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    if (workdir) posix_spawn_file_actions_addchdir_np(&actions, workdir->c_str());
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, path->c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      if (!refused) pending = candidate.program + ": " + std::strerror(rc);
      continue;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1200);
    bool next = false;
    for (;;) {
      int status = 0;
      const pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return candidate.program;
        pending = candidate.program + " refused the url";
        refused = true;
        next = true;
        break;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        // The status cannot be read: no proof the link was taken, so the
        // next candidate gets it.
        if (!refused) pending = candidate.program + ": " + std::strerror(errno);
        next = true;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        reap_later(pid);
        return candidate.program;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (next) continue;
  }
  return core::unexpected(pending);
}

} // namespace vorn::mini_browser
