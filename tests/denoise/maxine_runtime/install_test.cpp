// The installer against nginx on 127.0.0.1 with TLS from a test CA: the
// release zips are made by python3's zipfile, python3's json module writes the
// expected manifest snapshot, and nginx's access log shows what was asked.

#include "denoise/maxine_runtime/installer.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "denoise/maxine_runtime/status.h"
#include "maxine_test_support.h"

namespace vorn::maxine {
namespace {

namespace fs = std::filesystem;
using maxine_testing::RecordingHost;
using maxine_testing::ReleaseServer;
using maxine_testing::run;
using namespace std::chrono_literals;

// Checks the condition before the clock, so one that already holds returns without sleeping. The
// limit is tested between calls, which means a condition that blocks can overrun it. False means
// the time ran out.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A missing file counts as length 0, which lets tests poll a part file before the installer has
// created it. Other errors also read as 0.
std::uint64_t length_of(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  return error ? 0 : size;
}

// The server and the zips live for the whole suite, while googletest builds a new fixture object,
// and with it a new recording host, for each test. Tests replace the served manifest freely
// because SetUp writes the standard one back and clears the access log.
class MaxineInstall : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ReleaseServer("200k");
    sums_ = new nlohmann::json(nlohmann::json::parse(
        run("python3 " + maxine_testing::zip_tool() + " release " + server_->release_dir().string())));
  }
  static void TearDownTestSuite() {
    delete server_;
    delete sums_;
  }

  // The release manifest with relative URLs, then `patch` applied.
  static nlohmann::json manifest() {
    // Gives a bare file name as url, which the installer resolves next to the manifest:
    // nothing-here.zip becomes /maxine-runtime/v2.1.0/nothing-here.zip on the origin, as the
    // missing zip case shows.
    auto entry = [](const std::string& file) {
      const auto& sum = (*sums_)[file];
      return nlohmann::json{{"url", file}, {"sha256", sum["sha256"]}, {"size", sum["size"]}};
    };
    nlohmann::json models;
    for (const std::string arch : {"turing", "ampere", "ada", "blackwell"}) models[arch] = entry("model-" + arch + ".zip");
    // The notes key is one the installer has no use for. It must neither fail the parse nor turn
    // up in the saved snapshot.
    return {{"sdk_version", "2.1.0"},
            {"core", entry("core-win-x64.zip")},
            {"effect", entry("effect-dereverb-denoiser-win-x64.zip")},
            {"models", models},
            {"notes", "ignored"}};
  }
  // The temporary stream is closed at the end of the statement, so the complete manifest is on
  // disk before a test starts an install.
  static void serve(const nlohmann::json& manifest) {
    std::ofstream(server_->release_dir() / "manifest.json", std::ios::trunc) << manifest.dump();
  }
  static std::string slow(const std::string& file) { return server_->origin() + "/slow/" + file; }

  // A host that may install, against the test server.
  static void open_gate(RecordingHost& recording) {
    // Has to be a reference: the settings are changed inside the host that the installer is later
    // given.
    auto& settings = recording.host().settings;
    settings.release_origin = server_->origin();
    settings.ca_file = server_->ca_file();
    settings.install_on_this_platform = true;
  }
  // Matches by substring, so a zip is found whether it was asked for under the release directory,
  // /slow/ or /norange/. Lines keep their log order.
  static std::vector<std::string> requests_for(const std::string& file) {
    std::vector<std::string> out;
    for (const auto& line : server_->access_lines()) {
      if (line.find(file) != std::string::npos) out.push_back(line);
    }
    return out;
  }

  void SetUp() override {
    open_gate(recording_);
    serve(manifest());
    server_->clear_access_log();
  }
  MaxineHost& host() { return recording_.host(); }
  fs::path dir() const { return recording_.runtime_dir(); }
  // Takes the zip's name without its extension: core-win-x64 gives downloads/core-win-x64.part.
  fs::path part(const std::string& zip) const { return dir() / "downloads" / (zip + ".part"); }

  static inline ReleaseServer* server_ = nullptr;
  static inline nlohmann::json* sums_ = nullptr;
  RecordingHost recording_;
};

