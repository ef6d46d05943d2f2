#include "peerweave/calls/call_media/call_checks.h"
#include "peerweave/calls/call_media/call_peer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <vorn/core/hex.h>

#include "child_process.h"
#include <sodium.h>

namespace vorn::peerweave {
namespace {

namespace mb = media_bindings;

std::string section(std::string_view media, std::string_view direction, std::string_view port = "9",
                    std::string_view profile = "UDP/TLS/RTP/SAVPF") {
  return "m=" + std::string(media) + " " + std::string(port) + " " + std::string(profile) + " 111\r\n" +
         "c=IN IP4 0.0.0.0\r\n" + std::string(direction) + "\r\n";
}

const std::string kHead = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";

TEST(CallSdp, StructureTable) {
  struct Case {
    const char* name;
    std::string sdp;
    bool share;
    bool expect_recvonly;
    bool allow_sound;
    std::optional<bool> result;  // none: refused
  };
  const std::vector<Case> cases = {
      {"voice sendrecv", kHead + section("audio", "a=sendrecv"), false, false, false, false},
      {"voice sendonly", kHead + section("audio", "a=sendonly"), false, false, false, std::nullopt},
      {"port +9", kHead + section("audio", "a=sendrecv", "+9"), false, false, false, false},
      {"port 0", kHead + section("audio", "a=sendrecv", "0"), false, false, false, std::nullopt},
      {"port 65536", kHead + section("audio", "a=sendrecv", "65536"), false, false, false, std::nullopt},
      {"port +", kHead + section("audio", "a=sendrecv", "+"), false, false, false, std::nullopt},
      {"port -", kHead + section("audio", "a=sendrecv", "-"), false, false, false, std::nullopt},
      {"port 65535", kHead + section("audio", "a=sendrecv", "65535"), false, false, false, false},
      {"profile SAVP", kHead + section("audio", "a=sendrecv", "9", "UDP/TLS/RTP/SAVP"), false, false, false,
       std::nullopt},
      {"no profile", kHead + "m=audio 9\r\na=sendrecv\r\n", false, false, false, std::nullopt},
      {"direction before m-line", kHead + "a=sendrecv\r\n" + section("audio", "a=sendrecv"), false, false, false,
       std::nullopt},
      {"two directions", kHead + section("audio", "a=sendrecv") + "a=sendrecv\r\n", false, false, false,
       std::nullopt},
      {"section without direction", kHead + "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n", false, false, false,
       std::nullopt},
      {"first section without direction", kHead + "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n" + section("audio", "a=sendonly"),
       true, false, true, std::nullopt},
      {"no sections", kHead, false, false, false, std::nullopt},
      {"share answer recvonly", kHead + section("video", "a=recvonly"), true, true, false, false},
      {"share answer sendrecv", kHead + section("video", "a=sendrecv"), true, true, false, std::nullopt},
      {"share offer sendonly", kHead + section("video", "a=sendonly"), true, false, false, false},
      {"share audio first", kHead + section("audio", "a=sendonly") + section("video", "a=sendonly"), true, false,
       true, std::nullopt},
      {"screen sound allowed", kHead + section("video", "a=sendonly") + section("audio", "a=sendonly"), true, false,
       true, true},
      {"screen sound not allowed", kHead + section("video", "a=sendonly") + section("audio", "a=sendonly"), true,
       false, false, std::nullopt},
      {"three sections",
       kHead + section("video", "a=sendonly") + section("audio", "a=sendonly") + section("audio", "a=sendonly"), true,
       false, true, std::nullopt},
      {"video on a voice call", kHead + section("video", "a=sendrecv"), false, false, false, std::nullopt},
      {"LF only lines", "v=0\nm=audio 9 UDP/TLS/RTP/SAVPF 111\na=sendrecv\n", false, false, false, false},
      {"inactive refused", kHead + section("audio", "a=inactive"), false, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto result = check_call_sdp(c.sdp, c.share, c.expect_recvonly, c.allow_sound);
    if (c.result) {
      ASSERT_TRUE(result) << c.name;
      EXPECT_EQ(*result, *c.result) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), kCallMediaUnavailable) << c.name;
    }
  }
}

mb::CodecCapability codec(std::string name) {
  mb::CodecCapability c;
  c.kind = mb::MediaKind::video;
  c.name = std::move(name);
  c.clock_rate = 90000;
  return c;
}

TEST(CallCodecs, H264ComesFirstKeepingOrder) {
  const std::vector<mb::CodecCapability> codecs = {codec("VP8"), codec("H264"), codec("VP9"), codec("h264")};
  auto ordered = prefer_h264_order(codecs);
  ASSERT_TRUE(ordered);
  std::vector<std::string> names;
  for (const auto& c : *ordered) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"H264", "h264", "VP8", "VP9"}));
  const std::vector<mb::CodecCapability> none = {codec("VP8"), codec("VP9")};
  EXPECT_FALSE(prefer_h264_order(none));
}

