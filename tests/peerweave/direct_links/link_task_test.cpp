// Begin, apply, candidates, send and the link's callbacks over a scripted
// peer connection, against a real direct layer and a peer that signs with
// its own endpoint key.

#include "peerweave/direct_links/link_task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <vorn/core/clock.h>

#include "../direct/direct_test_support.h"
#include "fake_link_peer.h"
#include "pausable_room.h"

namespace vorn::peerweave {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Two different keys, so that a signature made by the wrong side does not verify. configure()
// registers the public half of the peer's key with the layer.
constexpr int kOurSeed = 1;
constexpr int kPeerSeed = 2;

// Repeats the byte n 32 times and writes it as 64 lowercase hex digits: session(1) is "0101...",
// session(10) is "0a0a...". Different n below 256 give different sessions.
std::string session(int n) {
  std::string s = core::to_lower_hex(std::string(32, static_cast<char>(n)));
  return s;
}

// Stands in for the page that takes a link's events. The sink made by request() fills it from the
// link's threads while the test reads it, so `seen` and `holding` are guarded by the mutex.
struct Events {
  std::mutex mutex;
  std::vector<nlohmann::ordered_json> seen;
  // Makes the sink answer false. The event is still recorded in `seen` first.
  std::atomic<bool> refuse{false};
  // Counted on entry, before a hold can stop the delivery, so a test can tell that a delivery is
  // stuck inside the sink while `seen` has not grown yet.
  std::atomic<int> deliveries{0};
  // While set, a delivery waits: the page is not taking events.
  bool holding = false;
  std::condition_variable released;
  void hold(bool on) {
    {
      std::lock_guard lock(mutex);
      holding = on;
    }
    released.notify_all();
  }
  // Takes the mutex itself, so a caller must not already hold it. It works during a hold as well,
  // since a delivery waiting on `released` gives the mutex up.
  std::vector<std::string> types() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& e : seen) out.push_back(e["type"].get<std::string>());
    return out;
  }
};

// Runs real begin, apply, send and close calls against a real layer, with only the peer connection
// scripted. Each connection a begin makes lands in peers.created, and tests play the network by
// calling the callbacks in its `events`. peers.script is set before a begin to shape the next
// connection; the script of a created peer is changed to shape later steps.
class LinkTaskTest : public ::testing::Test {
 protected:
  LinkTaskTest() : layer({}) {
    peers.script.sdp = data_channel_sdp();
    environment.layer = &layer;
    environment.peers = &peers;
    environment.endpoint_key = [](std::string_view, std::string_view) -> SignalResult<SigningKey> {
      return key_from(kOurSeed);
    };
    environment.runtime = &runtime;
    configure(Mode::fallback);
  }

  // Can be called again in the middle of a test to change the policy: the peer stays the same and
  // only the mode differs. A failed ASSERT_TRUE leaves this function only, not the test that
  // called it.
  void configure(Mode mode) {
    DirectConfigureRequest request{"main", std::string(kAccountA), "device-a", mode,
                                   {{std::string(kAccountB), "device-b",
                                     core::to_lower_hex(key_from(kPeerSeed).public_key())}},
                                   {}};
    ASSERT_TRUE(layer.configure(request));
  }

  BeginRequest request(std::string session_id, Route route = Route::direct) {
    BeginRequest r;
    r.window = "main";
    r.account_id = std::string(kAccountA);
    r.peer_account = std::string(kAccountB);
    r.peer_device = "device-b";
    r.session_id = std::move(session_id);
    r.kind = route;
    // The sink keeps its own reference to the shared Events, so a late delivery still finds it
    // alive whatever the fixture has released by then.
    r.events = [events = events](const std::string& text) {
      const auto event = nlohmann::ordered_json::parse(text);
      ++events->deliveries;
      std::unique_lock lock(events->mutex);
      // Waiting releases the mutex, which lets the test read `seen` and call hold(false) while the
      // delivery is stuck here.
      events->released.wait(lock, [&] { return !events->holding; });
      events->seen.push_back(event);
      return !events->refuse.load();
    };
    return r;
  }

  // B's signed description for A's link.
  Description peer_description(const std::string& session_id, bool answer, Route route = Route::direct) {
    // Signed as B with B's key. The session must be the one the link began with, since it is part
    // of the signed identity; `answer` chooses between an answer and an offer.
    LinkIdentity b = identity_b(route);
    b.session_id = session_id;
    return *sign_description(b, key_from(kPeerSeed), answer, data_channel_sdp());
  }

  CandidateBatch peer_batch(const std::string& session_id, std::vector<Candidate> candidates) {
    LinkIdentity b = identity_b();
    b.session_id = session_id;
    return *sign_candidate_batch(b, key_from(kPeerSeed), candidates);
  }

