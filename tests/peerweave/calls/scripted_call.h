/*
 * Stands in for the peer connection, the lane and the kit that builds them. The kit makes a new
 * scripted peer or lane for each request and keeps a shared handle to it, so a test can fetch it
 * by creation order, set its answers and read what it was asked. Peer operations return a reply
 * that is already filled, except a remote description told to hang. Flags and counters are atomic,
 * while the strings and lists beside them are guarded by the mutex of the same object.
 */
#pragma once

// A scripted peer connection and lane for call media sessions: states,
// gathering and statistics set by the test, every operation completing at
// once (or never, when told to hang), and counters of what the session did.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <vorn/core/sync.h>

#include "peerweave/calls/call_media/call_peer.h"
#include "direct_test_support.h"

namespace vorn::peerweave::testing {

namespace mb = media_bindings;

// An audio or video section set the kit parses, with the test fingerprint.
inline std::string call_sdp(std::vector<std::pair<std::string, std::string>> sections, std::string setup = "actpass") {
  std::string sdp =
      "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE";
  // The group must name the same ids as the a=mid lines below, so both come from the index: two
  // sections give "BUNDLE 0 1" and mids 0 and 1.
  for (std::size_t i = 0; i < sections.size(); ++i) sdp += " " + std::to_string(i);
  sdp += "\r\na=msid-semantic: WMS\r\n";
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const bool audio = sections[i].first == "audio";
    // Anything but "audio" gets payload 96 and VP8. The second string goes in as raw attribute
    // lines; it must not end in a line break, since one is added after it, and an empty string
    // would leave a blank line.
    sdp += "m=" + sections[i].first + " 9 UDP/TLS/RTP/SAVPF " + (audio ? "111" : "96") +
           "\r\nc=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\na=ice-ufrag:abcd\r\n"
           "a=ice-pwd:abcdefghijklmnopqrstuvwx\r\na=ice-options:trickle\r\na=fingerprint:sha-256 " +
           std::string(kFingerprintHex) + "\r\na=setup:" + setup + "\r\na=mid:" + std::to_string(i) + "\r\n" +
           sections[i].second + "\r\na=rtcp-mux\r\n" +
           (audio ? "a=rtpmap:111 opus/48000/2\r\n" : "a=rtpmap:96 VP8/90000\r\n");
  }
  return sdp;
}

// The value is sent before the function returns because the sender is a local and is destroyed
// here; the caller gets a receiver whose answer is already in.
template <typename T>
mb::Pending<T> ready(mb::BridgeResult<T> value) {
  auto [sender, receiver] = core::make_reply<mb::BridgeResult<T>>();
  sender.send(std::move(value));
  // A structured binding is not moved implicitly on return, so the move has to be written out.
  return std::move(receiver);
}

inline mb::Pending<void> ready_void() {
  auto [sender, receiver] = core::make_reply<mb::BridgeResult<void>>();
  sender.send(mb::BridgeResult<void>{});
  return std::move(receiver);
}

class ScriptedPeer : public CallPeer {
 public:
  std::atomic<mb::PeerConnectionState> state{mb::PeerConnectionState::new_};
  // Complete from the start: a test that needs a gathering phase sets this, or sets next_gathering
  // on the kit before the peer is created.
  std::atomic<mb::IceGatheringState> gathering{mb::IceGatheringState::complete};
  // Read at each set_remote_description call, so clearing it later does not release the calls
  // already held in hanging.
  std::atomic<bool> hang_remote{false};
  std::atomic<bool> closed{false};
  std::atomic<int> remote_sets{0};
  std::atomic<int> stats_requests{0};
  std::atomic<int> ice_restarts{0};

  std::mutex mutex;
  std::string local_sdp;
  std::vector<mb::IceCandidate> added;
  std::vector<mb::StatsEntry> report;
  CallPeerEvents events;
  // Keeps the senders of hung calls alive, so the operation stays pending instead of losing its
  // sender. Nothing in this class answers them; a test can, or they go when the peer does.
  std::vector<core::ReplySender<mb::BridgeResult<void>>> hanging;

