// The operation broadcast over doubles of the room, the voice session and
// its output, on a manual clock: revisions, overlapping connects, activation
// and its microphone tap, the room task's end, and the stop's microphone.

#include <atomic>
#include <deque>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "media/native_operation_broadcast/broadcast.h"

namespace vorn::operation_broadcast {
namespace {

using namespace std::chrono_literals;
using Result = core::Expected<void, std::string>;

// Records that the calls were made and nothing more. The flags are atomic because the broadcast
// sets them from its own tasks.
struct AudioDouble final : OperationAudio {
  void mute() override { muted = true; }
  void clear_buffered() override { cleared = true; }
  std::atomic<bool> muted{false};
  std::atomic<bool> cleared{false};
};

class RoomDouble final : public OperationRoom {
 public:
  explicit RoomDouble(core::ClockPtr clock) : clock_(std::move(clock)) {}
  // The event and the end of the stream are reported separately: no event means nothing is waiting
  // now, and ended alone says that no more will come. Queued events are still handed out after the
  // end.
  std::optional<RoomEvent> poll_event(bool& ended) override {
    std::lock_guard lock(mutex_);
    ended = stream_ended;
    if (events.empty()) return std::nullopt;
    auto event = events.front();
    events.pop_front();
    return event;
  }
  OperationAudioPtr create_operation_track() override {
    // The room keeps the track, so a test can check after a stop that it was muted.
    audio = std::make_shared<AudioDouble>();
    return audio;
  }
  boost::asio::awaitable<Result> publish_operation_track() override {
    published = true;
    co_return Result{};
  }
  bool may_publish_microphone() override { return may_publish; }
  boost::asio::awaitable<void> close() override {
    // Counted on entry, while closed is set only after the possible hang. A close that is stuck
    // thus shows as counted but not closed.
    closes++;
    if (close_hangs) co_await clock_->sleep_for(1h);
    closed = true;
  }
  void push(RoomEvent event) {
    std::lock_guard lock(mutex_);
    events.push_back(std::move(event));
  }

  std::shared_ptr<AudioDouble> audio;
  std::atomic<bool> published{false};
  std::atomic<bool> may_publish{true};
  std::atomic<bool> close_hangs{false};
  std::atomic<bool> closed{false};
  std::atomic<int> closes{0};
  bool stream_ended = false;

