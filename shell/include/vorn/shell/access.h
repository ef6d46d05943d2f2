#pragma once

// The hook through which the application's access table judges every invoke before
// anything of the command runs.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vorn/shell/result.h"

namespace vorn::shell {

// Where a page came from: the application's own origin (its scheme or another scheme
// registered with the shell) or anything else.
enum class PageOrigin { local, remote };

// An access entry that admitted an invoke, as the access check reports it.
struct AccessEntry {
  PageOrigin context = PageOrigin::local;
  std::string remote_url_pattern;  // remote entries only
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::optional<std::uint32_t> scope;
};

// What the access check is asked about one invoke.
struct AccessRequest {
  std::string key;  // the command key exactly as invoked
  std::string window_label;
  std::string webview_label;
  PageOrigin origin = PageOrigin::remote;
  std::string url;
};

// The entries that admit the call, or the refusal text the page receives (for example
// "Command x not allowed by ACL"). Called on the main thread.
using AccessCheck = std::function<Result<std::vector<AccessEntry>>(const AccessRequest&)>;

} // namespace vorn::shell