  mb::Pending<mb::SessionDescription> create_offer(mb::OfferOptions options) override {
    if (options.ice_restart) ++ice_restarts;
    std::lock_guard lock(mutex);
    return ready<mb::SessionDescription>(mb::SessionDescription{mb::SdpType::offer, local_sdp});
  }
  mb::Pending<mb::SessionDescription> create_answer() override {
    std::lock_guard lock(mutex);
    return ready<mb::SessionDescription>(mb::SessionDescription{mb::SdpType::answer, local_sdp});
  }
  mb::Pending<void> set_local_description(const mb::SessionDescription&) override { return ready_void(); }
  mb::Pending<void> set_remote_description(const mb::SessionDescription&) override {
    // Counted before the hang check, so a test can see that a hung call has arrived.
    ++remote_sets;
    if (!hang_remote) return ready_void();
    auto [sender, receiver] = core::make_reply<mb::BridgeResult<void>>();
    std::lock_guard lock(mutex);
    hanging.push_back(std::move(sender));
    return std::move(receiver);
  }
  mb::Pending<void> add_ice_candidate(const mb::IceCandidate& candidate) override {
    std::lock_guard lock(mutex);
    added.push_back(candidate);
    return ready_void();
  }
  mb::Pending<std::vector<mb::StatsEntry>> stats() override {
    ++stats_requests;
    std::lock_guard lock(mutex);
    return ready<std::vector<mb::StatsEntry>>(report);
  }
  mb::PeerConnectionState connection_state() const override { return state; }
  mb::IceGatheringState ice_gathering_state() const override { return gathering; }
  CallResult<void> change_configuration(const mb::RtcConfiguration&) override { return {}; }
  void observe(CallPeerEvents e) override {
    std::lock_guard lock(mutex);
    events = std::move(e);
  }
  void close() override {
    // Only the stored values change: the observer's callbacks are not run, and later operations
    // still answer as before.
    closed = true;
    state = mb::PeerConnectionState::closed;
  }

  void gather(const mb::IceCandidate& candidate) {
    std::function<void(const mb::IceCandidate&)> callback;
    {
      std::lock_guard lock(mutex);
      // Copied under the lock and run outside it: a callback that came back into add_ice_candidate
      // or another locking method would otherwise deadlock on this non-recursive mutex.
      callback = events.candidate;
    }
    if (callback) callback(candidate);
  }
};

// A report whose selected pair joins two host candidates on public addresses.
inline std::vector<mb::StatsEntry> host_pair_report() {
  // The entries are joined by id: transport T1 selects CP1, and CP1 names L1 and R1, so changing
  // an id in one place breaks the chain.
  return {{"T1", "transport", 0, {{"selectedCandidatePairId", "CP1"}}},
          {"CP1", "candidate-pair", 0, {{"localCandidateId", "L1"}, {"remoteCandidateId", "R1"}}},
          {"L1", "local-candidate", 0, {{"address", "192.0.2.1"}, {"candidateType", "host"}}},
          {"R1", "remote-candidate", 0, {{"address", "198.51.100.2"}, {"candidateType", "host"}}}};
}

// What a scripted lane was asked, shared with the test after the session owns the lane.
struct LaneScript {
  std::atomic<int> starts{0};
  std::atomic<int> checks{0};
  // False makes start_media succeed with the answer false, which differs from a failure; a
  // non-empty start_error takes precedence over it.
  std::atomic<bool> start_ready{true};
  std::mutex mutex;
  std::string start_error;
  std::string check_error;
  std::vector<std::pair<ShareLevel, ShareBitrates>> levels;
  std::vector<std::uint32_t> mute_revisions;
  // The highest revision taken so far. It starts at 0, so revision 0 is accepted but never
  // recorded.
  std::uint32_t last_mute = 0;
  std::atomic<bool> dropped{false};
  // What the lane answers as the peer's share, when set.
  std::shared_ptr<FrameSampler> sampler;
};