 private:
  core::ClockPtr clock_;
  std::mutex mutex_;
  std::deque<RoomEvent> events;
};

// The voice session's record with its lock, as the voice engine keeps it.
struct SharedDouble final : BroadcastVoiceShared {
  bool is_closed() const override { return closed; }
  bool is_muted() const override { return muted; }
  bool is_deafened() const override { return deafened; }
  bool is_mic_held() const override { return mic_held; }
  bool set_tap(BroadcastTap new_tap, const std::function<bool()>& still_current) override {
    std::lock_guard guard(lock);
    // The check runs under the same lock that guards the tap, so being current and taking the
    // microphone are one step. A stop that released the tap in between could otherwise be followed
    // by a tap nobody gives back.
    if (!still_current()) return false;
    tap = std::move(new_tap);
    return true;
  }
  bool has_tap() const override {
    std::lock_guard guard(lock);
    return tap.has_value();
  }
  void release_tap(std::uint64_t revision) override {
    std::lock_guard guard(lock);
    // Only the revision that set the tap may release it, so a late release by an old broadcast
    // leaves a newer one's tap alone.
    if (!tap || tap->revision != revision) return;
    tap.reset();
    // Losing the tap does not open the microphone to the voice channel. It stays held until
    // set_mic_published() clears it, so nothing said to the broadcast's end slips into the voice
    // session.
    mic_held = true;
  }
  std::atomic<bool> closed{false};
  std::atomic<bool> muted{false};
  std::atomic<bool> deafened{false};
  std::atomic<bool> mic_held{false};
  // Mutable because has_tap() is const and still has to lock.
  mutable std::mutex lock;
  std::optional<BroadcastTap> tap;  // guarded by lock
};

// Tracks listeners by identity. Starting the same one twice keeps one entry, and stopping an
// unknown one does nothing.
struct PlaybackDouble final : BroadcastPlayback {
  void start_remote_audio(const std::string& identity, const std::string&, OperationRoom&) override {
    std::lock_guard lock(mutex);
    playing.insert(identity);
  }
  void stop_remote_audio(const std::string& identity) override {
    std::lock_guard lock(mutex);
    playing.erase(identity);
  }
  std::set<std::string> now_playing() {
    std::lock_guard lock(mutex);
    return playing;
  }
  std::mutex mutex;
  std::set<std::string> playing;
};

class VoiceDouble final : public BroadcastVoice {
 public:
  std::uint64_t generation() const override { return generation_; }
  std::optional<BroadcastSessionHandles> session_for_broadcast(std::uint64_t g) override {
    // A wrong generation and a closed session look the same to the caller: no session. The
    // connected flag is only passed on, not checked, so the broadcast has to read it itself.
    if (g != generation_ || shared->closed) return std::nullopt;
    return BroadcastSessionHandles{shared, connected, playback};
  }
  bool set_mic_published(std::uint64_t g, bool published) override {
    if (g != generation_) return false;
    std::lock_guard lock(shared->lock);
    // While a broadcast has the tap, the microphone is not the voice session's to change, so the
    // call succeeds without touching anything. The tap is read directly because has_tap() would
    // lock the same mutex again.
    if (shared->tap) return true;
    // For published = true this leaves muted and mic_held both false and counts one restore, the
    // end state the stop tests look for.
    shared->muted = !published;
    shared->mic_held = false;
    ++mic_restores;
    return true;
  }
  std::atomic<std::uint64_t> generation_{1};
  std::shared_ptr<SharedDouble> shared = std::make_shared<SharedDouble>();
  std::shared_ptr<std::atomic<bool>> connected = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<PlaybackDouble> playback = std::make_shared<PlaybackDouble>();
  std::atomic<int> mic_restores{0};
};

class BroadcastTest : public ::testing::Test {
 protected:
  BroadcastTest() : runtime_(core::RuntimeConfig{4}), clock_(std::make_shared<core::ManualClock>()) {
    services_.runtime = &runtime_;
    services_.clock = clock_;
    services_.voice = voice_;
    services_.connect = [this](std::string, std::string, bool auto_subscribe)
        -> boost::asio::awaitable<core::Expected<OperationRoomPtr, std::string>> {
      // Both switches are read before the coroutine first suspends, so changing them later affects
      // later connects and not one already waiting. The overlapping test depends on this.
      const auto gate = connect_gate.load();
      const bool fails = connect_fails.load();
      // Locks stay in plain functions: g++ 12 mishandles a block-scoped
      // guard inside a coroutine lambda.
      auto room = new_room(auto_subscribe);
      // The room has been created and listed by now, so a test can see a connect that is still
      // waiting, and a connect that is refused leaves its room in the list too.
      if (gate > 0ms) co_await clock_->sleep_for(gate);
      if (fails) co_return core::unexpected(std::string("refused"));
      co_return room;
    };
    services_.emit = [this](std::string_view name, const nlohmann::json& payload) {
      // Events may come from the runtime's threads, so the list has its own lock.
      std::lock_guard lock(events_mutex);
      events.emplace_back(std::string(name), payload);
    };
  }
  // The runtime stops before any member goes: those declared after it are destroyed first, and a
  // task still running would use them.
  ~BroadcastTest() override { runtime_.shutdown(); }

  // Gives the task 2 ms of real time before each step, so one that needs no waiting leaves the
  // clock alone. At 100 ms a step the rounds cover 200 s, well short of the one-hour hang in
  // close().
  Result finish(core::Task<Result>& task, std::chrono::milliseconds step = 100ms) {
    for (int i = 0; i < 2000; ++i) {
      if (auto done = task.wait_for(2ms)) {
        if (!*done) return core::unexpected(done->error().message);
        return std::move(done->value());
      }
      clock_->advance(step);
    }
    return core::unexpected(std::string("never finished"));
  }
  core::Task<Result> connect(std::uint64_t rev, bool publishing = true, std::uint64_t gen = 1) {
    return runtime_.spawn(broadcasts_.connect(services_, gen, rev, "ws://127.0.0.1:1", "token", publishing));
  }
  core::Task<Result> activate(std::uint64_t rev, std::uint64_t gen = 1) {
    return runtime_.spawn(broadcasts_.activate(services_, gen, rev));
  }
  core::Task<Result> stop(std::uint64_t rev, bool resume) {
    return runtime_.spawn(broadcasts_.stop(services_, rev, resume));
  }
  // The payload is the bare revision number, so the tests compare it with a JSON number and not an
  // object.
  std::vector<nlohmann::json> ended_events() {
    std::lock_guard lock(events_mutex);
    std::vector<nlohmann::json> out;
    for (const auto& [name, payload] : events) {
      if (name == kEndedEvent) out.push_back(payload);
    }
    return out;
  }
  // Unlike finish() it has no task to wait for. It moves the clock itself, because the room task
  // it usually watches sleeps on that clock, and looks once more after the last round.
  bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 4000 && !done(); ++i) {
      clock_->advance(100ms);
      std::this_thread::sleep_for(2ms);
    }
    return done();
  }

