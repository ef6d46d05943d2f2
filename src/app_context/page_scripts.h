#pragma once

// The global script API injected into every page of the application, in
// injection order: the window shell's core page API (which defines
// window.__VORN__), then one wrapper per plugin. Each wrapper does nothing when
// window.__VORN__ is missing; otherwise it defines its property on it (neither
// writable nor enumerable) holding functions that invoke
// "plugin:<plugin>|<command>" through __VORN__.core.invoke. The core script must
// therefore run first.

#include <array>
#include <string_view>

namespace vorn {

struct PageScript {
  std::string_view what;      // e.g. "autostart plugin wrapper"
  std::string_view property;  // property on window.__VORN__; "" for the core API
  std::string_view plugin;    // plugin whose commands it invokes; "" for the core API
  std::string_view text;
};

inline constexpr std::size_t kPageScriptCount = 11;

// The eleven scripts, core API first.
[[nodiscard]] std::array<PageScript, kPageScriptCount> global_script_api();

} // namespace vorn
