// Transceiver settings, configuration, ICE restart and negotiated channels.

#include <gtest/gtest.h>

#include "peers.h"

namespace vorn::media_bindings::testing {
namespace {

// Gives back the first ice-ufrag line whole, so "a=ice-ufrag:abcd\r\n" yields "a=ice-ufrag:abcd";
// the callers compare these strings and never need the bare value. With no such line the result is
// empty, and two descriptions lacking it would compare equal. If no '\r' follows, the huge count
// is cut by substr to the rest of the text.
std::string ice_ufrag(const std::string& sdp) {
  const auto at = sdp.find("a=ice-ufrag:");
  if (at == std::string::npos) return {};
  return sdp.substr(at, sdp.find('\r', at) - at);
}

TEST(Negotiation, TransceiverSettingsReachTheKitAndReadBack) {
  Peer peer = Peer::make();
  RtpEncoding encoding;
  encoding.max_bitrate_bps = 500'000;
  encoding.max_framerate = 15;
  encoding.scale_resolution_down_by = 2;
  encoding.priority = Priority::high;
  auto transceiver = peer.pc->add_transceiver(
      MediaKind::video, TransceiverInit{TransceiverDirection::send_only, {"cam"}, {encoding}});
  ASSERT_TRUE(transceiver);
  EXPECT_EQ(transceiver->kind(), MediaKind::video);
  EXPECT_FALSE(transceiver->mid()) << "no mid before negotiation";
  EXPECT_EQ(transceiver->direction(), TransceiverDirection::send_only);

  // A local copy: the edits below reach the sender through set_parameters, and the checks after it
  // call parameters() again so that they read what the sender holds rather than this copy.
  auto parameters = transceiver->sender().parameters();
  ASSERT_EQ(parameters.encodings.size(), 1u);
  EXPECT_EQ(parameters.encodings[0].max_bitrate_bps, 500'000);
  EXPECT_EQ(parameters.encodings[0].max_framerate, 15.0);
  EXPECT_EQ(parameters.encodings[0].scale_resolution_down_by, 2.0);
  EXPECT_EQ(parameters.encodings[0].priority, Priority::high);

  // No preference was given at creation, so it must read back as unset and not as some default
  // value.
  EXPECT_FALSE(parameters.degradation_preference);

  parameters.encodings[0].active = false;
  parameters.encodings[0].max_bitrate_bps = 250'000;
  parameters.degradation_preference = DegradationPreference::maintain_resolution;
  ASSERT_TRUE(transceiver->sender().set_parameters(parameters));
  EXPECT_FALSE(transceiver->sender().parameters().encodings[0].active);
  EXPECT_EQ(transceiver->sender().parameters().encodings[0].max_bitrate_bps, 250'000);
  EXPECT_EQ(transceiver->sender().parameters().degradation_preference, DegradationPreference::maintain_resolution);
  // The sender was created with one encoding, so a list of two must be refused even though the
  // rest of the parameters were accepted a moment ago.
  parameters.encodings.push_back({});
  EXPECT_FALSE(transceiver->sender().set_parameters(parameters)) << "encodings cannot be added";

  ASSERT_TRUE(transceiver->set_direction(TransceiverDirection::recv_only));
  EXPECT_EQ(transceiver->direction(), TransceiverDirection::recv_only);

  CodecCapability unknown{MediaKind::video, "NOPE", 90000, std::nullopt, {}};
  EXPECT_FALSE(transceiver->set_codec_preferences({unknown}));
  auto vp8 = peer.factory->sender_capabilities(MediaKind::video);
  // Keeps whatever entries the factory lists under the name VP8 and drops the others. The
  // assertion after it stops the test if nothing is left to prefer.
  std::erase_if(vp8, [](const CodecCapability& c) { return c.name != "VP8"; });
  ASSERT_FALSE(vp8.empty());
  ASSERT_TRUE(transceiver->set_codec_preferences(vp8));
  auto offer = await(peer.pc->create_offer());
  ASSERT_TRUE(offer);
  // The preference is proved by its effect on the offer: VP8 is mapped there and H264 is not. The
  // unknown codec refused earlier must not have disturbed this.
  EXPECT_NE(offer->sdp.find("VP8/90000"), std::string::npos);
  EXPECT_EQ(offer->sdp.find("H264/90000"), std::string::npos);
  EXPECT_EQ(peer.pc->transceivers().size(), 1u);
}

TEST(Negotiation, ConfigurationChangesAndIceRestart) {
  Peer a = Peer::make();
  Peer b = Peer::make();
  // Gives the offer something to negotiate; without a data or media section the description would
  // carry no ICE credentials to compare.
  ASSERT_TRUE(a.pc->create_data_channel("d", {}));
  ASSERT_TRUE(connect(a, b, CandidateOrder::trickle));

  const auto before = ice_ufrag(a.pc->local_description()->sdp);
  // Neither offer is applied, so the running connection keeps its credentials and both can be
  // compared with the same local description. A plain offer repeats the ufrag, while the one with
  // the restart option must bring a new one. That second check would also fail if the line were
  // missing from both, as two empty strings are equal.
  auto same = await(a.pc->create_offer());
  auto restart = await(a.pc->create_offer(OfferOptions{true}));
  ASSERT_TRUE(same);
  ASSERT_TRUE(restart);
  EXPECT_EQ(ice_ufrag(same->sdp), before);
  EXPECT_NE(ice_ufrag(restart->sdp), before);

  RtcConfiguration configuration;
  // The .invalid domain is reserved and never resolves, so the URL is well formed but leads to no
  // server.
  configuration.ice_servers.push_back({{"stun:stun.invalid:3478"}, "", ""});
  configuration.ice_transport_type = 2;
  auto changed = a.pc->set_configuration(configuration);
  ASSERT_TRUE(changed) << changed.error().message();
  const auto applied = a.pc->configuration();
  ASSERT_EQ(applied.ice_servers.size(), 1u);
  EXPECT_EQ(applied.ice_servers[0].urls, configuration.ice_servers[0].urls);
  EXPECT_EQ(applied.ice_transport_type, 2);

  // The kit's own refusals pass through with their type; nothing changes.
  RtcConfiguration bad_url;
  bad_url.ice_servers.push_back({{"not-a-url"}, "", ""});
  // Starts from the configuration just accepted and differs from it in a single field, so a
  // refusal can be put down to that field.
  RtcConfiguration fixed_field = configuration;
  fixed_field.continual_gathering_policy = 1;
  for (const auto& refused_configuration : {bad_url, fixed_field}) {
    auto refused = a.pc->set_configuration(refused_configuration);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().type(), RtcErrorType::none);
    EXPECT_EQ(a.pc->configuration().ice_servers.size(), 1u);
    // Still the value from before: fixed_field asked for 1, and a refused configuration must not
    // be applied in part.
    EXPECT_EQ(a.pc->configuration().continual_gathering_policy, 0);
  }
  // The loop asks for some error type from both configurations; here the changed field must be
  // reported as a modification that is not allowed.
  EXPECT_EQ(a.pc->set_configuration(fixed_field).error().type(), RtcErrorType::invalid_modification);

}

TEST(Negotiation, NegotiatedChannelsPairWithoutAnnouncement) {
  Peer a = Peer::make();
  Peer b = Peer::make();
  // Both sides declare the same id, 7, and the same settings before connecting. That shared id
  // pairs the channels, so neither side has to be told of the other's.
  auto channel_a = a.pc->create_data_channel("side", DataChannelInit{false, 7, "p"});
  auto channel_b = b.pc->create_data_channel("side", DataChannelInit{false, 7, "p"});
  ASSERT_TRUE(channel_a);
  ASSERT_TRUE(channel_b);
  EXPECT_EQ((*channel_a)->id(), 7);
  EXPECT_FALSE((*channel_a)->ordered());
  ASSERT_TRUE(connect(a, b, CandidateOrder::trickle));
  const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
  // connect() waits for the connections, not for the channels, which may open a little later. The
  // loop ends when both are open or the deadline has passed; the assertion below tells these
  // apart.
  while (((*channel_a)->state() != DataChannelState::open || (*channel_b)->state() != DataChannelState::open) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ((*channel_b)->state(), DataChannelState::open);

  // Holds the latest message. The callback runs on another thread than the test, hence the mutex.
  // binary starts as true so that the false expected below can come from nothing but a delivered
  // text message.
  struct Last : DataChannelObserver {
    std::mutex mutex;
    std::condition_variable got;
    std::string text;
    bool binary = true;
    void on_message(std::span<const std::uint8_t> data, bool is_binary) override {
      std::lock_guard lock(mutex);
      text.assign(data.begin(), data.end());
      binary = is_binary;
      got.notify_all();
    }
  };
  auto last = std::make_shared<Last>();
  (*channel_b)->set_observer(last);
  const std::string hello = "hello";
  ASSERT_TRUE((*channel_a)->send(std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()), false));
  // The predicate is tested before sleeping, so a message that arrived before this line is not
  // missed. The wait gives up the mutex while it sleeps and holds it again on return, which covers
  // the two reads that follow.
  std::unique_lock lock(last->mutex);
  ASSERT_TRUE(last->got.wait_for(lock, kConnectTimeout, [&] { return !last->text.empty(); }));
  EXPECT_EQ(last->text, hello);
  EXPECT_FALSE(last->binary);
  std::lock_guard events(b.events->mutex);
  EXPECT_TRUE(b.events->channels.empty()) << "negotiated channels are not announced";
}

} // namespace
} // namespace vorn::media_bindings::testing