  core::Runtime runtime_;
  std::shared_ptr<core::ManualClock> clock_;
  std::shared_ptr<VoiceDouble> voice_ = std::make_shared<VoiceDouble>();
  OperationBroadcasts broadcasts_;
  BroadcastServices services_;
  // Makes the room and records the subscription choice under one lock, so entry i of both vectors
  // belongs to the same connect.
  std::shared_ptr<RoomDouble> new_room(bool auto_subscribe) {
    auto room = std::make_shared<RoomDouble>(clock_);
    std::lock_guard lock(rooms_mutex);
    auto_subscribed.push_back(auto_subscribe);
    rooms.push_back(room);
    return room;
  }
  std::shared_ptr<RoomDouble> room(std::size_t index) {
    std::lock_guard lock(rooms_mutex);
    // An index without a room throws and so fails the test, where plain indexing would read past
    // the end.
    return rooms.at(index);
  }
  std::shared_ptr<RoomDouble> last_room() {
    std::lock_guard lock(rooms_mutex);
    // Needs at least one room, so tests call it after a connect has got that far.
    return rooms.back();
  }
  std::size_t room_count() {
    std::lock_guard lock(rooms_mutex);
    return rooms.size();
  }

  std::mutex rooms_mutex;
  std::vector<std::shared_ptr<RoomDouble>> rooms;  // guarded by rooms_mutex
  std::vector<bool> auto_subscribed;               // guarded by rooms_mutex
  std::atomic<std::chrono::milliseconds> connect_gate{0ms};
  std::atomic<bool> connect_fails{false};
  std::mutex events_mutex;
  std::vector<std::pair<std::string, nlohmann::json>> events;
};

TEST_F(BroadcastTest, RevisionsOrderConnectsAndStops) {
  auto first = connect(5);
  ASSERT_TRUE(finish(first));
  {
    std::lock_guard lock(rooms_mutex);
    // auto_subscribe is the opposite of publishing: the one who speaks does not need to hear the
    // room.
    EXPECT_EQ(auto_subscribed, std::vector<bool>{false}) << "the speaker subscribes to nothing";
  }
  // An equal revision already counts as old; a connect needs a strictly higher one.
  auto stale = connect(5);
  auto refused = finish(stale);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Broadcast cancelled");
  EXPECT_EQ(broadcasts_.revision(), 5u);
  EXPECT_EQ(broadcasts_.current()->revision, 5u) << "the running broadcast is untouched";

  auto stopped = stop(5, true);
  ASSERT_TRUE(finish(stopped));
  // The stop of 5 moves the counter on to 6, so a connect with 6 that was already on its way is
  // refused below and 7 is the first that can succeed.
  EXPECT_EQ(broadcasts_.revision(), 6u);
  EXPECT_FALSE(broadcasts_.current());
  EXPECT_TRUE(room(0)->closed);
  auto too_low = connect(6);
  EXPECT_EQ(finish(too_low).error(), "Broadcast cancelled");
  auto next = connect(7, /*publishing=*/false);
  EXPECT_TRUE(finish(next));

  // A stop of another revision changes nothing but the counter's swap.
  auto other = stop(3, true);
  EXPECT_TRUE(finish(other));
  EXPECT_EQ(broadcasts_.current()->revision, 7u);
}

