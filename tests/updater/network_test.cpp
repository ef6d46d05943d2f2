// The release check and the resumable download against a misbehaving server of ours.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <atomic>
#include <stop_token>
#include <thread>

#include <nlohmann/json.hpp>
#include <vorn/updater/check.h>
#include <vorn/updater/download.h>

#include "fault_server.h"

namespace vorn::updater {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The fault server with its request log.
class FaultServer : public testing::FaultServer {
 public:
  // The log comes over the same HTTP client the tests exercise. Fetching /log adds no entry of its
  // own: the tests read the log, run a request, read it again, and count just the requests in
  // between. A failed fetch is recorded by EXPECT_TRUE and still goes on to json::parse, which
  // throws on an empty body.
  [[nodiscard]] json log() const {
    struct Collect : core::HttpHandler {
      // The status is not looked at here, so an error answer from /log shows up as a parse failure
      // or as unexpected entries.
      bool on_head(const core::HttpHead&) override { return true; }
      bool on_body(std::string_view p) override {
        body += p;
        return true;
      }
      std::string body;
    } collect;
    core::HttpRequest request;
    request.url = url("/log");
    EXPECT_TRUE(core::http_fetch(request, collect));
    return json::parse(collect.body);
  }

};

// The flag lets the server's plain URLs serve as update sources.
// ThreeAttemptsGuardRefusalsAndMirrors turns it off and sees the mirror refused before a request
// goes out.
Config insecure_config() {
  Config config;
  config.dangerous_insecure_transport_protocol = true;
  config.pubkey = "x";
  return config;
}

struct DownloadRun {
  std::vector<json> events;
  std::vector<std::chrono::milliseconds> pauses;
  // Starts as an error, so a run that never reached the download cannot pass for a success.
  core::Expected<std::string, std::string> result = core::unexpected(std::string("not run"));
};

// Runs one resumable download to its end on the calling thread. The job borrows the update, the
// generation and the run by pointer or reference. That is sound because they are locals that
// outlive the call, so a callback set through adjust must not be kept beyond it.
DownloadRun download(const std::string& url, std::function<void(DownloadJob&, DownloadRun&)> adjust = {}) {
  Update update;
  update.version = "2.0.0";
  update.download_url = *core::parse_url(url);
  // Equal to started_generation below, which marks the download as current. A test that raises it
  // makes the download superseded.
  std::atomic<std::uint64_t> generation{1};
  DownloadRun run;
  DownloadJob job;
  job.package = &update;
  job.generation = &generation;
  job.started_generation = 1;
  // Events arrive with ordered keys. Parsing them again into plain json makes comparisons
  // independent of key order, since ordered_json treats objects with the same keys in another
  // order as different.
  job.on_event = [&](const nlohmann::ordered_json& event) { run.events.push_back(json::parse(event.dump())); };
  // Pauses are noted instead of waited, so the 2, 4, 8 and 8 seconds of the /503 case cost no test
  // time.
  job.sleep = [&](std::chrono::milliseconds pause) { run.pauses.push_back(pause); };
  job.hold_flag = [] { return false; };
  // Runs after the defaults are set, so a test can replace a callback or wrap the one already
  // there.
  if (adjust) adjust(job, run);
  run.result = download_update_resumable(job);
  return run;
}

std::vector<std::string> kinds(const std::vector<json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e["event"]);
  return out;
}

TEST(UpdaterDownload, ResumesWithRangeAndIfRangeAfterACut) {
  FaultServer server;
  const auto run = download(server.url("/cut"));
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(run.result.value().size(), 3000u);
  // One cut gives one pause. It is 1 s here, after 1000 bytes had arrived, while /503, which
  // delivers nothing, begins at 2 s.
  EXPECT_EQ(run.pauses, std::vector<std::chrono::milliseconds>{1s});
  EXPECT_EQ(run.events.front(), json::parse(R"({"event":"Started","data":{"version":"2.0.0","contentLength":3000}})"));
  const json reconnect = json::parse(R"({"event":"Reconnecting","data":{"received":1000,"attempt":1}})");
  const auto at = std::find(run.events.begin(), run.events.end(), reconnect);
  ASSERT_NE(at, run.events.end());
  // The last Progress before the break must state the same 1000 bytes as Reconnecting, and the
  // resume below must ask from that offset.
  EXPECT_EQ(*(at - 1), json::parse(R"({"event":"Progress","data":{"received":1000}})"));
  EXPECT_EQ(run.events.back(), json::parse(R"({"event":"Finished"})"));
  EXPECT_EQ(std::count(run.events.begin(), run.events.end(), run.events.front()), 1);  // one representation
  const auto log = server.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["headers"]["accept"], "application/octet-stream");
  EXPECT_FALSE(log[0]["headers"].contains("range"));
  EXPECT_EQ(log[1]["headers"]["range"], "bytes=1000-");
  // The quotes belong to the ETag, so they have to be sent back with it.
  EXPECT_EQ(log[1]["headers"]["if-range"], "\"v1\"");
  EXPECT_EQ(log[0]["headers"]["user-agent"], "vorn-desktop/0.9.543");
}

