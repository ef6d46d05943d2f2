// What reaches the OBS WHIP endpoint and its settings: the first byte picks
// the reader (request bytes so far, closed or not; an SDP offer; the text of
// `obs-whip.json`), the rest is its input. A complete request's body is never
// longer than what arrived nor than the cap, every answer can be written, and
// settings read back from their own text are the same settings.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "local_services/obs_settings.h"
#include "local_services/whip_http.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn;
  if (size < 1) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0:
    case 1: {
      const WhipRead read = read_whip_request(bytes, data[0] % 4 == 1);
      if (read.step != WhipReadStep::complete) break;
      if (read.request.body.size() > bytes.size() || read.request.body.size() > kWhipMaxBodyBytes) __builtin_trap();
      (void)route_whip_request(read.request, 8080, std::string(64, 'a'));
      (void)whip_resource_id(read.request.target);
      (void)whip_response_bytes(text_response("200 OK", read.request.body));
      break;
    }
    case 2: (void)analyze_obs_offer(bytes); break;
    case 3: {
      const auto settings = parse_obs_settings(bytes);
      if (!settings) break;
      const auto again = parse_obs_settings(obs_settings_text(*settings));
      if (!again || again->port != settings->port || again->token != settings->token || again->used != settings->used) {
        __builtin_trap();
      }
      break;
    }
  }
  return 0;
}
