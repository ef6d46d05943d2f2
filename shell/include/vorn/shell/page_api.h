#pragma once

// The scripts that give pages of the application's own origin their API.

#include <cstddef>
#include <string_view>

namespace vorn::shell {

// The name of the script world in which the bridge runs, apart from the page's scripts.
inline constexpr std::string_view kBridgeWorld = "vorn-bridge";
// The bridge's own handler (bridge world only): it registers each page load's invoke token.
inline constexpr std::string_view kBridgeHandlerName = "vornBridge";
// The handler the page API posts invokes to, in the page's world. Every frame's scripts
// can see it; the host answers only messages that begin with the current page load's token.
inline constexpr std::string_view kInvokeHandlerName = "vornInvoke";
// Dispatched on the window before a page load's first post to the invoke handler:
// the bridge then registers the token, once, ahead of that post.
inline constexpr std::string_view kRegisterTokenEvent = "vorn:ipc-register";
// A token is 16 random bytes as 32 lower-case hexadecimal digits.
inline constexpr std::size_t kInvokeTokenLength = 32;
// After the token: "<message JSON>" for one call; "\n<JSON>\n<JSON>..." for calls
// that travel together (JSON.stringify never writes a raw line end), whose reply
// is an array of their answers, with "#<number>" for a call not answered yet;
// and "#<number>", whose reply is that call's answer.
inline constexpr std::string_view kBatchSeparator = "\n";
inline constexpr std::string_view kWaitMark = "#";

// Main world: window.__VORN__ with core.invoke, event.listen/once/unlisten/emit/emitTo and
// Channel. Posts invokes to the host with the token the bridge hands it.
[[nodiscard]] std::string_view page_api_script();
// Bridge world: makes the page load's invoke token, hands it to the page API, registers it
// when the page API first asks, and forwards host pushes (events, channel messages) to the
// main world.
[[nodiscard]] std::string_view bridge_script();

} // namespace vorn::shell
