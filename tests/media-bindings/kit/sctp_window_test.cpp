// The SCTP receive window a factory's data channels announce: the kit's SCTP
// transports, made by WindowedSctpTransportFactory over in-memory packet
// transports, and the window (a_rwnd) each writes into its INIT chunk, which
// travels in clear at this layer. The window bounds what the peer keeps in flight, so an end
// that announced the kit's 5 MiB instead would let a direct link's sender
// pile up megabytes again.

#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "kit.h"
#include "media/sctp/sctp_transport_internal.h"
#include "p2p/base/fake_packet_transport.h"
#include "sctp_window.h"

namespace vorn::media_bindings {
namespace {

constexpr std::uint8_t kInitChunk = 1;
// Common header (12 bytes), chunk header (4), initiate tag (4), then a_rwnd.
constexpr std::size_t kWindowOffset = 20;

// A wire that keeps what its end sends and delivers nothing: each end's INIT
// goes out as soon as the wire is writable, with no answer needed.
class RecordingWire final : public rtc::FakePacketTransport {
 public:
  RecordingWire() : rtc::FakePacketTransport("recording") {}
  int SendPacket(const char* data, std::size_t length, const rtc::PacketOptions&, int) override {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    if (!init_window && length >= kWindowOffset + 4 && bytes[12] == kInitChunk) {
      init_window = (std::uint32_t{bytes[kWindowOffset]} << 24) | (std::uint32_t{bytes[kWindowOffset + 1]} << 16) |
                    (std::uint32_t{bytes[kWindowOffset + 2]} << 8) | std::uint32_t{bytes[kWindowOffset + 3]};
    }
    return static_cast<int>(length);
  }

  // The window of the first INIT sent.
  std::optional<std::uint32_t> init_window;
};

struct WindowCase {
  std::size_t asked;
  std::uint32_t announced;
};

// Both ends at once, each with a window of its own: what one asked for is
// what it announces, whatever the other asked; a window smaller than one SCTP
// packet is raised to a packet, so the link can still carry anything.
TEST(SctpWindow, EachEndAnnouncesTheWindowItsFactoryWasMadeWith) {
  const WindowCase cases[][2] = {
      {{256 * 1024, 256 * 1024}, {64 * 1024, 64 * 1024}},
      {{3 * 1024 * 1024, 3 * 1024 * 1024}, {1, 1191}},
  };
  auto network = rtc::Thread::CreateWithSocketServer();
  network->Start();
  for (const auto& ends : cases) {
    SCOPED_TRACE(::testing::Message() << "windows " << ends[0].asked << " and " << ends[1].asked);
    std::optional<std::uint32_t> announced[2];
    network->BlockingCall([&] {
      RecordingWire wires[2];
      std::unique_ptr<cricket::SctpTransportInternal> transports[2];
      for (int end = 0; end < 2; ++end) {
        WindowedSctpTransportFactory factory(network.get(), ends[end].asked);
        transports[end] = factory.CreateSctpTransport(&wires[end]);
        ASSERT_TRUE(transports[end]->Start(5000, 5000, 256 * 1024));
        // Writable: the end sends its INIT at once.
        wires[end].SetWritable(true);
        announced[end] = wires[end].init_window;
      }
      // The transports before the wires they hold.
      transports[0].reset();
      transports[1].reset();
    });
    for (int end = 0; end < 2; ++end) {
      ASSERT_TRUE(announced[end].has_value()) << "no INIT from end " << end;
      EXPECT_EQ(*announced[end], ends[end].announced) << "end " << end;
    }
  }
}

} // namespace
} // namespace vorn::media_bindings
