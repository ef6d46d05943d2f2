#pragma once

// One grant of the access table: the windows (and page origins) from which a
// command key may be invoked. Plain data; any thread.

#include <string>
#include <vector>

namespace vorn {

enum class OriginContext { local, remote };

struct AccessEntry {
  OriginContext context = OriginContext::local;
  std::string remote_url_pattern;  // only for remote entries
  std::vector<std::string> window_patterns;
  std::vector<std::string> webview_patterns;
};

} // namespace vorn
