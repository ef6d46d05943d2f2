// Call media sessions on the injected clock, with a scripted peer connection
// and lane: begin's checks, the registry, the connection and late-candidates
// tasks, answers, candidates, renewal, mute, close and the share governor.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <vorn/core/clock.h>
#include <vorn/core/hex.h>
#include <vorn/core/runtime.h>

#include "peerweave/calls/call_media/call_negotiation.h"
#include "peerweave/calls/call_media/call_tasks.h"
#include "peerweave/calls/call_media/private_media.h"
#include "peerweave/direct/direct_layer.h"
#include "private_call_support.h"
#include "recorded_events.h"
#include "scripted_call.h"

namespace vorn::peerweave::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kOurSeed = 1;
constexpr int kPeerSeed = 2;
const std::string kCallId = "00112233445566778899aabbccddeeff";
const std::string kMediaKey(64, '7');

struct Channel : RecordedEvents {
  std::atomic<bool> refuse{false};
};

template <typename F>
bool wait_until(F condition, std::chrono::milliseconds limit = 3000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return condition();
}

std::shared_ptr<PrivateCallMedia> loopback_private_media() {
  return std::make_shared<PrivateCallMedia>(CallLaneIdentity{}, nullptr, PrivateStreamRecord{}, false, false);
}

// A private session the stand-in Tor layer still lists the peer of.
void make_private(CallMediaSession& session, const StandInTor& peer) {
  session.identity = CallLaneIdentity{std::string(kAccountA), "device-a", peer.account, peer.device, "", Route::direct};
  session.peer_key = peer.key;
  session.private_media = loopback_private_media();
}

class CallSessionTest : public ::testing::Test {
 protected:
  CallSessionTest() : layer_({}), runtime_(core::RuntimeConfig{2}) {
    configure();
    env_.registry = &registry_;
    env_.layer = &layer_;
    env_.clock = &clock_;
    env_.runtime = &runtime_;
    env_.kit = &kit_;
    env_.endpoint_key = [](std::string) -> boost::asio::awaitable<SignalResult<SigningKey>> {
      co_return key_from(kOurSeed);
    };
    kit_.next_sdp = call_sdp({{"audio", "a=sendrecv"}});
  }
  ~CallSessionTest() override {
    for (const auto& s : registry_.snapshot()) {
      if (s) close_call_media(env_, s->id);
    }
    runtime_.shutdown();
  }

  void configure() {
    DirectConfigureRequest request{"main", std::string(kAccountA), "device-a", Mode::fallback,
                                   {{std::string(kAccountB), "device-b",
                                     core::to_lower_hex(key_from(kPeerSeed).public_key())}},
                                   {}};
    ASSERT_TRUE(layer_.configure(request));
  }

  CallBeginRequest voice_request(std::shared_ptr<Channel> channel) {
    CallBeginRequest r;
    r.window = "main";
    r.account_id = std::string(kAccountA);
    r.peer_account = std::string(kAccountB);
    r.peer_device = "device-b";
    r.call_id = kCallId;
    r.direct_allowed = true;
    r.media_key = kMediaKey;
    r.events = [channel](const std::string& text) {
      if (channel->refuse) return false;
      std::lock_guard lock(channel->mutex);
      channel->events.push_back(nlohmann::json::parse(text));
      return true;
    };
    return r;
  }

  CallResult<CallBegun> begin(CallBeginRequest request) {
    auto task = runtime_.spawn(call_media_begin(env_, std::move(request)));
    auto result = task.wait_for(10s);
    if (!result || !*result) return core::unexpected(std::string("the begin task did not finish"));
    return std::move(**result);
  }

  template <typename T>
  T run(boost::asio::awaitable<T> operation) {
    auto task = runtime_.spawn(std::move(operation));
    auto result = task.wait_for(10s);
    if (!result || !*result) throw std::runtime_error("task did not finish");
    return std::move(**result);
  }

  // Advances the clock in task cycles, each once the tasks sleep again; stops
  // early once nothing sleeps (the tasks ended).
  void run_for(std::chrono::milliseconds total) {
    for (auto t = 0ms; t < total; t += kCallTaskCycle) {
      if (!wait_until([&] { return clock_.sleeper_count() > 0; }, 1000ms)) return;
      clock_.advance(kCallTaskCycle);
    }
  }

