// The friend relay's handling of datagrams from the network: the STUN
// decoder with its integrity and address readers, then the whole TURN
// transport with one open session. A message the decoder accepts must keep
// its attributes inside the datagram.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "peerweave/friend_relay/transport.h"

namespace fr = vorn::peerweave::friend_relay;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  if (const auto m = fr::stun::decode(bytes)) {
    for (const auto& a : m->attributes) {
      if (a.value.data() < data || a.value.data() + a.value.size() > data + size) std::abort();
      if (a.type == fr::stun::attr::xor_peer_address) (void)fr::stun::decode_xor_address(a.value, m->transaction_id);
    }
    const std::uint8_t key[16] = {};
    (void)fr::stun::integrity_matches(*m, key);
  }
  static const auto now = fr::TimePoint{} + std::chrono::hours(1000);
  static const fr::Endpoint advertised(boost::asio::ip::make_address("127.0.0.1"), 3478);
  static auto state = fr::RelayTransportState::create(advertised, boost::asio::ip::make_address("127.0.0.1"), now);
  fr::RelaySessions sessions;
  sessions.emplace("s", fr::new_relay_session({}, 2'000'000'000'000, now + std::chrono::seconds(60), advertised, now));
  const fr::Endpoint source(boost::asio::ip::make_address("127.0.0.1"), 40000);
  (void)fr::handle_relay_datagram(state, sessions, source, bytes, now, 1'766'000'000'000);
  return 0;
}