  // Polls every 10 ms for up to 30 seconds and returns without saying whether the condition came
  // true, so a caller has to check the result afterwards.
  static void wait_until(const std::function<bool()>& done) {
    for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(10ms);
  }

  // Declared first: it outlives the links and their tasks.
  core::Runtime runtime{core::RuntimeConfig{2}};
  // Members are destroyed in reverse order, so the layer and its links go while the runtime that
  // carries their tasks is still there.
  DirectLayerState layer;
  FakeLinkPeers peers;
  LinkEnvironment environment;
  std::shared_ptr<Events> events = std::make_shared<Events>();
};

TEST_F(LinkTaskTest, BeginChecksItsArgumentsAndTheSessionRing) {
  auto other_window = request(session(1));
  other_window.window = "settings";
  EXPECT_EQ(begin_direct_link(environment, other_window).error(), kDirectUnavailable);

  // session(1) consists of digits only, which toupper leaves as they are. The 'A' put in front is
  // what makes this id break the lowercase rule.
  std::string upper = session(1);
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  upper[0] = 'A';
  EXPECT_EQ(begin_direct_link(environment, request(upper)).error(), kInvalidDirectSignal);

  // The attempt from the "settings" window named this same session and was refused, yet it can
  // still be used: that refusal did not enter it in the ring.
  auto begun = begin_direct_link(environment, request(session(1)));
  ASSERT_TRUE(begun) << begun.error();
  EXPECT_EQ(begun->id.size(), 32u);
  // The id has the shape of a version 4 UUID without hyphens, where the thirteenth hex digit is
  // the version.
  EXPECT_EQ(begun->id[12], '4');
  // The description is ours, signed for B to verify.
  LinkIdentity a = identity_a();
  a.session_id = session(1);
  // Checked from the other side: B's view of the link together with our public key. `false` asks
  // for an offer, which is what a begin without a remote offer produces.
  LinkIdentity as_b_sees = identity_b();
  as_b_sees.session_id = session(1);
  EXPECT_TRUE(check_description(as_b_sees, key_from(kOurSeed).public_key(), false, begun->description));

  // The session is now spent. The second begin fails and leaves the first link in place.
  EXPECT_EQ(begin_direct_link(environment, request(session(1))).error(), kDirectUnavailable);
  EXPECT_EQ(layer.link_count(), 1u);
}

TEST_F(LinkTaskTest, ThirtyTwoLinksAtMostAndOneMoreAfterAClose) {
  std::vector<std::string> ids;
  // Sessions 10 to 41 are used here, so 50 and 51 below are new ones. The refusal of 50 therefore
  // comes from the number of links and not from a repeated session.
  for (int i = 0; i < 32; ++i) {
    auto begun = begin_direct_link(environment, request(session(10 + i)));
    ASSERT_TRUE(begun) << i << " " << begun.error();
    ids.push_back(begun->id);
  }
  EXPECT_EQ(begin_direct_link(environment, request(session(50))).error(), kDirectUnavailable);
  ASSERT_TRUE(close_direct_link(environment, "main", ids[0]));
  EXPECT_TRUE(begin_direct_link(environment, request(session(51))));
  // A link can be closed only from the window that owns it; ids[1] is still open when "other"
  // tries.
  EXPECT_EQ(close_direct_link(environment, "other", ids[1]).error(), kDirectUnavailable);
}

TEST_F(LinkTaskTest, ModeLocalAdmitsOnlyTheLanRoute) {
  configure(Mode::local);
  // Both LAN hooks are stubbed to agree: the route is admitted and the description passes through
  // unchanged. What decides the LAN begins below is then the mode alone: local admits one, normal
  // refuses the other.
  environment.lan_route = [](std::string_view, const LinkIdentity&) { return true; };
  environment.lan_description = [](std::string_view, const LinkIdentity&, const media_bindings::SessionDescription& d,
                                   bool) -> SignalResult<media_bindings::SessionDescription> { return d; };
  EXPECT_EQ(begin_direct_link(environment, request(session(1), Route::direct)).error(), kDirectUnavailable);
  EXPECT_EQ(begin_direct_link(environment, request(session(2), Route::friend_relay)).error(), kDirectUnavailable);
  EXPECT_TRUE(begin_direct_link(environment, request(session(3), Route::lan)));
  configure(Mode::normal);
  EXPECT_EQ(begin_direct_link(environment, request(session(4), Route::lan)).error(), kDirectUnavailable);
}