TEST_F(MaxineInstall, InstallsVerifiedFilesAndWritesBothRecords) {
  auto m = manifest();
  // The slow address stretches the core download over enough time to yield several progress
  // events, which the spacing checks further down need.
  m["core"]["url"] = slow("core-win-x64.zip");
  serve(m);
  // Leftovers of earlier use. Neither name is in the listing expected below, so a successful
  // install has to clear both away.
  testing::write_plain(dir() / "probe.json", "{}");
  testing::write_plain(dir() / ".pending-uninstall", "");

  auto status = install_maxine_runtime(host(), "ada");
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status.value().installed);
  EXPECT_EQ(status.value().arch, "ada");
  EXPECT_EQ(status.value().version, "2.1.0");
  EXPECT_FALSE(install_in_progress());

  // Compares the complete listing, so the downloads directory must be gone as well once the
  // install has succeeded.
  EXPECT_EQ(testing::file_names(dir()), (std::set<std::string>{"core", "models", "install.json", "manifest.json"}));
  EXPECT_EQ(testing::file_names(dir() / "core"),
            (std::set<std::string>{"NVAudioEffects.dll", "nvafxdereverbdenoiser.dll", "cublas64_12.dll",
                                   "cublasLt64_12.dll", "cufft64_11.dll", "nvrtc64_120_0.dll", "nvinfer_10.dll",
                                   "libcrypto-3-x64.dll", "ThirdPartyLicenses.txt"}));
  EXPECT_TRUE(testing::read_all(dir() / "models" / "dereverb_denoiser_48k.trtpkg").starts_with("ada"));
  // Looks in the data directory itself, where the listings of the runtime directory above would
  // not reveal a file unpacked outside it.
  EXPECT_FALSE(fs::exists(recording_.data_dir() / "escape.dll"));

  // The snapshot, byte for byte as python's json module writes it.
  const fs::path expected_script = recording_.data_dir() / "snapshot.py";
  // Builds the expected snapshot from the served manifest: core and effect as they stand, the one
  // chosen model with its arch added, a schema number and the SDK version. Keys are sorted and
  // indented by two, so a change in the installer's formatting fails the comparison too.
  std::ofstream(expected_script) << "import json,sys\nm=json.loads(sys.argv[1])\nmodel=dict(m['models']['ada'], arch='ada')\n"
                                    "s={'core':m['core'],'effect':m['effect'],'model':model,'schema':0,"
                                    "'sdk_version':m['sdk_version']}\nsys.stdout.write(json.dumps(s, indent=2, sort_keys=True))\n";
  EXPECT_EQ(testing::read_all(dir() / "manifest.json"),
            run("python3 " + expected_script.string() + " '" + m.dump() + "'"));
  // The install time differs on each run, so the record is compared by its beginning and its end.
  // The key order is part of what is checked.
  const std::string record = testing::read_all(dir() / "install.json");
  EXPECT_TRUE(record.starts_with("{\n  \"version\": \"2.1.0\",\n  \"arch\": \"ada\",\n  \"installed_at_unix\": "))
      << record;
  EXPECT_TRUE(record.ends_with("}"));
  for (const auto* name : {"install.json", "manifest.json"}) {
    struct stat info{};
    ASSERT_EQ(::stat((dir() / name).c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions, which must give the owner read
    // and write access and nobody else anything.
    EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
  }

  // Progress: the throttled core download streams in events at least 100 ms
  // apart apart from its first and last; the totals add up.
  std::vector<RecordingHost::Event> core;
  for (const auto& event : recording_.events("maxine-download-progress")) {
    if (event.payload["phase"] == "core") core.push_back(event);
  }
  // With five events the first and last are set aside and three remain, giving the loop below two
  // gaps to measure. Fewer would leave the spacing barely tested or not at all.
  ASSERT_GE(core.size(), 5u);
  EXPECT_EQ(core.front().payload["bytesLoaded"], 0);
  EXPECT_EQ(core.back().payload["bytesLoaded"], (*sums_)["core-win-x64.zip"]["size"]);
  // Recorded just after emission, so a busy machine may shift one record a
  // little; the count bounds the rate whatever the jitter.
  for (std::size_t i = 1; i + 2 < core.size(); ++i) EXPECT_GE(core[i + 1].at - core[i].at, 70ms) << i;
  const auto streamed = core[core.size() - 2].at - core[1].at;
  // The events between first and last have size - 3 gaps. With 12 events that is 9 gaps, so at
  // least 800 ms must lie between the second and the second to last: 800 / 100 + 1 = 9.
  EXPECT_LE(core.size() - 3, static_cast<std::size_t>(streamed / 100ms) + 1);
  // The model is downloaded last, so its final event must show the total over all the archives as
  // fully loaded.
  const auto last = recording_.events("maxine-download-progress").back().payload;
  EXPECT_EQ(last["phase"], "model");
  EXPECT_EQ(last["totalBytesLoaded"], last["totalBytesTotal"]);
  EXPECT_TRUE(recording_.events("maxine-download-error").empty());
  const auto core_requests = requests_for("core-win-x64.zip");
  ASSERT_EQ(core_requests.size(), 1u);
  EXPECT_NE(core_requests[0].find("\"vorn-desktop/0.9.543 (maxine-runtime-fetcher)\""), std::string::npos);

  // A repair of an intact install fetches and unpacks everything again.
  server_->clear_access_log();
  ASSERT_TRUE(install_maxine_runtime(host(), "ada"));
  EXPECT_EQ(requests_for("core-win-x64.zip").size(), 1u);
}

TEST_F(MaxineInstall, AnInterruptedDownloadResumesWithARangeRequest) {
  auto m = manifest();
  m["core"]["url"] = slow("core-win-x64.zip");
  serve(m);
  // Filled by the install thread and read after the join, so it needs no lock. The optional tells
  // a call that never returned a result from one that returned an error.
  std::optional<core::Expected<MaxineRuntimeStatus, std::string>> first;
  std::thread install([&] { first = install_maxine_runtime(host(), "turing"); });
  // Waits until part of the zip is on disk, so that stopping the server cuts the body itself and
  // not the connection or the manifest request.
  ASSERT_TRUE(wait_for([&] { return length_of(part("core-win-x64")) > 60000; }));
  server_->stop();
  // The failed attempt has to finish before the server comes back, otherwise it could still reach
  // the restarted one. It also means nothing writes to the part file when its length is read
  // below.
  install.join();
  server_->start();
  ASSERT_TRUE(first && !*first);
  EXPECT_TRUE(first->error().starts_with("stream chunk: ")) << first->error();
  EXPECT_FALSE(install_in_progress());
  const auto resume_at = length_of(part("core-win-x64"));
  ASSERT_GT(resume_at, 0u);

  server_->clear_access_log();
  auto second = install_maxine_runtime(host(), "turing");
  ASSERT_TRUE(second) << second.error();
  const auto lines = requests_for("core-win-x64.zip");
  ASSERT_EQ(lines.size(), 1u);
  // The log shows the status followed by the quoted Range header. With 65536 bytes on disk the
  // line would hold 206 "bytes=65536-", which asks for everything from the first missing byte
  // onwards.
  EXPECT_NE(lines[0].find("206 \"bytes=" + std::to_string(resume_at) + "-\""), std::string::npos) << lines[0];
  std::vector<nlohmann::json> core;
  for (const auto& event : recording_.events("maxine-download-progress")) {
    if (event.payload["phase"] == "core") core.push_back(event.payload);
  }
  // The first event of the resumed download already counts what was on disk.
  EXPECT_TRUE(std::any_of(core.begin(), core.end(), [&](const auto& p) { return p["bytesLoaded"] == resume_at; }));
}

TEST_F(MaxineInstall, PartAndFinishedFilesDecideWhatIsAsked) {
  const std::uint64_t size = (*sums_)["core-win-x64.zip"]["size"];
  // A range answered with the whole file truncates the part file.
  auto m = manifest();
  // This address answers 200 with the full body even when a range is asked for. Appending that
  // body to the 1000 filler bytes would break the digest, so the install succeeds only if they are
  // dropped.
  m["core"]["url"] = server_->origin() + "/norange/core-win-x64.zip";
  serve(m);
  testing::write_plain(part("core-win-x64"), std::string(1000, 'x'));
  ASSERT_TRUE(install_maxine_runtime(host(), "ada"));
  auto lines = requests_for("core-win-x64.zip");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("200 \"bytes=1000-\""), std::string::npos) << lines[0];

  // A part file as long as the whole is thrown away and fetched without a range.
  serve(manifest());
  server_->clear_access_log();
  // Seven bytes more than the zip leaves nothing to resume. The log shows a dash where a Range
  // header would be, so the request must have been a plain one.
  testing::write_plain(part("core-win-x64"), std::string(size + 7, 'x'));
  ASSERT_TRUE(install_maxine_runtime(host(), "ada"));
  lines = requests_for("core-win-x64.zip");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("200 \"-\""), std::string::npos) << lines[0];

  // A finished, matching zip is not fetched and reports once.
  server_->clear_access_log();
  recording_.clear_events();
  // The installs above removed the downloads directory when they succeeded, so it has to be made
  // again before the zip is copied in.
  fs::create_directories(dir() / "downloads");
  fs::copy_file(server_->release_dir() / "core-win-x64.zip", dir() / "downloads" / "core-win-x64.zip");
  ASSERT_TRUE(install_maxine_runtime(host(), "ada"));
  EXPECT_TRUE(requests_for("core-win-x64.zip").empty());
  std::vector<nlohmann::json> core;
  for (const auto& event : recording_.events("maxine-download-progress")) {
    if (event.payload["phase"] == "core") core.push_back(event.payload);
  }
  // With nothing to stream there is no opening event at zero, just one that already shows the full
  // size as loaded.
  ASSERT_EQ(core.size(), 1u);
  EXPECT_EQ(core[0]["bytesLoaded"], size);
  EXPECT_EQ(core[0]["bytesTotal"], size);
}

