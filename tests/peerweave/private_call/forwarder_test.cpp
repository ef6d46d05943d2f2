#include "peerweave/calls/forwarder/forwarder.h"

#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <gtest/gtest.h>

#include "peerweave/tor/tor_layer.h"
#include "wire_test_support.h"

namespace vorn::peerweave {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Local = asio::local::stream_protocol;

std::vector<std::uint8_t> frame(std::uint8_t first, std::size_t payload, std::uint8_t fill = 0x55) {
  std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(payload >> 8), static_cast<std::uint8_t>(payload)};
  if (payload > 0) bytes.push_back(first);
  bytes.resize(payload + 2, fill);
  return bytes;
}

std::vector<std::uint8_t> joined(std::initializer_list<std::vector<std::uint8_t>> frames) {
  std::vector<std::uint8_t> out;
  for (const auto& f : frames) out.insert(out.end(), f.begin(), f.end());
  return out;
}

void write_fd(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    done += static_cast<std::size_t>(n);
  }
}

// Everything the peer end receives until it ends or stays quiet for `quiet`;
// `ended` tells which.
std::vector<std::uint8_t> read_fd(int fd, std::chrono::milliseconds quiet, bool* ended = nullptr,
                                  std::size_t want = SIZE_MAX) {
  std::vector<std::uint8_t> out;
  if (ended) *ended = false;
  while (out.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
    std::uint8_t buffer[65536];
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      if (ended) *ended = true;
      break;
    }
    out.insert(out.end(), buffer, buffer + n);
  }
  return out;
}

// Waits until the forwarder has begun writing towards `fd` (bytes are there
// to read), without reading them.
void wait_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
}

// Waits until the forwarder has read everything written into `fd`'s pair,
// then gives it a moment to hand the frames on.
void wait_consumed(int fd) {
  for (int i = 0; i < 500; ++i) {
    int queued = 0;
    ASSERT_EQ(::ioctl(fd, SIOCOUTQ, &queued), 0);
    if (queued == 0) break;
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(50ms);
}

// A forwarding between two socket pairs on its own io thread: the test
// plays the far end of the private call stream (`call_peer`) and the local
// ICE (`loop_peer`) with plain blocking sockets.
class Forwarder : public ::testing::Test {
 protected:
  void SetUp() override {
    int call[2];
    int loop[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, call), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, loop), 0);
    call_peer = call[1];
    loop_peer = loop[1];
    call_ours = call[0];
    loop_ours = loop[0];
  }

  void start(core::Clock& clock) {
    auto call = std::make_unique<AsioByteStream<Local::socket>>(Local::socket(io, Local(), call_ours));
    auto loop = std::make_unique<AsioByteStream<Local::socket>>(Local::socket(io, Local(), loop_ours));
    auto stop = until_closed(stop_sender.subscribe());
    asio::co_spawn(io, forward_private_call_stream(std::move(call), std::move(loop), clock, std::move(stop)),
                   [this](std::exception_ptr error, ForwardResult result) {
                     if (error) result = ForwardResult{ForwardOutcome::failed, IoError{}};
                     done.set_value(result);
                   });
    thread = std::thread([this] { io.run(); });
  }

  ForwardResult result() {
    auto ready = done_future.wait_for(10s);
    EXPECT_EQ(ready, std::future_status::ready);
    return ready == std::future_status::ready ? done_future.get() : ForwardResult{};
  }

  void TearDown() override {
    stop_sender.send(true);
    work.reset();
    if (thread.joinable()) thread.join();
    ::close(call_peer);
    ::close(loop_peer);
  }

  // A small socket buffer makes the writer towards the local ICE stall soon.
  void shrink_towards_loop() {
    const int size = 4096;
    ::setsockopt(loop_ours, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(loop_peer, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }

  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{asio::make_work_guard(io)};
  core::WatchSender<bool> stop_sender{false};
  std::promise<ForwardResult> done;
  std::future<ForwardResult> done_future = done.get_future();
  std::thread thread;
  int call_peer = -1, loop_peer = -1, call_ours = -1, loop_ours = -1;
  core::SteadyClock steady;
  core::ManualClock manual;
};

TEST(FrameReader, MediaFramesGetTheDeadlineAndSeveralFramesOfOneReadStaySeparate) {
  core::ManualClock clock;
  const auto start = clock.now();
  struct Case {
    std::uint8_t first;
    bool media;
  };
  const std::vector<Case> cases{{0x80, true}, {0xBF, true}, {0x7F, false}, {0xC0, false}, {0x00, false}, {0x16, false}};
  std::vector<std::uint8_t> wire = frame(0, 0);  // a length-0 frame: control, never dropped
  for (const auto& c : cases) {
    const auto f = frame(c.first, 40);
    wire.insert(wire.end(), f.begin(), f.end());
  }
  auto frames = testing::run_to_end([&]() -> asio::awaitable<std::vector<ForwardFrame>> {
    testing::MemoryStream source(wire);
    FrameReader reader(source, clock);
    std::vector<ForwardFrame> out;
    for (;;) {
      auto next = co_await reader.next();
      EXPECT_TRUE(next.has_value());
      if (!next || !*next) break;
      out.push_back(std::move(**next));
    }
    co_return out;
  });
  ASSERT_EQ(frames.size(), cases.size() + 1);
  EXPECT_EQ(frames[0].bytes, frame(0, 0));
  EXPECT_FALSE(frames[0].deadline);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(frames[i + 1].bytes, frame(cases[i].first, 40));
    EXPECT_EQ(frames[i + 1].deadline.has_value(), cases[i].media) << int(cases[i].first);
    if (cases[i].media) EXPECT_EQ(*frames[i + 1].deadline, start + kMediaFrameDeadline);
  }
}

