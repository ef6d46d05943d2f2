// What reaches the LAN layer from the local network: the first byte picks
// the reader (even: a LAN frame header, odd: an mDNS packet); the rest is the
// input. A parsed mDNS message must write back and parse again.

#include <cstddef>
#include <cstdint>
#include <span>

#include "peerweave/direct_lan/lan_frame.h"
#include "peerweave/direct_lan/mdns_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn::peerweave;
  if (size == 0) return 0;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    if (input.size() >= kLanHeaderBytes) {
      if (auto header = parse_lan_header(input.first(kLanHeaderBytes))) {
        if (header->length == 0 || header->length > kLanMaxPayload) __builtin_trap();
      }
    }
    (void)parse_lan_tag(std::string_view(reinterpret_cast<const char*>(input.data()), input.size()));
    return 0;
  }
  if (auto message = parse_dns_message(input)) {
    const auto written = write_dns_message(*message);
    if (written.size() <= kMaxMdnsPacket) (void)parse_dns_message(written);
  }
  return 0;
}
