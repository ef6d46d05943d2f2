// Loading from the cache, directory requests, download attempts, the download
// loop and the bootstrap entry, on the injected clock with a fake directory
// client over the fixture network's documents.

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "bootstrap/bootstrap_support.h"
#include "vorn/tor_directory/dirclient.h"

namespace vorn::tor_directory::test {
namespace {

using namespace std::chrono_literals;

bool contains(const std::vector<std::string>& v, std::string_view needle) {
  return std::any_of(v.begin(), v.end(), [&](const std::string& s) { return s.find(needle) != std::string::npos; });
}

TEST(RetryDelay, FirstIsTheLowBoundThenWithinThreeTimesThePrevious) {
  std::mt19937_64 rng(7);
  for (auto [initial, low] : {std::pair{0ms, 1000u}, {500ms, 1000u}, {1500ms, 1500u},
                               {std::chrono::milliseconds(std::chrono::hours(24 * 60)), 4'294'967'294u}}) {
    RetryDelay delay(initial);
    EXPECT_EQ(delay.low_bound_ms(), low);
    EXPECT_EQ(delay.next_delay(rng).count(), low);
  }
  RetryDelay delay(1s);
  (void)delay.next_delay(rng);
  auto previous = 1000;
  for (int i = 0; i < 50; ++i) {
    auto d = delay.next_delay(rng).count();
    EXPECT_GE(d, 1000);
    EXPECT_LT(d, std::max<long>(1001, 3L * previous));
    previous = static_cast<int>(d);
  }
  EXPECT_EQ(human_duration(1000ms), "1s");
  EXPECT_EQ(human_duration(2500ms), "2s 500ms");
}

TEST_F(BootstrapTest, EmptyCacheToCompleteDirectoryThenLoadedFromCacheWithoutNetwork) {
  {
    auto mgr = make_manager(store);
    auto events = mgr->directory_events();
    auto result = run_coroutine(mgr->bootstrap());
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(*result) << result->error().report();
    ASSERT_TRUE(mgr->netdir(Timeliness::Unchecked));
    EXPECT_EQ(events.poll(), DirEvent::DirectoryChanged);
    EXPECT_EQ(events.poll(), DirEvent::DescriptorsChanged);
    // Consensus, certificates, microdescriptors: every cache credited, none blamed.
    run_until([&] { return circmgr->succeeded.size() >= 3; });
    EXPECT_GE(circmgr->succeeded.size(), 3u);
    EXPECT_TRUE(circmgr->failed.empty());
    EXPECT_TRUE(mgr->netdir(Timeliness::Unchecked).value()->missing_count() == 0);
    // The consensus is now usable in the cache.
    RawDb db(db_path());
    EXPECT_EQ(db.query("SELECT pending FROM Consensuses"), "0");
  }
  // A later start: the same cache, no directory client at all.
  io.restart();
  auto second_store = std::make_shared<LockedStore>();
  second_store->store = open_store();
  const auto requests_before = client->requests.size();
  auto mgr = make_manager(second_store, /*with_client=*/false);
  auto events = mgr->directory_events();
  capture("info");
  auto result = run_coroutine(mgr->bootstrap(), 50);
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(*result) << result->error().report();
  EXPECT_TRUE(logged("Loaded a good directory from cache."));
  EXPECT_EQ(events.poll(), DirEvent::DirectoryChanged);
  EXPECT_EQ(events.poll(), DirEvent::DescriptorsChanged);
  EXPECT_EQ(client->requests.size(), requests_before);
}

TEST_F(BootstrapTest, DamagedCacheRecordIsAMissNotAFailureAtEveryStart) {
  {
    auto mgr = make_manager(store);
    auto result = run_coroutine(mgr->bootstrap());
    ASSERT_TRUE(result && *result);
  }
  io.restart();
  RawDb(db_path()).exec("UPDATE Microdescs SET contents = CAST(X'FFFE00' AS BLOB) WHERE rowid = (SELECT MIN(rowid) FROM Microdescs)");
  store->store.reset(); // the first run's lock goes with it
  auto second_store = std::make_shared<LockedStore>();
  second_store->store = open_store();
  const auto before = client->requests.size();
  auto mgr = make_manager(second_store);
  capture("warn");
  auto result = run_coroutine(mgr->bootstrap());
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(*result) << result->error().report();
  EXPECT_TRUE(mgr->netdir(Timeliness::Unchecked));
  EXPECT_TRUE(logged("Ignoring a damaged directory cache record; it will be downloaded again"));
  // What the damaged record held came from the network and replaced it.
  run_until([&] { return client->requests.size() > before; });
  EXPECT_GT(client->requests.size(), before);
}

TEST_F(BootstrapTest, ReadOnlyStoreInstallsWithoutMarkingOrExpiry) {
  // Fill the cache with a pending consensus, its certificates and microdescriptors.
  auto phase = through_certificates(store);
  bool changed = false;
  ASSERT_TRUE(phase->add_from_download(microdescs, md_request(*phase), DocumentSource::dir_server(), store, changed));
  RawDb db(db_path());
  ASSERT_EQ(db.query("SELECT pending FROM Consensuses"), "1");
  db.exec("INSERT INTO ExtDocs (digest, created, expires, type, filename) VALUES "
          "('sha3-256-00', '2000-01-01T00:00:00.0', '2000-01-02T00:00:00.0', 'junk', 'junk')");
  auto ro = std::make_shared<LockedStore>();
  ro->store = open_store(OpenMode::read_only);
  ASSERT_TRUE(ro->store->is_readonly());
  auto mgr = make_manager(ro);
  capture("info");
  ASSERT_TRUE(mgr->replace_netdir(*phase, *ro->store));
  EXPECT_TRUE(mgr->netdir(Timeliness::Unchecked));
  EXPECT_TRUE(logged("Marked consensus usable."));
  EXPECT_EQ(db.query("SELECT pending FROM Consensuses"), "1");
  EXPECT_EQ(db.count("ExtDocs WHERE type = 'junk'"), 1);
}

// A microdescriptor the installed consensus lists is never expired by the
// expiry that installing it runs, however long ago the cache last saw it
// listed (a computer that stayed off for a week or more): neither when the
// new directory is completed from the cache at a start, nor when the running
// directory hands its microdescriptors to the next consensus. What no
// consensus lists still goes after its seven days.
enum class InstallRoute { completed_from_cache, taken_from_previous_directory };
struct ListingAgeCase {
  const char* name;
  InstallRoute route;
  std::chrono::seconds last_listed_age;
  // When the directory is installed again, after the consensus's valid-after.
  std::chrono::seconds installed_after = std::chrono::seconds(5);
};
class MicrodescListingTest : public BootstrapTest, public testing::WithParamInterface<ListingAgeCase> {};

TEST_P(MicrodescListingTest, InstalledConsensusKeepsEveryMicrodescriptorItLists) {
  const auto& c = GetParam();
  constexpr auto week = std::chrono::seconds(std::chrono::hours(24 * 7));
  const std::string unlisted_old(64, 'a'), unlisted_recent(64, 'b');
  auto first = make_manager(store);
  auto result = run_coroutine(first->bootstrap());
  ASSERT_TRUE(result && *result);
  *now = valid_after + 5s;
  const auto listed = static_cast<long>(first->netdir(Timeliness::Unchecked).value()->relay_count());
  {
    RawDb db(db_path());
    ASSERT_EQ(db.count("Microdescs"), listed);
    db.exec("UPDATE Microdescs SET last_listed = '" + format_stored_time(*now - c.last_listed_age) + "'");
    // Not listed: one older than both the retention and the consensus, one within the retention.
    const SystemTime install = valid_after + c.installed_after;
    db.exec("INSERT INTO Microdescs (sha256_digest, last_listed, contents) VALUES ('" + unlisted_old + "', '" +
            format_stored_time(std::min(install - week, valid_after) - 1s) + "', 'x'), ('" + unlisted_recent +
            "', '" + format_stored_time(install - std::chrono::hours(24 * 6)) + "', 'y')");
  }
  if (c.route == InstallRoute::completed_from_cache) {
    store->store.reset(); // the first run's lock goes with it
    io.restart();
    auto second_store = std::make_shared<LockedStore>();
    second_store->store = open_store();
    ASSERT_FALSE(second_store->store->is_readonly());
    *now = valid_after + c.installed_after;
    // A tolerance that lets the consensus serve that late.
    auto second = make_manager(second_store, /*with_client=*/false, [&](DirMgrConfig& config) {
      config.tolerance.post_valid = std::max<std::chrono::nanoseconds>(config.tolerance.post_valid, 2 * c.installed_after);
    });
    auto again = run_coroutine(second->bootstrap(), 50);
    ASSERT_TRUE(again && *again);
    EXPECT_EQ(second->netdir(Timeliness::Unchecked).value()->missing_count(), 0u);
  } else {
    context.previous = first->netdir_holder();
    auto next = through_certificates(store);
    ASSERT_TRUE(next->is_ready(DirReadiness::Complete)) << "built from the previous directory alone";
    std::lock_guard lock(store->mutex);
    ASSERT_TRUE(first->replace_netdir(*next, *store->store));
  }
  RawDb db(db_path());
  EXPECT_EQ(db.count("Microdescs WHERE sha256_digest NOT IN ('" + unlisted_old + "', '" + unlisted_recent + "')"),
            listed);
  EXPECT_EQ(db.count("Microdescs WHERE sha256_digest = '" + unlisted_old + "'"), 0);
  EXPECT_EQ(db.count("Microdescs WHERE sha256_digest = '" + unlisted_recent + "'"), 1);
  // What the installed consensus lists now carries its listing.
  EXPECT_EQ(db.count("Microdescs WHERE last_listed >= '" + format_stored_time(valid_after) +
                     "' AND sha256_digest NOT IN ('" + unlisted_old + "', '" + unlisted_recent + "')"),
            listed);
}

constexpr auto kWeek = std::chrono::seconds(std::chrono::hours(24 * 7));
INSTANTIATE_TEST_SUITE_P(
    ListingAges, MicrodescListingTest,
    testing::Values(ListingAgeCase{"cache_at_the_limit", InstallRoute::completed_from_cache, kWeek + 1s},
                    ListingAgeCase{"cache_10_weeks", InstallRoute::completed_from_cache, 10 * kWeek},
                    ListingAgeCase{"cache_1000_weeks", InstallRoute::completed_from_cache, 1000 * kWeek},
                    // A consensus made longer ago than the microdescriptors' retention, still in use.
                    ListingAgeCase{"cache_consensus_8_days_old", InstallRoute::completed_from_cache, kWeek + 1s,
                                   std::chrono::hours(24 * 8)},
                    ListingAgeCase{"cache_consensus_70_weeks_old", InstallRoute::completed_from_cache, 10 * kWeek,
                                   70 * kWeek},
                    ListingAgeCase{"previous_at_the_limit", InstallRoute::taken_from_previous_directory, kWeek + 1s},
                    ListingAgeCase{"previous_1000_weeks", InstallRoute::taken_from_previous_directory, 1000 * kWeek}),
    [](const testing::TestParamInfo<ListingAgeCase>& info) { return std::string(info.param.name); });

// The expiry that installing a directory runs keeps what a later start needs
// to rebuild that directory from the cache, for as long as the tolerance lets
// it be used: its consensus (used days after its end, the computer having
// been offline) and the authority certificates that check it (used just after
// they expired). Another start, still offline, loads it again.
struct NeededCase {
  const char* name;
  bool consensus_a_year_later; // then the fixture certificates expire just before it
  std::chrono::hours post_valid;
  std::chrono::seconds start_after_valid_after; // of the offline start
  // The tolerance when it was downloaded, if another (raised since).
  std::optional<std::chrono::hours> stored_post_valid = std::nullopt;
};
class ExpiryAtInstallationTest : public BootstrapTest, public testing::WithParamInterface<NeededCase> {};

TEST_P(ExpiryAtInstallationTest, KeepsWhatTheInstalledDirectoryNeeds) {
  const auto& c = GetParam();
  std::string consensus = consensus1;
  SystemTime made = valid_after;
  if (c.consensus_a_year_later) {
    for (const char* field : {"valid-after 2026", "fresh-until 2026", "valid-until 2026"}) {
      auto at = consensus.find(field);
      ASSERT_NE(at, std::string::npos);
      consensus.replace(at + std::string_view(field).size() - 4, 4, "2027");
    }
    consensus = resign(consensus, {&authorities[0], &authorities[1], &authorities[2]});
    made += std::chrono::hours(24 * 365);
    ASSERT_LT(*parse_stored_time("2027-12-18T09:10:57.0"), made) << "the certificates expire before it";
  }
  auto tolerate = [&](DirMgrConfig& config) { config.tolerance.post_valid = c.post_valid; };
  auto tolerate_at_download = [&](DirMgrConfig& config) {
    config.tolerance.post_valid = c.stored_post_valid.value_or(c.post_valid);
  };
  // Downloaded and installed in one process.
  *now = made + 5s;
  {
    auto phase = consensus_phase();
    bool changed = false;
    ASSERT_TRUE(phase->add_from_download(consensus, {DirRequest::Consensus{}}, DocumentSource::dir_server(), store, changed));
    advance_in_place(phase);
    ASSERT_TRUE(phase->add_from_download(certs_text, all_cert_request(*phase), DocumentSource::dir_server(), store, changed));
    advance_in_place(phase);
    ASSERT_TRUE(phase->add_from_download(microdescs, md_request(*phase), DocumentSource::dir_server(), store, changed));
    auto mgr = make_manager(store, true, tolerate_at_download);
    std::lock_guard lock(store->mutex);
    ASSERT_TRUE(mgr->replace_netdir(*phase, *store->store));
  }
  store->store.reset(); // its lock goes with it
  // Started offline later: the directory comes from the cache and is
  // installed with the cache's expiry; then a second process loads it too.
  *now = made + c.start_after_valid_after;
  auto writer = std::make_shared<LockedStore>();
  writer->store = open_store();
  ASSERT_FALSE(writer->store->is_readonly());
  auto offline = make_manager(writer, /*with_client=*/false, tolerate);
  auto loaded = run_coroutine(offline->bootstrap(), 50);
  ASSERT_TRUE(loaded && *loaded) << (loaded ? loaded->error().report() : "no result");
  {
    RawDb db(db_path());
    EXPECT_EQ(db.count("Consensuses WHERE pending = 0"), 1);
    EXPECT_EQ(db.count("Authcerts"), 3);
    EXPECT_EQ(db.count("Microdescs"), 5);
  }
  auto reader = std::make_shared<LockedStore>();
  reader->store = open_store();
  auto again = make_manager(reader, /*with_client=*/false, tolerate);
  auto reloaded = run_coroutine(again->bootstrap(), 50);
  ASSERT_TRUE(reloaded && *reloaded) << (reloaded ? reloaded->error().report() : "no result");
  EXPECT_EQ(again->netdir(Timeliness::Unchecked).value()->missing_count(), 0u);
}

// The consensus lives 30 s; the fixture certificates expire 33 to 36 s before
// the consensus a year later is made.
INSTANTIATE_TEST_SUITE_P(
    Ages, ExpiryAtInstallationTest,
    testing::Values(NeededCase{"consensus_just_past_its_retention", false, 72h, 30s + 48h + 1s},
                    NeededCase{"consensus_at_the_end_of_the_tolerance", false, 72h, 30s + 72h},
                    NeededCase{"consensus_at_the_end_of_a_longer_tolerance", false, 95h, 30s + 95h},
                    NeededCase{"consensus_without_tolerance", false, 0h, 30s},
                    // The blob of a consensus records its end plus four days.
                    NeededCase{"consensus_at_the_blob_date", false, 96h, 30s + 96h},
                    NeededCase{"consensus_just_past_the_blob_date", false, 97h, 30s + 96h + 1s},
                    NeededCase{"consensus_ten_times_past_the_blob_date", false, 960h, 30s + 960h},
                    NeededCase{"consensus_a_thousand_times_past_the_blob_date", false, 96000h, 30s + 96000h},
                    // Offline for five days after the tolerance was raised to a week.
                    NeededCase{"tolerance_raised_after_it_was_stored", false, 168h, 30s + 120h, 1h},
                    NeededCase{"certificates_just_expired", true, 1h, 5s},
                    NeededCase{"certificates_at_the_end_of_the_tolerance", true, 72h, 72h - 37s}),
    [](const testing::TestParamInfo<NeededCase>& info) { return std::string(info.param.name); });

// This program stores a consensus only once its signatures check. When the
// cache lock changes hands while that consensus is still pending (its writer
// stopped, or this process opened the cache again), the next holder builds
// its directory from it and marks it usable, so the next start loads it
// instead of downloading it again. Should the consensus be gone from the
// cache after all, marking it says so and the manager warns.
TEST_F(BootstrapTest, CheckedPendingConsensusOutlivesATakeOverAndIsMarkedUsable) {
  enum class Writer { departed_process, this_process };
  enum class Restart { open, reader_takes_over };
  struct Case {
    const char* name;
    Writer writer;
    Restart restart;
  };
  const char* const kGone = "The consensus of the new directory is no longer in the cache";
  for (const Case& c : {Case{"departed owner, then open", Writer::departed_process, Restart::open},
                        Case{"departed owner, then take-over", Writer::departed_process, Restart::reader_takes_over},
                        Case{"this process, then open", Writer::this_process, Restart::open},
                        Case{"this process, then take-over", Writer::this_process, Restart::reader_takes_over}}) {
    SCOPED_TRACE(c.name);
    store->store.reset();
    std::filesystem::remove_all(cache_);
    ASSERT_TRUE(open_store());  // a cache for the reader to open
    std::unique_ptr<SqliteDirStore> reader;
    if (c.restart == Restart::reader_takes_over) {
      reader = open_store(OpenMode::read_only);
      ASSERT_TRUE(reader);
    }
    // The writer gets as far as a complete directory, stored pending, and
    // stops before installing it.
    auto write_until_built = [&](const SharedStore& writer) {
      auto phase = through_certificates(writer);
      bool changed = false;
      const bool built =
          phase->add_from_download(microdescs, md_request(*phase), DocumentSource::dir_server(), writer, changed) &&
          phase->is_ready(DirReadiness::Complete);
      auto pending = writer->store->load_latest_consensus(ConsensusFlavor::microdesc, true);
      return std::pair{std::move(phase), built && pending && *pending};
    };
    DirDownloadStatePtr phase;
    if (c.writer == Writer::departed_process) {
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        auto writer = std::make_shared<LockedStore>();
        writer->store = open_store();
        if (!writer->store || writer->store->is_readonly()) ::_exit(2);
        ::_exit(write_until_built(writer).second ? 0 : 3);  // stopped here: no destructor, no clean-up
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
      auto writer = std::make_shared<LockedStore>();
      writer->store = open_store();
      auto [built_phase, built] = write_until_built(writer);
      ASSERT_TRUE(built);
      phase = std::move(built_phase);
    }  // this process's first handle lets the lock go here

    if (c.restart == Restart::open) {
      store->store = open_store();
    } else {
      ASSERT_TRUE(reader->upgrade_to_readwrite().value());
      store->store = std::move(reader);
    }
    ASSERT_FALSE(store->store->is_readonly());
    auto mgr = make_manager(store);
    capture("warn");
    if (c.writer == Writer::departed_process) {
      // The new holder's download loop finds the owner's consensus pending.
      auto loaded = load_from_cache(*mgr, consensus_phase(ConsensusCacheUse::CacheOrDownload), AttemptId::next());
      ASSERT_TRUE(loaded) << loaded.error().report();
    } else {
      std::lock_guard lock(store->mutex);
      ASSERT_TRUE(mgr->replace_netdir(*phase, *store->store));
    }
    EXPECT_TRUE(mgr->netdir(Timeliness::Unchecked)) << "no directory from the checked consensus";
    EXPECT_EQ(RawDb(db_path()).query("SELECT pending FROM Consensuses"), "0") << "not kept usable for the next start";
    EXPECT_FALSE(logged(kGone));
  }

  // Removed behind the store's back before it is marked: not a silent success.
  store->store.reset();
  std::filesystem::remove_all(cache_);
  store->store = open_store();
  auto phase = through_certificates(store);
  bool changed = false;
  ASSERT_TRUE(phase->add_from_download(microdescs, md_request(*phase), DocumentSource::dir_server(), store, changed));
  RawDb(db_path()).exec("DELETE FROM Consensuses");
  auto mgr = make_manager(store);
  capture("warn");
  std::lock_guard lock(store->mutex);
  ASSERT_TRUE(mgr->replace_netdir(*phase, *store->store)) << "the directory itself is good";
  EXPECT_TRUE(mgr->netdir(Timeliness::Unchecked));
  EXPECT_TRUE(logged(kGone));
}

TEST_F(BootstrapTest, SecondBootstrapWaitsForTheFirstOutcome) {
  auto mgr = make_manager(store);
  auto first = std::make_shared<std::optional<DirResult<void>>>();
  auto second = std::make_shared<std::optional<DirResult<void>>>();
  asio::co_spawn(io, mgr->bootstrap(), [first](std::exception_ptr, DirResult<void> r) { first->emplace(r); });
  asio::co_spawn(io, mgr->bootstrap(), [second, &mgr](std::exception_ptr, DirResult<void> r) {
    // When the second call returns, a directory must exist.
    EXPECT_TRUE(mgr->netdir(Timeliness::Unchecked));
    second->emplace(r);
  });
  ASSERT_TRUE(run_until([&] { return first->has_value() && second->has_value(); }));
  EXPECT_TRUE(**first);
  EXPECT_TRUE(**second);
}

TEST_F(BootstrapTest, GarbageAndUnrequestedDocumentsBlameTheCacheAndDeclinesAreNotCounted) {
  client->answer = [this](const DirRequest& r, int serial) -> DirFetchOutcome {
    if (serial == 1) return ok("this is no consensus", serial, "garbage-cache");
    if (serial == 2) return DirResponse{404, "", std::nullopt, SourceInfo{"cacheB", "circ-2"}};
    if (serial == 3) return DirResponse{304, "", std::nullopt, SourceInfo{"cacheB", "circ-3"}};
    if (serial == 4 && std::holds_alternative<DirRequest::Consensus>(r.value)) {
      return ok(microdescs, serial, "confused-cache"); // documents we did not ask for
    }
    return fixture_answer(r, serial);
  };
  auto mgr = make_manager(store);
  auto status = mgr->bootstrap_status_events();
  auto result = std::make_shared<std::optional<DirResult<void>>>();
  asio::co_spawn(io, mgr->bootstrap(), [result](std::exception_ptr, DirResult<void> r) { result->emplace(r); });
  // Progress clears the error count, so watch it between steps.
  std::uint64_t most = 0;
  ASSERT_TRUE(run_until([&] {
    while (auto s = status.try_next()) {
      for (const auto& entry : {s->current(), s->next()}) {
        if (entry) most = std::max(most, entry->n_errors);
      }
    }
    return result->has_value();
  }));
  ASSERT_TRUE(**result) << (*result)->error().report();
  EXPECT_NE(std::find(circmgr->failed.begin(), circmgr->failed.end(), "garbage-cache"), circmgr->failed.end());
  EXPECT_NE(std::find(circmgr->retired.begin(), circmgr->retired.end(), "circ-1"), circmgr->retired.end());
  EXPECT_NE(std::find(circmgr->failed.begin(), circmgr->failed.end(), "confused-cache"), circmgr->failed.end());
  EXPECT_EQ(std::count(circmgr->failed.begin(), circmgr->failed.end(), "cacheB"), 0);
  EXPECT_EQ(std::find(circmgr->retired.begin(), circmgr->retired.end(), "circ-2"), circmgr->retired.end());
  // Two rejected documents, each counted once.
  EXPECT_EQ(most, 2u);
}

TEST_F(BootstrapTest, BackOffThenGiveUpAfterTheConfiguredTries) {
  client->answer = [](const DirRequest&, int serial) -> DirFetchOutcome {
    return core::unexpected(DirRequestFailure{"no circuit", std::nullopt});
  };
  auto mgr = make_manager(store, true, [](DirMgrConfig& c) { c.schedule.retry_bootstrap.attempts = 128; });
  capture("info");
  auto result = run_coroutine(mgr->bootstrap(), 50'000'000);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->error().is<DirMgrError::CantAdvanceState>());
  EXPECT_TRUE(logged("We failed 128 times to bootstrap a directory. We're going to give up."));
  EXPECT_TRUE(logged("Bootstrapping task exited before finishing."));
  EXPECT_TRUE(logged("Unable to download a usable directory. (We will restart in 1s)"));
  // Within one download: no wait before attempt 1, then exactly 1 s, then [1, 3) s.
  ASSERT_GE(clock->sleeps.size(), 3u);
  EXPECT_EQ(clock->sleeps[0], 1000ms);
  EXPECT_GE(clock->sleeps[1], 1000ms);
  EXPECT_LT(clock->sleeps[1], 3000ms);
  // Each consensus request went through the schedule: 3 attempts per try.
  EXPECT_EQ(client->requests.size(), 128u * 3u);
}

TEST_F(BootstrapTest, OutdatedPhaseIsResetAtItsDeadline) {
  // Certificates never come: the certificate phase outlives its consensus.
  client->answer = [this](const DirRequest& r, int serial) -> DirFetchOutcome {
    if (std::holds_alternative<DirRequest::AuthCerts>(r.value)) return DirResponse{404, "", std::nullopt, {}};
    return fixture_answer(r, serial);
  };
  auto mgr = make_manager(store, true, [](DirMgrConfig& c) {
    c.schedule.retry_certs = {1000, std::chrono::hours(1), 1};
  });
  auto schedule = mgr->take_updater_schedule();
  DirDownloadStatePtr phase = std::make_unique<ConsensusDownloadState>(
      PhaseContext{mgr->runtime(), mgr->config(), mgr->netdir_holder()}, ConsensusCacheUse::CacheOrDownload);
  std::optional<CompletionSender> none;
  capture("info");
  auto ran = std::make_shared<bool>(false);
  asio::co_spawn(io, download(mgr, phase, *schedule, AttemptId::next(), none),
                 [ran](std::exception_ptr, DirResult<void>) { *ran = true; });
  ASSERT_TRUE(run_until([&] { return logged("Directory being fetched is now outdated; resetting download state."); }));
  EXPECT_EQ(phase->describe().find("consensus") != std::string::npos || !phase->missing_documents().empty(), true);
  // The waits never went past the certificate phase's deadline: the last one was cut short.
  ASSERT_FALSE(clock->sleeps.empty());
  EXPECT_LE(clock->sleeps.back(), std::chrono::milliseconds(std::chrono::hours(3)));
}

TEST_F(BootstrapTest, RequestsSplitAndRunWithinTheParallelism) {
  auto mgr = make_manager(store);
  std::vector<DocumentId> missing;
  for (int i = 0; i < 1100; ++i) {
    MdDigest d{};
    d[0] = static_cast<std::uint8_t>(i >> 8);
    d[1] = static_cast<std::uint8_t>(i);
    missing.push_back(DocumentId::microdesc(d));
  }
  client->answer = [](const DirRequest&, int serial) -> DirFetchOutcome { return ok("", serial); };
  capture("trace");
  auto result = run_coroutine(fetch_multiple(mgr, AttemptId::next(), missing, 2));
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(client->requests.size(), 3u);
  EXPECT_EQ(client->max_in_flight, 2);
  EXPECT_EQ(result->value().size(), 3u);
  EXPECT_TRUE(logged("Launching 3 requests for 1100 documents"));
}

TEST_F(BootstrapTest, ConsensusRequestOffersTheHeldConsensusAndTheDiffIsApplied) {
  const std::string consensus2 = fixture("consensus-2.txt");
  const std::string diff = fixture("diff-1-2.txt");
  auto parsed = netdoc::UncheckedMdConsensus::parse(consensus1).value();
  auto mgr = make_manager(store);
  DirRequest plain{DirRequest::Consensus{}};
  // No base named: a diff is unwanted.
  auto unwanted = apply_consensus_diff(*mgr, plain, diff);
  ASSERT_FALSE(unwanted);
  EXPECT_TRUE(unwanted.error().is<DirMgrError::Unwanted>());
  // 26 bytes of the header are not a diff.
  EXPECT_EQ(apply_consensus_diff(*mgr, plain, diff.substr(0, 26)).value(), diff.substr(0, 26));
  // A microdescriptor answer is never expanded.
  EXPECT_EQ(apply_consensus_diff(*mgr, {DirRequest::Microdescs{}}, diff).value(), diff);

  // With consensus-1 stored usable, the request names it and the diff rebuilds consensus-2.
  {
    std::lock_guard lock(store->mutex);
    ConsensusMetadata meta{parsed.lifetime(), parsed.sha3_of_signed(), sha3_256(consensus1)};
    ASSERT_TRUE(store->store->store_consensus(meta, ConsensusFlavor::microdesc, false, consensus1));
    // Storing it again keeps it usable: it stays the diff base.
    ASSERT_TRUE(store->store->store_consensus(meta, ConsensusFlavor::microdesc, true, consensus1));
  }
  EXPECT_EQ(RawDb(db_path()).query("SELECT pending FROM Consensuses"), "0");
  DirResult<DirRequest> request = [&] {
    std::lock_guard lock(store->mutex);
    return build_consensus_request(*now, ConsensusFlavor::microdesc, *store->store, *mgr->config());
  }();
  ASSERT_TRUE(request);
  const auto& c = std::get<DirRequest::Consensus>(request.value().value);
  ASSERT_EQ(c.held_digests.size(), 1u);
  EXPECT_EQ(c.held_digests[0], parsed.sha3_of_signed());
  EXPECT_NE(request_text(request.value(), "127.0.0.1:9030").find("X-Or-Diff-From-Consensus: " + hex_encode(parsed.sha3_of_signed())),
            std::string::npos);
  auto rebuilt = apply_consensus_diff(*mgr, request.value(), diff);
  ASSERT_TRUE(rebuilt) << rebuilt.error().report();
  EXPECT_EQ(rebuilt.value(), consensus2);
  // A diff that does not fit its base.
  auto bad = apply_consensus_diff(*mgr, request.value(), diff + "1d\n");
  EXPECT_TRUE(!bad || bad.value() != consensus2);
}

// The newest usable consensus lost its file (deleted by hand) or had it
// damaged after it was installed: the record stays, but there is no text to
// apply a diff to, so no diff is asked for against it.
TEST_F(BootstrapTest, ConsensusRequestOffersNoBaseWhoseFileIsGoneOrDamaged) {
  auto parsed = netdoc::UncheckedMdConsensus::parse(consensus1).value();
  auto mgr = make_manager(store);
  const ConsensusMetadata meta{parsed.lifetime(), parsed.sha3_of_signed(), sha3_256(consensus1)};
  const auto blob = blobs() / ("con_microdesc_sha3-256-" + hex_encode(meta.sha3_256_of_whole));
  for (const char* damage : {"deleted", "truncated", "altered in place"}) {
    SCOPED_TRACE(damage);
    {
      std::lock_guard lock(store->mutex);
      ASSERT_TRUE(store->store->store_consensus(meta, ConsensusFlavor::microdesc, false, consensus1));
    }
    if (std::string_view(damage) == "deleted") {
      std::filesystem::remove(blob);
    } else if (std::string_view(damage) == "truncated") {
      test::write_file(blob, consensus1.substr(0, 100));
    } else {
      std::string altered = consensus1;  // the same size, after it was last found whole
      altered[altered.size() / 2] ^= 1;
      test::write_file(blob, altered);
    }
    DirResult<DirRequest> request = [&] {
      std::lock_guard lock(store->mutex);
      return build_consensus_request(*now, ConsensusFlavor::microdesc, *store->store, *mgr->config());
    }();
    ASSERT_TRUE(request);
    const auto& c = std::get<DirRequest::Consensus>(request.value().value);
    EXPECT_TRUE(c.held_digests.empty());
    EXPECT_EQ(c.last_consensus_date, std::max(consensus_timeliness_window(*now, mgr->config()->tolerance),
                                              parsed.lifetime().valid_after()));
  }
}

// Two processes on one cache: the first holds the lock and bootstraps; the
// second waits, loads the owner's cache, and takes over when the owner exits.
TEST_F(BootstrapTest, SecondProcessWaitsUsesTheOwnersCacheAndTakesOver) {
  store->store.reset(); // this process must not hold the lock
  const auto marker = [&](const char* name) { return root_ / name; };
  auto wait_file = [&](const char* name) {
    for (int i = 0; i < 600 && !std::filesystem::exists(marker(name)); ++i) std::this_thread::sleep_for(50ms);
    return std::filesystem::exists(marker(name));
  };
  io.notify_fork(asio::execution_context::fork_prepare);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    io.notify_fork(asio::execution_context::fork_child);
    auto own = std::make_shared<LockedStore>();
    own->store = open_store();
    const bool owner = own->store && !own->store->is_readonly();
    write_file(marker("locked"), owner ? "yes" : "no");
    if (!owner || !wait_file("go")) ::_exit(2);
    auto mgr = make_manager(own);
    auto result = run_coroutine(mgr->bootstrap());
    write_file(marker("ready"), result && *result ? "yes" : "no");
    wait_file("exit");
    ::_exit(0);
  }
  io.notify_fork(asio::execution_context::fork_parent);
  ASSERT_TRUE(wait_file("locked"));
  ASSERT_EQ(read_file(marker("locked")), "yes");
  auto shared = std::make_shared<LockedStore>();
  shared->store = open_store();
  ASSERT_TRUE(shared->store->is_readonly());
  auto mgr = make_manager(shared);
  capture("info");
  auto result = std::make_shared<std::optional<DirResult<void>>>();
  asio::co_spawn(io, mgr->bootstrap(), [result](std::exception_ptr, DirResult<void> r) { result->emplace(r); });
  ASSERT_TRUE(run_until([&] { return logged("Another process is bootstrapping the directory. Waiting till it finishes or exits."); }));
  EXPECT_FALSE(result->has_value());
  write_file(marker("go"), "");
  const auto slow = [&](auto pred) {
    return run_until([&] {
      std::this_thread::sleep_for(100us);
      return pred();
    }, 5'000'000);
  };
  ASSERT_TRUE(slow([&] { return result->has_value(); }));
  EXPECT_TRUE(**result);
  EXPECT_TRUE(logged("The directory is now bootstrapped."));
  // The owner writes its own result once its bootstrap returns, which may be
  // after this process has read the cache the owner completed.
  const auto owner_result = [&] { return read_file(marker("ready")); };
  EXPECT_TRUE(slow([&] { return owner_result() == "yes" || owner_result() == "no"; })) << "the owner never finished";
  EXPECT_EQ(owner_result(), "yes");
  EXPECT_TRUE(client->requests.empty()); // everything came from the owner's cache
  write_file(marker("exit"), "");
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(slow([&] {
    return logged("The previous owning process has given up the lock. We are now in charge of managing the directory.");
  }));
  EXPECT_FALSE(shared->store->is_readonly());
}

TEST(DirClientAnswers, CompressedBodiesAreDecoded) {
  const std::string body = "network-status-version 3 microdesc\n";
  const std::string deflated = test::shell("printf '%s' 'network-status-version 3 microdesc\n' | /usr/bin/python3 -c "
                                           "\"import sys,zlib;sys.stdout.buffer.write(zlib.compress(sys.stdin.buffer.read()))\" | base64 -w0");
  auto raw_deflate = core::base64_decode(deflated).value();
  std::string d(raw_deflate.begin(), raw_deflate.end());
  for (auto [encoding, payload] : {std::pair<std::string, std::string>{"identity", body}, {"deflate", d}}) {
    auto parsed = parse_http_response("HTTP/1.0 200 OK\r\nContent-Encoding: " + encoding + "\r\n\r\n" + payload, 1 << 20);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed.value().status, 200);
    EXPECT_EQ(parsed.value().body, body) << encoding;
    EXPECT_FALSE(parsed.value().error);
  }
  for (auto [encoding, tool] : {std::pair{"x-zstd", "zstd -q -c"}, {"x-tor-lzma", "xz -q -c"}}) {
    const std::string b64 = test::shell("printf '%s' 'network-status-version 3 microdesc\n' | " + std::string(tool) + " | base64 -w0");
    if (b64.empty()) continue;
    auto bytes = core::base64_decode(b64).value();
    auto parsed = parse_http_response("HTTP/1.0 200 OK\r\nContent-Encoding: " + std::string(encoding) + "\r\n\r\n" +
                                          std::string(bytes.begin(), bytes.end()), 1 << 20);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed.value().body, body) << encoding;
  }
  auto truncated = parse_http_response("HTTP/1.0 200 OK\r\nContent-Encoding: deflate\r\n\r\n" + d.substr(0, 5), 1 << 20);
  ASSERT_TRUE(truncated);
  EXPECT_TRUE(truncated.value().error);
  EXPECT_FALSE(parse_http_response("garbage", 100));
  EXPECT_EQ(parse_http_response("HTTP/1.0 404 Not found\r\n\r\n", 100).value().status, 404);
}

