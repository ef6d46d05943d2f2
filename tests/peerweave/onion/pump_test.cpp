// The onion socket pump over a real TLS stream on a socket pair, on the
// manual clock: event order, the read deadline, the inbound volume window,
// frames a peer must not send, sends answered after the flush, and the
// closed signals.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <gtest/gtest.h>

#include "onion_test_support.h"
#include "peerweave/tor/packet_frame.h"
#include "peerweave/tor/socket_tasks.h"
#include "peerweave/tor/tls.h"
#include "vorn/core/clock.h"

namespace vorn::peerweave {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::RecordingChannel;
using testing::run_for;
using testing::settle;
using LocalSocket = asio::local::stream_protocol::socket;
using Reply = core::ReplyReceiver<core::Expected<void, std::string>>;

constexpr const char* kSocketId = "00112233445566778899aabbccddeeff";

std::vector<std::uint8_t> filled(std::size_t size, std::uint8_t value) {
  return std::vector<std::uint8_t>(size, value);
}

// One pump on our end of a TLS stream; the test plays the peer on the other.
class PumpTest : public ::testing::Test {
 protected:
  void SetUp() override { start(false); }

  // A fresh pump (and peer); with `refuse` the channel refuses every event.
  void start(bool refuse) {
    channel_ = std::make_shared<RecordingChannel>(1);
    channel_->refuse = refuse;
    ended_ = false;
    runtime_closed_.emplace(false);
    socket_closed_.emplace(false);
    LocalSocket a(io_), b(io_);
    asio::local::connect_pair(a, b);
    const auto our_seed = testing::random_seed();
    const auto peer_seed = testing::random_seed();
    peer_key_ = ed25519_public_key(peer_seed);
    auto client = client_tls_config(our_seed, peer_key_).value();
    auto server = server_tls_config(peer_seed, DeviceKeySet{ed25519_public_key(our_seed)}).value();
    using Result = core::Expected<std::unique_ptr<TlsStream>, std::string>;
    std::optional<Result> ours, theirs;
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
      ours = co_await TlsStream::handshake(client, std::make_unique<AsioByteStream<LocalSocket>>(std::move(a)));
    }, asio::detached);
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
      theirs = co_await TlsStream::handshake(server, std::make_unique<AsioByteStream<LocalSocket>>(std::move(b)));
    }, asio::detached);
    ASSERT_TRUE(settle(io_, [&] { return ours && theirs; }));
    ASSERT_TRUE(ours->has_value() && theirs->has_value());
    peer_ = std::move(theirs->value());

    auto [sender, receiver] = core::make_bounded_queue<OnionSocketSend>(kOnionSocketQueue);
    queue_.emplace(std::move(sender));
    asio::co_spawn(io_,
                   tor_socket_pump(clock_, std::move(ours->value()), peer_key_, kSocketId, channel_,
                                   std::move(receiver), runtime_closed_->subscribe(), socket_closed_->subscribe()),
                   [this](std::exception_ptr) { ended_ = true; });
    if (refuse) return;
    ASSERT_TRUE(settle(io_, [&] { return channel_->sent.size() == 1; }));
  }

  // The peer writes frames of these payloads one after another.
  void peer_writes(std::vector<std::vector<std::uint8_t>> packets, bool* done = nullptr) {
    asio::co_spawn(io_, [this, packets = std::move(packets), done]() -> asio::awaitable<void> {
      for (const auto& packet : packets) {
        if (!co_await write_packet(*peer_, packet)) break;
      }
      if (done) *done = true;
    }, asio::detached);
  }

  Reply queue_send(std::vector<std::uint8_t> packet) {
    auto [written, answer] = core::make_reply<core::Expected<void, std::string>>();
    EXPECT_TRUE(queue_->try_send(OnionSocketSend{std::move(packet), std::move(written)}).has_value());
    return std::move(answer);
  }

  asio::io_context io_;
  core::ManualClock clock_;
  DeviceKey peer_key_{};
  std::unique_ptr<TlsStream> peer_;
  std::optional<core::QueueSender<OnionSocketSend>> queue_;
  std::optional<core::WatchSender<bool>> runtime_closed_;
  std::optional<core::WatchSender<bool>> socket_closed_;
  std::shared_ptr<RecordingChannel> channel_;
  bool ended_ = false;
};

