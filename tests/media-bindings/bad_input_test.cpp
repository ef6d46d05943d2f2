// Input the kit or the bindings must refuse clearly, and the pixel helpers.

#include <cctype>

#include <gtest/gtest.h>

#include "peers.h"
#include "test_signals.h"
#include "vorn/media_bindings/sdp.h"

namespace vorn::media_bindings::testing {
namespace {

TEST(BadInput, UnparsableRemoteInputLeavesTheConnectionUnchanged) {
  Peer peer = Peer::make();
  struct Case {
    const char* name;
    SessionDescription description;
  };
  const Case cases[] = {
      {"garbage", {SdpType::offer, "this is not sdp"}},
      {"bad media port", {SdpType::offer, "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=audio port RTP/AVP 0\r\n"}},
      {"truncated line", {SdpType::answer, "v=0\r\no=-\r\n"}},
  };
  for (const auto& c : cases) {
    auto result = await(peer.pc->set_remote_description(c.description));
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().type(), RtcErrorType::syntax_error) << c.name;
    EXPECT_FALSE(result.error().message().empty()) << c.name;
    EXPECT_FALSE(parse_session_description(c.description.type, c.description.sdp)) << c.name;
  }
  EXPECT_EQ(peer.pc->signaling_state(), SignalingState::stable);
  EXPECT_FALSE(peer.pc->remote_description());

  const IceCandidate bad_candidates[] = {
      {"0", 0, "candidate:garbage"},
      {"0", 0, ""},
      {"0", 0, "candidate:1 1 udp 2122260223 127.0.0.1 notaport typ host"},
  };
  for (const auto& candidate : bad_candidates) {
    auto result = await(peer.pc->add_ice_candidate(candidate));
    ASSERT_FALSE(result) << candidate.candidate;
    EXPECT_EQ(result.error().type(), RtcErrorType::syntax_error);
    EXPECT_FALSE(parse_ice_candidate(candidate)) << candidate.candidate;
    EXPECT_FALSE(kit_accepts_ice_candidate(candidate)) << candidate.candidate;
  }
  EXPECT_FALSE(parse_session_fingerprints(SdpType::offer, "this is not sdp"));
}

TEST(BadInput, DescriptionsAndCandidatesPrintBackAsParsed) {
  Peer peer = Peer::make();
  ASSERT_TRUE(peer.pc->create_data_channel("d", {}));
  auto offer = await(peer.pc->create_offer());
  ASSERT_TRUE(offer);
  auto parsed = parse_session_description(SdpType::offer, offer->sdp);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->sdp, offer->sdp);
  // The fingerprints read without printing are those of the printed lines,
  // digits lowered and colons gone.
  auto fingerprints = parse_session_fingerprints(SdpType::offer, offer->sdp);
  ASSERT_TRUE(fingerprints);
  ASSERT_EQ(fingerprints->size(), 1u);
  const auto line = offer->sdp.find("a=fingerprint:");
  ASSERT_NE(line, std::string::npos);
  std::string printed_digest;
  for (std::size_t i = offer->sdp.find(' ', line) + 1; offer->sdp[i] != '\r'; ++i) {
    if (offer->sdp[i] != ':') printed_digest += static_cast<char>(std::tolower(offer->sdp[i]));
  }
  EXPECT_EQ((*fingerprints)[0], (SdpFingerprint{offer->sdp.substr(line + 14, offer->sdp.find(' ', line) - line - 14),
                                                printed_digest}));
  const IceCandidate candidate{"0", 0, "candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host generation 0"};
  auto printed = parse_ice_candidate(candidate);
  ASSERT_TRUE(printed);
  EXPECT_NE(printed->candidate.find("127.0.0.1 50000 typ host"), std::string::npos);
  EXPECT_TRUE(kit_accepts_ice_candidate(candidate));
}

TEST(BadInput, ClosedConnectionRefusesOperations) {
  Peer peer = Peer::make();
  peer.pc->Close();
  auto offer = await(peer.pc->create_offer());
  ASSERT_FALSE(offer);
  EXPECT_EQ(offer.error().type(), RtcErrorType::invalid_state);
  EXPECT_FALSE(peer.pc->create_data_channel("late", {}));
}

