#pragma once

// The Twitch sign-in pop-up window: opened on the authorization address, it
// catches the redirect with a TwitchSignInWatch and reports to the interface.
//
// Thread-safety: open_twitch_sign_in runs on the main thread;
// close_twitch_sign_in on any.

#include <string>
#include <string_view>

#include "media_windows/twitch_sign_in.h"
#include "vorn/shell/app.h"

namespace vorn {

// Opens the pop-up, or focuses the one that is open. Main thread.
// "create twitch oauth window: <why>" when the shell cannot make it.
core::Expected<void, std::string> open_twitch_sign_in(const shell::App& app, std::string_view auth_url);

// `twitch-oauth:callback` to every page, {code, state, error} in that order;
// a failed emit is dropped.
void emit_twitch_callback(const shell::App& app, const TwitchOAuthCallback& callback);

// Posts a close request for the pop-up, when it exists.
void close_twitch_sign_in(const shell::App& app);

} // namespace vorn
