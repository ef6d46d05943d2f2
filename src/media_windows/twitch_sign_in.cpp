/*
 * Turns an authorization address into a checked request, then judges each navigation of the pop-up
 * against the redirect address found in that request. The `state` read at the start is kept for
 * comparison with the one that comes back.
 */
#include "media_windows/twitch_sign_in.h"

namespace vorn {

namespace {

namespace whatwg = core::whatwg;

// The first pair wins: for `state=a&state=b` the result is `a`. A key with no value gives an empty
// string, not nullopt.
std::optional<std::string> first_value(const whatwg::FormPairs& pairs, std::string_view key) {
  for (const auto& [name, value] : pairs) {
    if (name == key) return value;
  }
  return std::nullopt;
}

// Query and fragment are left out because the answer arrives in the redirect's query.
bool same_endpoint(const whatwg::Url& a, const whatwg::Url& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port && a.pathname() == b.pathname();
}

} // namespace

core::Expected<TwitchSignInRequest, std::string> read_twitch_sign_in_request(std::string_view auth_url) {
  auto auth = whatwg::parse(auth_url);
  if (!auth) return core::unexpected("invalid auth url: " + auth.error());
  // URL parsing drops a scheme's default port, so an explicit 443 passes here while 8443 is
  // refused.
  if (auth->scheme != "https" || auth->host != kTwitchAuthorizeHost || auth->port.has_value() ||
      !auth->username.empty() || !auth->password.empty()) {
    return core::unexpected(std::string("auth_url must be https on id.twitch.tv"));
  }
  const auto pairs = whatwg::form_urlencoded_parse(auth->query.value_or(""));
  auto redirect_text = first_value(pairs, "redirect_uri");
  if (!redirect_text) return core::unexpected(std::string("auth_url missing redirect_uri"));
  // An empty redirect would match every navigation of the pop-up.
  if (redirect_text->empty()) return core::unexpected(std::string("auth_url redirect_uri is empty"));
  auto redirect = whatwg::parse(*redirect_text);
  if (!redirect) return core::unexpected("invalid redirect_uri: " + redirect.error());
  if (redirect->scheme != "https" && redirect->scheme != "http") {
    return core::unexpected(std::string("invalid redirect_uri: not an http or https address"));
  }
  return TwitchSignInRequest{std::move(*auth), std::move(*redirect), first_value(pairs, "state")};
}

nlohmann::ordered_json to_json(const TwitchOAuthCallback& callback) {
  const auto value = [](const std::optional<std::string>& v) -> nlohmann::ordered_json {
    if (v) return *v;
    return nullptr;
  };
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["code"] = value(callback.code);
  out["state"] = value(callback.state);
  out["error"] = value(callback.error);
  return out;
}

std::optional<TwitchOAuthCallback> TwitchSignInWatch::match(std::string_view url) {
  auto target = whatwg::parse(url);
  if (!target || !same_endpoint(*target, request_.redirect)) return std::nullopt;
  TwitchOAuthCallback answer;
  // A repeated name overwrites the earlier value, so the last one counts here, unlike in
  // `first_value`.
  for (auto& [name, value] : whatwg::form_urlencoded_parse(target->query.value_or(""))) {
    if (name == "code") answer.code = std::move(value);
    else if (name == "state") answer.state = std::move(value);
    else if (name == "error") answer.error = std::move(value);
  }
  // Optionals are compared: absent on both sides matches, absent on one side only is a mismatch.
  if (answer.state != request_.state) {
    // Not the answer to the sign-in this pop-up started: its code is not passed on.
    answer.code.reset();
    answer.error = std::string(kStateMismatch);
  }
  // Set for a mismatch too, since that answer is also reported and must not be followed by a
  // cancel event.
  completed_.store(true);
  return answer;
}

} // namespace vorn
