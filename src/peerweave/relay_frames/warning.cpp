#include "peerweave/relay_frames/frame_checks.h"

namespace vorn::peerweave {

RelayWarningSlot& process_relay_warning_slot() {
  // Stateless clock; the slot lives as long as the process.
  static core::SteadyClock clock;
  static RelayWarningSlot slot(clock);
  return slot;
}

void warn_unexpected_relay_frame(std::string_view label, std::string_view frame) {
  process_relay_warning_slot().warn(label, frame);
}

} // namespace vorn::peerweave