TEST_F(PumpTest, ReadyComesFirstThenPacketsInOrderBothWays) {
  EXPECT_EQ(channel_->sent[0],
            std::string(R"({"type":"ready","socketId":")") + kSocketId + R"(","remoteTlsDeviceKey":")" +
                to_lower_hex(peer_key_) + "\"}");
  peer_writes({{1}, filled(kOnionSocketMaxPacket, 7), {2, 3}});
  ASSERT_TRUE(settle(io_, [&] { return channel_->sent.size() == 4; }));
  EXPECT_EQ(channel_->sent[1], std::string(R"({"type":"packet","socketId":")") + kSocketId + R"(","packet":[1]})");
  EXPECT_EQ(channel_->sent[3], std::string(R"({"type":"packet","socketId":")") + kSocketId + R"(","packet":[2,3]})");

  // Our sends reach the peer and are answered once flushed.
  auto first = queue_send({9, 8, 7});
  auto second = queue_send(filled(kOnionSocketMaxPacket, 1));
  std::optional<IoResult<std::vector<std::uint8_t>>> got1, got2;
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
    got1 = co_await read_packet(*peer_, kOnionSocketMaxPacket);
    got2 = co_await read_packet(*peer_, kOnionSocketMaxPacket);
  }, asio::detached);
  ASSERT_TRUE(settle(io_, [&] { return got2.has_value(); }));
  EXPECT_EQ(got1->value(), (std::vector<std::uint8_t>{9, 8, 7}));
  EXPECT_EQ(got2->value().size(), kOnionSocketMaxPacket);
  std::optional<core::Expected<core::Expected<void, std::string>, core::ReplyError>> a1, a2;
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
    a1 = co_await first.receive();
    a2 = co_await second.receive();
  }, asio::detached);
  ASSERT_TRUE(settle(io_, [&] { return a2.has_value(); }));
  EXPECT_TRUE(a1->has_value() && a1->value().has_value());
  EXPECT_TRUE(a2->has_value() && a2->value().has_value());
  EXPECT_FALSE(ended_);
}

TEST_F(PumpTest, SilenceOf100SecondsEndsButAPacketEvery99SecondsDoesNot) {
  for (int i = 0; i < 4; ++i) {
    clock_.advance(99s);
    peer_writes({{static_cast<std::uint8_t>(i + 1)}});
    ASSERT_TRUE(settle(io_, [&] { return channel_->sent.size() == static_cast<std::size_t>(i + 2); }));
  }
  EXPECT_FALSE(ended_);
  clock_.advance(99s);
  testing::run_for(io_, 20ms);
  EXPECT_FALSE(ended_);
  clock_.advance(1s);
  EXPECT_TRUE(settle(io_, [&] { return ended_; }));
}

TEST_F(PumpTest, SevenFullPacketsInOneSecondPassAndTheEighthEndsTheSocket) {
  std::vector<std::vector<std::uint8_t>> packets(8, filled(kOnionSocketMaxPacket, 5));
  peer_writes(std::move(packets));
  ASSERT_TRUE(settle(io_, [&] { return ended_; }));
  EXPECT_EQ(channel_->count("packet"), 7u);  // 1,835,540 bytes; the eighth would make 2,097,760
}

TEST_F(PumpTest, FullPacketsSpreadOverWindowsAllPass) {
  for (int i = 0; i < 10; ++i) {
    peer_writes({filled(kOnionSocketMaxPacket, 5)});
    ASSERT_TRUE(settle(io_, [&] { return channel_->count("packet") == static_cast<std::size_t>(i + 1); }));
    // Each window restarts with the packet that arrives a whole second later.
    clock_.advance(1s);
  }
  EXPECT_FALSE(ended_);
}