TEST_F(BroadcastTest, OverlappingConnectsLeaveTheNewerOne) {
  // The first connect will sleep for 2 s of clock time, long enough for a second one to overtake
  // it.
  connect_gate = 2000ms;
  auto older = connect(10);
  ASSERT_TRUE(eventually([&] { return room_count() == 1; }));
  // The older connect has already read its gate, so opening it here speeds up only the newer one.
  connect_gate = 0ms;
  auto newer = runtime_.spawn(broadcasts_.connect(services_, 1, 11, "ws://127.0.0.1:1", "token", true));
  // Steps of 1 ms keep the clock short of the older connect's 2 s, so the newer one finishes while
  // the older is still waiting.
  EXPECT_TRUE(finish(newer, 1ms));
  auto result = finish(older);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Broadcast cancelled");
  EXPECT_EQ(broadcasts_.current()->revision, 11u);
  EXPECT_TRUE(room(0)->closed) << "the cancelled connect closed its room";
}

TEST_F(BroadcastTest, ConnectFailuresAndTheSessionChecks) {
  connect_fails = true;
  // Each attempt uses the next revision, because a failed connect has still claimed its own.
  auto failed = connect(1);
  EXPECT_EQ(finish(failed).error(), "Broadcast connection failed");
  connect_fails = false;
  // A 9 s gate lies beyond the connect's own limit, so the timeout is reported before the room
  // would have been ready.
  connect_gate = 9000ms;
  auto slow = connect(2);
  EXPECT_EQ(finish(slow).error(), "Broadcast connection timed out");
  connect_gate = 0ms;
  // The voice double knows generation 1 alone, so 7 gets no session. The case after it has a
  // session whose connected flag is off, and that gives a different message.
  auto stale = connect(3, true, /*gen=*/7);
  EXPECT_EQ(finish(stale).error(), "Voice session ended");
  *voice_->connected = false;
  auto offline = connect(4);
  EXPECT_EQ(finish(offline).error(), "Voice session disconnected");
}

TEST_F(BroadcastTest, ActivateTakesTheMicrophoneAndStopGivesItBack) {
  auto connected = connect(1);
  ASSERT_TRUE(finish(connected));
  auto room = last_room();
  auto activated = activate(1);
  ASSERT_TRUE(finish(activated));
  EXPECT_TRUE(room->published);
  {
    std::lock_guard lock(voice_->shared->lock);
    ASSERT_TRUE(voice_->shared->tap);
    // The tap carries the broadcast's revision, which later decides who may release it.
    EXPECT_EQ(voice_->shared->tap->revision, 1u);
  }
  // No broadcast has revision 2, so this is refused without disturbing the active one.
  auto wrong = activate(2);
  EXPECT_EQ(finish(wrong).error(), "Broadcast ended");

  auto stopped = stop(1, /*resume=*/true);
  ASSERT_TRUE(finish(stopped));
  EXPECT_TRUE(room->audio->muted);
  // The stop has finished and no further task is started, so the lock can be kept to the end of
  // the test. The tap is what needs it; the two flags are atomic.
  std::lock_guard lock(voice_->shared->lock);
  EXPECT_FALSE(voice_->shared->tap);
  EXPECT_FALSE(voice_->shared->mic_held);
  EXPECT_FALSE(voice_->shared->muted);
  // Exactly one restore: the stop gives the microphone back once.
  EXPECT_EQ(voice_->mic_restores.load(), 1);
}

TEST_F(BroadcastTest, ActivateWhileMutedWaitsAboutThreeSeconds) {
  auto connected = connect(1);
  ASSERT_TRUE(finish(connected));
  voice_->shared->muted = true;
  const auto before = clock_->now();
  auto activated = activate(1);
  auto result = finish(activated);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Microphone unavailable");
  const auto waited = clock_->now() - before;
  // 30 tries about 100 ms apart come to some 3 s. The upper bound leaves room for the clock steps
  // that pass before finish() notices the result.
  EXPECT_GE(waited, 2900ms);
  EXPECT_LE(waited, 3500ms);
  EXPECT_FALSE(last_room()->published);

  // No permission ever seen, but unmuted: it publishes after the 30 tries.
  voice_->shared->muted = false;
  last_room()->may_publish = false;
  // The same revision may be activated again: the failed try left the broadcast connected and only
  // reported that the microphone was unavailable.
  auto anyway = activate(1);
  EXPECT_TRUE(finish(anyway));
  EXPECT_TRUE(last_room()->published);
}

