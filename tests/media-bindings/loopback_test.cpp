// Two peer connections in one process over 127.0.0.1: audio, video, data
// channels and candidates that arrive before the remote description.

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "bars_loopback.h"
#include "peers.h"
#include "test_signals.h"
#include "tone_loopback.h"

namespace vorn::media_bindings::testing {
namespace {

bool library_loaded(const char* soname) {
  void* handle = dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) dlclose(handle);
  return handle != nullptr;
}
bool srtp_library_loaded() { return library_loaded("libsrtp2.so.1"); }
bool codec_library_loaded() { return library_loaded("libavcodec.so.59"); }
bool opus_library_loaded() { return library_loaded("libopus.so.0"); }
bool vpx_library_loaded() { return library_loaded("libvpx.so.7"); }

// Taken before main, when every library the executable links is in: the
// kit's first SRTP session brings libsrtp2 in itself, the first
// description with video that a decoding connection applies brings
// libavcodec, and the first Opus or VP8 coder its library.
const bool kSrtpLibraryAtStart = srtp_library_loaded();
const bool kCodecLibraryAtStart = codec_library_loaded();
const bool kOpusLibraryAtStart = opus_library_loaded();
const bool kVpxLibraryAtStart = vpx_library_loaded();

class AudioLoopback : public ::testing::TestWithParam<AudioCase> {};

TEST_P(AudioLoopback, ToneArrivesBothWays) {
  const auto& c = GetParam();
  Peer a = Peer::make();
  Peer b = Peer::make();
  NativeAudioSource source_a({}, c.rate, c.channels, kSourceQueueMs);
  NativeAudioSource source_b({}, c.rate, c.channels, kSourceQueueMs);
  auto track_a = a.factory->create_audio_track("tone-a", source_a);
  auto track_b = b.factory->create_audio_track("tone-b", source_b);
  ASSERT_TRUE(a.pc->add_transceiver(track_a, TransceiverInit{TransceiverDirection::send_recv, {"a"}, {}}));
  ASSERT_TRUE(connect(a, b, CandidateOrder::trickle, [&](Peer& answerer) {
    auto transceivers = answerer.pc->transceivers();
    ASSERT_EQ(transceivers.size(), 1u);
    ASSERT_TRUE(transceivers[0].sender().set_track(track_b));
    ASSERT_TRUE(transceivers[0].set_direction(TransceiverDirection::send_recv));
  }));
  ToneFeeder feed_a(source_a);
  ToneFeeder feed_b(source_b);
  auto b_to_a = std::async(std::launch::async, [&] { return hears_tone(a, c); });
  EXPECT_TRUE(hears_tone(b, c)) << "a to b";
  EXPECT_TRUE(b_to_a.get()) << "b to a";
  EXPECT_FALSE(kOpusLibraryAtStart) << "libopus was loaded at start";
  EXPECT_TRUE(opus_library_loaded()) << "the tone's coders did not load libopus";
}

INSTANTIATE_TEST_SUITE_P(Formats, AudioLoopback,
                         ::testing::Values(AudioCase{"Stereo48k", 48000, 2}, AudioCase{"Mono16k", 16000, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

struct VideoCase {
  const char* codec;
};

class VideoLoopback : public ::testing::TestWithParam<VideoCase> {};

TEST_P(VideoLoopback, ColourBarsArrive) {
  Peer a = Peer::make();
  Peer b = Peer::make();
  const BarsOutcome outcome = send_colour_bars(a, b, GetParam().codec);
  EXPECT_LE(outcome.error, kBarTolerance) << "last frame " << outcome.seen;
  EXPECT_FALSE(kSrtpLibraryAtStart) << "libsrtp2 was loaded at start";
  EXPECT_TRUE(srtp_library_loaded()) << "the call's SRTP sessions did not load libsrtp2";
  EXPECT_FALSE(kCodecLibraryAtStart) << "libavcodec was loaded at start";
  EXPECT_TRUE(codec_library_loaded()) << "the receiving connection did not load libavcodec";
  EXPECT_FALSE(kVpxLibraryAtStart) << "libvpx was loaded at start";
  if (std::string_view(GetParam().codec) == "VP8") EXPECT_TRUE(vpx_library_loaded()) << "VP8 did not load libvpx";
  auto stats = await(a.pc->stats());
  ASSERT_TRUE(stats);
  EXPECT_TRUE(std::any_of(stats->begin(), stats->end(), [](const StatsEntry& s) { return s.type == "outbound-rtp"; }));
}

INSTANTIATE_TEST_SUITE_P(Codecs, VideoLoopback, ::testing::Values(VideoCase{"VP8"}, VideoCase{"H264"}),
                         [](const auto& info) { return std::string(info.param.codec); });

// Peer::make's connection on a factory with these options.
Peer peer_with(FactoryOptions options) {
  Peer peer;
  peer.factory = NewStandardFactory(options);
  auto created =
      peer.factory->CreatePeerConnection(RtcConfiguration{}, std::make_unique<RecordingObserver>(peer.events));
  if (created) peer.pc = std::move(created).value();
  return peer;
}

// Exits with `code` unless `ok`: the child of a death test reports by its
// exit status which step went wrong.
void expect_or_exit(bool ok, int code) {
  if (!ok) _exit(code);
}

// Runs in a process of its own, where nothing has loaded libavcodec yet. The
// kit's H.264 decoder needs it from its first frame, and a frame must never
// wait for its load: it is in once the first description with video that a
// decoding connection applies is in, before any media can flow.
void video_description_loads_the_codec_library(bool remote) {
  expect_or_exit(!codec_library_loaded(), 2);
  // Neither a factory that never decodes video nor an audio-only description
  // needs it.
  Peer relay = peer_with(FactoryOptions{.network_ignore_mask = kLoopbackOnlyIgnoreMask, .decode_video = false});
  expect_or_exit(relay.pc && relay.pc->add_transceiver(MediaKind::video, {TransceiverDirection::send_recv, {"v"}, {}}),
                 3);
  auto video_offer = await(relay.pc->create_offer());
  expect_or_exit(video_offer && succeeded(relay.pc->set_local_description(*video_offer)), 4);
  Peer voice = Peer::make();
  expect_or_exit(voice.pc->add_transceiver(MediaKind::audio, {TransceiverDirection::send_recv, {"a"}, {}}).has_value(), 5);
  auto audio_offer = await(voice.pc->create_offer());
  expect_or_exit(audio_offer && succeeded(voice.pc->set_local_description(*audio_offer)), 6);
  expect_or_exit(!codec_library_loaded(), 7);

  Peer viewer = Peer::make();
  if (remote) {
    expect_or_exit(bool(succeeded(viewer.pc->set_remote_description(*video_offer))), 8);
  } else {
    expect_or_exit(viewer.pc->add_transceiver(MediaKind::video, {TransceiverDirection::recv_only, {"v"}, {}}).has_value(), 8);
    auto offer = await(viewer.pc->create_offer());
    expect_or_exit(offer && succeeded(viewer.pc->set_local_description(*offer)), 9);
  }
  expect_or_exit(codec_library_loaded(), 10);
  _exit(0);
}

TEST(CodecLibrary, LoadsWithTheFirstVideoDescription) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const bool remote : {false, true}) {
    EXPECT_EXIT(video_description_loads_the_codec_library(remote), ::testing::ExitedWithCode(0), "")
        << (remote ? "remote" : "local") << " description";
  }
}

// A reader of a remote video track learns at once that the track ended
// when the receiving connection closes, rather than by waiting out a silence.
TEST(VideoStreamEnd, EndsWhenTheReceivingConnectionCloses) {
  Peer a = Peer::make();
  Peer b = Peer::make();
  NativeVideoSource source(64, 64, false);
  auto track = a.factory->create_video_track("v", source);
  ASSERT_TRUE(a.pc->add_transceiver(track, TransceiverInit{TransceiverDirection::send_only, {"v"}, {}}));
  ASSERT_TRUE(connect(a, b, CandidateOrder::trickle));
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    const I420Frame black = I420Frame::black(64, 64);
    for (std::int64_t us = 0; !stop; us += 33'000) {
      (void)source.capture_frame(black, us, VideoRotation::r0);
      std::this_thread::sleep_for(33ms);
    }
  });
  ASSERT_TRUE(b.events->wait(kConnectTimeout, [](PeerEvents& e) { return !e.tracks.empty(); }));
  NativeVideoStream stream(b.events->tracks.front().receiver_track(), 1);
  EXPECT_TRUE(stream.next_frame(kConnectTimeout).has_value());
  EXPECT_FALSE(stream.ended());
  // A silence is a time-out, not an end.
  stop = true;
  feeder.join();
  while (stream.next_frame(300ms)) {
  }
  EXPECT_FALSE(stream.ended());