TEST_F(PumpTest, FramesAPeerMustNotSendEndTheSocketUnread) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> raw;
    bool peer_closes;  // otherwise the socket must end with the peer still there
  };
  ASSERT_EQ((std::size_t{0x04} << 16) + 0x4d, kOnionSocketMaxPacket + 1);
  const Case cases[] = {
      {"262,221 bytes announced", {0x00, 0x04, 0x00, 0x4d, 1, 2, 3}, false},
      {"0 bytes announced", {0x00, 0x00, 0x00, 0x00}, false},
      {"a truncated frame", {0x00, 0x00, 0x00, 0x0a, 1, 2, 3, 4, 5}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (&c != &cases[0]) start(false);
    bool written = false;
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
      (void)co_await peer_->write_all(c.raw);
      (void)co_await peer_->flush();
      written = true;
    }, asio::detached);
    ASSERT_TRUE(settle(io_, [&] { return written; }));
    if (c.peer_closes) peer_.reset();
    ASSERT_TRUE(settle(io_, [&] { return ended_; }));
    EXPECT_EQ(channel_->count("packet"), 0u);
  }
}

// The page and the peer each send more than the transport holds, the peer
// reading only once its own writing is done: the socket must keep reading
// while its writes wait, or neither end would move again until the write
// deadline cut the socket off.
TEST_F(PumpTest, BothWaysAtOnceBeyondTheTransportBuffersNeitherEndStops) {
  std::vector<std::vector<std::uint8_t>> packets(6, filled(kOnionSocketMaxPacket, 3));
  std::vector<Reply> sends;
  for (int i = 0; i < 6; ++i) sends.push_back(queue_send(filled(kOnionSocketMaxPacket, 4)));
  bool peer_wrote = false;
  std::size_t peer_read = 0;
  asio::co_spawn(io_, [&, packets]() -> asio::awaitable<void> {
    for (const auto& packet : packets) {
      if (!co_await write_packet(*peer_, packet)) co_return;
    }
    peer_wrote = true;
    while (peer_read < 6) {
      auto got = co_await read_packet(*peer_, kOnionSocketMaxPacket);
      if (!got) co_return;
      ++peer_read;
    }
  }, asio::detached);
  ASSERT_TRUE(settle(io_, [&] { return peer_wrote && peer_read == 6; })) << channel_->count("packet") << " read";
  EXPECT_EQ(channel_->count("packet"), 6u);
  EXPECT_FALSE(ended_);
}

TEST_F(PumpTest, APageBehindStopsTheReadingSoThePeerIsHeldBackAndNothingIsLost) {
  channel_->behind = true;
  bool done = false;
  // 30 packets of 64 KiB: far more than the socket and TLS buffers hold, and
  // within one volume window.
  std::vector<std::vector<std::uint8_t>> packets;
  for (std::uint8_t i = 0; i < 30; ++i) packets.push_back(filled(65536, i));
  peer_writes(packets, &done);
  ASSERT_TRUE(settle(io_, [&] { return channel_->count("packet") == 1; }));
  run_for(io_, 300ms);
  EXPECT_EQ(channel_->count("packet"), 1u);
  EXPECT_FALSE(done);  // the peer's writes wait
  EXPECT_EQ(channel_->waiting.size(), 1u);

  channel_->catch_up();
  ASSERT_TRUE(settle(io_, [&] { return done && channel_->count("packet") == 30; }));
  EXPECT_EQ(channel_->sent.back(), std::string(R"({"type":"packet","socketId":")") + kSocketId + R"(","packet":)" +
                                       nlohmann::json(packets.back()).dump() + "}");
  EXPECT_FALSE(ended_);

  // A socket closed while it waits for the page ends at once.
  channel_->behind = true;
  peer_writes({{1}, {2}});
  ASSERT_TRUE(settle(io_, [&] { return channel_->count("packet") == 31; }));
  socket_closed_->send(true);
  EXPECT_TRUE(settle(io_, [&] { return ended_; }));
}

TEST_F(PumpTest, EitherClosedSignalEndsThePumpAtOnce) {
  socket_closed_->send(true);
  EXPECT_TRUE(settle(io_, [&] { return ended_; }));
  start(false);
  runtime_closed_->send(true);
  EXPECT_TRUE(settle(io_, [&] { return ended_; }));
}

TEST_F(PumpTest, AChannelRefusingReadyEndsTheSocketBeforeAnyTraffic) {
  start(true);
  ASSERT_TRUE(settle(io_, [&] { return ended_; }));
  EXPECT_TRUE(channel_->sent.empty());
}

} // namespace
} // namespace vorn::peerweave