TEST(CallLanes, CameraClamps) {
  ScreenSource source{"cam0", "camera"};
  auto defaults = camera_lane_settings(source);
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->fps, 24U);
  EXPECT_EQ(defaults->width, 1280U);
  EXPECT_EQ(defaults->height, 720U);
  EXPECT_EQ(defaults->bitrate, 1'500'000U);
  source.fps = 5;
  EXPECT_EQ(camera_lane_settings(source)->fps, 10U);
  source.fps = 60;
  EXPECT_EQ(camera_lane_settings(source)->fps, 30U);
  source.width = 4000;
  source.height = 10;
  source.bitrate = 10;
  EXPECT_EQ(camera_lane_settings(source)->width, 1920U);
  EXPECT_EQ(camera_lane_settings(source)->height, 120U);
  EXPECT_EQ(camera_lane_settings(source)->bitrate, 150'000U);

  for (auto bad : {ScreenSource{"cam0", "Camera"}, ScreenSource{std::string(257, 'c'), "camera"},
                   ScreenSource{"", "camera"}, ScreenSource{"cam0", "camera", {}, {}, {}, {}, {}, true}}) {
    EXPECT_FALSE(camera_lane_settings(bad)) << bad.kind << " " << bad.id.size();
  }
  EXPECT_TRUE(camera_lane_settings(ScreenSource{std::string(256, 'c'), "camera"}));
}

