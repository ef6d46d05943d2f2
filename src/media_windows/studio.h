#pragma once

// The Studio: a part of the web interface in a window of its own, labelled
// `studio`, loaded from the `vornstudio` scheme. It borrows the main window's
// session (token requests the main page answers) and talks to the voice call
// the main window holds (messages both ways). On this platform the Studio
// window is never opened by the host (opening it asks for the browser); the
// scheme and the routing answer as they must for an absent window.
//
// Thread-safety: the scheme handler, the synchronous commands and
// end_studio_session run on the main thread; the token table is behind one
// mutex, never held across an emission or a wait; studio_access_token runs on
// the async runtime.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "media_windows/studio_scheme.h"
#include "vorn/core/clock.h"
#include "vorn/core/expected.h"
#include "vorn/core/sync.h"
#include "vorn/shell/app.h"

namespace vorn {

inline constexpr std::string_view kStudioLabel = "studio";
inline constexpr std::string_view kStudioTokenRequestEvent = "studio-token-request";
inline constexpr std::string_view kStudioVoiceFromStudioEvent = "studio-voice-from-studio";
inline constexpr std::string_view kStudioVoiceToStudioEvent = "studio-voice-to-studio";
inline constexpr std::size_t kStudioMessageLimit = 65536;
inline constexpr std::chrono::seconds kStudioTokenWait{35};

inline constexpr std::string_view kStudioNeedsBrowser = "studio-needs-browser";
inline constexpr std::string_view kOnlyStudioBorrowsSession = "only the Studio window borrows the session";
inline constexpr std::string_view kOnlyMainLendsSession = "only the main window lends the session";
inline constexpr std::string_view kOnlyStudioTalksToCall = "only the Studio window talks to the call";
inline constexpr std::string_view kOnlyMainAnswersStudio = "only the main window answers Studio";
inline constexpr std::string_view kMainDroppedTokenRequest = "the main window dropped the request";
inline constexpr std::string_view kMainDidNotAnswer = "the main window did not answer";

// ---------------------------------------------------------------- session token

// The main page's answer: a token (or none), or an error text.
using StudioTokenAnswer = core::Expected<std::optional<std::string>, std::string>;

// A new pending request: its id (the first of the process is 1) and the end its answer arrives on.
[[nodiscard]] std::pair<std::uint64_t, core::ReplyReceiver<StudioTokenAnswer>> register_studio_token_request();
// Drops a pending request, closing its channel; an unknown id is ignored.
void forget_studio_token_request(std::uint64_t id);

// From the Studio window: relays a token request to the main window and waits
// up to 35 s on `clock` for its answer.
[[nodiscard]] boost::asio::awaitable<StudioTokenAnswer> studio_access_token(shell::App app, std::string caller,
                                                                            std::optional<std::string> held,
                                                                            core::ClockPtr clock);
// From the main window: completes request `id` with `error` when given, else `token`.
[[nodiscard]] core::Expected<void, std::string> studio_token_reply(std::string_view caller, std::uint64_t id,
                                                                   std::optional<std::string> token,
                                                                   std::optional<std::string> error);

// ---------------------------------------------------------------- windows and messages

[[nodiscard]] core::Expected<void, std::string> studio_voice_to_main(const shell::App& app, std::string_view caller,
                                                                     const std::string& message);
[[nodiscard]] core::Expected<void, std::string> studio_voice_to_studio(const shell::App& app, std::string_view caller,
                                                                       const std::string& message);
// Closes the Studio window when there is one and brings the main window back.
[[nodiscard]] core::Expected<void, std::string> end_studio_session(
    const shell::App& app, const std::function<void(const shell::App&)>& show_main_window);

} // namespace vorn