  b.pc->Close();
  const auto closed_at = std::chrono::steady_clock::now();
  EXPECT_FALSE(stream.next_frame(20s).has_value());
  EXPECT_TRUE(stream.ended());
  EXPECT_LT(std::chrono::steady_clock::now() - closed_at, 10s) << "woken by the end, not the time-out";
  // A stream opened on the ended track is ended from the start.
  NativeVideoStream late(b.events->tracks.front().receiver_track(), 1);
  EXPECT_TRUE(late.ended());
}

// Collects what a channel delivers.
class MessageLog : public DataChannelObserver {
 public:
  void on_message(std::span<const std::uint8_t> data, bool binary) override {
    std::lock_guard lock(mutex_);
    messages_.emplace_back(data.begin(), data.end());
    binary_ = binary_ && binary;
    changed_.notify_all();
  }
  void on_buffered_amount_low() override {
    std::lock_guard lock(mutex_);
    ++low_;
    changed_.notify_all();
  }
  template <typename P>
  bool wait(std::chrono::milliseconds timeout, P predicate) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return predicate(messages_, low_); });
  }
  std::vector<std::vector<std::uint8_t>> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  bool all_binary() {
    std::lock_guard lock(mutex_);
    return binary_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<std::uint8_t>> messages_;
  int low_ = 0;
  bool binary_ = true;
};

