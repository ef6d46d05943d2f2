#pragma once

// Data channels whose SCTP receive window is set by us rather than left at
// the kit's 5 MiB. The window a receiver announces bounds what its peer keeps
// in flight, and the kit's SCTP sender walks every chunk in flight on each
// acknowledgement it handles (a consistency check its build keeps): a link
// with megabytes in flight spends its network thread on that walk, and its
// rate falls to a fraction of what the path carries. Both ends of a direct
// link are ours, so each end's window bounds the other's sender.
//
// Runs on the kit's network thread, as the kit's own SCTP factory does.

#include <cstddef>
#include <memory>

#include "api/transport/sctp_transport_factory_interface.h"
#include "rtc_base/thread.h"

namespace vorn::media_bindings {

class WindowedSctpTransportFactory : public webrtc::SctpTransportFactoryInterface {
 public:
  // `receive_window` bytes, at least one SCTP packet's worth.
  WindowedSctpTransportFactory(rtc::Thread* network_thread, std::size_t receive_window)
      : network_thread_(network_thread), receive_window_(receive_window) {}

  std::unique_ptr<cricket::SctpTransportInternal> CreateSctpTransport(
      rtc::PacketTransportInternal* channel) override;

 private:
  rtc::Thread* network_thread_;
  std::size_t receive_window_;
};

} // namespace vorn::media_bindings
