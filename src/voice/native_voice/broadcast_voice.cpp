/*
 * Lets the operation broadcast work with the current voice session through its own interfaces.
 * VoiceBroadcastSide asks for the manager on each call and, for a given generation, wraps the
 * session's parts in two adapters: SessionShared for flags and the microphone tap, SessionPlayback
 * for listened tracks. The flags are read without a lock, while the tap's source and revision
 * change together under replacement_mutex.
 */
#include "voice/native_voice/broadcast_voice.h"

#include <mutex>
#include <vector>

namespace vorn {

namespace {

namespace ob = operation_broadcast;

// Listened broadcast streams are voices of their own feed ids, so that
// stopping one never touches the same person's voice in the voice room.
constexpr std::string_view kOperationFeed = "operation:";

class SessionShared final : public ob::BroadcastVoiceShared {
 public:
  explicit SessionShared(std::shared_ptr<VoiceOutputShared> shared) : shared_(std::move(shared)) {}

  bool is_closed() const override { return shared_->ended.load(); }
  bool is_muted() const override { return shared_->muted.load(); }
  bool is_deafened() const override { return shared_->deafened.load(); }
  bool is_mic_held() const override { return shared_->restore_pending.load(); }

  // Returns false and leaves any earlier tap in place when the tap has no native source or is no
  // longer current. `still_current` runs with the lock held, so that no other tap change falls
  // between the check and the store; it must not take this lock itself.
  bool set_tap(ob::BroadcastTap tap, const std::function<bool()>& still_current) override {
    auto source = tap.source ? tap.source->native_source() : nullptr;
    if (!source) return false;
    std::lock_guard lock(shared_->replacement_mutex);
    if (!still_current()) return false;
    shared_->replacement_source = std::move(source);
    shared_->replacement_revision = tap.revision;
    return true;
  }
  bool has_tap() const override {
    std::lock_guard lock(shared_->replacement_mutex);
    return shared_->replacement_source != nullptr;
  }
  // Acts on a matching revision alone, so a late release cannot remove a newer tap: with revision
  // 2 installed, release_tap(1) does nothing. A real release also marks the microphone as held
  // through restore_pending.
  void release_tap(std::uint64_t revision) override {
    std::lock_guard lock(shared_->replacement_mutex);
    if (!shared_->replacement_source || shared_->replacement_revision != revision) return;
    shared_->replacement_source.reset();
    shared_->restore_pending.store(true);
  }

 private:
  std::shared_ptr<VoiceOutputShared> shared_;
};

class SessionPlayback final : public ob::BroadcastPlayback {
 public:
  explicit SessionPlayback(BroadcastSessionParts parts) : parts_(std::move(parts)) {}

  // A track that has already left the room is skipped silently. Otherwise track "T1" plays as feed
  // "operation:T1", which is the form stop_remote_audio searches for.
  void start_remote_audio(const std::string& identity, const std::string& track_sid, ob::OperationRoom& room) override {
    auto track = room.remote_track(track_sid);
    if (!track) return;
    pump_remote_audio(std::move(*track), std::string(kOperationFeed) + track_sid, identity, /*person=*/true,
                      /*stream=*/false, parts_.voices, parts_.tasks, parts_.shared);
  }

  void stop_remote_audio(const std::string& identity) override {
    std::vector<std::string> feeds;
    {
      // The feed ids are collected under the lock and stopped after it is released, because
      // stop_remote_voice is handed the same voices object, mutex included.
      std::lock_guard lock(parts_.voices->mutex);
      for (const auto& voice : parts_.voices->voices) {
        if (voice.identity == identity && voice.source_id.starts_with(kOperationFeed)) feeds.push_back(voice.source_id);
      }
    }
    for (const auto& feed : feeds) stop_remote_voice(feed, *parts_.voices, *parts_.tasks);
  }

 private:
  BroadcastSessionParts parts_;
};

class VoiceBroadcastSide final : public ob::BroadcastVoice {
 public:
  explicit VoiceBroadcastSide(std::function<NativeVoiceManager*()> manager) : manager_(std::move(manager)) {}

  // Without a manager the generation reads as 0.
  std::uint64_t generation() const override {
    auto* manager = manager_();
    return manager != nullptr ? manager->generation() : 0;
  }

  // Empty when there is no manager or it has no parts for `g`. The adapters hold their own copies
  // of the parts, so they stay usable after this call.
  std::optional<ob::BroadcastSessionHandles> session_for_broadcast(std::uint64_t g) override {
    auto* manager = manager_();
    if (manager == nullptr) return std::nullopt;
    auto parts = manager->session_for_broadcast(g);
    if (!parts) return std::nullopt;
    ob::BroadcastSessionHandles handles;
    handles.shared = std::make_shared<SessionShared>(parts->shared);
    handles.connected = parts->connected;
    handles.playback = std::make_shared<SessionPlayback>(*parts);
    return handles;
  }

  bool set_mic_published(std::uint64_t g, bool published) override {
    auto* manager = manager_();
    return manager != nullptr && manager->set_mic_published(VoiceContext{}, g, published);
  }

 private:
  std::function<NativeVoiceManager*()> manager_;
};

} // namespace

std::shared_ptr<operation_broadcast::BroadcastVoice> voice_broadcast_side(std::function<NativeVoiceManager*()> manager) {
  return std::make_shared<VoiceBroadcastSide>(std::move(manager));
}

} // namespace vorn