  // Advances the clock a cycle at a time until `condition` holds, for at most
  // `limit` of clock time.
  template <typename F>
  bool advance_until(F condition, std::chrono::milliseconds limit = 5'000ms) {
    for (auto t = 0ms; t <= limit; t += kCallTaskCycle) {
      if (condition()) return true;
      (void)wait_until([&] { return condition() || clock_.sleeper_count() > 0; }, 1000ms);
      if (condition()) return true;
      clock_.advance(kCallTaskCycle);
    }
    return wait_until(condition, 200ms);
  }

  // The identity the peer device signs over for our session `session`.
  CallLaneIdentity peer_identity(const CallMediaSession& session, std::uint32_t revision = 0) {
    auto ours = ice_restart_binding(session, revision).value();
    return {ours.peer_account, ours.peer_device, ours.local_account, ours.local_device, ours.session_id, Route::direct};
  }

  Description peer_signed(const CallMediaSession& session, const std::string& sdp, bool answer,
                          std::uint32_t revision = 0) {
    auto signed_description = sign_description(peer_identity(session, revision), key_from(kPeerSeed), answer, sdp);
    if (!signed_description) throw std::runtime_error(signed_description.error());
    return *signed_description;
  }

  CallMediaSessionPtr session(std::string_view id) { return registry_.find(id, std::nullopt); }

  DirectLayerState layer_;
  core::Runtime runtime_;
  core::ManualClock clock_;
  CallMediaRegistry registry_;
  ScriptedKit kit_;
  CallMediaEnv env_;
};

TEST_F(CallSessionTest, BeginChecksComeFirst) {
  struct Case {
    const char* name;
    std::function<void(CallBeginRequest&)> change;
    std::string error;
  };
  const std::string unavailable(kCallMediaUnavailable);
  const std::string invalid(kInvalidDirectSignal);
  const std::vector<Case> cases = {
      {"pop-out before the scope", [](auto& r) { r.window = "popout"; r.account_id = "beacon-v1"; }, unavailable},
      {"service scope id", [](auto& r) { r.account_id = "beacon-v1"; }, "Invalid account id"},
      {"upper-case UUID", [](auto& r) { r.account_id = "11111111-2222-4333-8444-55555555555A"; }, "Invalid account id"},
      {"route flags", [](auto& r) { r.direct_allowed = false; }, unavailable},
      {"private with a server", [](auto& r) { r.private_route = true; r.direct_allowed = false;
                                              r.ice_servers.push_back({}); }, unavailable},
      {"callId upper case", [](auto& r) { r.call_id = "00112233445566778899AABBCCDDEEFF"; }, invalid},
      {"callId 31", [](auto& r) { r.call_id.pop_back(); }, invalid},
      {"callId 33", [](auto& r) { r.call_id += "0"; }, invalid},
      {"callId g", [](auto& r) { r.call_id[5] = 'g'; }, invalid},
      {"mediaKey with A", [](auto& r) { r.media_key[10] = 'A'; }, invalid},
      {"private route without Tor", [](auto& r) { r.private_route = true; r.direct_allowed = false; },
       std::string(kTorUnavailable)},
      {"hybrid route without Tor", [](auto& r) { r.hybrid_route = true; }, std::string(kTorUnavailable)},
      {"peer not admitted", [](auto& r) { r.peer_device = "device-c"; }, std::string(kDirectUnavailable)},
  };
  auto channel = std::make_shared<Channel>();
  for (const auto& c : cases) {
    auto request = voice_request(channel);
    c.change(request);
    auto result = begin(std::move(request));
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
  EXPECT_TRUE(kit_.peers.empty());
}

TEST_F(CallSessionTest, VoiceOfferIsSignedAndRegisteredOnce) {
  auto channel = std::make_shared<Channel>();
  auto begun = begin(voice_request(channel));
  ASSERT_TRUE(begun) << begun.error();
  EXPECT_EQ(begun->id.size(), 32U);
  const auto json = call_begun_json(*begun).dump();
  EXPECT_EQ(json.find(R"({"id":")"), 0U);
  EXPECT_NE(json.find(R"(,"description":{"sdp":)"), std::string::npos);
  auto s = session(begun->id);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->identity.session_id,
            call_lane_digest(CallRoute::direct, std::nullopt, "", *parse_hex_tag16(kCallId), *parse_hex32(kMediaKey)).value());
  // The peer verifies our offer over its own view of the lane.
  LinkIdentity theirs{std::string(kAccountB), "device-b", std::string(kAccountA), "device-a", s->identity.session_id,
                      Route::direct};
  EXPECT_TRUE(check_description(theirs, key_from(kOurSeed).public_key(), false, begun->description));

  auto second = begin(voice_request(channel));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kCallMediaUnavailable);
  EXPECT_TRUE(kit_.peer(1)->closed);
  EXPECT_FALSE(kit_.peer(0)->closed);
  EXPECT_TRUE(find_call_media(env_, "main", kAccountA, begun->id));
  EXPECT_FALSE(find_call_media(env_, "main", kAccountB, begun->id));
  EXPECT_FALSE(find_call_media(env_, "popout", kAccountA, begun->id));
}