TEST(UpdaterDownload, StartsOverWhenTheResumeCannotBeTrusted) {
  FaultServer server;
  // Weak ETag: Last-Modified is the validator; a 200 answer to the resume starts again.
  const auto replaced = download(server.url("/cut-then-200"));
  ASSERT_TRUE(replaced.result);
  EXPECT_EQ(replaced.result.value().size(), 3000u);
  // One Started per representation: the 200 answer to the resume discards the 1000 bytes held and
  // announces the file again. A resume that is accepted gives a single Started, as in the test
  // above.
  EXPECT_EQ(std::count_if(replaced.events.begin(), replaced.events.end(),
                          [](const json& e) { return e["event"] == "Started"; }),
            2);
  // No validator: the second request asks for the whole file, without Range.
  const auto bare = download(server.url("/cut-no-validator"));
  ASSERT_TRUE(bare.result);
  // A 206 that starts elsewhere is dropped, and the next request starts from 0.
  const auto wrong = download(server.url("/bad-range"));
  ASSERT_TRUE(wrong.result) << wrong.result.error();
  EXPECT_EQ(wrong.result.value().size(), 3000u);
  // Read once after the three downloads, so the list below also fixes their order: two requests,
  // two requests, then three.
  const auto log = server.log();
  std::vector<std::pair<std::string, std::string>> ranges;
  // An absent Range header becomes the empty string, which stands below for a request for the
  // whole file.
  for (const auto& entry : log) ranges.emplace_back(entry["path"], entry["headers"].value("range", ""));
  EXPECT_EQ(ranges, (std::vector<std::pair<std::string, std::string>>{{"/cut-then-200", ""},
                                                                     {"/cut-then-200", "bytes=1000-"},
                                                                     {"/cut-no-validator", ""},
                                                                     {"/cut-no-validator", ""},
                                                                     {"/bad-range", ""},
                                                                     {"/bad-range", "bytes=1000-"},
                                                                     {"/bad-range", ""}}));
  // Entry 1 is the resume of /cut-then-200. If-Range needs a strong validator, so the weak ETag is
  // passed over for the date.
  EXPECT_EQ(log[1]["headers"]["if-range"], "Wed, 21 Oct 2015 07:28:00 GMT");
}

TEST(UpdaterDownload, AResumeWhoseTotalIsNotPastItsStartBeginsAgain) {
  // The first body states no length and breaks after 1000 bytes; the resume
  // claims the whole file ends at or before those bytes. Taken at its word,
  // the 1000 bytes would be the package.
  FaultServer server;
  // The resume starts at byte 1000, so a total of 1000 already leaves nothing to send; 500 and 999
  // lie before the start.
  for (const std::string total : {"500", "999", "1000"}) {
    SCOPED_TRACE(total);
    const auto run = download(server.url("/short-total/" + total));
    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_EQ(run.result.value().size(), 3000u);
    // The front event belongs to the first answer, which states no length. The length is therefore
    // reported as null, not as 0 or as the total claimed later.
    EXPECT_TRUE(run.events.front()["data"]["contentLength"].is_null());
  }
  std::vector<std::string> ranges;
  for (const auto& entry : server.log()) ranges.push_back(entry["headers"].value("range", ""));
  // Three requests per total: the whole file, the resume, and the whole file again once the resume
  // is dropped.
  EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=1000-", "", "", "bytes=1000-", "", "", "bytes=1000-", ""}));
}