TEST_F(MaxineInstall, FailuresAreReportedWithTheirStepsText) {
  const std::string core_sha = (*sums_)["core-win-x64.zip"]["sha256"];
  const std::uint64_t core_size = (*sums_)["core-win-x64.zip"]["size"];
  // Each patch changes a fresh copy of the standard manifest. An empty expected text means that
  // the install must succeed despite the change.
  struct Case {
    std::string name;
    std::function<void(nlohmann::json&)> patch;
    std::string expected;  // exact, or a prefix ending in "…"
  };
  const std::string zeros(64, '0');
  const std::vector<Case> cases = {
      {"wrong digest", [&](auto& m) { m["core"]["sha256"] = zeros; },
       "checksum mismatch for core: expected " + zeros + ", got " + core_sha},
      {"capital digest", [](auto& m) {
         // Upper-case hex names the same digest, so the comparison has to ignore case and this
         // case must install.
         std::string upper = m["effect"]["sha256"];
         // The cast matters because toupper is undefined for negative values, which a plain char
         // may hold.
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         m["effect"]["sha256"] = upper;
       }, ""},
      {"body longer than size", [&](auto& m) { m["core"]["size"] = core_size - 100; },
       "size mismatch for core: expected " + std::to_string(core_size - 100) + ", got …"},
      {"http entry", [](auto& m) { m["core"]["url"] = "http://127.0.0.1:9/core-win-x64.zip"; },
       "GET http://127.0.0.1:9/core-win-x64.zip: …"},
      {"sdk 2.1.1", [](auto& m) { m["sdk_version"] = "2.1.1"; },
       "manifest sdk_version 2.1.1 does not match expected 2.1.0"},
      {"no blackwell", [](auto& m) { m["models"].erase("blackwell"); }, "parse manifest: …"},
      {"missing zip", [](auto& m) { m["effect"]["url"] = "nothing-here.zip"; },
       "GET " + server_->origin() + "/maxine-runtime/v2.1.0/nothing-here.zip returned http 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host per case gives a separate runtime directory and event list. No part file carries
    // over from the case before, and exactly one error event can be expected.
    RecordingHost recording;
    open_gate(recording);
    auto m = manifest();
    c.patch(m);
    serve(m);
    auto result = install_maxine_runtime(recording.host(), "ada");
    EXPECT_FALSE(install_in_progress());
    if (c.expected.empty()) {
      EXPECT_TRUE(result) << result.error();
      continue;
    }
    ASSERT_FALSE(result);
    if (c.expected.ends_with("…")) {
      // The ellipsis takes three bytes in UTF-8, so its length is taken from the string and not
      // assumed to be one.
      const auto prefix = c.expected.substr(0, c.expected.size() - std::string("…").size());
      EXPECT_TRUE(result.error().starts_with(prefix)) << result.error();
    } else {
      EXPECT_EQ(result.error(), c.expected);
    }
    const auto errors = recording.events("maxine-download-error");
    ASSERT_EQ(errors.size(), 1u);
    // A failed download hands the page the same text that the caller gets and marks it as
    // recoverable, unlike the refusal for a missing GPU.
    EXPECT_EQ(errors[0].payload, (nlohmann::json{{"kind", "download_failed"}, {"message", result.error()},
                                                 {"recoverable", true}}));
    const auto core_part = recording.runtime_dir() / "downloads" / "core-win-x64.part";
    // A complete file with the wrong digest must be deleted. If it stayed, the next attempt would
    // start from the same bad bytes.
    if (c.name == "wrong digest") EXPECT_FALSE(fs::exists(core_part));
    // Bytes beyond the declared size must not reach the disk, so the part file may be at most 100
    // bytes shorter than the real zip and no longer than that.
    if (c.name == "body longer than size") EXPECT_LE(length_of(core_part), core_size - 100);
  }
  // Without a manifest the install stops at its first request. The file is not put back here
  // because SetUp writes it before the next test.
  fs::remove(server_->release_dir() / "manifest.json");
  RecordingHost recording;
  open_gate(recording);
  auto result = install_maxine_runtime(recording.host(), "ada");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "manifest http 404");
}

