/*
 * Builds peers on a loopback-only factory and connects two of them by passing descriptions and
 * candidates directly between the objects. The observer's callbacks write into a PeerEvents shared
 * with the test, under its mutex, and signal its condition variable; tests block on that state or
 * poll it. connect() drives the offer and answer in order, awaiting each description step before
 * the next, then polls until both sides report connected. Operations are awaited with a time
 * limit, so a stuck negotiation becomes a test failure and not a hang.
 */
#pragma once

// Two-peer helpers for the bindings' tests: a peer (factory, observer state,
// connection) and in-process signalling between two peers over loopback.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "vorn/media_bindings/peer_connection_factory.h"

namespace vorn::media_bindings::testing {

using namespace std::chrono_literals;

// Bounds one awaited operation, while the next constant bounds a wait for something to happen,
// such as gathering or connecting. connect() uses several of both, so it can last longer than
// either.
inline constexpr auto kOperationTimeout = 10s;
inline constexpr auto kConnectTimeout = 15s;

// What a peer's observer saw; filled on the kit's signaling thread.
struct PeerEvents {
  std::mutex mutex;
  std::condition_variable changed;
  // Grows at the end and is never trimmed: Peer::candidates_sent is an index into it.
  std::vector<IceCandidate> candidates;
  bool gathering_complete = false;
  PeerConnectionState state = PeerConnectionState::new_;
  std::vector<RtpTransceiver> tracks;
  std::vector<DataChannelPtr> channels;

  // Returns the predicate's last answer, so false means the time ran out with it still unmet. The
  // predicate runs with the mutex held and must not lock it again, for instance through
  // Peer::connected().
  template <typename Predicate>
  bool wait(std::chrono::milliseconds timeout, Predicate predicate) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return predicate(*this); });
  }
};

class RecordingObserver : public PeerConnectionObserver {
 public:
  explicit RecordingObserver(std::shared_ptr<PeerEvents> events) : events_(std::move(events)) {}
  void on_ice_gathering_change(IceGatheringState state) override {
    // Assigned on each change and not latched: if gathering starts again, the flag drops back to
    // false.
    update([&](PeerEvents& e) { e.gathering_complete = state == IceGatheringState::complete; });
  }
  void on_connection_change(PeerConnectionState state) override {
    update([&](PeerEvents& e) { e.state = state; });
  }
  void on_ice_candidate(const IceCandidate& candidate) override {
    update([&](PeerEvents& e) { e.candidates.push_back(candidate); });
  }
  void on_track(RtpTransceiver transceiver, std::vector<std::string>) override {
    update([&](PeerEvents& e) { e.tracks.push_back(std::move(transceiver)); });
  }
  void on_data_channel(DataChannelPtr channel) override {
    update([&](PeerEvents& e) { e.channels.push_back(std::move(channel)); });
  }

 private:
  // Applies the change under the lock, then notifies after releasing it, so a woken waiter does
  // not at once block on a mutex still held here.
  template <typename F>
  void update(F change) {
    {
      std::lock_guard lock(events_->mutex);
      change(*events_);
    }
    events_->changed.notify_all();
  }
  // Shared with the Peer, so a callback still has valid state to write to whichever of the two
  // goes first.
  std::shared_ptr<PeerEvents> events_;
};

// Members release in reverse: connection, then factory.
struct Peer {
  PeerConnectionFactoryPtr factory;
  std::shared_ptr<PeerEvents> events = std::make_shared<PeerEvents>();
  PeerConnectionPtr pc;
  // How many of this peer's own candidates forward_candidates has already taken, counted from the
  // front of events->candidates.
  std::size_t candidates_sent = 0;

  static Peer make() {
    Peer peer;
    peer.factory = NewStandardFactory(FactoryOptions{kLoopbackOnlyIgnoreMask});
    auto created = peer.factory->CreatePeerConnection(
        RtcConfiguration{}, std::make_unique<RecordingObserver>(peer.events));
    // A non-fatal check, since gtest's ASSERT macros cannot be used in a function that returns a
    // value. After a failure the peer is returned with a null pc.
    EXPECT_TRUE(created.has_value());
    if (created) {
      peer.pc = std::move(created).value();
    }
    return peer;
  }

