// The directory manager object: creation, the current directory and its
// parameters, reconfiguration, status bookkeeping and its streams.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "manager/phase_support.h"
#include "vorn/tor_directory/dirmgr.h"

namespace vorn::tor_directory::test {
namespace {

using namespace std::chrono_literals;

// Accepts any directory as sufficient, so the circuit manager never holds a directory back in
// these tests.
class RecordingCircMgr final : public CircMgr {
 public:
  bool netdir_is_sufficient(const netdoc::NetDir&) const override {
    ++asked;
    return true;
  }
  // Mutable because the counter is raised inside a const override.
  mutable int asked = 0;
};

class DirMgrTest : public PhaseTest {
 protected:
  // Builds a manager on the fixture's runtime and store. A failure is recorded with EXPECT, since
  // ASSERT can't be used in a function that returns a value, and the caller then receives null.
  // Passing a null circmgr is allowed and gives a manager without one.
  std::shared_ptr<DirMgr> make_manager(CircMgrPtr circmgr = std::make_shared<RecordingCircMgr>()) {
    DirMgrConfig config = *context.config;
    config.cache_dir = cache_;
    // The baseline that the tests compare with: 800 must show up before any directory is installed
    // and again in the directory installed later.
    config.override_net_params = {{"circwindow", 800}};
    auto mgr = DirMgr::from_config(config, context.runtime, store, std::move(circmgr));
    EXPECT_TRUE(mgr);
    return mgr ? mgr.value() : nullptr;
  }

  // Installs the fixture network's directory as the manager's.
  void install(DirMgr& mgr) {
    // The phase has to work with the manager's own configuration and directory holder, so the
    // fixture's context is replaced before the phase is created. The installed directory then
    // carries the manager's override of 800.
    PhaseContext ctx{mgr.runtime(), mgr.config(), mgr.netdir_holder()};
    context = ctx;
    auto phase = through_certificates(nullptr);
    bool changed = false;
    ASSERT_TRUE(phase->add_from_download(microdescs, md_request(*phase), DocumentSource::dir_server(), nullptr, changed));
    auto change = phase->network_dir_change();
    // std::get throws if the phase proposes anything other than a replacement, which ends the test
    // here. The directory is then moved out of the phase into the holder.
    auto& replace = std::get<NetDirChange::AttemptReplace>(change->value);
    mgr.netdir_holder()->replace(std::move(**replace.netdir));
  }
};

TEST_F(DirMgrTest, DirectoryAndParametersThroughItsLife) {
  {
    // The recommendation is stored before the manager exists, because the manager is expected to
    // report it without any download. The scope releases the store's mutex before the manager is
    // built on that same store.
    std::lock_guard lock(store->mutex);
    ProtocolStatuses statuses;
    statuses.client.required = ProtocolList::parse("Link=4").value();
    ASSERT_TRUE(store->store->update_protocol_recommendation(valid_after, statuses));
  }
  auto mgr = make_manager();
  ASSERT_TRUE(mgr);
  auto recommendation = mgr->protocol_recommendations();
  ASSERT_TRUE(recommendation);
  EXPECT_EQ(recommendation->first, valid_after);
  EXPECT_TRUE(recommendation->second->client.required.supports("Link", 4));

  // Unchecked waives the time check, not the need for a directory, so all three levels report
  // NoInfo.
  for (auto t : {Timeliness::Strict, Timeliness::Timely, Timeliness::Unchecked}) {
    auto none = mgr->netdir(t);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), NetDirError::NoInfo);
  }
  // Parameters are available without a directory; the configured override already applies.
  EXPECT_EQ(mgr->network_parameters()->get("circwindow"), 800);

  install(*mgr);
  // Kept until the end of the test, where it shows that a reader's directory does not change under
  // it.
  auto held = mgr->netdir(Timeliness::Strict);
  ASSERT_TRUE(held);
  EXPECT_EQ(mgr->network_parameters()->get("circwindow"), 800);

  // Strict includes valid-until to the nanosecond; a nanosecond later only
  // the tolerance (1 h here) keeps it timely.
  *now = held.value()->lifetime().valid_until();
  EXPECT_TRUE(mgr->netdir(Timeliness::Strict));
  *now += 1ns;
  EXPECT_EQ(mgr->netdir(Timeliness::Strict).error(), NetDirError::DirExpired);
  EXPECT_TRUE(mgr->timely_netdir());
  *now = held.value()->lifetime().valid_after() - 1h - 1ns;
  // The clock stands one nanosecond earlier than valid-after minus the hour of tolerance, so even
  // the tolerant check fails, while Unchecked ignores the clock.
  EXPECT_EQ(mgr->netdir(Timeliness::Timely).error(), NetDirError::DirNotYetValid);
  EXPECT_TRUE(mgr->netdir(Timeliness::Unchecked));

  // A parameter reconfiguration: one event, new parameters for new readers,
  // the old directory unchanged for the reader that holds it.
  auto events = mgr->directory_events();
  DirMgrConfig changed = *mgr->config();
  changed.override_net_params = {{"circwindow", 700}};
  ASSERT_TRUE(mgr->reconfigure(changed, ReconfigureMode::AllOrNothing));
  EXPECT_EQ(events.poll(), DirEvent::DirectoryChanged);
  EXPECT_FALSE(events.poll());
  EXPECT_EQ(mgr->network_parameters()->get("circwindow"), 700);
  EXPECT_EQ(held.value()->params().get("circwindow"), 800);
}