TEST_F(LinkTaskTest, APolicyChangeWhileBeginWaitsForTheKeyFailsIt) {
  // The key lookup runs in the middle of a begin, so reconfiguring inside it changes the policy
  // after the begin has started. The peer is still admitted under the new mode, which means the
  // change itself has to fail the begin, without leaving a link behind.
  environment.endpoint_key = [this](std::string_view, std::string_view) -> SignalResult<SigningKey> {
    configure(Mode::dark);  // still admits the peer
    return key_from(kOurSeed);
  };
  EXPECT_EQ(begin_direct_link(environment, request(session(1))).error(), kDirectUnavailable);
  EXPECT_EQ(layer.link_count(), 0u);
}

TEST_F(LinkTaskTest, ANegotiationStepThatNeverAnswersRemovesTheLink) {
  // The connection never answers the create step, so begin has to give up by itself. By the time
  // it returns the link is gone and the page has heard "closed", which is why nothing is waited
  // for here.
  peers.script.create = Answer::never;
  EXPECT_EQ(begin_direct_link(environment, request(session(1))).error(), kDirectUnavailable);
  EXPECT_EQ(layer.link_count(), 0u);
  ASSERT_EQ(events->types(), std::vector<std::string>{"closed"});
  peers.script.create = Answer::fail;
  EXPECT_EQ(begin_direct_link(environment, request(session(2))).error(), kDirectUnavailable);
  EXPECT_EQ(layer.link_count(), 0u);
}

TEST_F(LinkTaskTest, ApplyAndCandidatesFollowTheSignallingStates) {
  const auto s = session(1);
  auto offerer = begin_direct_link(environment, request(s));
  ASSERT_TRUE(offerer);
  const Candidate c1{"candidate:1 1 udp 2122260223 192.168.1.20 50000 typ host", "0", 0};
  const Candidate c2{"candidate:2 1 udp 2122260223 192.168.1.21 50000 typ host", "0", 0};
  const Candidate c3{"candidate:3 1 udp 2122260223 192.168.1.22 50000 typ host", "0", 0};
  const auto batch = peer_batch(s, {c1, c2, c3});
  // A batch before the answer.
  EXPECT_EQ(apply_direct_candidates(environment, "main", offerer->id, batch).error(), kDirectUnavailable);
  // A wrong signature, then the right answer, then the answer again.
  auto forged = peer_description(s, true);
  // Swaps one hex digit for another, so the signature keeps its form and fails only when it is
  // verified.
  forged.signature[0] = forged.signature[0] == 'a' ? 'b' : 'a';
  EXPECT_EQ(apply_direct_answer(environment, "main", offerer->id, forged).error(), kInvalidDirectSignal);
  // Succeeds after the forged answer, so a failed check leaves the link still waiting for one.
  // Once an answer is applied, a second is refused even though its signature is right.
  EXPECT_TRUE(apply_direct_answer(environment, "main", offerer->id, peer_description(s, true)));
  EXPECT_EQ(apply_direct_answer(environment, "main", offerer->id, peer_description(s, true)).error(),
            kDirectUnavailable);
  // A failed batch leaves the flag clear; of three candidates the kit refuses one.
  auto bad = batch;
  bad.signature[0] = bad.signature[0] == 'a' ? 'b' : 'a';
  EXPECT_EQ(apply_direct_candidates(environment, "main", offerer->id, bad).error(), kInvalidDirectSignal);
  // The peer refuses c2, the middle one of three. The batch as a whole still succeeds: all three
  // are offered, c1 and c3 are added, so one bad candidate does not stop those after it.
  peers.created.back()->script.refuse_candidate = "192.168.1.21";
  EXPECT_TRUE(apply_direct_candidates(environment, "main", offerer->id, batch));
  EXPECT_EQ(peers.created.back()->added.size(), 2u);
  EXPECT_EQ(peers.created.back()->offered.size(), 3u);
  // A link takes one successful batch. The same valid batch is now refused as unavailable and not
  // as an invalid signal.
  EXPECT_EQ(apply_direct_candidates(environment, "main", offerer->id, batch).error(), kDirectUnavailable);

  // An answerer's link refuses an answer.
  const auto s2 = session(2);
  auto with_offer = request(s2);
  // A begin that carries the peer's offer makes this side the answerer. Such a link has no answer
  // to wait for, so even a correctly signed one is turned away.
  with_offer.offer = peer_description(s2, false);
  auto answerer = begin_direct_link(environment, with_offer);
  ASSERT_TRUE(answerer) << answerer.error();
  EXPECT_EQ(apply_direct_answer(environment, "main", answerer->id, peer_description(s2, true)).error(),
            kDirectUnavailable);
}

