// A private or hybrid session over a scripted isolated peer connection and
// a stand-in Tor layer: what the candidate handler publishes and registers
// for each gathered candidate, and the hybrid call's direct policy (its
// revisions, the consent switches, the state it reports, its automatic
// revocation when the direct layer forgets the peer, and its candidates).

#include <gtest/gtest.h>

#include <vorn/core/hex.h>
#include <vorn/core/runtime.h>

#include "peerweave/calls/call_media/call_negotiation.h"
#include "peerweave/calls/call_media/direct_policy.h"
#include "peerweave/calls/call_media/private_media.h"
#include "peerweave/direct/direct_layer.h"
#include "peerweave/direct/signals.h"
#include "private_call_support.h"
#include "scripted_call.h"

namespace vorn::peerweave::testing {
namespace {

using namespace std::chrono_literals;

class ConsentPeer : public ScriptedPeer {
 public:
  std::atomic<bool> accepts{true};
  std::vector<bool> consents;  // guarded by mutex

  bool set_ice_consent(bool consent) override {
    std::lock_guard lock(mutex);
    consents.push_back(consent);
    return accepts.load();
  }
  LoopbackDial loopback_dial(std::uint16_t) override {
    return []() -> core::Expected<core::UniqueFd, std::string> {
      return core::unexpected(std::string("ICE listener is unavailable"));
    };
  }
  std::vector<bool> consent_log() {
    std::lock_guard lock(mutex);
    return consents;
  }
};

class PrivateRouteTest : public ::testing::Test {
 protected:
  PrivateRouteTest()
      : runtime_(core::RuntimeConfig{2}), ours_(runtime_.executor(), clock_, std::string(kAccountA), "device-a"),
        peer_(runtime_.executor(), clock_, std::string(kAccountB), "device-b"), layer_({}) {
    ours_.install(peer_);
    admit_peer_directly();
    env_.registry = &registry_;
    env_.layer = &layer_;
    env_.clock = &clock_;
    env_.runtime = &runtime_;
    env_.tor = ours_.layer.get();
    env_.private_transport = ours_.transport;
    env_.endpoint_key = [](std::string) -> boost::asio::awaitable<SignalResult<SigningKey>> {
      co_return key_from(1);
    };
  }
  ~PrivateRouteTest() override {
    for (const auto& s : registry_.snapshot()) {
      if (s) close_call_media(env_, s->id);
    }
    runtime_.shutdown();
  }

  // The direct layer admits the peer under the key the Tor layer lists.
  void admit_peer_directly() {
    DirectConfigureRequest request{"main", std::string(kAccountA), "device-a", Mode::fallback,
                                   {{std::string(kAccountB), "device-b", core::to_lower_hex(peer_.key)}},
                                   {}};
    ASSERT_TRUE(layer_.configure(request));
  }

  // A registered, answered session on a private route (hybrid or not).
  CallMediaSessionPtr session(bool hybrid, bool passive) {
    auto session = std::make_shared<CallMediaSession>();
    session->id = "s" + std::to_string(calls_);
    session->identity = CallLaneIdentity{std::string(kAccountA), "device-a", std::string(kAccountB), "device-b",
                                         std::string(64, 'd'), Route::direct};
    session->peer_key = peer_.key;
    session->answerer = passive;
    session->negotiation.answered = true;
    session->endpoint_key = SigningKey::from_seed(ours_.seed).value();
    session->events = [this](const std::string& text) {
      std::lock_guard lock(mutex_);
      events_.push_back(nlohmann::json::parse(text));
      return true;
    };
    auto peer = std::make_shared<ConsentPeer>();
    peer_connection_ = peer;
    std::array<std::uint8_t, 16> call_id{};
    call_id[0] = static_cast<std::uint8_t>(++calls_);
    std::array<std::uint8_t, 32> key{};
    session->private_media = std::make_shared<PrivateCallMedia>(
        session->identity, peer, derive_private_stream_key(call_id, peer_.key, 0, key), passive, hybrid);
    session->peer = peer;
    auto admission = prepare_private_call_peer(*ours_.layer, kAccountA, kAccountB, "device-b");
    EXPECT_TRUE(admission.has_value());
    EXPECT_TRUE(session->private_media->attach_admission(*admission->admission));
    EXPECT_TRUE(registry_.insert(session, {}));
    return session;
  }