TEST(UpdaterDownload, AResumeWhoseRangeIsMalformedBeginsAgain) {
  // The resume's range has no end, ends before its start or at or past its
  // total: the 206 is not taken, and the next request asks for the whole
  // file rather than resuming again on the strength of its total.
  FaultServer server;
  // In order: an end that is not a number, an empty end, an end before the start, and an end equal
  // to the total. Offsets count from 0, so the last valid end for a total of 3000 is 2999.
  for (const std::string range : {"1000-abc/3000", "1000-/3000", "1000-999/3000", "1000-3000/3000"}) {
    SCOPED_TRACE(range);
    const auto before = server.log().size();
    std::string quoted;
    // The slash is percent-encoded so that the range stays one segment of the request path.
    for (const char c : range) quoted += c == '/' ? std::string("%2F") : std::string(1, c);
    const auto run = download(server.url("/resume-range/" + quoted));
    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_EQ(run.result.value().size(), 3000u);
    const auto log = server.log();
    std::vector<std::string> ranges;
    for (std::size_t i = before; i < log.size(); ++i) ranges.push_back(log[i]["headers"].value("range", ""));
    EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=1000-", ""}));
  }
}

TEST(UpdaterDownload, ResumesAfterACutAtEveryBoundary) {
  // Each answer breaks off after k bytes: after every byte (of a short
  // file, each cut being a connection), a cut before, at and after a piece
  // boundary, and one byte before the end. Each resume asks from exactly the
  // byte reached, and the package is the file whole.
  FaultServer server;
  std::string whole(3000, '\0');
  // This has to match the bytes the server sends. The pattern repeats every 251 bytes and 1000 is
  // not a multiple of 251, so losing or doubling 1000 bytes at a resume shifts the content and
  // shows in the comparison.
  for (std::size_t i = 0; i < whole.size(); ++i) whole[i] = static_cast<char>((i * 7) % 251);
  struct Case {
    std::size_t k;
    std::size_t size;
  };
  // With k = 1 the download survives 15 cuts in a row, while /503 gives up after four pauses under
  // the same default limits. Cuts that follow new bytes are thus not simply added up towards
  // giving up.
  for (const auto& [k, size] : std::vector<Case>{{1, 16}, {999, 3000}, {1000, 3000}, {1001, 3000}, {2999, 3000}}) {
    SCOPED_TRACE(k);
    const std::string body = whole.substr(0, size);
    const auto before = server.log().size();
    const auto run = download(server.url("/cut-every/" + std::to_string(k) + "/" + std::to_string(size)));
    ASSERT_TRUE(run.result) << run.result.error();
    // Compared inside EXPECT_TRUE, which keeps up to 3000 bytes of binary out of a failure
    // message.
    EXPECT_TRUE(run.result.value() == body);
    const auto log = server.log();
    // Rounds up. For k = 999 and 3000 bytes, (3000 + 998) / 999 = 4 requests, with resumes from
    // 999, 1998 and 2997. For k = 1 and 16 bytes it is 16 requests.
    const std::size_t attempts = (body.size() + k - 1) / k;
    ASSERT_EQ(log.size() - before, attempts);
    for (std::size_t i = 1; i < attempts; ++i) {
      EXPECT_EQ(log[before + i]["headers"].value("range", ""), "bytes=" + std::to_string(i * k) + "-");
    }
    // Pauses lie between attempts, so there is one fewer than there are requests.
    EXPECT_EQ(run.pauses.size(), attempts - 1);
  }
}

TEST(UpdaterDownload, AResumeIsComparedOnTheHeaderItsValidatorCameFrom) {
  // The resume of the same file may lack the ETag, make it weak or add
  // Last-Modified: only a different value of the header held restarts.
  FaultServer server;
  struct Case {
    std::string name;
    std::string if_range;
    bool resumed;
  };
  for (const auto& [name, if_range, resumed] : std::vector<Case>{
           {"etag-then-date", "\"v1\"", true},
           {"etag-then-weak", "\"v1\"", true},
           {"etag-then-added-date", "\"v1\"", true},
           {"date-then-etag", "Wed, 21 Oct 2015 07:28:00 GMT", true},
           {"date-then-other-date", "Wed, 21 Oct 2015 07:28:00 GMT", false},
           {"etag-then-other-etag", "\"v1\"", false}}) {
    SCOPED_TRACE(name);
    const auto before = server.log().size();
    const auto run = download(server.url("/revalidate/" + name));
    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_EQ(run.result.value().size(), 3000u);
    const auto log = server.log();
    // An accepted resume takes two requests. A refused one takes three, because the 206 is dropped
    // and the file is fetched from the start.
    ASSERT_EQ(log.size() - before, resumed ? 2u : 3u);
    // The resume goes out before the server's second answer is known, so If-Range depends on the
    // first answer's headers alone.
    EXPECT_EQ(log[before + 1]["headers"].value("if-range", ""), if_range);
    if (!resumed) EXPECT_FALSE(log[before + 2]["headers"].contains("range"));
  }
}