TEST_F(BroadcastTest, TheRoomTaskPlaysListenedAudioAndEndsOnce) {
  auto connected = connect(3, /*publishing=*/false);
  ASSERT_TRUE(finish(connected));
  auto room = last_room();
  room->push({RoomEventKind::track_subscribed, "alice", "TR_a", true});
  // This event differs in its last field, which is false for a track that is not audio, so bob
  // must never appear among those playing.
  room->push({RoomEventKind::track_subscribed, "bob", "TR_v", false});
  ASSERT_TRUE(eventually([&] { return voice_->playback->now_playing() == std::set<std::string>{"alice"}; }));

  room->push({RoomEventKind::disconnected, "", "", false});
  // A disconnect makes the room task close the room by itself; no stop has been asked for yet.
  ASSERT_TRUE(eventually([&] { return room->closed.load(); }));
  EXPECT_EQ(ended_events(), std::vector<nlohmann::json>{nlohmann::json(3)});
  // Alice's playback is stopped along with the room, though no event said that her track had gone.
  EXPECT_TRUE(voice_->playback->now_playing().empty());
  ASSERT_TRUE(broadcasts_.current()) << "an ended broadcast stays until its stop";
  EXPECT_TRUE(broadcasts_.current()->ended);

  auto late = activate(3);
  EXPECT_EQ(finish(late).error(), "Broadcast ended");
  // Set after the room has closed once, so it would hold up just a second close, made by the stop.
  room->close_hangs = true;
  const auto before = clock_->now();
  auto stopped = stop(3, false);
  EXPECT_TRUE(finish(stopped));
  EXPECT_LE(clock_->now() - before, 3500ms) << "a room that does not close holds the stop at most 3 s";
  // The stop of a broadcast that has already ended must not announce the end a second time.
  EXPECT_EQ(ended_events().size(), 1u);
}

TEST_F(BroadcastTest, TheEndOfTheVoiceSessionEndsTheBroadcast) {
  auto connected = connect(4);
  ASSERT_TRUE(finish(connected));
  auto activated = activate(4);
  ASSERT_TRUE(finish(activated));
  // Nothing happens to the room itself here. The room task has to notice the closed voice session
  // on its own while the clock runs.
  voice_->shared->closed = true;
  ASSERT_TRUE(eventually([&] { return last_room()->closed.load(); }));
  EXPECT_EQ(ended_events(), std::vector<nlohmann::json>{nlohmann::json(4)});
  // Ending releases the tap, and that sets the hold. The voice session does not get the microphone
  // back just because the broadcast is gone.
  EXPECT_TRUE(voice_->shared->mic_held) << "the microphone is held until a stop";
}

TEST_F(BroadcastTest, AFailedReplacingConnectDoesNotLeaveTheMicrophoneHeld) {
  auto connected = connect(1);
  ASSERT_TRUE(finish(connected));
  auto activated = activate(1);
  ASSERT_TRUE(finish(activated));
  // A new connect shuts the active broadcast down (holding the microphone) and then fails.
  last_room()->close_hangs = true;
  // Applies to the next connect alone, as the running broadcast already has its room.
  connect_fails = true;
  const auto before = clock_->now();
  auto replacing = connect(2);
  EXPECT_EQ(finish(replacing).error(), "Broadcast connection failed");
  EXPECT_LE(clock_->now() - before, 3500ms) << "the old room's close is bounded";
  EXPECT_TRUE(voice_->shared->mic_held);
  // The old broadcast was taken out before the new connection was tried, and the failed one was
  // never stored, so none is left.
  EXPECT_FALSE(broadcasts_.current());

  // There is no broadcast to stop, but revision 2 is the one last claimed, so the stop still
  // counts and gives back the microphone that the shutdown left held.
  auto stopped = stop(2, /*resume=*/true);
  ASSERT_TRUE(finish(stopped));
  EXPECT_FALSE(voice_->shared->mic_held);
  EXPECT_FALSE(voice_->shared->muted);
  // The one restore comes from this stop; the failed connect did not do it.
  EXPECT_EQ(voice_->mic_restores.load(), 1);
}

} // namespace
} // namespace vorn::operation_broadcast