  std::vector<Candidate> buffered(const CallMediaSession& session) {
    std::lock_guard lock(const_cast<CallMediaSession&>(session).candidates_mutex);
    return session.candidates;
  }
  std::size_t registrations() {
    auto& accepts = ours_.runtime->private_call_accepts();
    std::lock_guard lock(accepts.mutex);
    accepts.prune(clock_.now());
    return accepts.receivers.size();
  }
  CallResult<void> policy(const CallMediaSessionPtr& s, bool allowed, std::uint32_t revision) {
    auto task = runtime_.spawn(call_media_direct_policy(env_, "main", std::string(kAccountA), s->id, allowed,
                                                        revision, std::nullopt));
    return **task.wait_for(10s);
  }
  CallResult<void> candidates(const CallMediaSessionPtr& s, CandidateBatch batch,
                              std::optional<std::string> route_class) {
    auto task = runtime_.spawn(call_media_candidates(env_, "main", std::string(kAccountA), s->id, std::move(batch),
                                                     std::move(route_class)));
    return **task.wait_for(10s);
  }
  std::vector<nlohmann::json> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  core::Runtime runtime_;
  core::SteadyClock clock_;
  StandInTor ours_;
  StandInTor peer_;
  DirectLayerState layer_;
  CallMediaRegistry registry_;
  CallMediaEnv env_;
  std::shared_ptr<ConsentPeer> peer_connection_;
  int calls_ = 0;
  std::mutex mutex_;
  std::vector<nlohmann::json> events_;
};

const std::string kPassive50000 = "candidate:3 1 tcp 1518280447 127.0.0.1 50000 typ host tcptype passive generation 0";
const std::string kActive9 = "candidate:4 1 tcp 1518214911 127.0.0.1 9 typ host tcptype active generation 0";

TEST_F(PrivateRouteTest, TheListeningSidePublishesOneMarkerAndRegistersItsPort) {
  auto s = session(false, true);
  std::weak_ptr<PrivateCallMedia> media = s->private_media;
  const auto handle = [&](std::string sdp, std::int32_t index) {
    private_media_candidate_handler(env_, media, s, Candidate{std::move(sdp), "0", index});
  };
  handle(kActive9, 0);  // the listening side's own dialer
  handle(kPassive50000, 1);
  EXPECT_TRUE(buffered(*s).empty());
  EXPECT_EQ(registrations(), 0U);

  handle(kPassive50000, 0);
  ASSERT_EQ(buffered(*s).size(), 1U);
  EXPECT_EQ(buffered(*s)[0].sdp, "candidate:1 1 tcp 1518280447 127.0.0.1 9 typ host tcptype passive");
  EXPECT_EQ(buffered(*s)[0].sdpMLineIndex, 0);
  ASSERT_EQ(registrations(), 1U);
  {
    auto& accepts = ours_.runtime->private_call_accepts();
    std::lock_guard lock(accepts.mutex);
    auto entry = std::dynamic_pointer_cast<PrivateCallReceiver>(accepts.receivers.begin()->second.lock());
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->port(), 50000);
  }
  // A second loopback candidate adds nothing once the lane is registered.
  handle("candidate:5 1 tcp 1518280447 127.0.0.1 50001 typ host tcptype passive", 0);
  EXPECT_EQ(buffered(*s).size(), 1U);
  EXPECT_EQ(registrations(), 1U);