TEST_F(DirMgrTest, ReconfigureModes) {
  auto mgr = make_manager();
  auto events = mgr->directory_events();
  const DirMgrConfig original = *mgr->config();

  DirMgrConfig moved = original;
  moved.cache_dir = root_ / "elsewhere";
  // CheckAllOnly reports the same offending key as a real attempt would.
  auto refused = mgr->reconfigure(moved, ReconfigureMode::CheckAllOnly);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().key, "storage.cache_dir");
  EXPECT_EQ(mgr->reconfigure(moved, ReconfigureMode::AllOrNothing).error().key, "storage.cache_dir");

  DirMgrConfig authorities = original;
  authorities.authorities.identities.pop_back();
  EXPECT_EQ(mgr->reconfigure(authorities, ReconfigureMode::AllOrNothing).error().key, "network.authorities");
  DirMgrConfig permissions = original;
  permissions.cache_permissions.enabled = false;
  EXPECT_EQ(mgr->reconfigure(permissions, ReconfigureMode::AllOrNothing).error().key, "storage.permissions");

  DirMgrConfig params = original;
  params.override_net_params = {{"circwindow", 600}};
  // A change that would be accepted is still not applied in this mode: the value stays 800. The
  // stream was opened before the refused attempts, so the empty poll also shows that none of them
  // published an event.
  EXPECT_TRUE(mgr->reconfigure(params, ReconfigureMode::CheckAllOnly));
  EXPECT_EQ(mgr->network_parameters()->get("circwindow"), 800);
  EXPECT_FALSE(events.poll());

  // Warn mode takes the rest but keeps the cache directory.
  moved.override_net_params = {{"circwindow", 600}};
  // The call succeeds although one field is refused: the move is logged and dropped, while the new
  // window of 600 takes effect and publishes the event.
  EXPECT_TRUE(mgr->reconfigure(moved, ReconfigureMode::WarnOnFailures));
  EXPECT_TRUE(logged("Cannot change storage.cache_dir on a running client."));
  EXPECT_EQ(mgr->config()->cache_dir, original.cache_dir);
  EXPECT_EQ(mgr->network_parameters()->get("circwindow"), 600);
  EXPECT_EQ(events.poll(), DirEvent::DirectoryChanged);
}

TEST_F(DirMgrTest, StatusBookkeepingAndStreams) {
  auto mgr = make_manager();
  auto stream = mgr->bootstrap_status_events();
  // A new stream yields the current status at once, even though nothing has been recorded yet.
  auto first = stream.try_next();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->not_downloading());
  // Recording zero errors publishes nothing, so readers are not woken for it.
  mgr->record_errors(AttemptId{5}, 0);
  EXPECT_FALSE(stream.try_next());
  // Two publications follow without a read between them; the reader gets one status that holds
  // both counts.
  mgr->record_reset(AttemptId{5});
  mgr->record_errors(AttemptId{5}, 2);
  auto status = stream.try_next();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->current()->n_resets, 1u);
  EXPECT_EQ(status->current()->n_errors, 2u);
  mgr->record_progress(AttemptId{6}, {DirectoryProgress::AwaitingConsensus{}});
  (void)stream.try_next();
  mgr->record_reset(AttemptId{4}); // older than every tracked attempt
  // The reset for the unknown attempt still publishes a status, but attempt 5 keeps its single
  // reset from before.
  auto republished = stream.try_next();
  ASSERT_TRUE(republished);
  EXPECT_EQ(republished->current()->n_resets, 1u);
  EXPECT_EQ(republished->text(), "directory is fetching a consensus; next directory is fetching a consensus");

  // The awaiting forms: a reader waits for the next publication, and the
  // event stream ends with the manager.
  boost::asio::io_context io;
  std::optional<DirectoryStatus> awaited;
  std::vector<std::optional<DirEvent>> seen;
  auto events = mgr->directory_events();
  // The lambda is passed uncalled, so Asio keeps the closure alive as long as the coroutine. Its
  // captures are references to locals of this test, so the coroutine has to finish before they go
  // out of scope.
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    awaited = co_await stream.next();
    for (;;) {
      auto e = co_await events.next();
      seen.push_back(e);
      if (!e) break;
    }
  }, boost::asio::detached);
  // Runs only what is ready: the coroutine starts, finds no new status and suspends, so nothing
  // has been awaited yet.
  io.poll();
  EXPECT_FALSE(awaited);
  mgr->record_reset(AttemptId{6});
  // Published before the coroutine reaches events.next(). The event is not lost, because the
  // stream was subscribed earlier and keeps it pending.
  mgr->events().publish(static_cast<std::size_t>(DirEvent::DescriptorsChanged));
  io.poll();
  ASSERT_TRUE(awaited);
  EXPECT_EQ(awaited->next()->n_resets, 1u);
  // Dropping the manager ends the event stream; the waiting coroutine receives nullopt, stores it
  // and leaves its loop.
  mgr.reset();
  io.run();
  EXPECT_EQ(seen, (std::vector<std::optional<DirEvent>>{DirEvent::DescriptorsChanged, std::nullopt}));
}

// A manager can be created without a circuit manager; the refusal comes only when the bridge
// descriptor manager is requested.
TEST_F(DirMgrTest, BridgeDescriptorManagerNeedsACircuitManager) {
  auto without = make_manager(nullptr);
  auto refused = bridge_desc_circmgr(*without);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "tried to create bridge descriptor manager from directory manager with no circuit manager");
  auto with = make_manager();
  EXPECT_TRUE(bridge_desc_circmgr(*with));
  // The schedule can be taken once, so a second taker gets nothing.
  EXPECT_TRUE(with->take_updater_schedule());
  EXPECT_FALSE(with->take_updater_schedule());
}

} // namespace
} // namespace vorn::tor_directory::test
