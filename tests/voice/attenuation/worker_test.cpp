// The attenuation worker's state machine against a scripted sound server, on
// instants the test chooses: ramp, hold and release times, manual changes,
// exclusions, the journal's order and its repair after a crash.

#include <chrono>
#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "voice/attenuation/journal.h"
#include "voice/attenuation/worker.h"

namespace vorn::attenuation {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using Instant = AttenuationWorker::Instant;

// The streams of a scripted server; volumes follow what the worker sets.
struct FakeServer {
  // The true state of the server: the backend writes here, and tests edit it directly to play the
  // user or to make streams come and go. The fields are key, application, display name, volume and
  // whether the stream is the host's own.
  std::vector<AppStream> streams;
  bool reachable = true;
  bool listing_fails = false;
  // False: volume changes are never confirmed (the connection loses them).
  bool answers = true;
  int connects = 0;
  // Listings show the streams as they were this many listings before: a
  // server that answers a change before it has taken it.
  std::size_t listing_lag = 0;
  // Snapshots taken at each listing, oldest first. Clearing it makes the lag start afresh.
  std::deque<std::vector<AppStream>> listed;
  // Every volume change that reached an existing stream, in order. Changes made by a test directly
  // are not in it.
  std::vector<std::pair<std::string, float>> sets;
  // Checked before every lowering write: the journal must already name the app.
  std::optional<std::filesystem::path> journal;
  std::vector<std::string> journal_misses;

  // The pointer goes into `streams`, so adding or erasing a stream may invalidate it.
  AppStream* find(const std::string& key) {
    for (auto& s : streams)
      if (s.key == key) return &s;
    return nullptr;
  }
  // The key must belong to a present stream, since the result of `find` is used without a check.
  float volume(const std::string& key) { return find(key)->volume; }
};

// Holds nothing but the shared server, so streams, history and counters outlive a backend that the
// worker closes and opens again.
class FakeBackend final : public AppVolumeBackend {
 public:
  explicit FakeBackend(std::shared_ptr<FakeServer> server) : server_(std::move(server)) {}
  core::Expected<std::vector<AppStream>, std::string> list_app_streams() override {
    if (server_->listing_fails) return core::unexpected(std::string("desktop audio listing failed"));
    // The current state is recorded first, then the history is trimmed to `listing_lag` + 1
    // snapshots and the oldest is returned. With a lag of 0 that is the state just recorded; with
    // 3, the fourth listing returns the first one. Until the history is full, the first snapshot
    // is repeated.
    server_->listed.push_back(server_->streams);
    while (server_->listed.size() > server_->listing_lag + 1) server_->listed.pop_front();
    return server_->listed.front();
  }
  core::Expected<void, std::string> set_app_stream_volume(std::string_view key, float gain) override {
    AppStream* stream = server_->find(std::string(key));
    // A stream that vanished between listing and change is not an error.
    if (stream == nullptr) return {};
    // Raising a volume needs no entry, but a lowering must find its application on disk already,
    // or a crash right after it would lose the original. The file is read before the volume
    // changes.
    if (server_->journal && gain < stream->volume) {
      const std::string text = testing::read_all(*server_->journal);
      if (text.find("\"app\":\"" + stream->app + "\"") == std::string::npos) server_->journal_misses.push_back(stream->app);
    }
    server_->sets.emplace_back(key, gain);
    stream->volume = gain;
    return {};
  }
  // Failing here does not undo anything: the volumes set before have taken effect, but the worker
  // is not told so.
  core::Expected<void, std::string> confirm_volumes() override {
    if (!server_->answers) return core::unexpected(std::string("desktop audio did not confirm the volumes"));
    return {};
  }

 private:
  std::shared_ptr<FakeServer> server_;
};

class WorkerTest : public ::testing::Test {
 protected:
  WorkerTest() {
    // Switches on the journal check in `set_app_stream_volume` for each test of this fixture.
    server_->journal = journal_path();
    server_->streams = {{"1", "alpha", "Alpha", 1.0f, false},
                        {"2", "beta", "Beta", 0.5f, false},
                        {"3", "gamma", "Gamma", 1.0f, false},
                        {"4", "vorn", "Vorn child", 1.0f, true}};
  }

  [[nodiscard]] std::filesystem::path journal_path() const { return journal_path_in(dir_.path()); }

