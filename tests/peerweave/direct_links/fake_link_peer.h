/*
 * Replies are settled before a call returns, or their senders are parked, so a test controls every
 * outcome without a real connection. The factory copies its current script into each peer it makes
 * and keeps the peer in `created`, where a test reads the recorded calls and reaches `events`. One
 * mutex guards the parked senders and the recorded candidates and messages, while the counters and
 * the refusal flag are atomics.
 */
#pragma once

// A scripted peer connection: descriptions from a fixed data-channel SDP,
// completions that come at once, fail or never come, and a channel that
// records what is written. Tests drive the link's callbacks through `events`.

#include <atomic>
#include <mutex>
#include <vector>

#include <vorn/core/sync.h>

#include "peerweave/direct_links/link_peer.h"

namespace vorn::peerweave::testing {

namespace mb = media_bindings;

enum class Answer { now, fail, never };

struct FakeScript {
  std::string sdp;
  // Governs both create_offer and create_answer.
  Answer create = Answer::now;
  Answer set_local = Answer::now;
  Answer set_remote = Answer::now;
  // Candidates whose text contains this are refused.
  std::string refuse_candidate;
  bool gathering_complete = true;
  // Reported as gathered when the local description is set.
  std::vector<mb::IceCandidate> gathered;
};

class FakeLinkPeer final : public LinkPeer {
 public:
  FakeLinkPeer(FakeScript script, std::shared_ptr<LinkPeerEvents> events)
      : script(std::move(script)), events(std::move(events)) {}

  template <typename T>
  Pending<T> answer(Answer how, T value) {
    auto [sender, receiver] = core::make_reply<mb::BridgeResult<T>>();
    if (how == Answer::now) sender.send(std::move(value));
    if (how == Answer::fail) sender.send(core::unexpected(mb::BridgeException(mb::RtcErrorType::internal_error, "x")));
    if (how == Answer::never) {
      std::lock_guard lock(mutex);
      // The sender is kept as long as the peer, so it is not destroyed on return and the reply
      // stays pending. shared_ptr<void> lets senders of different reply types share one vector and
      // still runs the right destructor.
      kept.push_back(std::make_shared<decltype(sender)>(std::move(sender)));
    }
    // A structured binding is not moved implicitly on return, hence the explicit move.
    return std::move(receiver);
  }
  // Separate from answer() because a function cannot take a `void` value parameter.
  Pending<void> done(Answer how) {
    auto [sender, receiver] = core::make_reply<mb::BridgeResult<void>>();
    if (how == Answer::now) sender.send({});
    if (how == Answer::fail) sender.send(core::unexpected(mb::BridgeException(mb::RtcErrorType::internal_error, "x")));
    if (how == Answer::never) {
      std::lock_guard lock(mutex);
      kept.push_back(std::make_shared<decltype(sender)>(std::move(sender)));
    }
    return std::move(receiver);
  }

  Pending<mb::SessionDescription> create_offer() override {
    return answer(script.create, mb::SessionDescription{mb::SdpType::offer, script.sdp});
  }
  Pending<mb::SessionDescription> create_answer() override {
    return answer(script.create, mb::SessionDescription{mb::SdpType::answer, script.sdp});
  }
  Pending<void> set_local_description(const mb::SessionDescription&) override {
    // Runs on the caller's thread before the reply exists, and also when set_local is fail or
    // never. The mutex is not held, so a callback may call back into this peer.
    for (const auto& candidate : script.gathered) events->on_local_candidate(candidate);
    return done(script.set_local);
  }
  Pending<void> set_remote_description(const mb::SessionDescription&) override {
    ++remote_sets;
    return done(script.set_remote);
  }
  Pending<void> add_ice_candidate(const mb::IceCandidate& candidate) override {
    std::lock_guard lock(mutex);
    offered.push_back(candidate.candidate);
    // The empty check matters: find("") matches at 0 and would refuse every candidate. With "typ
    // host" set, a host line lands in `offered` only, and a relay line in both `offered` and
    // `added`.
    const bool refuse = !script.refuse_candidate.empty() && candidate.candidate.find(script.refuse_candidate) != std::string::npos;
    auto [sender, receiver] = core::make_reply<mb::BridgeResult<void>>();
    if (refuse) {
      sender.send(core::unexpected(mb::BridgeException(mb::RtcErrorType::invalid_parameter, "refused")));
    } else {
      added.push_back(candidate.candidate);
      sender.send({});
    }
    return std::move(receiver);
  }
  mb::IceGatheringState gathering_state() const override {
    return script.gathering_complete ? mb::IceGatheringState::complete : mb::IceGatheringState::gathering;
  }
  void close() override { ++closes; }
  bool send(std::span<const std::uint8_t> message) override {
    std::lock_guard lock(mutex);
    // Copied because the span does not own its bytes.
    sent.emplace_back(message.begin(), message.end());
    return true;
  }
  std::uint64_t buffered_amount() const override { return 0; }
  bool refused() const override { return refuses.load(); }

  FakeScript script;
  std::shared_ptr<LinkPeerEvents> events;
  std::mutex mutex;
  std::vector<std::shared_ptr<void>> kept;
  std::vector<std::string> offered;
  std::vector<std::string> added;
  std::vector<std::vector<std::uint8_t>> sent;
  std::atomic<int> remote_sets{0};
  std::atomic<int> closes{0};
  // Set: the channel has refused a queued message (the channel closing).
  std::atomic<bool> refuses{false};
};

class FakeLinkPeers final : public LinkPeerFactory {
 public:
  SignalResult<std::shared_ptr<LinkPeer>> create(const mb::RtcConfiguration&,
                                                 std::shared_ptr<LinkPeerEvents> events) override {
    // The script is copied here, so later changes to the factory's script reach only peers created
    // afterwards.
    auto peer = std::make_shared<FakeLinkPeer>(script, std::move(events));
    created.push_back(peer);
    return std::shared_ptr<LinkPeer>(peer);
  }
  FakeScript script;
  std::vector<std::shared_ptr<FakeLinkPeer>> created;
};

} // namespace vorn::peerweave::testing
