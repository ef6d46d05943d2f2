// Request heads that any local program may send to the loopback YouTube page
// host. The page is only ever answered with a Host header among the allowed
// ones, by GET, on the player path; the answer is one of the four fixed ones.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "media_windows/youtube_embed_host.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  static const std::vector<std::string> allowed = {"vorn.localhost:4000", "127.0.0.1:4000"};
  (void)vorn::embed_request_head_complete(head);
  const auto answer = vorn::judge_embed_request(head, allowed, "PAGE");
  switch (answer.status) {
    case 200:
      if (answer.body != "PAGE" || head.find("GET") == std::string_view::npos) std::abort();
      if (head.find("/youtube-player") == std::string_view::npos) std::abort();
      break;
    case 403:
    case 404:
    case 405:
      if (answer.body == "PAGE") std::abort();
      break;
    default:
      std::abort();
  }
  const std::string bytes = vorn::write_embed_response(answer, "vorn-app://localhost");
  if (!bytes.starts_with("HTTP/1.1 ") || !bytes.ends_with(answer.body)) std::abort();
  return 0;
}