TEST(UpdaterDownload, AResumeOfAReplacedFileIsNotSplicedOn) {
  // The file changed after the cut and the server ignored If-Range: its 206
  // carries the new file's ETag. The package is the new file whole.
  FaultServer server;
  const auto run = download(server.url("/replaced-206"));
  ASSERT_TRUE(run.result) << run.result.error();
  std::string expected(3000, '\0');
  // The new file's pattern. A splice of 1000 old and 2000 new bytes would also be 3000 long, so
  // the content has to be compared, not just the size.
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<char>((i * 11) % 241);
  EXPECT_TRUE(run.result.value() == expected) << "the old file's first 1000 bytes were kept";
  // The first request, the resume whose 206 is refused, and the fetch of the whole file.
  EXPECT_EQ(server.log().size(), 3u);
}

TEST(UpdaterDownload, EndsOrRetriesByStatus) {
  FaultServer server;
  const auto missing = download(server.url("/404"));
  EXPECT_EQ(missing.result.error(), "rejected: download returned 404 Not Found");
  // A 404 is final: it ends the download without a single back-off.
  EXPECT_TRUE(missing.pauses.empty());

  const auto busy = download(server.url("/503"));
  EXPECT_EQ(busy.result.error(), "stalled: server returned 503 Service Unavailable");
  // The pause doubles up to 8 s and then stays there. After the fourth the download gives up as
  // stalled.
  EXPECT_EQ(busy.pauses, (std::vector<std::chrono::milliseconds>{2s, 4s, 8s, 8s}));

  const auto partial = download(server.url("/partial-to-get"), [](DownloadJob& job, DownloadRun&) {
    // Static because job.stop points to it after this lambda has returned. It keeps its value when
    // the test is repeated in one process, hence the reset on the next line.
    static std::atomic<bool> stop{false};
    stop = false;
    job.stop = &stop;
    // Stopping inside the first back-off ends a download that would otherwise retry. This callback
    // replaces the recorder, so partial.pauses stays empty.
    job.sleep = [](std::chrono::milliseconds) { stop = true; };
  });
  EXPECT_EQ(partial.result.error(), std::string(kStoppedText));
  ASSERT_FALSE(partial.events.empty());
  // Reconnecting is reported before the pause, with 0 received: the body of a 206 that answers a
  // request without Range is not counted.
  EXPECT_EQ(partial.events.back(), json::parse(R"({"event":"Reconnecting","data":{"received":0,"attempt":1}})"));

  // With hold_flag returning true the redirect is not followed and the 302 itself is the refusal.
  // The default, false, follows the same URL to a package.
  const auto held = download(server.url("/redirect"),
                             [](DownloadJob& job, DownloadRun&) { job.hold_flag = [] { return true; }; });
  EXPECT_EQ(held.result.error(), "rejected: download returned 302 Found");
  const auto followed = download(server.url("/redirect"));
  EXPECT_TRUE(followed.result);
}