std::vector<std::uint8_t> numbered_message(std::size_t index) {
  const std::size_t size = index % 2 == 0 ? 1 : 65535;
  std::vector<std::uint8_t> message(size);
  for (std::size_t i = 0; i < size; ++i) message[i] = static_cast<std::uint8_t>((index * 31 + i) & 0xff);
  return message;
}

// Whether `channel` reports open within the connect time-out.
bool opens(DataChannel& channel) {
  const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
  while (channel.state() != DataChannelState::open && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  return channel.state() == DataChannelState::open;
}

struct ChannelCase {
  const char* name;
  CandidateOrder order;
};

class DataChannelLoopback : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(DataChannelLoopback, MessagesArriveInOrderWithLowWater) {
  constexpr std::size_t kMessages = 40;
  Peer a = Peer::make();
  Peer b = Peer::make();
  auto channel = a.pc->create_data_channel("chat", DataChannelInit{true, std::nullopt, "vorn-test"});
  ASSERT_TRUE(channel);
  auto sent_log = std::make_shared<MessageLog>();
  (*channel)->set_observer(sent_log);
  ASSERT_TRUE(connect(a, b, GetParam().order));
  ASSERT_TRUE(b.events->wait(kConnectTimeout, [](PeerEvents& e) { return !e.channels.empty(); }));
  DataChannelPtr remote = b.events->channels.front();
  auto received = std::make_shared<MessageLog>();
  remote->set_observer(received);
  EXPECT_EQ(remote->label(), "chat");
  EXPECT_EQ(remote->protocol(), "vorn-test");
  EXPECT_TRUE(remote->ordered());

  ASSERT_TRUE(opens(**channel));
  for (std::size_t i = 0; i < kMessages; ++i) {
    ASSERT_TRUE((*channel)->send(numbered_message(i), true)) << i;
  }
  ASSERT_TRUE(received->wait(kConnectTimeout, [&](auto& m, int) { return m.size() >= kMessages; }));
  const auto messages = received->messages();
  for (std::size_t i = 0; i < kMessages; ++i) {
    EXPECT_EQ(messages[i], numbered_message(i)) << "message " << i;
  }
  EXPECT_TRUE(received->all_binary());
  EXPECT_TRUE(sent_log->wait(kConnectTimeout, [](auto&, int low) { return low > 0; }))
      << "no low-water notification";
  EXPECT_EQ((*channel)->buffered_amount(), 0u);
  (*channel)->close();
}

// The peer may send as soon as its channel opens, before this side has set
// an observer on the channel it was told of: nothing of that is lost, and it
// comes first and in order.
TEST(DataChannelObserverLate, MessagesFromBeforeTheObserverAreDelivered) {
  Peer a = Peer::make();
  Peer b = Peer::make();
  auto channel = a.pc->create_data_channel("early", DataChannelInit{true, std::nullopt, ""});
  ASSERT_TRUE(channel);
  ASSERT_TRUE(connect(a, b, CandidateOrder::trickle));
  ASSERT_TRUE(opens(**channel));
  for (std::size_t i = 0; i < 3; ++i) ASSERT_TRUE((*channel)->send(numbered_message(i), true));
  ASSERT_TRUE(b.events->wait(kConnectTimeout, [](PeerEvents& e) { return !e.channels.empty(); }));
  DataChannelPtr remote = b.events->channels.front();
  std::this_thread::sleep_for(500ms);  // the three have long arrived
  auto received = std::make_shared<MessageLog>();
  remote->set_observer(received);
  ASSERT_TRUE((*channel)->send(numbered_message(3), true));
  ASSERT_TRUE(received->wait(kConnectTimeout, [](auto& m, int) { return m.size() >= 4; }))
      << received->messages().size() << " of 4";
  const auto messages = received->messages();
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(messages[i], numbered_message(i)) << "message " << i;
}

// Sending does not wait for the kit: a burst larger than the channel's send
// buffer is counted as buffered at once, the message that would overflow it
// is refused with the channel left open, and everything accepted reaches the
// peer whole and in order, the buffered amount then back at 0.
TEST(DataChannelBurst, OverflowIsRefusedAndWhatWasAcceptedArrivesInOrder) {
  Peer a = Peer::make();
  Peer b = Peer::make();
  auto channel = a.pc->create_data_channel("burst", DataChannelInit{true, std::nullopt, ""});
  ASSERT_TRUE(channel);
  ASSERT_TRUE(connect(a, b, CandidateOrder::trickle));
  ASSERT_TRUE(b.events->wait(kConnectTimeout, [](PeerEvents& e) { return !e.channels.empty(); }));
  auto received = std::make_shared<MessageLog>();
  b.events->channels.front()->set_observer(received);
  ASSERT_TRUE(opens(**channel));
  auto sent_log = std::make_shared<MessageLog>();
  (*channel)->set_observer(sent_log);

  // 400 messages of 64 KiB are 25 MiB, past the 16 MiB a channel may hold.
  std::size_t accepted = 0;
  bool refused = false;
  for (std::size_t i = 0; i < 400 && !refused; ++i) {
    if ((*channel)->send(numbered_message(2 * i + 1), true)) {
      ++accepted;
    } else {
      refused = true;
    }
  }
  EXPECT_TRUE(refused) << "all " << accepted << " accepted";
  EXPECT_GT((*channel)->buffered_amount(), 0u);
  EXPECT_EQ((*channel)->state(), DataChannelState::open);

  ASSERT_TRUE(received->wait(60s, [&](auto& m, int) { return m.size() >= accepted; }))
      << received->messages().size() << " of " << accepted;
  const auto messages = received->messages();
  ASSERT_EQ(messages.size(), accepted);
  for (std::size_t i = 0; i < accepted; ++i) ASSERT_EQ(messages[i], numbered_message(2 * i + 1)) << "message " << i;
  EXPECT_TRUE(sent_log->wait(kConnectTimeout, [](auto&, int low) { return low > 0; })) << "no low-water notification";
  EXPECT_EQ((*channel)->buffered_amount(), 0u);
  (*channel)->close();
}

INSTANTIATE_TEST_SUITE_P(Orders, DataChannelLoopback,
                         ::testing::Values(ChannelCase{"Trickle", CandidateOrder::trickle},
                                           ChannelCase{"EarlyCandidates", CandidateOrder::early}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace vorn::media_bindings::testing
