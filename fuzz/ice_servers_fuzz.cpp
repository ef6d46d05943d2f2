// The `iceServers` of a link as the web interface sends them: arbitrary JSON
// text read as a list of ICE servers and checked for every route, and the
// text itself as one server URL.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <vorn/core/json_record.h>

#include "peerweave/direct/ice_servers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn::peerweave;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::vector<IceService> one = {{{text}, std::string("user"), std::string("secret")}};
  for (const auto route : {Route::direct, Route::lan, Route::friend_relay}) {
    (void)build_rtc_configuration(route, one, "vorn.example");
  }
  if (auto servers = vorn::core::json_read<std::vector<IceService>>(text)) {
    for (const auto route : {Route::direct, Route::lan, Route::friend_relay}) {
      (void)build_rtc_configuration(route, *servers, "vorn.example");
    }
  }
  return 0;
}