  WorkerEnv env() {
    WorkerEnv e;
    e.journal_path = journal_path();
    // Attempts are counted before reachability is checked, so refused ones count too.
    e.connect = [server = server_]() -> core::Expected<AppVolumeBackendPtr, std::string> {
      ++server->connects;
      if (!server->reachable) return core::unexpected(std::string("connect to desktop audio"));
      return AppVolumeBackendPtr(std::make_unique<FakeBackend>(server));
    };
    // Reads `wall_` at each call, so a test can move the wall clock while the worker runs.
    e.wall = [this] { return wall_; };
    return e;
  }

  // Separate from the constructor, so a test can first place a journal or change the server that
  // the new worker will meet.
  void make_worker() { worker_ = std::make_unique<AttenuationWorker>(env()); }

  // `handle` returns true while the worker is to go on. It returns false for Stop, which is why
  // tests pass that message to `handle` themselves.
  void send(AttenuationMessage message) { ASSERT_TRUE(worker_->handle(std::move(message), now_)); }
  void configure(float strength, bool enabled, std::vector<std::string> excluded = {}) {
    send(message::Configure{Config{strength, std::move(excluded), enabled}});
  }

  // Lets the worker's waits run out until `span` has passed.
  void run_for(std::chrono::nanoseconds span) {
    const Instant end = now_ + span;
    // The worker is called exactly at the end of each wait, including one that ends at `end`.
    // `wait()` is read anew each round because `wait_over` changes it; an empty wait means it
    // sleeps until a message.
    while (worker_->wait() && now_ + *worker_->wait() <= end) {
      now_ += *worker_->wait();
      worker_->wait_over(now_);
    }
    // The remainder passes without a call. With waits of 30 ms, a span of 100 ms calls the worker
    // at 30, 60 and 90, and the next `run_for` counts its first wait from 100.
    now_ = end;
  }

  float volume(const std::string& key) { return server_->volume(key); }

