// The kit's UDP sockets as the standard factories make them: the bound
// address asked once, and arrival times read only where asked for.

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <memory>

#include <gtest/gtest.h>

#include "lean_udp_socket.h"
#include "rtc_base/ip_address.h"
#include "rtc_base/thread.h"

namespace vorn::media_bindings {
namespace {

class LeanUdpSockets : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    thread_ = rtc::Thread::CreateWithSocketServer();
    thread_->Start();
  }
  void TearDown() override { thread_->Stop(); }
  template <typename F>
  auto run(F&& step) {
    return thread_->BlockingCall(std::forward<F>(step));
  }
  std::unique_ptr<rtc::Thread> thread_;
};

TEST_P(LeanUdpSockets, KeepTheirBoundAddressAndReadWithArrivalTimesOnlyWhereAsked) {
  const bool arrival_times = GetParam();
  run([&] {
    LeanUdpSocketFactory factory(thread_->socketserver(), arrival_times);
    const rtc::SocketAddress loopback(rtc::IPAddress(INADDR_LOOPBACK), 0);
    std::unique_ptr<rtc::Socket> a(factory.CreateSocket(AF_INET, SOCK_DGRAM));
    std::unique_ptr<rtc::Socket> b(factory.CreateSocket(AF_INET, SOCK_DGRAM));
    ASSERT_NE(dynamic_cast<LeanUdpSocket*>(a.get()), nullptr);
    // Streams are the inner factory's own.
    std::unique_ptr<rtc::Socket> stream(factory.CreateSocket(AF_INET, SOCK_STREAM));
    EXPECT_EQ(dynamic_cast<LeanUdpSocket*>(stream.get()), nullptr);

    // Not bound yet: no port, and nothing kept.
    EXPECT_EQ(a->GetLocalAddress().port(), 0);
    ASSERT_EQ(a->Bind(loopback), 0);
    ASSERT_EQ(b->Bind(loopback), 0);
    const rtc::SocketAddress bound = a->GetLocalAddress();
    EXPECT_NE(bound.port(), 0);
    EXPECT_EQ(bound.ipaddr(), loopback.ipaddr());
    EXPECT_EQ(a->GetLocalAddress(), bound);
    EXPECT_NE(b->GetLocalAddress(), bound);

    const std::array<char, 3> sent{'v', 'r', 'n'};
    ASSERT_EQ(b->SendTo(sent.data(), sent.size(), bound), 3);
    std::array<char, 16> got{};
    rtc::SocketAddress from;
    std::int64_t timestamp = 0;
    // Loopback delivers before the send returns.
    ASSERT_EQ(a->RecvFrom(got.data(), got.size(), &from, &timestamp), 3);
    EXPECT_EQ(std::string(got.data(), 3), "vrn");
    EXPECT_EQ(from, b->GetLocalAddress());
    if (arrival_times) {
      EXPECT_GT(timestamp, 0);
    } else {
      EXPECT_EQ(timestamp, -1);
    }

    // A closed socket is bound to nothing any more.
    ASSERT_EQ(a->Close(), 0);
    EXPECT_NE(a->GetLocalAddress(), bound);
  });
}

INSTANTIATE_TEST_SUITE_P(ArrivalTimes, LeanUdpSockets, ::testing::Bool());

} // namespace
} // namespace vorn::media_bindings