TEST(UpdaterDownload, SizeCeilingStallsAndSupersededDownloads) {
  FaultServer server;
  // Exactly 1 GiB announced is accepted (Started), one byte more is refused at once.
  std::atomic<bool> stop{false};
  const auto gib = download(server.url("/huge"), [&](DownloadJob& job, DownloadRun&) {
    job.stop = &stop;
    // The init-capture copies the recorder before the assignment replaces it, so events are still
    // recorded. Stopping after the first one spares the transfer of 1 GiB.
    job.on_event = [&, prev = job.on_event](const nlohmann::ordered_json& e) {
      prev(e);
      stop = true;
    };
  });
  ASSERT_FALSE(gib.events.empty());
  EXPECT_EQ(gib.events.front()["data"]["contentLength"], 1073741824ULL);

  Update update;
  update.version = "2.0.0";
  update.download_url = *core::parse_url(server.url("/huge"));
  std::atomic<std::uint64_t> generation{1};
  DownloadJob job;
  job.package = &update;
  job.generation = &generation;
  job.started_generation = 1;
  // One byte above the 1073741824 accepted above. The length stated in the answer is enough for
  // the refusal.
  job.adjust_request = [](core::HttpRequest& r) { r.headers.emplace_back("X-Length", "1073741825"); };
  EXPECT_EQ(download_update_resumable(job).error(), "rejected: package is implausibly large");

  const auto stalled = download(server.url("/stall"), [](DownloadJob& job, DownloadRun&) {
    // This wait runs in real time, unlike the replaced sleep, so it is kept short.
    job.limits.chunk_wait = 1s;
    job.sleep = [&job](std::chrono::milliseconds) {
      // The job sees the counter as const, but it is a plain local of download(), so writing
      // through the cast is defined. Going from 1 to 2 leaves started_generation behind, and the
      // download ends as superseded after this back-off.
      const_cast<std::atomic<std::uint64_t>*>(job.generation)->fetch_add(1);
    };
  });
  EXPECT_EQ(stalled.result.error(), std::string(kSupersededText));
  EXPECT_EQ(stalled.events.back()["data"]["received"], 10);
}

TEST(UpdaterDownload, ThePackageNeverPassesTheCeilingUnstatedOrResumed) {
  // No length is ever stated, neither at first nor in the resume ("*"): the
  // ceiling alone bounds the bytes held, at it, past it, ten times past it
  // and across a resume.
  FaultServer server;
  struct Case {
    std::string path;
    bool accepted;
  };
  // The ceiling is 2000 and counts as allowed: 2000 bytes pass, 2001 do not. /unstated/3000-cut
  // breaks at 1500, still under the ceiling, and crosses it during the resume, so the bytes
  // already held must count towards the limit.
  for (const auto& [path, accepted] : std::vector<Case>{{"/unstated/2000", true},
                                                        {"/unstated/2001", false},
                                                        {"/unstated/20000", false},
                                                        {"/unstated/2000-cut", true},
                                                        {"/unstated/3000-cut", false}}) {
    SCOPED_TRACE(path);
    const auto run = download(server.url(path), [](DownloadJob& job, DownloadRun&) { job.limits.ceiling = 2000; });
    if (accepted) {
      ASSERT_TRUE(run.result) << run.result.error();
      EXPECT_EQ(run.result.value().size(), 2000u);
    } else {
      EXPECT_EQ(run.result.error(), "rejected: package is implausibly large");
    }
  }
  std::vector<std::string> resumes;
  for (const auto& entry : server.log()) {
    if (!entry["headers"].contains("range")) continue;
    resumes.push_back(entry["path"].get<std::string>() + " " + entry["headers"]["range"].get<std::string>());
  }
  // The uncut paths do not appear: a package past the ceiling is refused outright and not resumed.
  EXPECT_EQ(resumes, (std::vector<std::string>{"/unstated/2000-cut bytes=1000-", "/unstated/3000-cut bytes=1500-"}));
}