TEST_F(CallSessionTest, NoAnswerFailsAfter45Seconds) {
  auto channel = std::make_shared<Channel>();
  auto begun = begin(voice_request(channel));
  ASSERT_TRUE(begun);
  run_for(44'800ms);
  EXPECT_EQ(channel->states(), (std::vector<std::string>{"connecting"}));
  ASSERT_TRUE(advance_until([&] { return channel->states().size() == 3; }, 2'000ms));
  EXPECT_EQ(channel->states(), (std::vector<std::string>{"connecting", "failed", "closed"}));
  EXPECT_FALSE(session(begun->id));
  EXPECT_TRUE(kit_.peer(0)->closed);
  EXPECT_TRUE(kit_.lane(0)->dropped);
}

TEST_F(CallSessionTest, ConnectedOnlyOnceMediaStartedAndStartedOnce) {
  auto channel = std::make_shared<Channel>();
  auto begun = begin(voice_request(channel));
  ASSERT_TRUE(begun);
  auto peer = kit_.peer(0);
  auto lane = kit_.lane(0);
  lane->start_ready = false;
  {
    std::lock_guard lock(peer->mutex);
    peer->report = host_pair_report();
  }
  peer->state = media_bindings::PeerConnectionState::connected;
  ASSERT_TRUE(advance_until([&] { return lane->starts >= 5; }));
  EXPECT_EQ(channel->states(), (std::vector<std::string>{"connecting"}));
  lane->start_ready = true;
  ASSERT_TRUE(advance_until([&] { return channel->states().size() == 2; }));
  EXPECT_EQ(channel->states(), (std::vector<std::string>{"connecting", "connected"}));
  const int starts = lane->starts;
  ASSERT_TRUE(advance_until([&] { return lane->checks >= 5 && channel->of_type("stats").size() >= 2; }));
  EXPECT_EQ(lane->starts, starts);  // the media starts once; later cycles only check it

  // Statistics every second; no round-trip measurement gives null.
  auto stats = channel->of_type("stats");
  EXPECT_TRUE(stats.back()["rttMs"].is_null());
  EXPECT_EQ(stats.back()["route"], "direct");
  EXPECT_LE(static_cast<int>(stats.size()), static_cast<int>(lane->checks) / 4 + 1);

  peer->state = media_bindings::PeerConnectionState::disconnected;
  ASSERT_TRUE(advance_until([&] { return channel->states().size() == 3; }));
  peer->state = media_bindings::PeerConnectionState::failed;
  ASSERT_TRUE(advance_until([&] { return channel->states().size() == 5; }));
  EXPECT_EQ(channel->states(),
            (std::vector<std::string>{"connecting", "connected", "disconnected", "failed", "closed"}));
}

TEST_F(CallSessionTest, MediaThatNeverStartsFailsAfter90Seconds) {
  auto channel = std::make_shared<Channel>();
  ASSERT_TRUE(begin(voice_request(channel)));
  kit_.lane(0)->start_ready = false;
  kit_.peer(0)->state = media_bindings::PeerConnectionState::connected;
  run_for(88'000ms);
  EXPECT_EQ(channel->states(), (std::vector<std::string>{"connecting"}));
  ASSERT_TRUE(advance_until([&] { return channel->states().size() == 3; }, 3'000ms));
  EXPECT_EQ(channel->states(), (std::vector<std::string>{"connecting", "failed", "closed"}));
}

TEST_F(CallSessionTest, MediaStoppingFailsTheCall) {
  auto channel = std::make_shared<Channel>();
  ASSERT_TRUE(begin(voice_request(channel)));
  kit_.peer(0)->state = media_bindings::PeerConnectionState::connected;
  ASSERT_TRUE(advance_until([&] { return channel->states().size() == 2; }));
  {
    std::lock_guard lock(kit_.lane(0)->mutex);
    kit_.lane(0)->check_error = "camera stopped sending pictures";
  }
  ASSERT_TRUE(advance_until([&] { return channel->states().size() == 4; }));
  EXPECT_EQ(channel->states(), (std::vector<std::string>{"connecting", "connected", "failed", "closed"}));
}

TEST_F(CallSessionTest, RefusedEventSendClosesTheCall) {
  auto channel = std::make_shared<Channel>();
  auto begun = begin(voice_request(channel));
  ASSERT_TRUE(begun);
  channel->refuse = true;
  kit_.peer(0)->state = media_bindings::PeerConnectionState::connected;
  ASSERT_TRUE(advance_until([&] { return !session(begun->id); }));
  EXPECT_TRUE(kit_.peer(0)->closed);
}

TEST_F(CallSessionTest, LateCandidatesGoOutAsOneSignedBatchOfAtMost24) {
  std::size_t made = 0;
  for (int count : {3, 24, 25}) {
    auto channel = std::make_shared<Channel>();
    kit_.next_gathering = media_bindings::IceGatheringState::gathering;
    auto request = voice_request(channel);
    auto task = runtime_.spawn(call_media_begin(env_, std::move(request)));
    // Gathering does not complete: begin waits one second for first candidates.
    ++made;
    ASSERT_TRUE(wait_until([&] { std::lock_guard l(kit_.mutex); return kit_.peers.size() == made; }));
    auto peer = kit_.peers.back();
    std::optional<core::Expected<CallResult<CallBegun>, core::TaskError>> begun;
    ASSERT_TRUE(advance_until([&] {
      if (!begun) begun = task.wait_for(0s);
      return begun.has_value();
    }));
    ASSERT_TRUE(begun && *begun && **begun) << count;
    for (int i = 0; i < count; ++i) {
      peer->gather({"0", 0, "candidate:" + std::to_string(i) + " 1 udp 2122260223 192.0.2.1 " +
                                std::to_string(5000 + i) + " typ host"});
    }
    // The task waits up to 3 s for gathering to complete.
    run_for(3'000ms);
    (void)advance_until([&] { return !channel->of_type("candidates").empty(); }, 1'000ms);
    auto batches = channel->of_type("candidates");
    if (count > 24) {
      EXPECT_TRUE(batches.empty()) << count;
    } else {
      ASSERT_EQ(batches.size(), 1U) << count;
      EXPECT_FALSE(batches[0].contains("routeClass"));
      auto batch = core::json_bind<CandidateBatch>(batches[0]["batch"]);
      ASSERT_TRUE(batch);
      EXPECT_EQ(batch->candidates.size(), static_cast<std::size_t>(count));
      auto s = session((**begun)->id);
      LinkIdentity theirs{std::string(kAccountB), "device-b", std::string(kAccountA), "device-a",
                          s->identity.session_id, Route::direct};
      EXPECT_TRUE(check_candidate_batch(theirs, key_from(kOurSeed).public_key(), *batch));
    }
    close_call_media(env_, (**begun)->id);
  }
}

TEST_F(CallSessionTest, AnswerCandidatesAndRenewal) {
  auto channel = std::make_shared<Channel>();
  auto begun = begin(voice_request(channel));
  ASSERT_TRUE(begun);
  auto s = session(begun->id);
  const auto answer_sdp = call_sdp({{"audio", "a=sendrecv"}}, "active");
  CandidateBatch batch;
  {
    auto signed_batch = sign_candidate_batch(peer_identity(*s), key_from(kPeerSeed),
                                             std::vector<Candidate>{{"candidate:1 1 udp 2122260223 192.0.2.9 6000 typ host", "0", 0}});
    ASSERT_TRUE(signed_batch);
    batch = *signed_batch;
  }
  auto candidates = [&](CandidateBatch b, std::optional<std::string> route_class = std::nullopt) {
    return run(call_media_candidates(env_, "main", std::string(kAccountA), begun->id, std::move(b), route_class));
  };
  auto apply = [&](Description answer, std::optional<std::uint32_t> revision = std::nullopt) {
    return run(call_media_apply(env_, "main", std::string(kAccountA), begun->id, revision, std::move(answer)));
  };

  // A batch before the answer is refused; a "private" one always.
  EXPECT_EQ(candidates(batch).error(), kCallMediaUnavailable);
  EXPECT_EQ(candidates(batch, "private").error(), kCallMediaUnavailable);

  // Bad answers leave the offer unanswered.
  EXPECT_EQ(apply(peer_signed(*s, call_sdp({{"audio", "a=sendonly"}}, "active"), true)).error(), kCallMediaUnavailable);
  EXPECT_EQ(apply(peer_signed(*s, call_sdp({{"audio", "a=sendrecv"}, {"audio", "a=sendrecv"}}, "active"), true))
                .error(),
            kCallMediaUnavailable);
  auto forged = peer_signed(*s, answer_sdp, true);
  forged.signature[0] = forged.signature[0] == 'a' ? 'b' : 'a';
  EXPECT_EQ(apply(forged).error(), kInvalidDirectSignal);
  EXPECT_EQ(apply(peer_signed(*s, answer_sdp, true, 1), 1).error(), kCallMediaUnavailable);

  EXPECT_TRUE(apply(peer_signed(*s, answer_sdp, true)));
  EXPECT_EQ(apply(peer_signed(*s, answer_sdp, true)).error(), kCallMediaUnavailable);

  EXPECT_TRUE(candidates(batch));
  EXPECT_EQ(kit_.peer(0)->added.size(), 1U);
  EXPECT_EQ(candidates(batch).error(), kCallMediaUnavailable);

  // Renewal at revision 1: an ICE restart offer signed under the restart digest.
  auto renew_task = runtime_.spawn(call_media_renew(env_, "main", std::string(kAccountA), begun->id, 1, {}, std::nullopt));
  std::optional<core::Expected<CallResult<Description>, core::TaskError>> renewed;
  ASSERT_TRUE(advance_until([&] {
    if (!renewed) renewed = renew_task.wait_for(0s);
    return renewed.has_value();
  }));
  ASSERT_TRUE(renewed && *renewed && **renewed) << (renewed && *renewed ? (**renewed).error() : "");
  EXPECT_EQ(kit_.peer(0)->ice_restarts, 1);
  // The peer reads it over its own view; the same view at revision 0 does not verify.
  LinkIdentity their_view{std::string(kAccountB), "device-b", std::string(kAccountA), "device-a",
                          ice_restart_digest(s->identity.session_id, 1).value(), Route::direct};
  EXPECT_TRUE(check_description(their_view, key_from(kOurSeed).public_key(), false, ***renewed));
  their_view.session_id = s->identity.session_id;
  EXPECT_FALSE(check_description(their_view, key_from(kOurSeed).public_key(), false, ***renewed));

  // An answer signed under revision 0 fails at 1; the right one applies.
  EXPECT_EQ(apply(peer_signed(*s, answer_sdp, true, 0), 1).error(), kInvalidDirectSignal);
  EXPECT_TRUE(apply(peer_signed(*s, answer_sdp, true, 1), 1));
  // After a restart ordinary batches are accepted and change nothing.
  EXPECT_TRUE(candidates(batch));
  EXPECT_EQ(kit_.peer(0)->added.size(), 1U);

  // A renewal that skips a revision ends the call.
  EXPECT_FALSE(run(call_media_renew(env_, "main", std::string(kAccountA), begun->id, 3, {}, std::nullopt)));
  EXPECT_FALSE(session(begun->id));
}

TEST_F(CallSessionTest, AnswererRenewsWithThePeersOffer) {
  auto channel = std::make_shared<Channel>();
  auto request = voice_request(channel);
  // The peer's offer over the lane both devices derive.
  const auto digest =
      call_lane_digest(CallRoute::direct, std::nullopt, "", *parse_hex_tag16(kCallId), *parse_hex32(kMediaKey)).value();
  LinkIdentity peer_view{std::string(kAccountB), "device-b", std::string(kAccountA), "device-a", digest, Route::direct};
  request.offer = *sign_description(peer_view, key_from(kPeerSeed), false, call_sdp({{"audio", "a=sendrecv"}}));
  kit_.next_sdp = call_sdp({{"audio", "a=sendrecv"}}, "active");
  auto begun = begin(std::move(request));
  ASSERT_TRUE(begun) << begun.error();
  EXPECT_EQ(kit_.peer(0)->remote_sets, 1);
  auto s = session(begun->id);
  EXPECT_TRUE(s->answerer);

  // An answerer never applies an answer.
  EXPECT_FALSE(run(call_media_apply(env_, "main", std::string(kAccountA), begun->id, std::nullopt,
                                    peer_signed(*s, call_sdp({{"audio", "a=sendrecv"}}), true))));

  peer_view.session_id = ice_restart_digest(digest, 1).value();
  auto renewal_offer = *sign_description(peer_view, key_from(kPeerSeed), false, call_sdp({{"audio", "a=sendrecv"}}));
  auto renew_task = runtime_.spawn(
      call_media_renew(env_, "main", std::string(kAccountA), begun->id, 1, {}, renewal_offer));
  std::optional<core::Expected<CallResult<Description>, core::TaskError>> renewed;
  ASSERT_TRUE(advance_until([&] {
    if (!renewed) renewed = renew_task.wait_for(0s);
    return renewed.has_value();
  }));
  ASSERT_TRUE(*renewed && **renewed);
  EXPECT_EQ(kit_.peer(0)->remote_sets, 2);

  // A renewal offer signed under revision 1 is refused at revision 2, closing the call.
  EXPECT_EQ(run(call_media_renew(env_, "main", std::string(kAccountA), begun->id, 2, {}, renewal_offer)).error(),
            kInvalidDirectSignal);
  EXPECT_FALSE(session(begun->id));
}

TEST_F(CallSessionTest, MuteSharesAndClose) {
  auto channel = std::make_shared<Channel>();
  auto begun = begin(voice_request(channel));
  ASSERT_TRUE(begun);
  const auto id = begun->id;
  EXPECT_TRUE(call_media_set_muted_body(env_, "main", kAccountA, id, true, false, 7));
  EXPECT_TRUE(call_media_set_muted_body(env_, "main", kAccountA, id, false, false, 5));
  EXPECT_EQ(kit_.lane(0)->mute_revisions, (std::vector<std::uint32_t>{7}));
  EXPECT_TRUE(call_media_audio_settings(env_, "main", kAccountA, id, PeerAudioSettings{}));

  // Shares need a connected voice session.
  auto screen_request = voice_request(channel);
  screen_request.screen = Screen{id, VideoKind::screen, ScreenSource{"0", "screen"}};
  kit_.next_sdp = call_sdp({{"video", "a=sendonly"}});
  EXPECT_EQ(begin(screen_request).error(), kCallMediaUnavailable);
  kit_.peer(0)->state = media_bindings::PeerConnectionState::connected;
  auto screen = begin(screen_request);
  ASSERT_TRUE(screen) << screen.error();
  auto camera_request = voice_request(channel);
  camera_request.screen = Screen{id, VideoKind::camera, ScreenSource{"cam", "camera"}};
  auto camera = begin(camera_request);
  ASSERT_TRUE(camera) << camera.error();
  EXPECT_EQ(begin(camera_request).error(), kCallMediaUnavailable);  // the camera slot is taken
  EXPECT_NE(session(screen->id)->identity.session_id, session(camera->id)->identity.session_id);

  EXPECT_EQ(call_media_set_muted_body(env_, "main", kAccountA, camera->id, true, false, 9).error(),
            kCallMediaUnavailable);
  EXPECT_EQ(call_media_audio_settings(env_, "main", kAccountA, screen->id, PeerAudioSettings{}).error(),
            kCallMediaUnavailable);
  // Answers to a share must be recvonly.
  auto sc = session(screen->id);
  EXPECT_EQ(run(call_media_apply(env_, "main", std::string(kAccountA), screen->id, std::nullopt,
                                 peer_signed(*sc, call_sdp({{"video", "a=sendrecv"}}, "active"), true)))
                .error(),
            kCallMediaUnavailable);
  EXPECT_TRUE(run(call_media_apply(env_, "main", std::string(kAccountA), screen->id, std::nullopt,
                                   peer_signed(*sc, call_sdp({{"video", "a=recvonly"}}, "active"), true))));

  EXPECT_EQ(call_media_close_body(env_, "popout", id, kAccountA).error(), kCallMediaUnavailable);
  EXPECT_TRUE(call_media_close_body(env_, "main", std::string(32, 'f'), kAccountA));
  const auto closed_before = channel->states().size();
  EXPECT_TRUE(call_media_close_body(env_, "main", id, kAccountA));
  EXPECT_FALSE(session(id) || session(screen->id) || session(camera->id));
  EXPECT_EQ(channel->states().size() - closed_before, 3U);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(kit_.peer(i)->closed) << i;
}

TEST_F(CallSessionTest, RevalidationClosesACallWhosePeerIsGone) {
  auto channel = std::make_shared<Channel>();
  auto begun = begin(voice_request(channel));
  ASSERT_TRUE(begun);
  revalidate_call_media(env_);
  EXPECT_TRUE(session(begun->id));
  layer_.reset_account_links(std::nullopt);
  EXPECT_FALSE(find_call_media(env_, "main", kAccountA, begun->id));
  revalidate_call_media(env_);
  EXPECT_FALSE(session(begun->id));
  EXPECT_EQ(channel->states().back(), "closed");
}

TEST_F(CallSessionTest, GovernorPausesAPrivateScreenShareAndProbes) {
  auto voice = std::make_shared<CallMediaSession>();
  voice->id = "v";
  StandInTor ours(runtime_.executor(), clock_, std::string(kAccountA), "device-a");
  StandInTor peer(runtime_.executor(), clock_, std::string(kAccountB), "device-b");
  ours.install(peer);
  env_.tor = ours.layer.get();
  make_private(*voice, peer);
  auto share = std::make_shared<CallMediaSession>();
  share->id = "s";
  share->parent_id = "v";
  share->slot = 1;
  share->local_share = true;
  share->share_kind = VideoKind::screen;
  make_private(*share, peer);
  share->has_connected = true;
  share->sender = {VideoKind::screen, 1'000'000, ShareLevel::full};
  auto script = std::make_shared<LaneScript>();
  share->lane = std::make_unique<ScriptedLane>(script, false);
  auto channel = std::make_shared<Channel>();
  share->events = voice_request(channel).events;
  ASSERT_TRUE(registry_.insert(voice, {}));
  ASSERT_TRUE(registry_.insert(share, {}));

  auto levels = [&] {
    std::lock_guard lock(script->mutex);
    return script->levels;
  };
  record_route_quality(env_, *share, false, true, 90'000);
  ASSERT_EQ(levels().size(), 1U);
  EXPECT_EQ(levels()[0].first, ShareLevel::paused);
  EXPECT_EQ(levels()[0].second.video, 64'000U);
  EXPECT_EQ(channel->of_type("sharequality").back()["paused"], true);

  record_route_quality(env_, *share, false, true, 110'000);  // holds
  EXPECT_EQ(levels().size(), 1U);
  clock_.advance(6s);
  record_route_quality(env_, *share, false, true, 90'000);  // the probe
  ASSERT_EQ(levels().size(), 2U);
  EXPECT_EQ(levels()[1].second.video, 1'000'000U);
  clock_.advance(500ms);
  record_route_quality(env_, *share, false, true, 90'000);
  EXPECT_EQ(levels().size(), 2U);
  clock_.advance(600ms);
  record_route_quality(env_, *share, false, true, 90'000);  // back to the paused bitrates
  ASSERT_EQ(levels().size(), 3U);
  EXPECT_EQ(levels()[2].second.video, 64'000U);
  EXPECT_EQ(channel->of_type("sharequality").size(), 1U);

  record_route_quality(env_, *share, false, true, 120'000);
  ASSERT_EQ(levels().size(), 4U);
  EXPECT_EQ(levels()[3].first, ShareLevel::full);
  EXPECT_EQ(channel->of_type("sharequality").back()["paused"], false);

  // A camera share is never paused and never reports.
  share->sender = {VideoKind::camera, 1'500'000, ShareLevel::ungoverned};
  share->share_kind = VideoKind::camera;
  const auto reports = channel->of_type("sharequality").size();
  record_route_quality(env_, *share, false, true, 10'000);
  ASSERT_EQ(levels().size(), 5U);
  EXPECT_EQ(levels()[4].first, ShareLevel::full);
  EXPECT_EQ(levels()[4].second.video, 256'000U);
  EXPECT_EQ(channel->of_type("sharequality").size(), reports);
  close_call_media(env_, "v");
}

} // namespace
} // namespace vorn::peerweave::testing