TEST(BadInput, AudioFramesMustBeWhole10msAtTheSourceChannelCount) {
  for (std::uint32_t queue_ms : {0u, 30u}) {
    NativeAudioSource source({}, 48000, 2, queue_ms);
    const std::vector<std::int16_t> ten_ms(960);
    EXPECT_TRUE(source.capture_frame(ten_ms, 2));
    EXPECT_FALSE(source.capture_frame(std::vector<std::int16_t>(958), 2)) << "short";
    EXPECT_FALSE(source.capture_frame(std::vector<std::int16_t>(961), 2)) << "odd";
    EXPECT_FALSE(source.capture_frame({}, 2)) << "empty";
    EXPECT_FALSE(source.capture_frame(ten_ms, 1)) << "channels";
    EXPECT_TRUE(source.capture_frame(std::vector<std::int16_t>(960 * 3), 2)) << "30 ms";
    source.clear_buffer();
  }
}

TEST(BadInput, VideoPicturesUnder2x2OrWithWrongPlanesAreRefused) {
  NativeVideoSource source(640, 360, false);
  EXPECT_FALSE(source.capture_frame(I420Frame::black(1, 1), 0, VideoRotation::r0));
  EXPECT_FALSE(source.capture_frame(I420Frame::black(1, 8), 0, VideoRotation::r0));
  I420Frame short_plane = I420Frame::black(4, 4);
  short_plane.u.pop_back();
  EXPECT_FALSE(source.capture_frame(short_plane, 0, VideoRotation::r0));
  EXPECT_TRUE(source.capture_frame(I420Frame::black(2, 2), 0, VideoRotation::r0));

  EXPECT_FALSE(argb_to_i420(std::vector<std::uint8_t>(4), 1, 1));
  EXPECT_FALSE(argb_to_i420(std::vector<std::uint8_t>(15), 2, 2));
  EXPECT_FALSE(scale_i420(I420Frame::black(4, 4), 1, 1));
  EXPECT_FALSE(crop_and_scale_i420(I420Frame::black(4, 4), 2, 2, 4, 4, 4, 4));
  EXPECT_FALSE(to_i420(RawPicture{PixelFormat::rgba, 2, 2, std::span<const std::uint8_t>()}));
  EXPECT_FALSE(i420_to_rgba(I420Frame::black(1, 1)));
}

TEST(PixelHelpers, ColoursSurviveConversionInByteOrder) {
  const I420Frame bars = colour_bars(640, 360);
  auto rgba = i420_to_rgba(bars);
  ASSERT_TRUE(rgba);
  // Red bar (index 5), BT.601 limited: 75 % red is about (191, 0, 0).
  const std::size_t red = (180 * 640 + 5 * 80 + 40) * 4;
  EXPECT_NEAR((*rgba)[red + 0], 191, 3);
  EXPECT_NEAR((*rgba)[red + 1], 0, 3);
  EXPECT_NEAR((*rgba)[red + 2], 0, 3);
  EXPECT_EQ((*rgba)[red + 3], 255);

  auto back = to_i420(RawPicture{PixelFormat::rgba, 640, 360, *rgba});
  ASSERT_TRUE(back);
  EXPECT_LE(bar_centre_error(*back), 3);

  // BGRA bytes as libyuv's ARGB.
  std::vector<std::uint8_t> bgra(*rgba);
  for (std::size_t i = 0; i < bgra.size(); i += 4) std::swap(bgra[i], bgra[i + 2]);
  auto from_bgra = argb_to_i420(bgra, 640, 360);
  ASSERT_TRUE(from_bgra);
  EXPECT_LE(bar_centre_error(*from_bgra), 3);
  auto from_bgra_scaled = argb_to_i420(bgra, 640, 360, 320, 180);
  ASSERT_TRUE(from_bgra_scaled);
  EXPECT_EQ(from_bgra_scaled->width, 320);
  EXPECT_LE(bar_centre_error(*from_bgra_scaled), 3);
  EXPECT_FALSE(argb_to_i420(bgra, 640, 360, 1, 1));

  // The yellow bar alone, cropped and scaled up, is yellow everywhere.
  auto yellow = crop_and_scale_i420(bars, 80, 0, 80, 360, 64, 64);
  ASSERT_TRUE(yellow);
  for (auto y : yellow->y) ASSERT_NEAR(y, kBarYuv[1][0], 2);
  for (auto u : yellow->u) ASSERT_NEAR(u, kBarYuv[1][1], 2);

  auto half = scale_i420(bars, 320, 180);
  ASSERT_TRUE(half);
  EXPECT_EQ(half->width, 320);
  EXPECT_LE(bar_centre_error(*half), 3);
}

} // namespace
} // namespace vorn::media_bindings::testing