TEST(UpdaterCheck, AsksEndpointsInTurn) {
  FaultServer server;
  const auto check = [&](std::vector<std::string> paths) {
    UpdaterBuilder builder(insecure_config(), core::parse_semantic_version("1.0.0").value());
    std::vector<core::Url> urls;
    for (const auto& p : paths) urls.push_back(*core::parse_url(server.url(p)));
    EXPECT_TRUE(builder.endpoints(urls));
    builder.executable_path("/opt/App.AppImage");
    return builder.build().value().check();
  };
  // The answer is a success holding no update. It settles the check, and /release is not asked.
  EXPECT_FALSE(check({"/no-content", "/release"}).value());
  EXPECT_EQ(check({"/html", "/release"}).error().kind, ErrorKind::HttpClient);
  // An unusable release document moves on to the next endpoint, but the parse error outlasts the
  // later failure of /500 and is the one returned.
  EXPECT_EQ(check({"/not-release", "/500"}).error().kind, ErrorKind::Serialization);
  EXPECT_EQ(check({"/404"}).error().kind, ErrorKind::ReleaseNotFound);
  const auto found = check({"/500", "/release"});
  // Two layers: the check must have succeeded, and it must hold an update.
  ASSERT_TRUE(found && found.value());
  EXPECT_EQ(found.value()->version, "2.0.0");
  EXPECT_EQ(format_rfc3339(*found.value()->date), "2024-01-02T03:04:05Z");
  std::vector<std::string> asked;
  for (const auto& entry : server.log()) asked.push_back(entry["path"]);
  // The second paths of the first two checks are missing: no content and an HTML answer both end
  // the check, while /not-release and /500 let the next endpoint be tried.
  EXPECT_EQ(asked, (std::vector<std::string>{"/no-content", "/html", "/not-release", "/500", "/404", "/500", "/release"}));
  EXPECT_EQ(server.log()[0]["headers"]["accept"], "application/json");
}

TEST(UpdaterCheck, ReleaseDocumentsAreBoundedInNestingAndSize) {
  // What any endpoint or mirror can send: brackets alone, nested far past any
  // release document, or a body without end. Each ends the check with
  // HttpClient, never the process, and the second endpoint is not asked.
  FaultServer server;
  const auto check = [&](const std::string& path) {
    UpdaterBuilder builder(insecure_config(), core::parse_semantic_version("1.0.0").value());
    // /release would give a valid update, so wrongly moving on would turn a refusal into a success
    // and also show in the log.
    EXPECT_TRUE(builder.endpoints({*core::parse_url(server.url(path)), *core::parse_url(server.url("/release"))}));
    builder.executable_path("/opt/App.AppImage");
    return builder.build().value().check();
  };
  // 16777216 bytes. A body of exactly this size is read; one byte more is refused.
  const std::uint64_t bound = 16 << 20;
  struct Case {
    std::string path;
    bool read;
  };
  for (const auto& [path, read] : std::vector<Case>{{"/deep/100", true},
                                                    {"/deep/200", false},
                                                    {"/deep/1000000", false},
                                                    {"/padded/" + std::to_string(bound), true},
                                                    {"/padded/" + std::to_string(bound + 1), false},
                                                    {"/stated-huge", false}}) {
    SCOPED_TRACE(path);
    const auto found = check(path);
    if (read) {
      ASSERT_TRUE(found && found.value()) << found.error().display();
      EXPECT_EQ(found.value()->version, "2.0.0");
    } else {
      EXPECT_FALSE(found);
      if (!found) EXPECT_EQ(found.error().kind, ErrorKind::HttpClient) << found.error().display();
    }
  }
  for (const auto& entry : server.log()) EXPECT_NE(entry["path"], "/release");
}

