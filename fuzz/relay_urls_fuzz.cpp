// The relay URLs a page hands the relay open commands, through every
// admission rule: pool membership (with its normalised form), the Tor path's
// rules and the lifeline rules. Nothing may crash; an admitted URL must keep
// the limits each rule promises.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "peerweave/tor/relay_pool.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  const auto& pool = vorn::peerweave::built_in_relay_pool();
  if (vorn::peerweave::relay_url_in_pool(pool, url)) {
    if (!vorn::peerweave::normalized_relay_url(url)) std::abort();
  }
  if (auto target = vorn::peerweave::admit_tor_relay_url(url)) {
    if (url.size() > vorn::peerweave::kMaxRelayUrlBytes || target->host.empty() ||
        target->host.find('.') == std::string::npos || target->target.empty() || target->target[0] != '/') {
      std::abort();
    }
  }
  if (vorn::peerweave::public_relay_url(url)) {
    if (url.size() > vorn::peerweave::kMaxRelayUrlBytes || !vorn::peerweave::relay_target(url)) std::abort();
  }
  (void)vorn::peerweave::relay_log_label(pool.text(), url);
  return 0;
}