TEST(FrameReader, AnEndInsideAFrameIsAnError) {
  for (const auto& wire : {std::vector<std::uint8_t>{0x00}, std::vector<std::uint8_t>{0x00, 0x05, 0x80, 0x01}}) {
    auto outcome = testing::run_to_end([&]() -> asio::awaitable<IoResult<std::optional<ForwardFrame>>> {
      core::ManualClock clock;
      testing::MemoryStream source(wire, 1);
      FrameReader reader(source, clock);
      co_return co_await reader.next();
    });
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, IoErrorKind::unexpected_eof);
  }
}

TEST_F(Forwarder, FramesCrossBothWaysAndAnOrderlyEndHalfCloses) {
  start(steady);
  const auto inward = joined({frame(0, 0), frame(0x00, 20), frame(0x16, 300), frame(0x80, 1200), frame(0xC0, 3)});
  write_fd(call_peer, inward);
  EXPECT_EQ(read_fd(loop_peer, 2s, nullptr, inward.size()), inward);

  // The far end finishes sending: the local ICE sees the end, and the other
  // direction keeps running.
  ::shutdown(call_peer, SHUT_WR);
  bool ended = false;
  EXPECT_TRUE(read_fd(loop_peer, 2s, &ended).empty());
  EXPECT_TRUE(ended);
  const auto outward = joined({frame(0x80, 160), frame(0x00, 20)});
  write_fd(loop_peer, outward);
  EXPECT_EQ(read_fd(call_peer, 2s, nullptr, outward.size()), outward);

  // Both ended in order: the forwarding finished.
  ::shutdown(loop_peer, SHUT_WR);
  EXPECT_TRUE(read_fd(call_peer, 2s, &ended).empty());
  EXPECT_TRUE(ended);
  EXPECT_EQ(result().outcome, ForwardOutcome::finished);
}

TEST_F(Forwarder, ACutFrameClosesBothStreams) {
  start(steady);
  write_fd(call_peer, {0x00, 0x10, 0x80});
  ::shutdown(call_peer, SHUT_WR);
  const auto outcome = result();
  EXPECT_EQ(outcome.outcome, ForwardOutcome::failed);
  bool ended = false;
  EXPECT_TRUE(read_fd(loop_peer, 2s, &ended).empty());  // nothing of the cut frame
  EXPECT_TRUE(ended);
  EXPECT_TRUE(read_fd(call_peer, 2s, &ended).empty());
  EXPECT_TRUE(ended);
}

TEST_F(Forwarder, AStalledDestinationDropsMediaWhileStunWaits) {
  shrink_towards_loop();
  start(manual);  // media stays fresh however long the test takes
  const auto big = frame(0x16, 60'000);
  write_fd(call_peer, big);
  wait_readable(loop_peer);  // the writer has started on it and stalls
  std::vector<std::vector<std::uint8_t>> media;
  for (std::uint8_t i = 1; i <= 6; ++i) media.push_back(frame(0x80, 100, i));
  const auto stun = frame(0x00, 20, 0xAA);
  write_fd(call_peer, joined({media[0], media[1], media[2], media[3], media[4], media[5], stun}));
  wait_consumed(call_peer);  // all read: 4 queued, 2 dropped, the STUN waiting
  const auto expected = joined({big, media[0], media[1], media[2], media[3], stun});
  EXPECT_EQ(read_fd(loop_peer, 2s, nullptr, expected.size()), expected);
  EXPECT_TRUE(read_fd(loop_peer, 200ms).empty());
}

TEST_F(Forwarder, LateMediaIsNotWrittenButAStartedWriteIsFinished) {
  shrink_towards_loop();
  start(manual);
  const auto started = frame(0x80, 60'000, 0x01);
  write_fd(call_peer, started);
  wait_readable(loop_peer);
  const auto stun = frame(0x00, 20, 0xAA);
  write_fd(call_peer, joined({frame(0x80, 100, 0x02), frame(0xBF, 100, 0x03), stun}));
  wait_consumed(call_peer);
  manual.advance(200ms);
  const auto expected = joined({started, stun});
  EXPECT_EQ(read_fd(loop_peer, 2s, nullptr, expected.size()), expected);
  EXPECT_TRUE(read_fd(loop_peer, 200ms).empty());
}

TEST_F(Forwarder, AStopMidWriteEndsAtOnce) {
  shrink_towards_loop();
  start(steady);
  const auto big = frame(0x16, 60'000);
  write_fd(call_peer, big);
  wait_readable(loop_peer);
  stop_sender.send(true);
  EXPECT_EQ(result().outcome, ForwardOutcome::stopped);
  bool ended = false;
  const auto got = read_fd(loop_peer, 2s, &ended);
  EXPECT_TRUE(ended);
  EXPECT_LT(got.size(), big.size());  // the rest of the frame is never sent
}

} // namespace
} // namespace vorn::peerweave