TEST(UpdaterCheck, ThreeAttemptsGuardRefusalsAndMirrors) {
  FaultServer server;
  std::vector<std::chrono::milliseconds> waits;
  std::vector<bool> ipv4;
  int authorizations = 0;
  CheckForUpdateDeps deps;
  deps.make_builder = [&] {
    UpdaterBuilder builder(insecure_config(), core::parse_semantic_version("1.0.0").value());
    EXPECT_TRUE(builder.endpoints({*core::parse_url(server.url("/500"))}));
    builder.executable_path("/opt/App.AppImage");
    return builder;
  };
  // An empty optional names no mirror, so the builder's own endpoints are used. The count shows
  // that authorization is asked again for each attempt.
  deps.authorize = [&]() -> core::Expected<std::optional<core::Url>, std::string> {
    ++authorizations;
    return std::optional<core::Url>{};
  };
  deps.sleep = [&](std::chrono::milliseconds d) { waits.push_back(d); };
  EXPECT_EQ(check_for_update(deps).error(), "update check failed: Could not fetch a valid release JSON from the remote");
  // Three attempts have two waits between them; the last failure returns without waiting.
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{2s, 5s}));
  EXPECT_EQ(authorizations, 3);

  waits.clear();
  // A refused authorization is final and its text is passed on unchanged. No wait follows, unlike
  // a failed fetch.
  deps.authorize = [] { return core::Expected<std::optional<core::Url>, std::string>(core::unexpected(std::string("rejected: update authorization unavailable"))); };
  EXPECT_EQ(check_for_update(deps).error(), "rejected: update authorization unavailable");
  EXPECT_TRUE(waits.empty());

  const auto before = server.log().size();
  Config secure = insecure_config();
  secure.dangerous_insecure_transport_protocol = false;
  deps.make_builder = [&] { return UpdaterBuilder(secure, core::parse_semantic_version("1.0.0").value()); };
  deps.authorize = [&] { return core::Expected<std::optional<core::Url>, std::string>(core::parse_url(server.url("/release"))); };
  EXPECT_EQ(check_for_update(deps).error(), "rejected: update mirror unavailable");
  // The mirror is refused on its URL alone, before a request is made.
  EXPECT_EQ(server.log().size(), before + 0);

  // A mirror that redirects is not followed: no release, a failed attempt.
  deps.make_builder = [&] {
    // No endpoints are set here, so the release found below can come from the mirror alone.
    UpdaterBuilder builder(insecure_config(), core::parse_semantic_version("1.0.0").value());
    builder.executable_path("/opt/App.AppImage");
    return builder;
  };
  deps.authorize = [&] { return core::Expected<std::optional<core::Url>, std::string>(core::parse_url(server.url("/redirect"))); };
  EXPECT_EQ(check_for_update(deps).error(), "update check failed: Could not fetch a valid release JSON from the remote");
  deps.authorize = [&] { return core::Expected<std::optional<core::Url>, std::string>(core::parse_url(server.url("/release"))); };
  EXPECT_EQ(check_for_update(deps).value().version, "2.0.0");
}

// Abandoned by its caller: a check stopped in a back-off wakes and makes no
// further request; one stopped while a request waits on the server cuts it.
TEST(UpdaterCheck, AnAbandonedCheckStopsInItsBackOffAndItsRequest) {
  FaultServer server;
  for (const char* path : {"/500", "/stall"}) {
    SCOPED_TRACE(path);
    const auto before = server.log().size();
    std::stop_source stop;
    std::atomic<int> attempts{0};
    CheckForUpdateDeps deps;
    deps.make_builder = [&] {
      UpdaterBuilder builder(insecure_config(), core::parse_semantic_version("1.0.0").value());
      EXPECT_TRUE(builder.endpoints({*core::parse_url(server.url(path))}));
      builder.executable_path("/opt/App.AppImage");
      return builder;
    };
    deps.authorize = [&]() -> core::Expected<std::optional<core::Url>, std::string> {
      ++attempts;
      return std::optional<core::Url>{};
    };
    // Really waits, unlike the recorders in the other tests. It shares its token with deps.stop,
    // so one request_stop reaches both the back-off and the open request.
    deps.sleep = [&](std::chrono::milliseconds pause) { sleep_unless_stopped(pause, stop.get_token()); };
    deps.stop = stop.get_token();
    core::Expected<Update, std::string> result = core::unexpected(std::string("not run"));
    // The thread writes result, which is read only after join. The attempt counter is atomic
    // because both threads use it.
    std::thread check([&] { result = check_for_update(deps); });
    // Stopped once the server has seen the first request (the back-off of
    // /500 has then begun, or /stall is holding the request open).
    while (server.log().size() == before) std::this_thread::sleep_for(10ms);
    stop.request_stop();
    check.join();
    EXPECT_EQ(result.error(), kCheckAbandonedText);
    EXPECT_EQ(attempts.load(), 1);
    // One request and one authorization: the stop prevents a second attempt on both paths.
    EXPECT_EQ(server.log().size(), before + 1);
  }
  // A stop requested before the check starts makes no request at all.
  std::stop_source stopped;
  stopped.request_stop();
  CheckForUpdateDeps deps;
  deps.make_builder = [&] { return UpdaterBuilder(insecure_config(), core::parse_semantic_version("1.0.0").value()); };
  deps.authorize = [] { return core::Expected<std::optional<core::Url>, std::string>(std::optional<core::Url>{}); };
  deps.sleep = [](std::chrono::milliseconds) {};
  deps.stop = stopped.get_token();
  const auto before = server.log().size();
  EXPECT_EQ(check_for_update(deps).error(), kCheckAbandonedText);
  EXPECT_EQ(server.log().size(), before);
}

} // namespace
} // namespace vorn::updater
