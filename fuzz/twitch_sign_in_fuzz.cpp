// The Twitch sign-in pop-up's readers: the authorization address a page
// passes, then every navigation address the pop-up may see, matched against it.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "media_windows/twitch_sign_in.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first line is the authorization address, the rest one navigation.
  const auto split = input.find('\n');
  const std::string_view auth = input.substr(0, split);
  const std::string_view navigation = split == std::string_view::npos ? input : input.substr(split + 1);
  auto request = vorn::read_twitch_sign_in_request(auth);
  if (!request) {
    request = vorn::read_twitch_sign_in_request(
        "https://id.twitch.tv/oauth2/authorize?redirect_uri=https%3A%2F%2Fapp.example%2Fcb&state=s");
  }
  vorn::TwitchSignInWatch watch(*request);
  if (auto answer = watch.match(navigation)) (void)vorn::to_json(*answer).dump();
  return 0;
}
