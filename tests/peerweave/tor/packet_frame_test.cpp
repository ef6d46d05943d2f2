#include "peerweave/tor/packet_frame.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <gtest/gtest.h>

#include "wire_test_support.h"

namespace vorn::peerweave {
namespace {

using testing::bytes_of;
using testing::MemoryStream;
using testing::run_to_end;

std::vector<std::uint8_t> frame(std::uint32_t length, std::size_t payload_bytes) {
  std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(length >> 24),
                                  static_cast<std::uint8_t>(length >> 16),
                                  static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  bytes.resize(bytes.size() + payload_bytes, 0x5a);
  return bytes;
}

IoResult<std::vector<std::uint8_t>> read_from(MemoryStream& stream, std::size_t max) {
  return run_to_end([&] { return read_packet(stream, max); });
}

TEST(PacketFrame, AbcReadsAndWritesAsSevenBytes) {
  const std::vector<std::uint8_t> wire{0x00, 0x00, 0x00, 0x03, 0x61, 0x62, 0x63};
  MemoryStream in(wire, /*chunk=*/1);
  const auto packet = read_from(in, kHolderRequestMaxPacket);
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet.value(), bytes_of("abc"));

  MemoryStream out({});
  const auto payload = bytes_of("abc");
  ASSERT_TRUE(run_to_end([&] { return write_packet(out, payload); }));
  EXPECT_EQ(out.written(), wire);
  EXPECT_EQ(out.flushes(), 1);
}

struct SizeCase {
  const char* name;
  std::uint32_t length;
  std::size_t max;
  bool accepted;
};

TEST(PacketFrame, LengthsAgainstEachChannelMaximum) {
  const SizeCase cases[] = {
      {"zero", 0, kHolderRequestMaxPacket, false},
      {"onion socket maximum", 262'220, kOnionSocketMaxPacket, true},
      {"onion socket one over", 262'221, kOnionSocketMaxPacket, false},
      {"holder request maximum", 131'072, kHolderRequestMaxPacket, true},
      {"holder request one over", 131'073, kHolderRequestMaxPacket, false},
      {"holder answer maximum", 327'680, kHolderAnswerMaxPacket, true},
      {"holder answer one over", 327'681, kHolderAnswerMaxPacket, false},
      {"largest length field", 0xffffffffu, kHolderAnswerMaxPacket, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A refused frame carries a full payload too: the reader must not touch it.
    MemoryStream in(frame(c.length, c.accepted ? c.length : 16), /*chunk=*/65'536);
    const auto packet = read_from(in, c.max);
    if (c.accepted) {
      ASSERT_TRUE(packet);
      EXPECT_EQ(packet.value().size(), c.length);
    } else {
      ASSERT_FALSE(packet);
      EXPECT_EQ(packet.error().kind, IoErrorKind::invalid_data);
      EXPECT_EQ(packet.error().message, "Peerweave packet size");
      EXPECT_EQ(in.taken(), kFrameHeaderBytes);
    }
  }
}

TEST(PacketFrame, CutStreamGivesEndOfStreamAndNoPacket) {
  const std::vector<std::vector<std::uint8_t>> cuts{
      {},
      {0x00, 0x00},
      {0x00, 0x00, 0x00, 0x05, 0x61, 0x62},
  };
  for (const auto& cut : cuts) {
    SCOPED_TRACE(cut.size());
    MemoryStream in(cut, /*chunk=*/1);
    const auto packet = read_from(in, kOnionSocketMaxPacket);
    ASSERT_FALSE(packet);
    EXPECT_EQ(packet.error().kind, IoErrorKind::unexpected_eof);
  }
}

TEST(PacketFrame, BackToBackFramesOverASocketPairReadInOrder) {
  const auto first = bytes_of("first");
  std::vector<std::uint8_t> second(kOnionSocketMaxPacket, 0x42);
  std::vector<std::vector<std::uint8_t>> got;
  run_to_end([&]() -> boost::asio::awaitable<bool> {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::local::stream_protocol::socket a(executor), b(executor);
    boost::asio::local::connect_pair(a, b);
    AsioByteStream<boost::asio::local::stream_protocol::socket> writer(std::move(a)), reader(std::move(b));
    boost::asio::co_spawn(
        executor,
        [&]() -> boost::asio::awaitable<void> {
          auto one = co_await write_packet(writer, first);
          auto two = co_await write_packet(writer, second);
          EXPECT_TRUE(one && two);
        },
        boost::asio::detached);
    for (int i = 0; i < 2; ++i) {
      auto packet = co_await read_packet(reader, kOnionSocketMaxPacket);
      if (!packet) co_return false;
      got.push_back(std::move(*packet));
    }
    co_return true;
  });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], first);
  EXPECT_EQ(got[1], second);
}

TEST(PacketFrame, TimedReadEndsWhenItsDeadlinePasses) {
  boost::asio::io_context context;
  core::ManualClock clock;
  boost::asio::local::stream_protocol::socket a(context), b(context);
  boost::asio::local::connect_pair(a, b);
  AsioByteStream<boost::asio::local::stream_protocol::socket> silent(std::move(b));
  std::optional<IoResult<std::vector<std::uint8_t>>> result;
  boost::asio::co_spawn(
      context,
      [&]() -> boost::asio::awaitable<void> {
        auto reading = read_packet_within(clock, std::chrono::seconds(100), silent, 16);
        result.emplace(co_await std::move(reading));
      },
      boost::asio::detached);
  while (clock.sleeper_count() == 0) context.run_one();
  clock.advance(std::chrono::seconds(99));
  context.poll();
  EXPECT_FALSE(result);
  clock.advance(std::chrono::seconds(1));
  context.run();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().kind, IoErrorKind::timed_out);
}

} // namespace
} // namespace vorn::peerweave
