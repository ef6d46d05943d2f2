#include "sctp_window.h"

#include <algorithm>
#include <utility>

#include "media/sctp/dcsctp_transport.h"
#include "net/dcsctp/public/dcsctp_socket_factory.h"
#include "system_wrappers/include/clock.h"

namespace vorn::media_bindings {
namespace {

// The kit's SCTP sockets with the receive window replaced.
class WindowedSocketFactory : public dcsctp::DcSctpSocketFactory {
 public:
  explicit WindowedSocketFactory(std::size_t receive_window) : receive_window_(receive_window) {}

  std::unique_ptr<dcsctp::DcSctpSocketInterface> Create(absl::string_view log_prefix,
                                                        dcsctp::DcSctpSocketCallbacks& callbacks,
                                                        std::unique_ptr<dcsctp::PacketObserver> packet_observer,
                                                        const dcsctp::DcSctpOptions& options) override {
    dcsctp::DcSctpOptions windowed = options;
    windowed.max_receiver_window_buffer_size = std::max(receive_window_, options.mtu);
    return dcsctp::DcSctpSocketFactory::Create(log_prefix, callbacks, std::move(packet_observer), windowed);
  }

 private:
  std::size_t receive_window_;
};

} // namespace

std::unique_ptr<cricket::SctpTransportInternal> WindowedSctpTransportFactory::CreateSctpTransport(
    rtc::PacketTransportInternal* channel) {
  return std::make_unique<webrtc::DcSctpTransport>(network_thread_, channel, webrtc::Clock::GetRealTimeClock(),
                                                   std::make_unique<WindowedSocketFactory>(receive_window_));
}

} // namespace vorn::media_bindings