TEST(DirClientRequests, TheConsensusDateIsEnglishWhateverTheLocale) {
  // A German locale made for the test, as GTK sets one from the environment:
  // strftime would name the day "Di" and the month "Mär".
  const auto dir = std::filesystem::temp_directory_path() / ("vorn-locale-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const bool made = test::shell("localedef -i de_DE -f UTF-8 " + (dir / "de_DE.UTF-8").string() +
                                " >/dev/null 2>&1 && echo made").find("made") != std::string::npos;
  ::setenv("LOCPATH", dir.c_str(), 1);
  const bool set = made && std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
  DirRequest::Consensus consensus;
  consensus.last_consensus_date = std::chrono::sys_days{std::chrono::year{2026} / 3 / 3} + 13h + 5min + 9s;
  const DirRequest request{consensus};
  const auto text = request_text(request, "127.0.0.1:9030");
  std::setlocale(LC_ALL, "C");
  ::unsetenv("LOCPATH");
  std::filesystem::remove_all(dir);
  if (!set) GTEST_SKIP() << "no German locale could be made here";
  EXPECT_NE(text.find("\r\nIf-Modified-Since: Tue, 03 Mar 2026 13:05:09 GMT\r\n"), std::string::npos) << text;
}

} // namespace
} // namespace vorn::tor_directory::test
