#pragma once

// The resolved access table: for every command key (bare name for an
// application command, "plugin:<plugin>|<command>" for a plugin command) the
// entries that say from which windows and page origins it may be invoked,
// plus the plugins' global scopes. Built once while the application context is
// assembled and immutable afterwards, so any thread may read it.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <vorn/core/expected.h>

#include <vorn/shell/access.h>

namespace vorn {

// Where the calling page was loaded from: the application's own pages are
// local, everything else is remote with its URL.
struct CallerOrigin {
  bool remote = false;
  std::string url;
};

struct GlobalScope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

class AccessTable {
 public:
  AccessTable(std::map<std::string, std::vector<shell::AccessEntry>, std::less<>> allowed,
              std::map<std::string, GlobalScope, std::less<>> global_scopes)
      : allowed_(std::move(allowed)), global_scopes_(std::move(global_scopes)) {}

  // The entries that admit this invoke, or "Command <key> not allowed by ACL".
  // A child web view is judged by its own label and by its window's label.
  [[nodiscard]] core::Expected<std::vector<shell::AccessEntry>, std::string> check(
      std::string_view key, std::string_view window_label, std::string_view webview_label,
      const CallerOrigin& origin) const;

  [[nodiscard]] const std::map<std::string, std::vector<shell::AccessEntry>, std::less<>>& allowed()
      const noexcept {
    return allowed_;
  }
  // The global scope a plugin reads, or null when the plugin has none.
  [[nodiscard]] const GlobalScope* global_scope(std::string_view plugin) const;

 private:
  std::map<std::string, std::vector<shell::AccessEntry>, std::less<>> allowed_;
  std::map<std::string, GlobalScope, std::less<>> global_scopes_;
};

// The application's table: its permission sets granted to the window sets,
// the admitted plugin commands and the file-system scope.
[[nodiscard]] AccessTable build_application_access_table();

// Shell-style glob over a whole label, case-sensitive: "*" matches any run of
// characters (the empty run included); "/" and a leading "." are ordinary.
[[nodiscard]] bool label_matches(std::string_view pattern, std::string_view label) noexcept;

// "Command <key> not allowed by ACL"
[[nodiscard]] std::string not_allowed_text(std::string_view key);

} // namespace vorn
