// The beacon root of this test binary: generation 0 of the signer's keys.

#include "guard_test_support.h"
#include "peerweave/update_guard/beacon.h"

namespace vorn::peerweave {

std::string_view beacon_root_text() {
  static const std::string text = guard_test::root_text(0);
  return text;
}

} // namespace vorn::peerweave