TEST(CallLanes, ScreenSettingsAndPrivateCaps) {
  ScreenSource source{"0", "screen"};
  auto settings = screen_lane_settings(source);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->bitrate, 4'000'000U);
  EXPECT_EQ(settings->fps, 30U);
  EXPECT_TRUE(settings->capture_cursor);
  source.bitrate = 100'000;
  EXPECT_EQ(screen_lane_settings(source)->bitrate, 500'000U);
  EXPECT_FALSE(settings->sound);
  source.capture_audio = true;
  EXPECT_TRUE(screen_lane_settings(source)->sound);

  EXPECT_EQ(lane_max_bitrate(VideoKind::screen, 4'000'000, true), 1'000'000U);
  EXPECT_EQ(lane_max_bitrate(VideoKind::screen, 4'000'000, false), 4'000'000U);
  EXPECT_EQ(lane_max_bitrate(VideoKind::camera, 1'500'000, true), 256'000U);
}

TEST(CallGovernor, LevelsAndBitrates) {
  using L = ShareLevel;
  EXPECT_EQ(choose_share_level(VideoKind::screen, false, 90'000, L::full), L::paused);
  EXPECT_EQ(choose_share_level(VideoKind::screen, false, 120'000, L::paused), L::full);
  EXPECT_EQ(choose_share_level(VideoKind::screen, false, 110'000, L::paused), L::paused);
  EXPECT_EQ(choose_share_level(VideoKind::screen, false, 110'000, L::full), L::full);
  EXPECT_EQ(choose_share_level(VideoKind::screen, false, 0, L::full), L::full);
  EXPECT_EQ(choose_share_level(VideoKind::screen, true, 90'000, L::full), L::ungoverned);
  EXPECT_EQ(choose_share_level(VideoKind::camera, false, 10'000, L::full), L::full);

  EXPECT_EQ(share_bitrates(L::paused, VideoKind::screen, 1'000'000, false).video, 64'000U);
  EXPECT_EQ(share_bitrates(L::paused, VideoKind::screen, 1'000'000, true).video, 48'000U);
  EXPECT_EQ(*share_bitrates(L::paused, VideoKind::screen, 1'000'000, true).screen_sound, 16'000U);
  EXPECT_EQ(share_bitrates(L::full, VideoKind::screen, 4'000'000, true).video, 872'000U);
  EXPECT_EQ(share_bitrates(L::full, VideoKind::camera, 1'500'000, false).video, 256'000U);
  EXPECT_EQ(share_bitrates(L::full, VideoKind::screen, 600'000, false).video, 600'000U);
  EXPECT_EQ(share_bitrates(L::ungoverned, VideoKind::screen, 4'000'000, false).video, 4'000'000U);
  EXPECT_EQ(share_pacing(L::paused, VideoKind::screen), 1);
  EXPECT_EQ(share_pacing(L::full, VideoKind::screen), 5);
  EXPECT_EQ(share_pacing(L::full, VideoKind::camera), 5);
  EXPECT_EQ(share_pacing(L::ungoverned, VideoKind::camera), 0);
}

// A report of one selected pair between two candidates.
std::vector<mb::StatsEntry> report(std::string local_address, std::string local_type, std::string remote_address,
                                   std::string remote_type, nlohmann::json pair_extra = nlohmann::json::object()) {
  std::vector<mb::StatsEntry> out;
  out.push_back({"T0", "transport", 0, {{"selectedCandidatePairId", ""}}});
  out.push_back({"T1", "transport", 0, {{"selectedCandidatePairId", "CP1"}}});
  nlohmann::json pair = {{"localCandidateId", "L1"}, {"remoteCandidateId", "R1"}};
  pair.update(pair_extra);
  out.push_back({"CP1", "candidate-pair", 0, pair});
  out.push_back({"L1", "local-candidate", 0, {{"address", local_address}, {"candidateType", local_type}}});
  out.push_back({"R1", "remote-candidate", 0, {{"address", remote_address}, {"candidateType", remote_type}}});
  return out;
}

TEST(CallRouteStats, RouteClasses) {
  struct Case {
    const char* name;
    std::vector<mb::StatsEntry> report;
    bool private_route;
    bool hybrid;
    std::optional<std::string> route;
  };
  const std::vector<Case> cases = {
      {"host pair direct", report("192.0.2.1", "host", "198.51.100.2", "host"), false, false, "direct"},
      {"relay direct route", report("192.0.2.1", "relay", "198.51.100.2", "host"), false, false, "relay"},
      {"relay public hybrid", report("192.0.2.1", "relay", "198.51.100.2", "srflx"), true, true, "relay"},
      {"relay public private", report("192.0.2.1", "relay", "198.51.100.2", "srflx"), true, false, "private"},
      {"loopback hybrid", report("127.0.0.1", "host", "127.0.0.1", "host"), true, true, "private"},
      {"unspecified v6 hybrid", report("::", "host", "2001:db8::1", "host"), true, true, "private"},
      {"public v6 hybrid", report("2001:db8::2", "host", "2001:db8::1", "host"), true, true, "direct"},
      {"no selected pair", {{"T0", "transport", 0, {{"selectedCandidatePairId", ""}}}}, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto stats = route_class_from_stats(c.report, c.private_route, c.hybrid);
    if (!c.route) {
      EXPECT_FALSE(stats) << c.name;
      continue;
    }
    ASSERT_TRUE(stats) << c.name;
    EXPECT_EQ(stats->route, *c.route) << c.name;
  }
  auto missing_remote = report("192.0.2.1", "host", "198.51.100.2", "host");
  missing_remote.pop_back();
  EXPECT_FALSE(route_class_from_stats(missing_remote, false, false));
  EXPECT_EQ(route_class_from_stats(missing_remote, true, false)->route, "private");
}

TEST(CallRouteStats, RttAndBitrate) {
  auto with = report("192.0.2.1", "host", "198.51.100.2", "host", {{"availableOutgoingBitrate", 0}});
  with.push_back({"RI1", "remote-inbound-rtp", 0, {{"roundTripTime", 0.05}, {"roundTripTimeMeasurements", 0}}});
  auto stats = route_class_from_stats(with, false, false);
  ASSERT_TRUE(stats);
  EXPECT_FALSE(stats->rttMs);
  EXPECT_FALSE(stats->availableBps);
  EXPECT_EQ(serialize_call_media_event(StatsEvent{*stats}),
            R"({"type":"stats","rttMs":null,"availableBps":null,"route":"direct"})");

  auto measured = report("192.0.2.1", "host", "198.51.100.2", "host", {{"availableOutgoingBitrate", 300000.0}});
  measured.push_back({"RI1", "remote-inbound-rtp", 0, {{"roundTripTime", 0.0425}, {"roundTripTimeMeasurements", 3}}});
  stats = route_class_from_stats(measured, false, false);
  ASSERT_TRUE(stats);
  EXPECT_DOUBLE_EQ(*stats->rttMs, 42.5);
  EXPECT_DOUBLE_EQ(*stats->availableBps, 300000.0);
}

TEST(CallDigests, BothDevicesAgreeAndRoutesDiffer) {
  CallTag tag{};
  tag.fill(0x11);
  MediaKey key{};
  key.fill(0x22);
  const auto voice = call_lane_digest(CallRoute::direct, std::nullopt, "", tag, key).value();
  EXPECT_EQ(voice.size(), 64U);
  EXPECT_EQ(voice, call_lane_digest(CallRoute::direct, std::nullopt, "", tag, key).value());
  EXPECT_NE(voice, call_lane_digest(CallRoute::private_only, std::nullopt, "", tag, key).value());
  EXPECT_NE(call_lane_digest(CallRoute::hybrid, std::nullopt, "", tag, key).value(),
            call_lane_digest(CallRoute::private_only, std::nullopt, "", tag, key).value());
  const auto screen = call_lane_digest(CallRoute::direct, VideoKind::screen, voice, tag, key).value();
  EXPECT_NE(screen, call_lane_digest(CallRoute::direct, VideoKind::screen, std::string(64, '0'), tag, key).value());

  // The restart digest: SHA-256 of the label, the 64 digits and the revision big-endian.
  std::string bytes = std::string(kIceRestartLabel) + voice + std::string("\0\0\0\1", 4);
  std::array<std::uint8_t, 32> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  EXPECT_EQ(ice_restart_digest(voice, 1).value(), core::to_lower_hex(digest));

  auto screen_key = share_key(tag, key, VideoKind::screen);
  auto camera_key = share_key(tag, key, VideoKind::camera);
  ASSERT_TRUE(screen_key && camera_key);
  EXPECT_NE(*screen_key, *camera_key);
  EXPECT_NE(*screen_key, key);
  // HKDF-SHA-256 of the media key, salted by the call tag, the lane's label as info.
  const auto openssl_key = [&](std::string_view label) {
    return vorn::testing::run_output("openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexkey:" +
                                     core::to_lower_hex(key) + " -kdfopt hexsalt:" + core::to_lower_hex(tag) +
                                     " -kdfopt info:" + std::string(label) + " HKDF | tr -d ':\\n' | tr A-F a-f");
  };
  EXPECT_EQ(core::to_lower_hex(*screen_key), openssl_key(kScreenLaneLabel));
  EXPECT_EQ(core::to_lower_hex(*camera_key), openssl_key(kCameraLaneLabel));
}

TEST(CallFrames, OutputSizes) {
  struct Case {
    FrameSize frame;
    FrameSize requested;
    std::optional<FrameSize> out;
  };
  const std::vector<Case> cases = {
      {{3840, 2160}, {1920, 1080}, FrameSize{1920, 1080}},
      {{3840, 2160}, {100, 100}, FrameSize{100, 56}},
      {{640, 360}, {1920, 1080}, FrameSize{640, 360}},
      {{640, 360}, {0, 1080}, FrameSize{16, 8}},
      {{641, 361}, {1920, 1080}, FrameSize{640, 360}},
      {{1, 100}, {1920, 1080}, std::nullopt},
      {{8193, 100}, {1920, 1080}, std::nullopt},
      {{8192, 8192}, {1920, 1080}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(frame_output_size(c.frame, c.requested), c.out) << c.frame.width << "x" << c.frame.height;
  }
}

} // namespace
} // namespace vorn::peerweave

namespace vorn::peerweave {
namespace {

std::uint32_t header_word(const std::vector<std::uint8_t>& image, std::size_t at) {
  return image[at] | (image[at + 1] << 8) | (image[at + 2] << 16) | (static_cast<std::uint32_t>(image[at + 3]) << 24);
}

TEST(CallFrames, SamplerDeliversEachPictureOnce) {
  FrameSampler sampler;
  EXPECT_TRUE(sampler.sample(1920, 1080, true, false).empty());  // no frame yet
  sampler.store(std::make_shared<media_bindings::I420Frame>(media_bindings::I420Frame::black(3840, 2160)));
  auto image = sampler.sample(1920, 1080, true, false);
  ASSERT_EQ(image.size(), 16U + 1920U * 1080U * 4U);
  EXPECT_EQ(header_word(image, 0), 2U);
  EXPECT_EQ(header_word(image, 4), 1920U);
  EXPECT_EQ(header_word(image, 8), 1080U);
  EXPECT_EQ(image[16 + 3], 255);  // opaque
  EXPECT_TRUE(sampler.sample(1920, 1080, true, false).empty());  // nothing new
  EXPECT_FALSE(sampler.sample(1920, 1080, true, true).empty());  // refresh repeats
  auto small = sampler.sample(100, 100, false, false);
  ASSERT_EQ(small.size(), 16U + 100U * 56U * 3U / 2U);
  EXPECT_EQ(header_word(small, 0), 1U);
  EXPECT_EQ(header_word(small, 8), 56U);
}

} // namespace
} // namespace vorn::peerweave