  // Closing the session ends the registration.
  close_call_media(env_, s->id);
  EXPECT_EQ(registrations(), 0U);
}

TEST_F(PrivateRouteTest, TheDiallingSidePublishesActiveAndAFullAcceptTableMeansNoMarker) {
  auto active = session(false, false);
  private_media_candidate_handler(env_, active->private_media, active, Candidate{kPassive50000, "0", 0});
  ASSERT_EQ(buffered(*active).size(), 1U);
  EXPECT_EQ(buffered(*active)[0].sdp, "candidate:1 1 tcp 1518280447 127.0.0.1 9 typ host tcptype active");
  EXPECT_EQ(registrations(), 0U);
  close_call_media(env_, active->id);

  // Eight live lanes of other calls fill the table: a ninth is refused and
  // the listening side publishes nothing.
  std::vector<PrivateCallReceiverPtr> others;
  const std::array<std::uint8_t, 32> no_key{};
  for (std::uint8_t n = 0; n < 8; ++n) {
    std::array<std::uint8_t, 16> call_id{};
    call_id[15] = static_cast<std::uint8_t>(0x80 + n);
    auto admission = prepare_private_call_peer(*ours_.layer, kAccountA, kAccountB, "device-b");
    auto made = register_private_call_receiver(*ours_.transport, kAccountA, kAccountB, "device-b",
                                               derive_private_stream_key(call_id, peer_.key, 0, no_key),
                                               static_cast<std::uint16_t>(40000 + n),
                                               nullptr, *admission->admission);
    ASSERT_TRUE(made) << made.error();
    others.push_back(std::move(made).value());
  }
  auto passive = session(false, true);
  private_media_candidate_handler(env_, passive->private_media, passive, Candidate{kPassive50000, "0", 0});
  EXPECT_TRUE(buffered(*passive).empty());
  EXPECT_FALSE(passive->private_media->has_registration());
}

TEST_F(PrivateRouteTest, TheDirectPolicyAppliesNewerRevisionsAndSwitchesTheConsent) {
  auto s = session(true, false);
  const std::string unavailable(kCallMediaUnavailable);
  EXPECT_EQ(policy(s, true, 0).error(), unavailable);

  ASSERT_TRUE(policy(s, true, 5));
  EXPECT_EQ(peer_connection_->consent_log(), std::vector<bool>{true});
  EXPECT_TRUE(hybrid_direct_state(env_, *s));
  ASSERT_TRUE(policy(s, false, 3));  // older: nothing changes
  ASSERT_TRUE(policy(s, true, 5));   // the same: applied once
  EXPECT_EQ(peer_connection_->consent_log(), std::vector<bool>{true});

  ASSERT_TRUE(policy(s, false, 6));
  EXPECT_EQ(peer_connection_->consent_log(), (std::vector<bool>{true, false}));
  EXPECT_FALSE(hybrid_direct_state(env_, *s));

  // The direct layer forgets the peer: the refresh takes the consent back
  // and leaves the revision, so the page's next one still applies.
  ASSERT_TRUE(policy(s, true, 7));
  layer_.reset_account_links(std::nullopt);
  revalidate_call_media(env_);
  EXPECT_FALSE(s->private_media->direct_consent());
  EXPECT_EQ(peer_connection_->consent_log(), (std::vector<bool>{true, false, true, false}));
  EXPECT_EQ(policy(s, true, 8).error(), unavailable);  // no direct entry yet
  admit_peer_directly();
  ASSERT_TRUE(policy(s, true, 8));
  EXPECT_TRUE(hybrid_direct_state(env_, *s));

  // A connection that switches nothing leaves the route refused.
  peer_connection_->accepts = false;
  EXPECT_EQ(policy(s, true, 9).error(), unavailable);
  EXPECT_FALSE(hybrid_direct_state(env_, *s));
  EXPECT_FALSE(s->private_media->direct_consent());

  // A loopback-only session has no direct route to steer.
  close_call_media(env_, s->id);
  auto plain = session(false, false);
  EXPECT_EQ(policy(plain, true, 1).error(), unavailable);
}

TEST_F(PrivateRouteTest, AHybridCallTakesSignedLiteralDirectCandidatesOnlyWhileAllowed) {
  auto s = session(true, false);
  const CallLaneIdentity theirs{std::string(kAccountB), "device-b", std::string(kAccountA), "device-a",
                                std::string(64, 'd'), Route::direct};
  const auto sign = [&](std::string line) {
    return sign_candidate_batch(theirs, SigningKey::from_seed(peer_.seed).value(),
                                std::vector<Candidate>{{std::move(line), "0", 0}})
        .value();
  };
  const auto literal = sign("candidate:1 1 udp 2122260223 192.0.2.7 50000 typ host");
  const auto mdns = sign("candidate:1 1 udp 2122260223 3f1b2c4d-aaaa-bbbb-cccc-0123456789ab.local 50000 typ host");
  const std::string unavailable(kCallMediaUnavailable);

  EXPECT_EQ(candidates(s, literal, "direct").error(), unavailable);  // not allowed yet
  ASSERT_TRUE(policy(s, true, 1));
  EXPECT_EQ(candidates(s, mdns, "direct").error(), unavailable);
  EXPECT_EQ(candidates(s, literal, std::nullopt).error(), unavailable);
  ASSERT_TRUE(candidates(s, literal, "direct"));
  ASSERT_TRUE(candidates(s, literal, "direct"));  // as often as they come
  {
    std::lock_guard lock(peer_connection_->mutex);
    EXPECT_EQ(peer_connection_->added.size(), 2U);
  }

  // This side's own real candidates go out signed as "direct" while allowed.
  private_media_candidate_handler(env_, s->private_media, s,
                                  Candidate{"candidate:9 1 udp 2122260223 192.0.2.1 40000 typ host", "0", 0});
  const auto sent = events();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0]["type"], "candidates");
  EXPECT_EQ(sent[0]["routeClass"], "direct");
}

