#pragma once

// Events between the host and its pages.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace vorn::shell {

struct Event {
  std::string name;
  nlohmann::json payload;
  // The label of the webview that emitted it; empty when the host emitted it.
  std::string source_webview;
};

using ListenerId = std::uint64_t;

} // namespace vorn::shell