TEST_F(MaxineInstall, StalledServersTimeOutAndFreeTheFlag) {
  // Short limits keep the test to a few seconds. The first server below runs into trouble before
  // any response, the second in the middle of a body.
  host().settings.connect_timeout = 2s;
  host().settings.stall_timeout = 2s;
  // Accepts connections but never answers the TLS handshake.
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so bind lets the system pick a free one, and getsockname reads it back
  // for the manifest.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Listening is enough: the system completes TCP connections into the backlog without an accept
  // call, so the client connects and then waits for a TLS reply that never comes.
  ASSERT_EQ(::listen(silent, 8), 0);
  socklen_t length = sizeof address;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
  auto m = manifest();
  m["core"]["url"] = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/core-win-x64.zip";
  serve(m);
  auto result = install_maxine_runtime(host(), "ada");
  ::close(silent);
  ASSERT_FALSE(result);
  // A failure before the body starts names the request. The stall further down happens inside the
  // body and is reported as a stream chunk error.
  EXPECT_TRUE(result.error().starts_with("GET https://127.0.0.1:")) << result.error();
  EXPECT_FALSE(install_in_progress());

  // Answers, sends ten bytes of the body, then nothing.
  const auto port = testing::free_loopback_port();
  const pid_t stall = ::fork();
  // The child does nothing but become the Python server. If that fails it leaves through _exit, so
  // it does not go on to run the rest of the test as a second process.
  if (stall == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // gone with a crashed test
    const std::string script = maxine_testing::source_dir() + "/tests/denoise/maxine_runtime/stall_server.py";
    const std::string port_text = std::to_string(port);
    ::execlp("python3", "python3", script.c_str(), port_text.c_str(), server_->certificate().c_str(),
             server_->key().c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  m["core"]["url"] = "https://127.0.0.1:" + std::to_string(port) + "/core-win-x64.zip";
  serve(m);
  // The script needs time to start, so connections are tried until one is accepted. Every try
  // opens and closes its own socket, since one that failed to connect should not be reused.
  ASSERT_TRUE(wait_for([&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    ::close(fd);
    return up;
  }));
  result = install_maxine_runtime(host(), "ada");
  ::kill(stall, SIGKILL);
  ::waitpid(stall, nullptr, 0);
  // The child is killed and reaped before this line, because a fatal assertion returns at once and
  // would otherwise leave it running.
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("stream chunk: ")) << result.error();
  // The ten bytes stay on disk after the timeout, so a later attempt can continue from them.
  EXPECT_EQ(length_of(part("core-win-x64")), 10u);
  EXPECT_FALSE(install_in_progress());
}

TEST_F(MaxineInstall, OneInstallAtATime) {
  auto m = manifest();
  m["core"]["url"] = slow("core-win-x64.zip");
  serve(m);
  std::optional<core::Expected<MaxineRuntimeStatus, std::string>> first;
  std::thread install([&] { first = install_maxine_runtime(host(), "ada"); });
  // Bytes in the part file prove that the first install is under way, and the slow address keeps
  // it busy while the second is tried.
  ASSERT_TRUE(wait_for([&] { return length_of(part("core-win-x64")) > 0; }));
  // The second install uses its own host and directory and is still refused, so the flag covers
  // the whole process and not one runtime directory.
  RecordingHost other;
  open_gate(other);
  auto second = install_maxine_runtime(other.host(), "ada");
  // Joined ahead of the assertions below: one that returned early with the thread still joinable
  // would end the whole test program.
  install.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "install already in progress");
  const auto errors = other.events("maxine-download-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload, (nlohmann::json{{"kind", "install_in_progress"},
                                               {"message", "Another Maxine install is already in progress."},
                                               {"recoverable", true}}));
  // The refused call must not disturb the running one, which finishes normally and hears no error
  // on its own host.
  ASSERT_TRUE(first && *first) << (first ? first->error() : "");
  EXPECT_TRUE(recording_.events("maxine-download-error").empty());
}