  [[nodiscard]] bool connected() {
    std::lock_guard lock(events->mutex);
    return events->state == PeerConnectionState::connected;
  }
};

template <typename T>
[[nodiscard]] BridgeResult<T> await(Pending<T> pending) {
  return wait_result(std::move(pending), kOperationTimeout);
}

[[nodiscard]] inline ::testing::AssertionResult succeeded(Pending<void> pending) {
  auto result = await(std::move(pending));
  if (result) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << result.error().message();
}

enum class CandidateOrder {
  trickle,  // both ways, after the descriptions
  early,    // only the offerer's, all given before the answerer has the offer
};

// Hands new candidates of `from` to `to`.
inline void forward_candidates(Peer& from, Peer& to) {
  // Copied out so that the lock is free during the awaits below; holding it would block the
  // callbacks of `from` for that long.
  std::vector<IceCandidate> fresh;
  {
    std::lock_guard lock(from.events->mutex);
    // With 3 sent and 5 recorded, this copies entries 3 and 4, and the count then becomes 5. With
    // nothing new the range is empty.
    fresh.assign(from.events->candidates.begin() + static_cast<std::ptrdiff_t>(from.candidates_sent),
                 from.events->candidates.end());
    from.candidates_sent = from.events->candidates.size();
  }
  for (const auto& candidate : fresh) {
    EXPECT_TRUE(succeeded(to.pc->add_ice_candidate(candidate)));
  }
}

// Offer from `offerer`, answer from `answerer`; `before_answer` runs on the
// answerer once it holds the offer. Waits until both are connected.
template <typename BeforeAnswer>
::testing::AssertionResult connect(Peer& offerer, Peer& answerer, CandidateOrder order,
                                   BeforeAnswer before_answer) {
  auto offer = await(offerer.pc->create_offer());
  if (!offer) return ::testing::AssertionFailure() << "offer: " << offer.error().message();
  if (auto r = succeeded(offerer.pc->set_local_description(*offer)); !r) return r;
  std::vector<Pending<void>> early;
  if (order == CandidateOrder::early) {
    // The early order hands candidates over once, so the list has to be complete first.
    if (!offerer.events->wait(kConnectTimeout, [](PeerEvents& e) { return e.gathering_complete; })) {
      return ::testing::AssertionFailure() << "gathering did not complete";
    }
    std::lock_guard lock(offerer.events->mutex);
    for (const auto& candidate : offerer.events->candidates) {
      // Kept pending and not awaited: the answerer has no remote description yet, and the
      // operation cannot finish before it gets one. Awaiting here would run into the time-out.
      early.push_back(answerer.pc->add_ice_candidate(candidate));
    }
    if (early.empty()) return ::testing::AssertionFailure() << "no loopback candidate";
  }
  if (auto r = succeeded(answerer.pc->set_remote_description(*offer)); !r) return r;
  // Runs between offer and answer, so tracks and directions set here shape the answer. A failed
  // ASSERT inside the callback leaves just the callback; the negotiation goes on.
  before_answer(answerer);
  auto answer = await(answerer.pc->create_answer());
  if (!answer) return ::testing::AssertionFailure() << "answer: " << answer.error().message();
  if (auto r = succeeded(answerer.pc->set_local_description(*answer)); !r) return r;
  if (auto r = succeeded(offerer.pc->set_remote_description(*answer)); !r) return r;
  // The remote description is in by now, so the operations held back above can complete, and a
  // refused candidate surfaces here.
  for (auto& pending : early) {
    if (auto r = succeeded(std::move(pending)); !r) return r;
  }
  const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
  while (!(offerer.connected() && answerer.connected())) {
    if (std::chrono::steady_clock::now() > deadline) {
      return ::testing::AssertionFailure() << "not connected in time";
    }
    // Repeated each round because candidates may still be turning up. In the early order the
    // answerer's are not passed on, so the offerer has to learn that address from the incoming
    // connectivity checks.
    if (order == CandidateOrder::trickle) {
      forward_candidates(offerer, answerer);
      forward_candidates(answerer, offerer);
    }
    std::this_thread::sleep_for(10ms);
  }
  return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult connect(Peer& offerer, Peer& answerer, CandidateOrder order) {
  return connect(offerer, answerer, order, [](Peer&) {});
}

} // namespace vorn::media_bindings::testing
