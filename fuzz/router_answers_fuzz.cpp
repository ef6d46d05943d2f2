// Every reader of router answers over arbitrary bytes: SSDP answers, device
// descriptions, SOAP answers, NAT-PMP and PCP datagrams and lease files. The
// first byte picks the reader. A lease the reader accepts must write back and
// read again to the same record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "peerweave/port_mapping/igd.h"
#include "peerweave/port_mapping/leases.h"
#include "peerweave/port_mapping/natpmp.h"
#include "peerweave/port_mapping/pcp.h"

namespace pm = vorn::peerweave::port_mapping;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto kind = data[0] % 7;
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto router = boost::asio::ip::make_address_v4("192.168.1.1");
  const auto local = boost::asio::ip::make_address_v4("192.168.1.20");
  switch (kind) {
    case 0:
      (void)pm::parse_ssdp_answer(text, router);
      break;
    case 1:
      (void)pm::parse_device_description(text, "http://192.168.1.1:5000/rootDesc.xml", router);
      break;
    case 2:
      (void)pm::parse_mapping_entry_answer(200, text, local, 5000, "Vorn-0102030405060708090a0b0c");
      (void)pm::parse_mapping_entry_answer(500, text, local, 5000, "");
      (void)pm::parse_external_address_answer(200, text);
      break;
    case 3:
      (void)pm::judge_natpmp_address(bytes);
      (void)pm::judge_natpmp_map(bytes, 5000, pm::NatPmpAddress{boost::asio::ip::make_address_v4("203.0.114.7"), 7});
      (void)pm::judge_natpmp_delete(bytes, 5000);
      break;
    case 4: {
      const pm::Nonce nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
      (void)pm::judge_pcp_announce(bytes);
      for (std::uint32_t lifetime : {0u, 120u}) {
        const auto request = pm::pcp_map_request(local, 5000, nonce, lifetime, std::nullopt);
        (void)pm::judge_pcp_map(bytes, request, lifetime);
      }
      break;
    }
    case 5:
      (void)pm::is_trusted_gateway_url(text, router);
      break;
    default: {
      auto lease = pm::decode_lease(text);
      if (!lease) break;
      auto again = pm::decode_lease(pm::encode_lease(*lease));
      if (!again || !(*again == *lease)) std::abort();
      break;
    }
  }
  return 0;
}
