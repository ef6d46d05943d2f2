#pragma once

// Handing a link to the desktop's programs: xdg-open, gio open, $BROWSER and
// the usual browsers, tried in order with the cleaned child environment,
// until one takes the link. A program that exits 0, or is still running after
// 1.2 s, has taken it; one that exits otherwise refused it.
//
// Thread-safety: any thread; blocks up to 1.2 s per program it starts, so run
// it on the blocking pool.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn/core/child_env.h"
#include "vorn/core/expected.h"

namespace vorn::mini_browser {

// The one child-environment clean-up of the host, used here for every opener.
using core::ChildEnvInputs;
using core::EnvSnapshot;

struct OpenerCandidate {
  std::string program;
  std::vector<std::string> args;
};

// True when the text begins with "http://" or "https://", ASCII case ignored.
[[nodiscard]] bool is_http_url(std::string_view url);

// The candidates for `url`, in order (steam links only go to the first two).
[[nodiscard]] std::vector<OpenerCandidate> opener_candidates(std::string_view url, const EnvSnapshot& env);

// The name of the program that took the link, or the error text.
[[nodiscard]] core::Expected<std::string, std::string> open_with_system_opener(
    std::string_view url, const std::optional<std::string>& startup_id,
    const std::optional<std::string>& activation_token, const EnvSnapshot& env, const ChildEnvInputs& inputs);

} // namespace vorn::mini_browser
