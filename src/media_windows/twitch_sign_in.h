#pragma once

// The Twitch sign-in pop-up: the web interface passes the provider's
// authorization address; the host shows it in the window `twitch-oauth-popout`,
// catches the navigation to the redirect address before it loads, and hands
// {code, state, error} to the interface as `twitch-oauth:callback`. A pop-up
// that goes away without that gives one `twitch-oauth:cancelled`.
//
// The authorization address must be https on the provider's authorize host;
// the redirect is recognised by its parsed scheme, host, port and path (never
// by a text prefix, which look-alike addresses pass), and a `state` that
// differs from the one the interface sent is reported as an error with no code.
//
// Thread-safety: pure; any thread (the watch's flag is atomic). The pop-up
// window itself is in twitch_sign_in_window.h.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorn/core/expected.h"
#include "vorn/core/whatwg_url.h"

namespace vorn {

inline constexpr std::string_view kTwitchSignInLabel = "twitch-oauth-popout";
inline constexpr std::string_view kTwitchAuthorizeHost = "id.twitch.tv";
inline constexpr std::string_view kTwitchCallbackEvent = "twitch-oauth:callback";
inline constexpr std::string_view kTwitchCancelledEvent = "twitch-oauth:cancelled";
inline constexpr std::string_view kStateMismatch = "state_mismatch";

// What the pop-up is opened on and waits for.
struct TwitchSignInRequest {
  core::whatwg::Url auth;
  core::whatwg::Url redirect;
  std::optional<std::string> state;  // the `state` the interface sent, if any
};

// Reads the `authUrl` argument. Errors: "invalid auth url: <why>", "auth_url
// must be https on id.twitch.tv", "auth_url missing redirect_uri", "auth_url
// redirect_uri is empty", "invalid redirect_uri: <why>".
[[nodiscard]] core::Expected<TwitchSignInRequest, std::string> read_twitch_sign_in_request(std::string_view auth_url);

struct TwitchOAuthCallback {
  std::optional<std::string> code;
  std::optional<std::string> state;
  std::optional<std::string> error;
  friend bool operator==(const TwitchOAuthCallback&, const TwitchOAuthCallback&) = default;
};
// {"code", "state", "error"} in that order, null where absent.
[[nodiscard]] nlohmann::ordered_json to_json(const TwitchOAuthCallback& callback);

class TwitchSignInWatch {
 public:
  explicit TwitchSignInWatch(TwitchSignInRequest request) : request_(std::move(request)) {}

  // The answer when `url` is the redirect address (same scheme, host, port and
  // path), setting the completed flag; nothing for every other navigation.
  [[nodiscard]] std::optional<TwitchOAuthCallback> match(std::string_view url);
  [[nodiscard]] bool completed() const { return completed_.load(); }

 private:
  TwitchSignInRequest request_;
  std::atomic<bool> completed_{false};
};

} // namespace vorn