class ScriptedLane : public CallLane {
 public:
  ScriptedLane(std::shared_ptr<LaneScript> script, bool voice) : script_(std::move(script)), voice_(voice) {}
  // The script is shared with the kit, so the flag can still be read once the lane itself is gone.
  ~ScriptedLane() override { script_->dropped = true; }

  CallResult<bool> start_media() override {
    ++script_->starts;
    std::lock_guard lock(script_->mutex);
    if (!script_->start_error.empty()) return core::unexpected(script_->start_error);
    return script_->start_ready.load();
  }
  CallResult<void> check_media() override {
    ++script_->checks;
    std::lock_guard lock(script_->mutex);
    if (!script_->check_error.empty()) return core::unexpected(script_->check_error);
    return {};
  }
  bool set_muted(bool, bool, std::uint32_t revision) override {
    if (!voice_) return false;
    std::lock_guard lock(script_->mutex);
    // Only a newer revision is recorded, though an older or repeated one still returns true: 2, 1,
    // 2, 3 leaves 2 and 3 in mute_revisions.
    if (revision > script_->last_mute) {
      script_->last_mute = revision;
      script_->mute_revisions.push_back(revision);
    }
    return true;
  }
  bool apply_audio_settings(const PeerAudioSettings&) override { return voice_; }
  CallResult<void> apply_share_level(ShareLevel level, const ShareBitrates& bitrates) override {
    std::lock_guard lock(script_->mutex);
    script_->levels.emplace_back(level, bitrates);
    return {};
  }
  std::shared_ptr<FrameSampler> frame_sampler() override { return script_->sampler; }

 private:
  std::shared_ptr<LaneScript> script_;
  bool voice_;
};

class ScriptedKit : public CallMediaKit {
 public:
  std::mutex mutex;
  std::vector<std::shared_ptr<ScriptedPeer>> peers;
  std::vector<std::shared_ptr<LaneScript>> lanes;
  std::vector<CallLaneRequest> requests;
  // Copied into each peer at creation, like next_gathering; setting it later does not touch peers
  // already made.
  std::string next_sdp;
  std::uint32_t configured_max = 1'000'000;
  mb::IceGatheringState next_gathering = mb::IceGatheringState::complete;

  CallResult<std::shared_ptr<CallPeer>> create_peer(const mb::RtcConfiguration&) override {
    auto peer = std::make_shared<ScriptedPeer>();
    std::lock_guard lock(mutex);
    peer->local_sdp = next_sdp;
    peer->gathering = next_gathering;
    peers.push_back(peer);
    return std::shared_ptr<CallPeer>(peer);
  }
  CallResult<BuiltLane> build_lane(CallPeer&, const CallLaneRequest& request) override {
    auto script = std::make_shared<LaneScript>();
    std::lock_guard lock(mutex);
    lanes.push_back(script);
    requests.push_back(request);
    BuiltLane built;
    // A share request gives a lane without voice, which answers false to set_muted and
    // apply_audio_settings.
    built.lane = std::make_unique<ScriptedLane>(script, !request.share);
    built.configured_max_bitrate = configured_max;
    return built;
  }
  CallResult<std::vector<CallShareSource>> list_share_sources(VideoKind kind) override {
    if (kind == VideoKind::camera) return std::vector<CallShareSource>{{"/dev/video0", "camera", "USB Camera", false}};
    return std::vector<CallShareSource>{{"0", "screen", "Screen 1", false}};
  }
  std::shared_ptr<ScriptedPeer> peer(std::size_t i) {
    std::lock_guard lock(mutex);
    // at() throws when the peer has not been created yet, so a wrong index fails the test instead
    // of reading past the vector.
    return peers.at(i);
  }
  std::shared_ptr<LaneScript> lane(std::size_t i) {
    std::lock_guard lock(mutex);
    return lanes.at(i);
  }
};

} // namespace vorn::peerweave::testing
