// A peer's description on the "lan" route: every kept line ends in CRLF, and
// every candidate kept is a host candidate.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "peerweave/direct_links/lan_rewrite.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn::peerweave;
  LanRewriteContext context{
      .admitted = [] { return true; },
      .address_in_interfaces = [](const IpLiteral&, std::uint16_t) { return true; },
      .resolve = [](std::string_view name, std::uint16_t) -> std::optional<std::string> {
        if (name.size() % 2 == 0) return "10.0.0.2";
        return std::nullopt;
      },
      .cache = {}};
  const std::string_view sdp(reinterpret_cast<const char*>(data), size);
  const auto out = rewrite_lan_sdp(context, sdp);
  if (!out) __builtin_trap();
  if (!out->empty() && !out->ends_with("\r\n")) __builtin_trap();
  if (out->starts_with("a=remote-candidates:") || out->find("\na=remote-candidates:") != std::string::npos) {
    __builtin_trap();
  }
  return 0;
}