  TempDir dir_;
  std::shared_ptr<FakeServer> server_ = std::make_shared<FakeServer>();
  // Steady time, moved by `run_for`. Wall time below is separate and stands still unless a test
  // moves it.
  Instant now_ = Instant{} + 1000s;
  std::chrono::system_clock::time_point wall_ = std::chrono::system_clock::time_point{} + 1'800'000'000s;
  // Declared last so that it is destroyed first: its environment refers to the fixture's wall
  // clock, and its journal lies in `dir_`.
  std::unique_ptr<AttenuationWorker> worker_;
};

TEST_F(WorkerTest, DucksInAFewTicksHoldsThenReleasesOverNineTenths) {
  make_worker();
  EXPECT_FALSE(worker_->wait()) << "an idle worker without a journal sleeps until a message";
  configure(0.7f, true);
  send(message::Signal{true});
  // The whole fall of 0.7 takes 120 ms, so 30 ms take off 0.175 and leave 0.825. This step happens
  // while the message is handled, before any wait.
  EXPECT_NEAR(worker_->level(), 1.0f - 0.03f * 0.7f / 0.12f, 1e-5) << "the first tick steps 30 ms";
  // Three more steps, at 30, 60 and 90 ms, lead through 0.65 and 0.475 to the floor of 0.3.
  run_for(100ms);
  EXPECT_NEAR(worker_->level(), 0.3f, 1e-6);
  EXPECT_NEAR(volume("1"), 0.3f, 1e-6);
  // The level is a factor on each stream's original volume: 0.5 times 0.3.
  EXPECT_NEAR(volume("2"), 0.15f, 1e-6);
  EXPECT_EQ(volume("4"), 1.0f) << "the host's own stream";
  EXPECT_EQ(worker_->wait(), std::optional<core::Clock::duration>(400ms));
  EXPECT_TRUE(server_->journal_misses.empty());
  const auto journal = load_journal(journal_path());
  // Three entries for four streams: the host's own is neither lowered nor recorded.
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[1].app, "beta");
  EXPECT_EQ(journal[1].original, 0.5f);
  // The floor on record is the factor 0.3, not beta's lowered volume of 0.15.
  EXPECT_NEAR(journal[1].floor, 0.3f, 1e-6);
  EXPECT_EQ(journal[1].at, 1'800'000'000u);

  run_for(1s);
  send(message::Signal{false});
  run_for(440ms);
  EXPECT_NEAR(volume("1"), 0.3f, 1e-6) << "held for 450 ms";
  // Brings the time since the signal ended to 480 ms, just past the hold, so the release is under
  // way before the next 800 ms.
  run_for(40ms);
  run_for(800ms);
  EXPECT_LT(worker_->level(), 1.0f) << "the release takes 0.9 s";
  run_for(150ms);
  EXPECT_EQ(worker_->level(), 1.0f);
  // Compared exactly: the release must end on the recorded original, not on a value near it.
  EXPECT_EQ(volume("1"), 1.0f);
  EXPECT_EQ(volume("2"), 0.5f);
  EXPECT_TRUE(worker_->active().empty());
  EXPECT_EQ(worker_->journal().size(), 3u) << "entries stay live for 30 s while enabled";
  // Passes the 30 s for which entries stay live. With none left the file goes too, and the worker
  // has nothing to wait for.
  run_for(31s);
  EXPECT_TRUE(worker_->journal().empty());
  EXPECT_FALSE(std::filesystem::exists(journal_path()));
  EXPECT_FALSE(worker_->wait());
}

TEST_F(WorkerTest, ALateTickThatStopsJustShortOfTheFloorStillEndsOnIt) {
  make_worker();
  configure(0.7f, true);
  send(message::Signal{true});  // 0.825 after the first 30 ms step
  now_ += 30ms;
  worker_->wait_over(now_);     // 0.65
  // A tick 60 ms after the last instead of 30, on a loaded machine: 0.3 + 0.0008,
  // less than a write step short of the floor; the next tick reaches the floor.
  now_ += std::chrono::nanoseconds(59'862'857);
  worker_->wait_over(now_);
  EXPECT_NEAR(worker_->level(), 0.3008f, 1e-5);
  run_for(100ms);
  EXPECT_NEAR(worker_->level(), 0.3f, 1e-6);
  EXPECT_NEAR(volume("1"), 0.3f, 1e-6) << "the last small step is written";
  EXPECT_NEAR(volume("2"), 0.15f, 1e-6);
}

TEST_F(WorkerTest, UnrenewedSignalAndEndReleaseWithoutTheHold) {
  make_worker();
  configure(0.5f, true);
  send(message::Signal{true});
  // Still inside the 5 s for which one signal lasts without renewal.
  run_for(4900ms);
  EXPECT_NEAR(volume("1"), 0.5f, 1e-6);
  // About 5.22 s after the signal. Had the 450 ms hold been added to the 5 s, the level would
  // still be at 0.5.
  run_for(200ms + 30ms * 4);
  EXPECT_GT(worker_->level(), 0.5f) << "after 5 s without a signal the level rises at once";

  send(message::Signal{true});
  run_for(200ms);
  EXPECT_NEAR(volume("1"), 0.5f, 1e-6);
  send(message::End{});
  // No time has passed since End: the first step up belongs to handling the message.
  EXPECT_GT(worker_->level(), 0.5f);
  run_for(1s);
  EXPECT_EQ(volume("1"), 1.0f);
  EXPECT_EQ(worker_->level(), 1.0f);
  // Far less than the 30 s for which entries would otherwise stay live.
  run_for(1s);
  EXPECT_TRUE(worker_->journal().empty()) << "after End the live entries go at the next upkeep";
}

TEST_F(WorkerTest, StrengthZeroSilentStreamsAndDisabledSignalsLowerNothing) {
  // Too quiet to be worth lowering: it must keep its volume and not appear among the active
  // streams.
  server_->streams.push_back({"5", "quiet", "Quiet", 0.004f, false});
  make_worker();
  send(message::Signal{true});
  EXPECT_FALSE(worker_->backend_open()) << "a signal while disabled does nothing";
  configure(0.0f, true);
  // At strength 0 the floor equals the full level, so there is no volume to write.
  send(message::Signal{true});
  run_for(2s);
  EXPECT_EQ(worker_->level(), 1.0f);
  EXPECT_TRUE(server_->sets.empty());
  configure(0.7f, true);
  send(message::Signal{true});
  run_for(500ms);
  EXPECT_EQ(volume("5"), 0.004f);
  EXPECT_EQ(worker_->active().count("5"), 0u);
}

TEST_F(WorkerTest, ManualChangePinsTheStreamAndForgetsItsApplication) {
  make_worker();
  configure(0.7f, true);
  send(message::Signal{true});
  run_for(200ms);
  // Changed behind the backend's back, as a user's mixer would do it. The worker can notice this
  // only from its next listing.
  server_->find("1")->volume = 0.8f;
  run_for(500ms);
  ASSERT_TRUE(worker_->active().at("1").pinned);
  // The entry must go from the file as well, otherwise a later repair could put back 1.0 over the
  // user's 0.8.
  for (const auto& entry : load_journal(journal_path())) EXPECT_NE(entry.app, "alpha");
  send(message::Signal{false});
  run_for(3s);
  EXPECT_EQ(volume("1"), 0.8f) << "a pinned stream is not restored";
  EXPECT_EQ(volume("3"), 1.0f);
}

// PipeWire's PulseAudio server answers a volume change before the stream's
// node has taken it, and lists the old volume until then: earlier volumes of
// the worker's own are not the user's change, and a change of the user's
// behind them still is. (Between the ducks the server catches up: the worker
// lists nothing while idle, so the scripted lag starts afresh.)
TEST_F(WorkerTest, AListingBehindTheWorkersOwnWritesIsNotAManualChange) {
  const std::map<std::string, float> originals = {{"1", 1.0f}, {"2", 0.5f}, {"3", 1.0f}};
  for (const std::size_t lag : {1u, 3u}) {
    SCOPED_TRACE("listings " + std::to_string(lag) + " behind");
    server_->listing_lag = lag;
    // Drops the previous round's snapshots, which would otherwise be listed as the new round's old
    // volumes.
    server_->listed.clear();
    make_worker();
    configure(0.7f, true);
    send(message::Signal{true});
    run_for(1s);
    for (const auto& [key, original] : originals) {
      EXPECT_FALSE(worker_->active().at(key).pinned) << key;
      EXPECT_NEAR(volume(key), 0.3f * original, 1e-6) << key;
    }
    send(message::Signal{false});
    run_for(3s);
    for (const auto& [key, original] : originals) EXPECT_EQ(volume(key), original) << key << " restored";

    server_->listed.clear();
    send(message::Signal{true});
    run_for(1s);
    server_->find("1")->volume = 0.8f;
    // Longer than the lag: the change first has to show up in the listings, and only then can the
    // stream be pinned.
    run_for(3s);
    ASSERT_TRUE(worker_->active().at("1").pinned);
    send(message::Signal{false});
    run_for(3s);
    EXPECT_EQ(volume("1"), 0.8f) << "the user's change stays";
    EXPECT_EQ(volume("2"), 0.5f);
    // Undoes the user's change, so the next round starts from the volumes in `originals` again.
    server_->find("1")->volume = 1.0f;
    // Ends the old worker here: `make_worker` alone would build the new one while the old still
    // existed.
    worker_.reset();
  }
}

// The user setting the stream, just after the ramp's last write, to the
// volume the ramp wrote before it: a late listing of the worker's own write
// for a moment, the user's change once a listing could no longer be that late.
TEST_F(WorkerTest, AUserChangeToAVolumeTheRampJustPassedIsStillTheUsers) {
  make_worker();
  configure(0.7f, true);
  send(message::Signal{true});
  float before_last = volume("1");
  // Runs one wait at a time and remembers the volume before each. The level goes 0.825, 0.65,
  // 0.475, 0.3, so `before_last` ends near 0.475. The limit of 50 keeps a ramp that misses the
  // floor from looping for ever.
  for (int tick = 0; tick < 50 && volume("1") > 0.3f + 1e-6f; ++tick) {
    before_last = volume("1");
    ASSERT_TRUE(worker_->wait());
    run_for(*worker_->wait());
  }
  ASSERT_NEAR(volume("1"), 0.3f, 1e-6);
  ASSERT_LT(before_last, 1.0f) << "the ramp took more than one write";
  // The volume equals one that the worker itself wrote, so the value alone cannot tell a late
  // listing from a user's change. Only time can: not yet after 1 s, but by 3 s.
  server_->find("1")->volume = before_last;
  run_for(1s);
  EXPECT_FALSE(worker_->active().at("1").pinned) << "still within a late listing's reach";
  run_for(2s);
  EXPECT_TRUE(worker_->active().at("1").pinned);
  send(message::Signal{false});
  run_for(3s);
  EXPECT_EQ(volume("1"), before_last) << "the user's change stays";
  EXPECT_EQ(volume("2"), 0.5f);
}

TEST_F(WorkerTest, ExcludedApplicationsAreLeftAloneAndRestoredWhenAddedLater) {
  make_worker();
  // The name is matched after trimming and lower-casing, so this excludes the application `gamma`.
  configure(0.7f, true, {" GAMMA "});
  send(message::Signal{true});
  run_for(200ms);
  EXPECT_EQ(volume("3"), 1.0f);
  EXPECT_NEAR(volume("1"), 0.3f, 1e-6);
  configure(0.7f, true, {"gamma", "Alpha"});
  // No time is run after the message: the new exclusions take effect while it is handled.
  EXPECT_EQ(volume("1"), 1.0f) << "excluded while lowered: set back on the next tick";
  EXPECT_NEAR(volume("2"), 0.15f, 1e-6);
  configure(0.7f, false);
  EXPECT_EQ(volume("2"), 0.5f) << "disabling restores at once";
  EXPECT_EQ(worker_->level(), 1.0f);
}

TEST_F(WorkerTest, NewStreamWhileReleasingFollowsTheLevelAndVanishedStreamBecomesLeftover) {
  make_worker();
  configure(0.7f, true);
  send(message::Signal{true});
  run_for(200ms);
  server_->streams.erase(server_->streams.begin());  // alpha vanishes while lowered
  send(message::Signal{false});
  // The hold of 450 ms and then about a third of the release, which leaves the level between floor
  // and full.
  run_for(450ms + 300ms);
  const float level = worker_->level();
  ASSERT_GT(level, 0.3f);
  ASSERT_LT(level, 1.0f);
  server_->streams.push_back({"9", "delta", "Delta", 1.0f, false});
  run_for(30ms);
  // A stream that appears in mid-release joins at the current level instead of being lowered to
  // the floor first.
  EXPECT_NEAR(volume("9"), worker_->level(), 0.01f);
  run_for(2s);
  EXPECT_EQ(volume("9"), 1.0f);
  const auto& journal = worker_->journal();
  auto alpha = std::find_if(journal.begin(), journal.end(), [](const auto& e) { return e.app == "alpha"; });
  ASSERT_NE(alpha, journal.end());
  // The entry outlives its stream but is no longer live, so it waits for the application to
  // return.
  EXPECT_FALSE(alpha->live);
  // Alpha comes back at the volume it was given: the upkeep repairs it.
  server_->streams.push_back({"10", "alpha", "Alpha", 0.3f, false});
  // Leftovers are looked at every 15 s. The new stream has another key, so the match is by
  // application, and its volume of 0.3 equals original times floor.
  run_for(16s);
  EXPECT_EQ(volume("10"), 1.0f);
}

TEST_F(WorkerTest, CrashRepairRestoresLeftoversAndDropsOldOnes) {
  // The same moment as the fixture's `wall_`, so the ages below are exact.
  const std::uint64_t now_seconds = 1'800'000'000;
  server_->streams = {{"1", "alpha", "Alpha", 0.3f, false},
                      {"2", "beta", "Beta", 1.0f, false},
                      {"3", "gamma", "Gamma", 0.1f, false}};
  // Beta is already back at its original and needs no change. `old` is one second past 14 days and
  // is dropped; `recent` has 100 s to go. The last field is left out, so the entries are not live.
  ASSERT_TRUE(write_journal(journal_path(), {{"alpha", 1.0f, 0.3f, now_seconds - 60},
                                             {"beta", 1.0f, 0.3f, now_seconds - 60},
                                             {"gamma", 1.0f, 0.3f, now_seconds - 60},
                                             {"old", 1.0f, 0.3f, now_seconds - 14 * 24 * 3600 - 1},
                                             {"recent", 1.0f, 0.3f, now_seconds - 14 * 24 * 3600 + 100}})
                  .has_value());
  make_worker();
  EXPECT_EQ(worker_->wait(), std::optional<core::Clock::duration>(0s)) << "a journal is repaired at once";
  // A span of zero still runs a wait of zero, because the loop in `run_for` includes its end. The
  // repair then sets a wait of 15 s, which stops the loop.
  run_for(0s);
  EXPECT_EQ(volume("1"), 1.0f) << "at the floor it was given: restored";
  EXPECT_EQ(volume("2"), 1.0f);
  EXPECT_EQ(volume("3"), 0.1f) << "quieter than the floor: the user's own";
  std::vector<std::string> left;
  for (const auto& entry : load_journal(journal_path())) left.push_back(entry.app);
  // Entries that were handled are forgotten, whether or not the volume was changed. `recent` has
  // no running stream and is young enough to keep.
  EXPECT_EQ(left, std::vector<std::string>{"recent"});
  EXPECT_EQ(worker_->wait(), std::optional<core::Clock::duration>(15s));
  // Puts `recent` 100 s past its 14 days. The wall clock has to be moved by hand, since `run_for`
  // leaves it alone.
  wall_ += 200s;
  run_for(15s);
  EXPECT_FALSE(std::filesystem::exists(journal_path()));
  EXPECT_FALSE(worker_->wait());
}

// Leftovers stamped after now (a clock that ran ahead when they were written)
// still grow old: 14 days after the worker first saw them, however far ahead.
TEST_F(WorkerTest, LeftoversStampedInTheFutureStillExpire) {
  const std::uint64_t now_seconds = 1'800'000'000;
  // From one second to the largest stamp that fits: the last value makes `now_seconds + ahead`
  // exactly the maximum of the type, without wrapping.
  for (const std::uint64_t ahead : {std::uint64_t{1}, std::uint64_t{86'400}, std::uint64_t{100} * 365 * 86'400,
                                    std::numeric_limits<std::uint64_t>::max() - now_seconds}) {
    SCOPED_TRACE(ahead);
    // Takes back the 14 days that the previous round added.
    wall_ = std::chrono::system_clock::time_point{} + std::chrono::seconds(now_seconds);
    ASSERT_TRUE(write_journal(journal_path(), {{"gone-app", 1.0f, 0.3f, now_seconds + ahead}}).has_value());
    make_worker();
    run_for(0s);
    ASSERT_EQ(load_journal(journal_path()).size(), 1U) << "a leftover younger than 14 days stays";
    // The age counts from the first sight of the entry, not from its stamp, which for the larger
    // values still lies far ahead.
    wall_ += std::chrono::hours(24 * 14) + 2s;
    run_for(15s);
    EXPECT_FALSE(std::filesystem::exists(journal_path()));
    EXPECT_FALSE(worker_->wait());
    worker_.reset();
    std::filesystem::remove(journal_path());
  }
}

TEST_F(WorkerTest, NoServerRetriesEveryTwoSecondsAndStopWithoutBackendKeepsTheJournal) {
  server_->reachable = false;
  make_worker();
  configure(0.7f, true);
  send(message::Signal{true});
  // The signal makes the attempt; configuring alone did not, or the count would be 2.
  EXPECT_EQ(server_->connects, 1);
  EXPECT_EQ(worker_->wait(), std::optional<core::Clock::duration>(2s));
  send(message::Signal{true});
  EXPECT_EQ(server_->connects, 1) << "not again within 2 s";
  // Without a server the level must not move, or a later connection would find the worker
  // believing that the streams are already lowered.
  EXPECT_EQ(worker_->level(), 1.0f);
  server_->reachable = true;
  run_for(2s);
  EXPECT_EQ(server_->connects, 2);
  run_for(300ms);
  EXPECT_NEAR(volume("1"), 0.3f, 1e-6);

  // A failing listing closes the backend; the level keeps its value.
  server_->listing_fails = true;
  // Long enough for the next listing, which is due 400 ms after the last while the level rests at
  // the floor.
  run_for(500ms);
  EXPECT_FALSE(worker_->backend_open());
  EXPECT_NEAR(worker_->level(), 0.3f, 1e-6);
  auto [reply, acknowledged] = core::make_reply<std::monostate>();
  EXPECT_FALSE(worker_->handle(message::Stop{std::move(reply)}, now_));
  // A wait of zero succeeds only if the reply was given before `handle` returned.
  EXPECT_TRUE(acknowledged.wait_for(0s).has_value());
  EXPECT_NEAR(volume("1"), 0.3f, 1e-6) << "no backend: nothing restored";
  EXPECT_EQ(load_journal(journal_path()).size(), 3u) << "the journal keeps the originals for the next start";
}

TEST_F(WorkerTest, StopRestoresEverything) {
  make_worker();
  configure(0.7f, true);
  send(message::Signal{true});
  run_for(200ms);
  auto [reply, acknowledged] = core::make_reply<std::monostate>();
  EXPECT_FALSE(worker_->handle(message::Stop{std::move(reply)}, now_));
  EXPECT_TRUE(acknowledged.wait_for(0s).has_value());
  // Restored at once, without the hold or the gradual release, as no further tick follows a stop.
  EXPECT_EQ(volume("1"), 1.0f);
  EXPECT_EQ(volume("2"), 0.5f);
  EXPECT_FALSE(std::filesystem::exists(journal_path()));
}

TEST_F(WorkerTest, AnOriginalIsForgottenOnlyOnceTheServerConfirmedItsRestore) {
  make_worker();
  configure(0.7f, true);
  send(message::Signal{true});
  run_for(300ms);
  ASSERT_NEAR(volume("1"), 0.3f, 1e-6);
  // From here on volumes still change, but each confirmation fails.
  server_->answers = false;
  send(message::End{});
  run_for(1s);
  EXPECT_EQ(volume("1"), 1.0f) << "released";
  EXPECT_EQ(load_journal(journal_path()).size(), 3u) << "no confirmation: the originals stay on disk";
  // The server lost alpha's restore; the next repair puts it back and only
  // then forgets.
  server_->find("1")->volume = 0.3f;
  server_->answers = true;
  run_for(2s);
  EXPECT_EQ(volume("1"), 1.0f);
  EXPECT_FALSE(std::filesystem::exists(journal_path()));

  // The exit's restore, unconfirmed, leaves the journal for the next start.
  send(message::Signal{true});
  run_for(300ms);
  ASSERT_NEAR(volume("1"), 0.3f, 1e-6);
  server_->answers = false;
  auto [reply, acknowledged] = core::make_reply<std::monostate>();
  EXPECT_FALSE(worker_->handle(message::Stop{std::move(reply)}, now_));
  EXPECT_TRUE(acknowledged.wait_for(0s).has_value());
  // The restore was sent and took effect here, but without confirmation the worker cannot know
  // that, so the entries must survive it.
  EXPECT_EQ(volume("1"), 1.0f);
  EXPECT_EQ(load_journal(journal_path()).size(), 3u);
}

TEST_F(WorkerTest, AppsAreListedOnceSortedWithoutOwnStreams) {
  // A second stream of one application: it is listed once, under the name met first.
  server_->streams.push_back({"5", "alpha", "Second Alpha", 1.0f, false});
  // Its name ties with "Beta" once lower-cased, so the order of the streams decides and it comes
  // second.
  server_->streams.push_back({"6", "zed", "beta", 1.0f, false});
  // Together with alpha, beta, zed and gamma these make 74 applications, more than the 64 that the
  // list holds. Their name sorts last, so the cut falls on them.
  for (int i = 0; i < 70; ++i) server_->streams.push_back({std::to_string(100 + i), "x" + std::to_string(i), "Z", 1, false});
  make_worker();
  auto [reply, answer] = core::make_reply<AppsResult>();
  ASSERT_TRUE(worker_->handle(message::Apps{std::move(reply)}, now_));
  auto apps = answer.wait_for(0s);
  ASSERT_TRUE(apps.has_value());
  // Two layers: the line above checks that a reply came, this one that the listing in it
  // succeeded.
  ASSERT_TRUE(apps->has_value());
  const auto& list = apps->value();
  ASSERT_EQ(list.size(), 64u);
  EXPECT_EQ(list[0].key, "alpha");
  EXPECT_EQ(list[0].name, "Alpha");
  EXPECT_EQ(list[1].key, "beta");
  EXPECT_EQ(list[2].key, "zed") << "stable by lower-cased name";
  EXPECT_EQ(list[3].key, "gamma");
  for (const auto& app : list) EXPECT_NE(app.key, "vorn");
  EXPECT_FALSE(worker_->wait()) << "listing leaves the wait as it was";
}

TEST_F(WorkerTest, UnreadableJournalIsSetAsideAndNotOverwritten) {
  // The entry lacks `floor`, which makes the whole file unreadable. Nothing is left to repair, so
  // the new worker has no wait.
  testing::write_plain(journal_path(), R"({"entries":[{"app":"a","original":1,"at":1}]})");
  make_worker();
  EXPECT_FALSE(worker_->wait());
  configure(0.7f, true);
  send(message::Signal{true});
  run_for(200ms);
  // The new entries go into a fresh file under the usual name, while the damaged text stays where
  // it was put.
  EXPECT_EQ(load_journal(journal_path()).size(), 3u);
  EXPECT_EQ(testing::read_all(dir_.path() / "attenuation-journal.json.unreadable"),
            R"({"entries":[{"app":"a","original":1,"at":1}]})");
}

} // namespace
} // namespace vorn::attenuation