TEST_F(MaxineInstall, WithoutAGenerationOrBehindTheClosedGateNothingIsFetched) {
  // Three rows have the gate open but no exact generation name: none at all, a capital letter and
  // a trailing space. The third row has a valid name and a closed gate. All four must give the
  // same refusal.
  for (const auto& [arch, gate] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {std::nullopt, true}, {"Ampere", true}, {"ampere", false}, {"ada ", true}}) {
    SCOPED_TRACE(arch.value_or("(none)"));
    RecordingHost recording;
    open_gate(recording);
    // Set after open_gate, which turns the setting on for every host it is given.
    recording.host().settings.install_on_this_platform = gate;
    auto result = install_maxine_runtime(recording.host(), arch);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "no supported GPU");
    const auto errors = recording.events("maxine-download-error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].payload, (nlohmann::json{{"kind", "no_supported_gpu"},
                                                 {"message", "Studio mode is Windows-only"},
                                                 {"recoverable", false}}));
    EXPECT_FALSE(install_in_progress());
    // The refusal comes before anything is written, so not even the runtime directory may exist.
    EXPECT_FALSE(fs::exists(recording.runtime_dir()));
  }
  // SetUp cleared the log, so an empty one shows that even the manifest was not requested in any
  // of the rows.
  EXPECT_TRUE(server_->access_lines().empty());
}

// Uses no fixture, because the function under test works on strings alone and needs neither server
// nor host.
TEST(MaxineInstallErrors, LockedFilesAreExplained) {
  const std::string locked =
      "install core runtime: Studio mode is currently active, so its files are locked. Switch voice processing back "
      "to Standard (or restart Vorn), then try again.";
  // The match ignores case and looks inside longer messages. Error 55 is expected to count as
  // well, so a code that merely begins with 5 gets the same explanation.
  for (const std::string error : {"create x: The process cannot access the file (os error 32)", "OS ERROR 5",
                                  "os error 55", "file used by another process", "Access is denied."}) {
    EXPECT_EQ(describe_install_error("install core runtime", error), locked) << error;
  }
  // Other errors keep their own text behind the step name and a colon.
  EXPECT_EQ(describe_install_error("install core runtime", "zip entry 3: bad"), "install core runtime: zip entry 3: bad");
}

} // namespace
} // namespace vorn::maxine