// The direct path takes batches as often as they come, but a peer's real
// candidates are only so many: different ones past the bound are refused,
// however they are spread over batches, while repeats still pass.
TEST_F(PrivateRouteTest, AHybridPeerCannotGrowTheDirectCandidatesWithoutEnd) {
  auto s = session(true, false);
  const CallLaneIdentity theirs{std::string(kAccountB), "device-b", std::string(kAccountA), "device-a",
                                std::string(64, 'd'), Route::direct};
  const auto line = [](std::size_t n) {
    return "candidate:1 1 udp 2122260223 192.0.2." + std::to_string(1 + n / 200) + " " +
           std::to_string(40000 + n % 200) + " typ host";
  };
  const auto batch_of = [&](std::size_t first, std::size_t count) {
    std::vector<Candidate> list;
    for (std::size_t n = first; n < first + count; ++n) list.push_back({line(n), "0", 0});
    return sign_candidate_batch(theirs, SigningKey::from_seed(peer_.seed).value(), list).value();
  };
  const auto added = [&] {
    std::lock_guard lock(peer_connection_->mutex);
    return peer_connection_->added.size();
  };
  const auto refused = [](const CallResult<void>& result) {
    return !result && result.error() == kCallMediaUnavailable;
  };
  ASSERT_TRUE(policy(s, true, 1));

  // Up to the bound, one at a time and a full batch at once.
  ASSERT_TRUE(candidates(s, batch_of(0, kMaxBatchCandidates), "direct"));
  for (std::size_t n = kMaxBatchCandidates; n < kMaxHybridDirectCandidates; ++n) {
    ASSERT_TRUE(candidates(s, batch_of(n, 1), "direct"));
  }
  ASSERT_EQ(added(), kMaxHybridDirectCandidates);
  // Past it, one new candidate alone, ten times as many in full batches, or a
  // new one hidden among repeats: nothing of them is added.
  EXPECT_TRUE(refused(candidates(s, batch_of(kMaxHybridDirectCandidates, 1), "direct")));
  for (std::size_t n = kMaxHybridDirectCandidates; n < 11 * kMaxHybridDirectCandidates; n += kMaxBatchCandidates) {
    EXPECT_TRUE(refused(candidates(s, batch_of(n, kMaxBatchCandidates), "direct"))) << n;
  }
  const std::size_t repeats_from = kMaxHybridDirectCandidates - (kMaxBatchCandidates - 1);
  EXPECT_TRUE(refused(candidates(s, batch_of(repeats_from, kMaxBatchCandidates), "direct")));
  EXPECT_EQ(added(), kMaxHybridDirectCandidates);
  // A candidate already taken may come again.
  EXPECT_TRUE(candidates(s, batch_of(0, 1), "direct"));
  EXPECT_EQ(added(), kMaxHybridDirectCandidates + 1);
}

} // namespace
} // namespace vorn::peerweave::testing
