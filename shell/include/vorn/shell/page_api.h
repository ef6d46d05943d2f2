#pragma once

// The scripts that give pages of the application's own origin their API.

#include <string_view>

namespace vorn::shell {

// The name of the script world in which the bridge runs, apart from the page's scripts.
inline constexpr std::string_view kBridgeWorld = "vorn-bridge";
// The script message handler the bridge posts invokes to (only in the bridge world).
inline constexpr std::string_view kIpcHandlerName = "vornIpc";

// Main world: window.__VORN__ with core.invoke, event.listen/once/unlisten/emit/emitTo and
// Channel. Talks to the bridge with DOM events carrying strings.
[[nodiscard]] std::string_view page_api_script();
// Bridge world: forwards invokes to the host and host pushes (events, channel messages) to
// the main world.
[[nodiscard]] std::string_view bridge_script();

} // namespace vorn::shell