TEST_F(LinkTaskTest, ALateAnswerAfterCloseIsDroppedAndTheLinkCloses) {
  const auto s = session(1);
  auto begun = begin_direct_link(environment, request(s));
  ASSERT_TRUE(begun);
  auto peer = peers.created.back();
  // Set on the connection already made, because the begin had to succeed first. The answer step
  // now hangs, and only the close from the other thread can end it.
  peer->script.set_remote = Answer::never;
  std::thread closer([&] {
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(close_direct_link(environment, "main", begun->id));
  });
  EXPECT_EQ(apply_direct_answer(environment, "main", begun->id, peer_description(s, true)).error(),
            kDirectUnavailable);
  closer.join();
  EXPECT_EQ(layer.link_count(), 0u);
  // The link leaves the layer at once, but its connection is closed by a task of its own, so the
  // counter has to be waited for.
  wait_until([&] { return peer->closes.load() == 1; });
  EXPECT_EQ(peer->closes.load(), 1);
}

TEST_F(LinkTaskTest, ReadyComesFirstThenPacketsAndViolationsCloseOnce) {
  const auto s = session(1);
  auto begun = begin_direct_link(environment, request(s));
  ASSERT_TRUE(begun);
  auto peer = peers.created.back();
  // One byte more than fits beside the prefix in a single message: 16,381 + 4 = 16,385 bytes, sent
  // as 16,384 and 1.
  const std::vector<std::uint8_t> payload(16'381, 7);
  // Not ready yet: refused.
  EXPECT_EQ(send_direct_payload(environment, "main", begun->id, payload).error(), kDirectUnavailable);
  ASSERT_TRUE(apply_direct_answer(environment, "main", begun->id, peer_description(s, true)));
  // "ready" needs the open channel as well as the applied answer; from here on sends are accepted.
  peer->events->on_channel_state(media_bindings::DataChannelState::open);
  ASSERT_TRUE(send_direct_payload(environment, "main", begun->id, payload));
  ASSERT_EQ(peer->sent.size(), 2u);
  EXPECT_EQ(peer->sent[0].size(), 16'384u);
  EXPECT_EQ(peer->sent[1].size(), 1u);

  // Feeds the same framing back as if the peer had sent it: two binary messages that must come out
  // as one "packet" event.
  for (const auto& message : frame_link_payload(payload)) peer->events->on_message(message, true);
  // Events still queued when the link starts closing are dropped: let the packet out first.
  wait_until([&] {
    const auto seen = events->types();
    return std::find(seen.begin(), seen.end(), "packet") != seen.end();
  });
  // A text message closes the link; a second close reason spawns nothing more.
  peer->events->on_message(std::vector<std::uint8_t>{1, 2, 3}, false);
  peer->events->on_connection_state(media_bindings::PeerConnectionState::failed);
  peer->events->on_channel_state(media_bindings::DataChannelState::closed);
  wait_until([&] { return layer.link_count() == 0; });
  wait_until([&] { return peer->closes.load() == 1; });
  // Gives a second "closed" event or a second close of the connection time to appear before the
  // exact counts are checked.
  std::this_thread::sleep_for(100ms);
  auto types = events->types();
  // The batch (empty: nothing was gathered) comes from its own task, at any point before "closed".
  std::erase(types, "candidates");
  EXPECT_EQ(types, (std::vector<std::string>{"ready", "packet", "closed"}));
  EXPECT_EQ(peer->closes.load(), 1);
}

// A send does not wait for the channel's verdict on its messages. A refusal
// the channel made before the send answered fails the send; one that comes
// after it answered closes the link: either way the page hears "closed", and
// nothing more goes on that link.
TEST_F(LinkTaskTest, AMessageTheChannelRefusesClosesTheLinkWhenEverTheRefusalComes) {
  for (const bool before_the_answer : {true, false}) {
    SCOPED_TRACE(before_the_answer ? "refused before the send answered" : "refused after the send answered");
    // Each pass needs a session of its own, since a used one is refused even after its link has
    // closed.
    const auto s = session(before_the_answer ? 3 : 4);
    auto begun = begin_direct_link(environment, request(s));
    ASSERT_TRUE(begun);
    auto peer = peers.created.back();
    ASSERT_TRUE(apply_direct_answer(environment, "main", begun->id, peer_description(s, true)));
    peer->events->on_channel_state(media_bindings::DataChannelState::open);
    const std::vector<std::uint8_t> payload(40'000, 1);
    // A first send that works shows that the channel is open, so the failure that follows can only
    // come from the refusal.
    ASSERT_TRUE(send_direct_payload(environment, "main", begun->id, payload));
    if (before_the_answer) {
      peer->refuses = true;
      EXPECT_EQ(send_direct_payload(environment, "main", begun->id, payload).error(), kDirectUnavailable);
    } else {
      ASSERT_TRUE(send_direct_payload(environment, "main", begun->id, payload));
      peer->refuses = true;
      // The second send has already reported success, so this callback is the only way the link
      // can learn of the refusal.
      peer->events->on_message_refused();
    }
    wait_until([&] { return layer.link_count() == 0; });
    EXPECT_EQ(layer.link_count(), 0u);
    // Waited for separately, because the link leaves the layer before its "closed" event reaches
    // the page.
    wait_until([&] {
      const auto seen = events->types();
      return std::find(seen.begin(), seen.end(), "closed") != seen.end();
    });
    const auto seen = events->types();
    EXPECT_NE(std::find(seen.begin(), seen.end(), "closed"), seen.end());
    EXPECT_EQ(send_direct_payload(environment, "main", begun->id, payload).error(), kDirectUnavailable);
    const std::lock_guard lock(events->mutex);
    // Without this the second pass would find the "closed" of the first and stop waiting too
    // early.
    events->seen.clear();
  }
}

// The kit hands every link's messages over on threads the links share: a
// page that stopped reading one link's channel must not hold the others.
TEST_F(LinkTaskTest, APageBehindOnOneLinkHoldsThatLinksPacketsOnlyAndGetsThemInOrderLater) {
  vorn::testing::PausableRoom lagging;
  vorn::testing::PausableRoom reading;
  lagging.set_behind(true);
  struct Opened {
    std::string id;
    std::shared_ptr<FakeLinkPeer> peer;
  };
  // Opens one link with a page room of its own and brings it to the ready state.
  // peers.created.back() is read right after the begin, while this link's connection is still the
  // newest.
  const auto open = [&](int n, vorn::testing::PausableRoom& room) {
    auto r = request(session(n));
    r.when_room = room.when_room();
    auto begun = begin_direct_link(environment, r);
    EXPECT_TRUE(begun);
    auto peer = peers.created.back();
    EXPECT_TRUE(apply_direct_answer(environment, "main", begun->id, peer_description(session(n), true)));
    peer->events->on_channel_state(media_bindings::DataChannelState::open);
    return Opened{begun->id, peer};
  };
  const Opened slow = open(1, lagging);
  const Opened fast = open(2, reading);
  // The first payload byte is the packet's number, so the list shows order, gaps and repeats. 200
  // packets fit in one byte without wrapping.
  const auto packets_of = [&](const std::string& id) {
    std::vector<int> seen;
    std::lock_guard lock(events->mutex);
    for (const auto& e : events->seen) {
      if (e["type"] == "packet" && e["id"] == id) seen.push_back(e["bytes"][0].get<int>());
    }
    return seen;
  };

  // One thread stands in for the kit's: it hands both links their messages in turn.
  constexpr int kPackets = 200;
  std::vector<int> expected;
  std::thread kit([&] {
    for (int i = 0; i < kPackets; ++i) {
      const std::vector<std::uint8_t> payload{static_cast<std::uint8_t>(i), 0, 0};
      // The lagging link is served first in each round. If on_message blocked until its page had
      // room, this thread would stop here and the other link would get nothing.
      for (const auto& message : frame_link_payload(payload)) slow.peer->events->on_message(message, true);
      for (const auto& message : frame_link_payload(payload)) fast.peer->events->on_message(message, true);
    }
  });
  for (int i = 0; i < kPackets; ++i) expected.push_back(i);
  wait_until([&] { return packets_of(fast.id).size() == kPackets; });
  EXPECT_EQ(packets_of(fast.id), expected);
  // The lagging page got its first event and nothing since.
  EXPECT_TRUE(packets_of(slow.id).empty());
  // The held packets have to stay within the link's queue bounds, kLinkEventQueue and
  // kLinkQueuedBytes, or the link would close. Keep that in mind when raising kPackets.
  EXPECT_TRUE(layer.lookup_direct_link("main", slow.id));

  // Caught up: everything held comes, in order, and the link lives on.
  lagging.set_behind(false);
  // Joined only after the page has room again: had on_message blocked, an earlier join would hang
  // the test instead of letting the checks above fail.
  kit.join();
  wait_until([&] { return packets_of(slow.id).size() == kPackets; });
  EXPECT_EQ(packets_of(slow.id), expected);
  EXPECT_TRUE(layer.lookup_direct_link("main", slow.id));

  // A link whose page is behind still closes at once, and says so.
  lagging.set_behind(true);
  for (const auto& message : frame_link_payload(std::vector<std::uint8_t>{9})) slow.peer->events->on_message(message, true);
  // With a packet still held back, "closed" must not wait for room. The other link is untouched,
  // which is why one remains.
  ASSERT_TRUE(close_direct_link(environment, "main", slow.id));
  wait_until([&] {
    std::lock_guard lock(events->mutex);
    return std::any_of(events->seen.begin(), events->seen.end(),
                       [&](const auto& e) { return e["type"] == "closed" && e["id"] == slow.id; });
  });
  EXPECT_EQ(layer.link_count(), 1u);
  lagging.set_behind(false);
}

// A page that stopped reading does not grow the host without bound: past
// the link's queue the link closes.
TEST_F(LinkTaskTest, ALinkWhosePageStoppedReadingClosesPastItsQueue) {
  // The sender keeps well inside the receive buckets: only the queue can cut it off.
  std::atomic<std::int64_t> now_ms{0};
  // The link reads its time from here, and each send below moves it on by one second. The receive
  // buckets can refill in between without any real waiting.
  environment.now = [&] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now_ms.load())); };
  auto r = request(session(1));
  std::vector<std::function<void()>> never;
  std::mutex never_mutex;
  // Keeps each callback and never calls it, which is a page that never has room again. The mutex
  // is there because links may ask from their own threads.
  r.when_room = [&](std::function<void()> ready) {
    std::lock_guard lock(never_mutex);
    never.push_back(std::move(ready));
  };
  auto begun = begin_direct_link(environment, r);
  ASSERT_TRUE(begun);
  auto peer = peers.created.back();
  ASSERT_TRUE(apply_direct_answer(environment, "main", begun->id, peer_description(session(1), true)));
  peer->events->on_channel_state(media_bindings::DataChannelState::open);
  // Kind-1 frames of 64 KiB: the byte bound comes before the event bound.
  std::vector<std::uint8_t> payload(65'536, 0);
  // Marks the payload as kind 1, which draws on the larger receive bucket.
  payload[0] = 1;
  const auto send = [&] {
    now_ms += 1'000;
    for (const auto& message : frame_link_payload(payload)) peer->events->on_message(message, true);
  };
  // Fills the queue to its byte bound, which is still allowed. The one frame sent after the loop
  // goes past it and closes the link.
  for (std::size_t i = 0; i < kLinkQueuedBytes / payload.size(); ++i) send();
  EXPECT_EQ(layer.link_count(), 1u);
  send();
  wait_until([&] { return layer.link_count() == 0; });
  EXPECT_EQ(layer.link_count(), 0u);
}

TEST_F(LinkTaskTest, AMessageBeforeReadyAndARefusingEventsChannelClose) {
  auto begun = begin_direct_link(environment, request(session(1)));
  ASSERT_TRUE(begun);
  // A well-formed message, but the channel never opened and no answer was applied. Its timing
  // alone closes the link.
  peers.created.back()->events->on_message(frame_link_payload(std::vector<std::uint8_t>{1})[0], true);
  wait_until([&] { return layer.link_count() == 0; });
  EXPECT_EQ(layer.link_count(), 0u);

  const auto s = session(2);
  auto second = begin_direct_link(environment, request(s));
  ASSERT_TRUE(second);
  // The new link's batch goes out before the page starts refusing.
  wait_until([&] {
    std::lock_guard lock(events->mutex);
    // Matched by id as well, since the events of the first link are in the same list.
    return std::any_of(events->seen.begin(), events->seen.end(),
                       [&](const auto& e) { return e["type"] == "candidates" && e["id"] == second->id; });
  });
  // The next event is "ready". The sink answers false to it, and that answer closes the link.
  events->refuse = true;
  ASSERT_TRUE(apply_direct_answer(environment, "main", second->id, peer_description(s, true)));
  peers.created.back()->events->on_channel_state(media_bindings::DataChannelState::open);
  wait_until([&] { return layer.link_count() == 0; });
  EXPECT_EQ(layer.link_count(), 0u);
}

TEST_F(LinkTaskTest, ALinkNotReadyByItsDeadlineCloses) {
  // Short enough to run in real time. Only the second link gets its answer and an open channel;
  // the first is left to run out.
  environment.ready_deadline = 300ms;
  const auto s = session(1);
  auto idle = begin_direct_link(environment, request(s));
  ASSERT_TRUE(idle);
  auto ready = begin_direct_link(environment, request(session(2)));
  ASSERT_TRUE(ready);
  ASSERT_TRUE(apply_direct_answer(environment, "main", ready->id, peer_description(session(2), true)));
  peers.created.back()->events->on_channel_state(media_bindings::DataChannelState::open);
  // The link leaves the map first and reports "closed" after, off the lock.
  const auto closed_count = [&] {
    auto types = events->types();
    return std::count(types.begin(), types.end(), "closed");
  };
  // Waits for both signs, the count and the event, because either alone could be seen before the
  // other is in place.
  wait_until([&] { return layer.link_count() == 1 && closed_count() > 0; });
  EXPECT_FALSE(layer.lookup_direct_link("main", idle->id));
  EXPECT_TRUE(layer.lookup_direct_link("main", ready->id));
  auto types = events->types();
  // One "closed" in all: the idle link reported once, and the ready link passed its deadline
  // unharmed.
  EXPECT_EQ(std::count(types.begin(), types.end(), "closed"), 1);
}

TEST_F(LinkTaskTest, LocalCandidatesAreFilteredAndBounded) {
  auto begun = begin_direct_link(environment, request(session(1), Route::friend_relay));
  // The friend relay route needs exactly one relay server; without one it is refused.
  EXPECT_FALSE(begun);
  auto direct = begin_direct_link(environment, request(session(2)));
  ASSERT_TRUE(direct);
  auto link = *layer.lookup_direct_link("main", direct->id);
  auto& callbacks = *peers.created.back()->events;
  // Ports repeat after ten rounds, but the number after "candidate:" keeps all 30 lines distinct.
  // The list therefore stops at 24 because of its bound and not because of duplicates.
  for (int i = 0; i < 30; ++i) {
    callbacks.on_local_candidate(
        {"0", 0, "candidate:" + std::to_string(i) + " 1 udp 2122260223 192.168.1.20 5000" + std::to_string(i % 10) +
                     " typ host"});
  }
  callbacks.on_local_candidate({"0", 0, "candidate:0 1 udp 2122260223 192.168.1.20 50000 typ host"});
  std::lock_guard lock(link->candidates_mutex);
  EXPECT_EQ(link->local_candidates.size(), 24u);
}

// The candidate batch: what the description did not carry, signed even when empty.
TEST_F(LinkTaskTest, TheBatchCarriesOnlyWhatTheDescriptionDidNotAndIsSignedWhenEmpty) {
  const Candidate early{"candidate:1 1 udp 2122260223 192.168.1.20 50000 typ host", "0", 0};
  const Candidate late{"candidate:2 1 udp 2122260223 192.168.1.21 50001 typ host", "0", 0};
  // Gathering is still open when the begin returns, with `early` already found. It is written into
  // the description, so only what comes later belongs in the batch.
  peers.script.gathering_complete = false;
  peers.script.gathered = {{early.sdpMid, early.sdpMLineIndex, early.sdp}};
  auto clock = std::make_shared<core::ManualClock>();
  // This clock is never advanced, so a timeout cannot send the batch. Only the gathering callback
  // below can release it.
  environment.clock = clock;
  const auto s = session(1);
  auto begun = begin_direct_link(environment, request(s));
  ASSERT_TRUE(begun) << begun.error();
  EXPECT_NE(begun->description.sdp.find("a=" + early.sdp), std::string::npos);
  // The batch waits for gathering; a candidate found meanwhile joins it.
  auto& callbacks = *peers.created.back()->events;
  callbacks.on_local_candidate({late.sdpMid, late.sdpMLineIndex, late.sdp});
  // Reported again after it went out in the description; it must not appear a second time in the
  // batch.
  callbacks.on_local_candidate({early.sdpMid, early.sdpMLineIndex, early.sdp});
  callbacks.on_gathering_state(media_bindings::IceGatheringState::complete);
  wait_until([&] { return !events->types().empty(); });
  LinkIdentity as_b_sees = identity_b();
  as_b_sees.session_id = s;
  {
    std::lock_guard lock(events->mutex);
    ASSERT_EQ(events->seen.size(), 1u);
    const auto& event = events->seen[0];
    EXPECT_EQ(event["type"], "candidates");
    EXPECT_EQ(event["id"], begun->id);
    CandidateBatch batch;
    batch.signature = event["batch"]["signature"].get<std::string>();
    for (const auto& c : event["batch"]["candidates"]) {
      batch.candidates.push_back({c["sdp"].get<std::string>(), c["sdpMid"].get<std::string>(),
                                  c["sdpMLineIndex"].get<int>()});
    }
    EXPECT_EQ(batch.candidates, std::vector<Candidate>{late});
    // Verified the way B would do it, with B's identity and our public key.
    EXPECT_TRUE(check_candidate_batch(as_b_sees, key_from(kOurSeed).public_key(), batch));
  }

  // Gathered at once with nothing found: an empty batch, signed all the same.
  peers.script.gathering_complete = true;
  peers.script.gathered.clear();
  events->seen.clear();
  const auto s2 = session(2);
  ASSERT_TRUE(begin_direct_link(environment, request(s2)));
  wait_until([&] { return !events->types().empty(); });
  LinkIdentity ours = identity_a();
  ours.session_id = s2;
  std::lock_guard lock(events->mutex);
  ASSERT_EQ(events->seen.size(), 1u);
  // The list has to be present and empty, not null or left out.
  EXPECT_EQ(events->seen[0]["batch"]["candidates"], nlohmann::ordered_json::array());
  // Compares with a batch signed here from the same key, identity and empty list, which relies on
  // signing giving the same result for the same input.
  EXPECT_EQ(events->seen[0]["batch"]["signature"], sign_candidate_batch(ours, key_from(kOurSeed), {})->signature);
}

// The ready deadline runs on the injected clock; a close cancels the batch
// task's wait instead of leaving it asleep.
TEST_F(LinkTaskTest, TheReadyDeadlineRunsOnTheLinksClockAndACloseEndsItsWait) {
  auto clock = std::make_shared<core::ManualClock>();
  environment.clock = clock;
  auto idle = begin_direct_link(environment, request(session(1)));
  auto ready = begin_direct_link(environment, request(session(2)));
  ASSERT_TRUE(idle && ready);
  ASSERT_TRUE(apply_direct_answer(environment, "main", ready->id, peer_description(session(2), true)));
  peers.created.back()->events->on_channel_state(media_bindings::DataChannelState::open);
  // Each link has one wait on the clock, the ready one too. Both must be in place before the clock
  // moves, or the advance would not count for them.
  wait_until([&] { return clock->sleeper_count() == 2; });
  ASSERT_EQ(clock->sleeper_count(), 2u);
  clock->advance(kReadyDeadline - 1s);
  // Real time for a wrong early close to show: the clock stands one second short of the deadline.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(layer.link_count(), 2u);
  clock->advance(1s);
  // The last second ends both waits, but only the link that is not ready closes.
  wait_until([&] { return layer.link_count() == 1; });
  EXPECT_FALSE(layer.lookup_direct_link("main", idle->id));
  EXPECT_TRUE(layer.lookup_direct_link("main", ready->id));
  wait_until([&] { return clock->sleeper_count() == 0; });
  EXPECT_EQ(clock->sleeper_count(), 0u);

  auto closed = begin_direct_link(environment, request(session(3)));
  ASSERT_TRUE(closed);
  // The clock is not advanced for this third link, so its wait can end only through the close.
  wait_until([&] { return clock->sleeper_count() == 1; });
  ASSERT_EQ(clock->sleeper_count(), 1u);
  ASSERT_TRUE(close_direct_link(environment, "main", closed->id));
  wait_until([&] { return clock->sleeper_count() == 0; });
  EXPECT_EQ(clock->sleeper_count(), 0u);
}

// A page that stops taking events: the queue fills, the link closes, and
// what was queued behind the held delivery never follows "closed".
TEST_F(LinkTaskTest, AFullEventQueueClosesTheLinkAndItsEventsGoWithIt) {
  const auto s = session(1);
  auto begun = begin_direct_link(environment, request(s));
  ASSERT_TRUE(begun);
  wait_until([&] { return events->types().size() == 1; });  // the empty batch
  // Set after the batch has been delivered, so the next delivery, "ready", is the one that gets
  // stuck.
  events->hold(true);
  ASSERT_TRUE(apply_direct_answer(environment, "main", begun->id, peer_description(s, true)));
  auto& callbacks = *peers.created.back()->events;
  callbacks.on_channel_state(media_bindings::DataChannelState::open);
  // The pump is inside the delivery of "ready", held by the page.
  wait_until([&] { return events->deliveries.load() == 2; });
  const auto message = frame_link_payload(std::vector<std::uint8_t>{0, 1})[0];
  // With the pump stuck nothing leaves the queue, so eight more messages than it holds are certain
  // to overflow it. Each is a complete frame and would otherwise become a "packet" event.
  for (std::size_t i = 0; i < kLinkEventQueue + 8; ++i) callbacks.on_message(message, true);
  // The link is removed while its delivery is still held, so closing does not wait for the page.
  wait_until([&] { return layer.link_count() == 0; });
  EXPECT_EQ(layer.link_count(), 0u);
  events->hold(false);
  wait_until([&] { return events->types().size() == 3; });
  // Time for a leftover packet to arrive. The list must end with "closed" and hold no packet at
  // all.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(events->types(), (std::vector<std::string>{"candidates", "ready", "closed"}));
}

} // namespace
} // namespace vorn::peerweave
