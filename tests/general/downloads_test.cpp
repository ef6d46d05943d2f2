/*
 * Exercises saving downloads to disk, from bytes held in memory and from HTTP responses served
 * inside the test process. Table tests check name cleaning, address filtering and byte-list
 * parsing without touching the disk; the others share a fixture that lays out a temporary home
 * with a download folder. A typical one adjusts settings_, starts a server whose handler picks its
 * response by request path, fetches, then compares the returned path, the file contents and the
 * folder listing. That listing matters as much as the result, since a leftover in-progress file
 * shows up as an extra name. Where thread order matters, handlers block on a Gate or the test
 * polls the folder.
 */
#include "general/downloads.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "general/download_names.h"
#include "vorn/core/utf8.h"
#include "child_process.h"
#include "general_test_support.h"
#include "loopback_http_server.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using general_testing::LoopbackHttpServer;
using general_testing::put_file;
using general_testing::slurp;
using general_testing::TempDir;

// A latch the server threads wait on (bounded, so a failing test still ends).
class Gate {
 public:
  // Nothing sets the flag back, so a gate opened before a thread reaches wait() lets that thread
  // straight through, and one open() releases every waiter.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns once the gate is open or after 20 seconds, without saying which. The predicate keeps a
  // spurious wakeup from letting a handler go on early.
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The declared length is whatever the caller passes, not tied to a body, so a test can promise 100
// bytes and send fewer to act out a cut or stalled transfer.
std::string ok_head(std::size_t length) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
}

// Lists entries of every kind, FIFOs and links included, without going into subfolders. Comparing
// the whole set catches stray files as well as missing ones.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Asks the file system by trying, since support for user attributes depends on where the temporary
// folder lives. The probe is removed before returning so that it does not appear in a later
// names_in() of the same folder.
bool keeps_user_attributes(const fs::path& folder) {
  const fs::path probe = folder / "attribute-probe";
  put_file(probe, "");
  const bool kept = ::setxattr(probe.c_str(), "user.vorn.probe", "1", 1, 0) == 0;
  fs::remove(probe);
  return kept;
}

// Gives each test its own folder tree and default settings. Tests change settings_ or folders_
// before calling fetch(), which reads both at call time; download_save_bytes() gets settings only
// where a test passes them.
class DownloadsTest : public ::testing::Test {
 protected:
  DownloadsTest() {
    fs::create_directories(downloads());
    fs::create_directories(temp_ / "data");
    folders_.home = temp_.path();
    folders_.xdg_download_dir = downloads();
    folders_.app_data_dir = temp_ / "data";
    // The test server is on loopback, which the default policy refuses, so without this line the
    // fetches would fail before reaching it. LoopbackIsRefusedByDefault undoes it on purpose.
    settings_.address_policy = DownloadAddressPolicy::allow_loopback;
  }

  fs::path downloads() const { return temp_ / "Downloads"; }

  // Runs one fetch into the download folder with the fixture's current settings. The window
  // argument stands for the caller's window, which decides whether the callback that fills
  // retained_ is invoked.
  core::Expected<std::string, std::string> fetch(const std::string& url, const std::string& name,
                                                 bool overwrite = false, std::string_view window = "main") {
    DownloadFileRequest request{url, name, downloads().string(), overwrite, true};
    return download_save_file(folders_, [&](const fs::path& path) { retained_.push_back(path); }, window, request,
                              settings_);
  }

  TempDir temp_;
  DownloadFolderContext folders_;
  DownloadSettings settings_;
  // Paths handed to the callback by fetches, in call order; SavesBodyAndNumbersTakenNames counts
  // them.
  std::vector<fs::path> retained_;
};

// Each row pairs a suggested name with the exact cleaned result. Folder parts go first, for both
// slash styles, then unusable characters become underscores, outer dots and spaces are trimmed,
// and a name with nothing left becomes "download".
TEST(DownloadNames, SanitizeTable) {
  const std::string long_name(300, 'x');
  std::string e117;  // 117 two-byte characters: 234 bytes, a cut stem's end
  for (int i = 0; i < 117; ++i) e117 += "\u00e9";
  // 119 two-byte characters make 238 bytes, so with the space that follows in the table the cut
  // lands at 239 bytes, right after the space, which must then be trimmed. With e117 and ".pdf",
  // 235 bytes are left for the stem: 234 plus one space or dot, trimmed likewise.
  const std::string e119 = e117 + "\u00e9\u00e9";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"../../etc/passwd", "passwd"},
      {"C:\\Users\\me\\report.pdf", "report.pdf"},
      {"  .hidden.  ", "hidden"},
      {"a:b?.txt", "a_b_.txt"},
      {"...", "download"},
      {"", "download"},
      {"..", "download"},
      {"a\nb\x7f" "c\u0085d", "a_b_c_d"},
      {"q\"*<>|.txt", "q_____.txt"},
      {"caf\u00e9 \u65e5\u672c.pdf", "caf\u00e9 \u65e5\u672c.pdf"},
      {long_name, std::string(180, 'x')},
      // A cut by characters or by bytes never leaves a space or a dot at the end.
      {std::string(179, 'x') + " yy", std::string(179, 'x')},
      {std::string(179, 'x') + ".yy", std::string(179, 'x')},
      {e117 + " " + std::string(10, 'x') + ".pdf", e117 + ".pdf"},
      {e117 + "." + std::string(10, 'x') + ".pdf", e117 + ".pdf"},
      {e119 + " \u00e9\u00e9\u00e9", e119},
      // One replacement character for each maximal bad sequence.
      {"a\xE2\x82" "b\xF0\x9F\x98" "c", "a\uFFFD" "b\uFFFD" "c"},
      // Overlong and surrogate forms of "/" and "." never decode to them.
      {"..\xC0\xAF..\xC0\xAF" "etc\xE0\x80\xAFpasswd", "\uFFFD\uFFFD..\uFFFD\uFFFD" "etc\uFFFD\uFFFD\uFFFDpasswd"},
      {std::string("a\0b.txt", 7), "a_b.txt"},
      {"x\xED\xA0\x80y", "x\uFFFD\uFFFD\uFFFDy"},
      {" . . ", "download"},
      {"\u3000\u00a0 ", "download"},
      // Look-alikes of the separators are ordinary characters on Linux file systems.
      {"..\u2215..\uFF0Fetc", "\u2215..\uFF0Fetc"},
  };
  // The input is printed on failure because the rows share one assertion.
  for (const auto& [input, expected] : cases) EXPECT_EQ(sanitize_download_name(input), expected) << input;
}

TEST(DownloadNames, NumberedAndInProgressNames) {
  // The number goes before the last extension. A name without one, or whose only dot is the
  // leading one, gets it at the end, while a trailing dot counts as an empty extension and stays
  // last.
  EXPECT_EQ(numbered_download_name("report.pdf", 1), "report (1).pdf");
  EXPECT_EQ(numbered_download_name("README", 12), "README (12)");
  EXPECT_EQ(numbered_download_name("a.", 2), "a (2).");
  EXPECT_EQ(numbered_download_name(".profile", 3), ".profile (3)");
  // The in-progress name replaces the last extension instead of adding to it, so "report.pdf" and
  // "report.txt" would both use "report.vornpart". A leading dot is again no extension, so
  // ".profile" keeps its whole name.
  EXPECT_EQ(in_progress_name("report.pdf"), "report.vornpart");
  EXPECT_EQ(in_progress_name("archive.tar.gz"), "archive.tar.vornpart");
  EXPECT_EQ(in_progress_name("notes"), "notes.vornpart");
  EXPECT_EQ(in_progress_name(".profile"), ".profile.vornpart");
  // Backslashes in the returned text become forward slashes, even though a Linux file name may
  // contain them.
  EXPECT_EQ(download_result_text("/tmp/a\\b"), "/tmp/a/b");
}

TEST(DownloadAddressGuard, RefusesLocalAndPrivateUnlessLoopbackAllowed) {
  // Expected verdicts for one address under the two policies. They differ only for plain loopback
  // and its IPv4-mapped form; loopback wrapped in a tunnel or translation prefix stays refused
  // under both.
  struct Case {
    const char* address;
    bool public_only;
    bool with_loopback;
  };
  // Several rows hide an IPv4 address inside IPv6. A 2002 prefix carries it in the next two
  // groups, so 7f00:1 there is loopback. Teredo stores the client's address with every bit
  // flipped: 80ff:fffe turns into 7f00:1, and f7f7:f7f7 into 808:808, which is public.
  // Neighbouring rows pin block edges: 3fff:fff is the last refused group pair of its block and
  // 3fff:1000 the first allowed one after it.
  const Case cases[] = {
      {"93.184.216.34", true, true},  {"127.0.0.1", false, true},   {"127.9.9.9", false, true},
      {"10.1.2.3", false, false},     {"172.20.0.1", false, false}, {"192.168.1.1", false, false},
      {"169.254.169.254", false, false}, {"100.64.0.1", false, false}, {"0.0.0.0", false, false},
      {"224.0.0.1", false, false},    {"255.255.255.255", false, false}, {"::1", false, true},
      {"::", false, false},           {"fe80::1", false, false},    {"fd00::1", false, false},
      {"::ffff:127.0.0.1", false, true}, {"::ffff:10.0.0.1", false, false}, {"::ffff:8.8.8.8", true, true},
      {"2606:4700::1111", true, true}, {"ff02::1", false, false},   {"64:ff9b::a00:1", false, false},
      // Forms that carry or stand for a non-public destination.
      {"2002:7f00:1::1", false, false},  {"2002:a00:1::1", false, false}, {"2002:808:808::1", true, true},
      {"2001:0:4136:e378:8000:63bf:80ff:fffe", false, false},  // Teredo client 127.0.0.1
      {"2001:0:4136:e378:8000:63bf:f5ff:fffe", false, false},  // Teredo client 10.0.0.1
      {"2001:0:a00:1:8000:63bf:f7f7:f7f7", false, false},      // Teredo server 10.0.0.1
      {"2001:0:4136:e378:8000:63bf:f7f7:f7f7", true, true},    // public server and client 8.8.8.8
      {"64:ff9b:1::808:808", false, false}, {"2001:db8::1", false, false}, {"100::1", false, false},
      {"192.88.99.1", false, false},     {"::ffff:192.88.99.1", false, false},
      // Translation, documentation, benchmarking, identifier and segment-routing space.
      {"::ffff:0:7f00:1", false, false}, {"::ffff:0:808:808", false, false}, {"3fff::1", false, false},
      {"3fff:fff::1", false, false},     {"3fff:1000::1", true, true},       {"2001:2::1", false, false},
      {"2001:10::1", false, false},      {"2001:1f::1", false, false},       {"2001:20::1", false, false},
      {"2001:2f::1", false, false},
      {"5f00::1", false, false},         {"5f01::1", false, false},
      // Only global unicast: the dummy prefix, unassigned space, IPv4-compatible
      // forms and the protocol assignments but their reachable blocks are refused.
      {"100:0:0:1::1", false, false},    {"4000::1", false, false},          {"1fff:ffff::1", false, false},
      {"e000::1", false, false},         {"::8.8.8.8", false, false},        {"::127.0.0.1", false, false},
      {"64:ff9b::808:808", true, true},  {"2c0f:f248::1", true, true},       {"3fff:ffff::1", true, true},
      {"2001:1::1", true, true},         {"2001:1::3", true, true},          {"2001:1::4", false, false},
      {"2001:3::1", true, true},         {"2001:4:112::1", true, true},      {"2001:4:113::1", false, false},
      {"2001:30::1", false, false},      {"2001:5::1", false, false},        {"2001:1ff::1", false, false},
      {"2001:200::1", true, true},
  };
  for (const auto& c : cases) {
    // Zeroed afresh for each row, so no bytes of the previous address, port or scope carry over.
    // The storage type is large and aligned enough for both families.
    sockaddr_storage storage{};
    socklen_t length = 0;
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    // IPv4 is tried first, as inet_pton does not accept IPv6 text for AF_INET. Mapped forms such
    // as those starting with "::ffff:" therefore reach the check as IPv6 addresses.
    if (::inet_pton(AF_INET, c.address, &in->sin_addr) == 1) {
      in->sin_family = AF_INET;
      length = sizeof(sockaddr_in);
    } else {
      // A mistyped row stops the test here instead of being checked as an all-zero address, which
      // would be refused and could look like a pass.
      ASSERT_EQ(::inet_pton(AF_INET6, c.address, &in6->sin6_addr), 1) << c.address;
      in6->sin6_family = AF_INET6;
      length = sizeof(sockaddr_in6);
    }
    const auto* address = reinterpret_cast<const sockaddr*>(&storage);
    EXPECT_EQ(download_address_allowed(address, length, DownloadAddressPolicy::public_only), c.public_only) << c.address;
    EXPECT_EQ(download_address_allowed(address, length, DownloadAddressPolicy::allow_loopback), c.with_loopback)
        << c.address;
  }
}

TEST(DownloadBytesArgument, StopsAtTheLimitWithoutReadingFurther) {
  // The length 3 is given explicitly because the expected bytes begin with a zero, at which a
  // plain C string would end. Spaces around brackets and numbers are accepted.
  EXPECT_EQ(parse_download_bytes(" [ 0, 255 ,7 ] ").value(), std::string("\x00\xff\x07", 3));
  EXPECT_EQ(parse_download_bytes("[]").value(), "");
  // The limit is inclusive: three elements pass a limit of three.
  EXPECT_EQ(parse_download_bytes("[1,2,3]", 3).value(), "\x01\x02\x03");
  // The fourth element is refused before the rest (even malformed) is looked at.
  EXPECT_EQ(parse_download_bytes("[1,2,3,4,garbage", 3).error(), DownloadBytesError::too_large);
  // The grammar is strict: whole numbers from 0 to 255, with no sign, leading zero, fraction,
  // trailing comma or text after the closing bracket.
  for (const char* bad : {"", "[", "[256]", "[-1]", "[1,]", "[01]", "[1.5]", "{}", "[1] x", "[\"1\"]"}) {
    EXPECT_EQ(parse_download_bytes(bad).error(), DownloadBytesError::malformed) << bad;
  }
}

TEST_F(DownloadsTest, SaveBytesCreatesNewFilesOnly) {
  const auto dir = downloads().string();
  // Two things in one call: the folder parts of the suggested name are dropped, so the file lands
  // in the download folder, and zero bytes still make an empty file rather than an error.
  auto first = download_save_bytes(folders_, "", "../../etc/report.pdf", dir);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first.value(), (downloads() / "report.pdf").string());
  EXPECT_EQ(slurp(downloads() / "report.pdf"), "");

  // The name is taken by the save above, so this one moves to the first number and the empty file
  // stays as it was.
  auto second = download_save_bytes(folders_, "abc", "report.pdf", dir);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second.value(), (downloads() / "report (1).pdf").string());
  EXPECT_EQ(slurp(downloads() / "report (1).pdf"), "abc");

  // With a limit of 3, four bytes are refused and three are saved, so the limit itself is allowed.
  DownloadSettings small;
  small.max_bytes = 3;
  EXPECT_EQ(download_save_bytes(folders_, "abcd", "big.bin", dir, small).error(), "That file is too large to save");
  EXPECT_TRUE(download_save_bytes(folders_, "abc", "fits.bin", dir, small));

  // Two different refusals follow: a path that exists but is a plain file, and a real folder that
  // is not the configured download folder. Being a folder is not enough to be written to.
  put_file(temp_ / "plain", "x");
  const auto plain = (temp_ / "plain").string();
  EXPECT_EQ(download_save_bytes(folders_, "a", "x", plain).error(), plain + " is not a folder");
  fs::create_directories(temp_ / "elsewhere");
  EXPECT_EQ(download_save_bytes(folders_, "a", "x", (temp_ / "elsewhere").string()).error(),
            "Pick your download folder again in Settings.");
  // Here the final name and its own in-progress name are the same string. The save must still end
  // with the file in place under that name, not clear it away as a leftover.
  auto own = download_save_bytes(folders_, "p", "part.vornpart", dir);
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(own.value(), (downloads() / "part.vornpart").string());
  // big.bin is absent too, so the save refused for its size left neither the file nor an
  // in-progress one.
  EXPECT_EQ(names_in(downloads()),
            (std::set<std::string>{"report.pdf", "report (1).pdf", "fits.bin", "part.vornpart"}));
}

// Saving held bytes killed part way through the write: no file under the
// saved name is left looking complete, and the next save takes the part over.
TEST_F(DownloadsTest, SaveBytesKilledPartWayLeavesNoPartialFileUnderItsName) {
  const auto dir = downloads().string();
  // Four MiB against a stop at one MiB, so the child is held about a quarter of the way through
  // the write.
  const std::string bytes(4 << 20, 'b');
  // From the second round on, the child meets the part file its killed predecessor left, so taking
  // over is tried under the same interruption.
  for (int round = 0; round < 3; ++round) {
    // The write stops itself a megabyte in, where it is then killed.
    testing::ChildStoppedAtFileSize child(1 << 20, [&] { (void)download_save_bytes(folders_, bytes, "big.bin", dir); });
    // Read before kill(), since afterwards the child is gone either way; the status is kept only
    // to explain a failure.
    const bool stopped = child.stopped();
    const int status = child.kill();
    ASSERT_TRUE(stopped) << "the save ended before it was stopped: " << status;
    // Checks the ending and not an exact set, because where the file system keeps no attributes
    // each round may leave a further part under another name.
    for (const auto& name : names_in(downloads())) EXPECT_TRUE(name.ends_with(".vornpart")) << name;
  }
  auto saved = download_save_bytes(folders_, bytes, "big.bin", dir);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved.value(), (downloads() / "big.bin").string());
  EXPECT_EQ(slurp(downloads() / "big.bin"), bytes);
  // Where files keep no marks a part is never taken over, only passed over.
  if (keeps_user_attributes(downloads())) EXPECT_EQ(names_in(downloads()), std::set<std::string>{"big.bin"});
}

// Every name of the plain one and its 9,999 numbered ones taken: both
// commands refuse without touching a file, and a gap is found wherever it is.
TEST_F(DownloadsTest, AllNumberedNamesTakenIsRefusedAndAGapIsFound) {
  // The response differs from the "old" in every existing file, so a replaced file would show in
  // its contents.
  LoopbackHttpServer server([](int fd, const std::string&) { LoopbackHttpServer::send_text(fd, ok_head(3) + "new"); });
  put_file(downloads() / "report.pdf", "old");
  for (int number = 1; number <= kMaxNumberedDownloadNames; ++number) {
    put_file(downloads() / numbered_download_name("report.pdf", number), "old");
  }
  const auto dir = downloads().string();
  EXPECT_EQ(download_save_bytes(folders_, "new", "report.pdf", dir).error(), "Could not find an unused filename");
  EXPECT_EQ(fetch(server.url("/r"), "report.pdf").error(), "Could not find an unused filename");
  // Still the plain name plus the numbered ones, 10,000 files: neither refused call added a file
  // or left an in-progress one behind.
  EXPECT_EQ(names_in(downloads()).size(), static_cast<std::size_t>(kMaxNumberedDownloadNames) + 1);

  // The gap lies deep in the range, so a search that gave up after a few numbers, or looked only
  // past the highest one, would miss it.
  const fs::path gap = downloads() / numbered_download_name("report.pdf", 7321);
  fs::remove(gap);
  auto saved = fetch(server.url("/r"), "report.pdf");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved.value(), gap.string());
  EXPECT_EQ(slurp(gap), "new");
  EXPECT_EQ(names_in(downloads()).size(), static_cast<std::size_t>(kMaxNumberedDownloadNames) + 1);
  for (const auto& name : names_in(downloads())) {
    // An ASSERT, so that a fault touching many files stops at the first instead of printing
    // thousands of failures.
    if (name != gap.filename()) ASSERT_EQ(slurp(downloads() / name), "old") << name;
  }
}

// The count is in copies of the unit, not bytes: 130 copies of a two-byte character give 260
// bytes. Whole units are appended, so the text stays valid UTF-8.
std::string repeated(std::string_view unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

// 180 characters are up to 720 bytes; the file system takes 255. Every name,
// whatever its script, must make files: the plain one, a numbered one and
// the in-progress one of a fetch.
TEST_F(DownloadsTest, LongNamesOfEveryScriptFitTheFileSystem) {
  LoopbackHttpServer server([](int fd, const std::string&) { LoopbackHttpServer::send_text(fd, ok_head(2) + "ok"); });
  struct Case {
    std::string suggested;
    std::string kept_suffix;  // what the saved name still ends with
  };
  // Worked for the second row: 134 characters pass the character limit, but 264 bytes do not fit
  // 239. Keeping ".pdf" leaves 235 bytes for the stem, which is 117 whole two-byte characters, 238
  // bytes in all. In the third row the stem's ".tar" is lost to the cut and only ".gz" survives.
  const std::vector<Case> cases = {
      {repeated("x", 300), "x"},
      {repeated("\u0436", 130) + ".pdf", "\u0436.pdf"},            // two bytes each, under 180 characters
      {repeated("\u65e5", 170) + ".tar.gz", "\u65e5.gz"},  // three bytes each; the last extension kept
      {repeated("\U0001F600", 200), "\U0001F600"},                 // four bytes each
      {repeated("\u0436", 50) + "." + repeated("\u0436", 129), "\u0436"},  // a long extension is cut with the name
      {repeated("\u0436", 119) + "x", "\u0436x"},  // no extension, at the byte limit exactly
  };
  const auto dir = downloads().string();
  for (const auto& c : cases) {
    const std::string name = sanitize_download_name(c.suggested);
    EXPECT_LE(name.size(), kMaxDownloadNameBytes);
    EXPECT_TRUE(name.ends_with(c.kept_suffix)) << name;
    // A cut inside a multi-byte character would leave a broken sequence, which the lossy
    // conversion would replace. Equality shows that the cut fell between characters.
    EXPECT_EQ(core::utf8_lossy(name), name);
    // Each pass makes one saved and one fetched file, so after two passes the plain name and
    // numbers 1 to 3 are taken and the next target is number 4.
    for (int copy = 0; copy < 2; ++copy) {
      auto saved = download_save_bytes(folders_, "b", c.suggested, dir);
      ASSERT_TRUE(saved) << saved.error() << " for " << name;
      auto fetched = fetch(server.url("/f"), c.suggested);
      ASSERT_TRUE(fetched) << fetched.error() << " for " << name;
    }
    // The next target is numbered and its in-progress name is taken (by a
    // live download, or a file of that name): the numbered in-progress name
    // that follows still fits.
    put_file(downloads() / in_progress_name(numbered_download_name(name, 4)), "taken");
    auto fetched = fetch(server.url("/f"), c.suggested);
    ASSERT_TRUE(fetched) << fetched.error() << " for " << name;
    // Only the in-progress name was occupied, so the final name must still be number 4 and not
    // skip ahead.
    EXPECT_EQ(fetched.value(), (downloads() / numbered_download_name(name, 4)).string());
  }
  // Six per case: four from the loop, the planted file and the last fetch. A higher count would
  // mean an in-progress file was left over.
  EXPECT_EQ(names_in(downloads()).size(), 6 * cases.size());
  for (const auto& saved : names_in(downloads())) EXPECT_LE(saved.size(), kFileNameMaxBytes);
}

TEST_F(DownloadsTest, RefusesOtherSchemesBeforeAnyRequest) {
  // The scheme test is exact: upper case and a leading space are refused as well as other schemes.
  for (const char* url : {"HTTP://127.0.0.1/file", "ftp://127.0.0.1/file", "file:///etc/passwd", " http://x"}) {
    EXPECT_EQ(fetch(url, "f").error(), "Only http(s) downloads are supported") << url;
  }
  EXPECT_TRUE(names_in(downloads()).empty());
}

TEST_F(DownloadsTest, SavesBodyAndNumbersTakenNames) {
  LoopbackHttpServer server([](int fd, const std::string& path) {
    // The body repeats the request path, so each file's contents tell which fetch wrote it.
    const std::string body = "body of " + path;
    LoopbackHttpServer::send_text(fd, ok_head(body.size()) + body);
  });
  auto saved = fetch(server.url("/a"), "report.pdf");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved.value(), (downloads() / "report.pdf").string());
  EXPECT_EQ(slurp(downloads() / "report.pdf"), "body of /a");
  EXPECT_EQ(fetch(server.url("/b"), "report.pdf").value(), (downloads() / "report (1).pdf").string());
  EXPECT_EQ(fetch(server.url("/c"), "report.pdf").value(), (downloads() / "report (2).pdf").string());
  EXPECT_EQ(fetch(server.url("/d"), "README").value(), (downloads() / "README").string());
  EXPECT_EQ(fetch(server.url("/e"), "README").value(), (downloads() / "README (1)").string());
  EXPECT_EQ(slurp(downloads() / "report (2).pdf"), "body of /c");
  EXPECT_EQ(names_in(downloads()),
            (std::set<std::string>{"report.pdf", "report (1).pdf", "report (2).pdf", "README", "README (1)"}));
  // retainLocalCopy from main allows each saved file; from studio nothing.
  EXPECT_EQ(retained_.size(), 5u);
  // The save itself succeeds from this window too; only the callback is left out, so the count
  // below stays at five.
  EXPECT_TRUE(fetch(server.url("/f"), "s.txt", false, "studio"));
  EXPECT_EQ(retained_.size(), 5u);
}

TEST_F(DownloadsTest, OverwriteOnlyWhereTheScopeAllowsThePath) {
  LoopbackHttpServer server([](int fd, const std::string&) { LoopbackHttpServer::send_text(fd, ok_head(3) + "new"); });
  put_file(downloads() / "report.pdf", "old");
  // Asking to overwrite is not enough by itself. With no scope set the request falls back to
  // numbering, and the old file is left alone.
  EXPECT_EQ(fetch(server.url("/x"), "report.pdf", true).value(), (downloads() / "report (1).pdf").string());
  EXPECT_EQ(slurp(downloads() / "report.pdf"), "old");
  // Allows exactly one path, after which the same request replaces the file in place.
  folders_.scope_allows = [&](const fs::path& path) { return path == downloads() / "report.pdf"; };
  EXPECT_EQ(fetch(server.url("/x"), "report.pdf", true).value(), (downloads() / "report.pdf").string());
  EXPECT_EQ(slurp(downloads() / "report.pdf"), "new");
}

TEST_F(DownloadsTest, ServerErrorsAndRedirects) {
  LoopbackHttpServer server([&](int fd, const std::string& path) {
    if (path == "/missing") {
      LoopbackHttpServer::send_text(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\nConnection: close\r\n\r\nno");
    } else if (path == "/odd") {
      // A status with no standard meaning. The expected message shows that the server's own
      // phrase, "Whatever", is not passed on to the user.
      LoopbackHttpServer::send_text(fd, "HTTP/1.1 599 Whatever\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else if (path == "/moved") {
      // The redirect carries a body of its own, "redir", which must not end up in the saved file;
      // only the target's body may.
      LoopbackHttpServer::send_text(fd, "HTTP/1.1 302 Found\r\nLocation: /target\r\nContent-Length: 5\r\n"
                                        "Connection: close\r\n\r\nredir");
    } else if (path == "/loop") {
      // Points back to itself, so the fetch can end only by giving up on redirects. Just the start
      // of that message is checked, since the rest is free to vary.
      LoopbackHttpServer::send_text(fd, "HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\n"
                                        "Connection: close\r\n\r\n");
    } else {
      LoopbackHttpServer::send_text(fd, ok_head(6) + "target");
    }
  });
  EXPECT_EQ(fetch(server.url("/missing"), "a.txt").error(), "Download failed: server returned 404 Not Found");
  EXPECT_EQ(fetch(server.url("/odd"), "a.txt").error(), "Download failed: server returned 599 <unknown status code>");
  auto loop = fetch(server.url("/loop"), "a.txt");
  ASSERT_FALSE(loop);
  EXPECT_TRUE(loop.error().starts_with("Download failed: ")) << loop.error();
  // Checked before the successful fetch below, while any file in the folder could only come from
  // one of the three failures.
  EXPECT_TRUE(names_in(downloads()).empty());
  auto moved = fetch(server.url("/moved"), "a.txt");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(slurp(downloads() / "a.txt"), "target");
}

TEST_F(DownloadsTest, SizeLimitIsInclusiveAndLeavesNothingBehind) {
  // Small enough that bodies one byte past the limit can really be sent.
  settings_.max_bytes = 1000;
  LoopbackHttpServer server([](int fd, const std::string& path) {
    if (path == "/exact") {
      LoopbackHttpServer::send_text(fd, ok_head(1000) + std::string(1000, 'e'));
    } else if (path == "/declared-over") {
      LoopbackHttpServer::send_text(fd, ok_head(1001) + std::string(1001, 'o'));
    } else {  // no declared length: the running total has to stop it
      // Without a length the body ends where the connection closes, so the excess is known only
      // once byte 1001 has arrived, when part of the file may already be written.
      LoopbackHttpServer::send_text(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(1001, 'u'));
    }
  });
  EXPECT_EQ(fetch(server.url("/exact"), "exact.bin").value(), (downloads() / "exact.bin").string());
  EXPECT_EQ(fs::file_size(downloads() / "exact.bin"), 1000u);
  EXPECT_EQ(fetch(server.url("/declared-over"), "d.bin").error(), "That file is too large to save");
  EXPECT_EQ(fetch(server.url("/undeclared"), "u.bin").error(), "That file is too large to save");
  // Both refused fetches must have cleaned up, including the one stopped while its body was
  // arriving.
  EXPECT_EQ(names_in(downloads()), std::set<std::string>{"exact.bin"});
}

TEST_F(DownloadsTest, DeclaredLengthAtTheTwoGibBoundary) {
  // 2 GiB is 2^31 bytes. The cases below rest on this exact value, hence an ASSERT.
  ASSERT_EQ(kMaxDownloadBytes, 2147483648ULL);
  settings_.max_bytes = kMaxDownloadBytes;
  LoopbackHttpServer server([](int fd, const std::string& path) {
    // Declares the size but ends the body early; nothing near 2 GiB is sent.
    const std::uint64_t length = path == "/over" ? kMaxDownloadBytes + 1 : kMaxDownloadBytes;
    // Seven bytes of body follow the large declared length, then the connection ends.
    LoopbackHttpServer::send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) +
                                          "\r\nConnection: close\r\n\r\npartial");
  });
  EXPECT_EQ(fetch(server.url("/over"), "big.iso").error(), "That file is too large to save");
  // Exactly 2 GiB passes the length test; the short body then fails the transfer.
  auto exact = fetch(server.url("/exact"), "big.iso");
  ASSERT_FALSE(exact);
  // "Interrupted" marks a failure after the response head was accepted, which is how this shows
  // that the length test let exactly 2 GiB through.
  EXPECT_TRUE(exact.error().starts_with("Download interrupted: ")) << exact.error();
  EXPECT_TRUE(names_in(downloads()).empty());
}

TEST_F(DownloadsTest, StalledTransferEndsAfterTheStallTimeout) {
  settings_.stall_timeout = std::chrono::seconds(1);
  // Declared before the server, so it is destroyed after it and the handler's reference stays
  // valid.
  Gate release;
  LoopbackHttpServer server([&](int fd, const std::string&) {
    LoopbackHttpServer::send_text(fd, ok_head(100) + "first bytes");
    // Holds the connection open without sending. Returning here would end the body early, which is
    // a different failure from a stall.
    release.wait();
  });
  auto stalled = fetch(server.url("/slow"), "slow.bin");
  // Opened before any assertion can leave the test, so the handler does not sit out its 20 seconds
  // while the server shuts down.
  release.open();
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error(), "Download interrupted: no data received for 1 s");

  // A server that never answers the request is ended the same way.
  Gate release_head;
  LoopbackHttpServer silent([&](int, const std::string&) { release_head.wait(); });
  auto silence = fetch(silent.url("/silent"), "silent.bin");
  release_head.open();
  // The wording differs from the stall above: no response head ever came, so the download "failed"
  // rather than being "interrupted".
  EXPECT_EQ(silence.error(), "Download failed: no data received for 1 s");
  EXPECT_TRUE(names_in(downloads()).empty());
}

TEST_F(DownloadsTest, ConcurrentDownloadsOfOneNameKeepTheirOwnFiles) {
  // Keeps the first two responses unfinished until both requests have arrived, so the two
  // downloads of one name really overlap.
  Gate both_in_flight;
  std::atomic<int> requests{0};
  Gate planted;
  LoopbackHttpServer server([&](int fd, const std::string& path) {
    // Each path gets its own digit repeated 50,000 times, so bytes from another download would
    // stand out in a saved file.
    const std::string body(50000, path == "/one" ? '1' : path == "/two" ? '2' : '3');
    LoopbackHttpServer::send_text(fd, ok_head(body.size()) + body.substr(0, 10));
    // True for the second request only; the third, sent later, makes the count 3 and waits on its
    // own gate.
    if (++requests == 2) both_in_flight.open();
    if (path == "/three") {
      planted.wait();
    } else {
      both_in_flight.wait();
    }
    LoopbackHttpServer::send_text(fd, body.substr(10));
  });
  auto one = std::async(std::launch::async, [&] { return fetch(server.url("/one"), "report.pdf"); });
  auto two = std::async(std::launch::async, [&] { return fetch(server.url("/two"), "report.pdf"); });
  auto a = one.get();
  auto b = two.get();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  // Which download gets the plain name depends on timing, so the test asks only that the names
  // differ and that together they are the expected pair.
  EXPECT_NE(a.value(), b.value());
  EXPECT_EQ(names_in(downloads()), (std::set<std::string>{"report.pdf", "report (1).pdf"}));
  for (const auto& saved : {a.value(), b.value()}) {
    const std::string content = slurp(saved);
    ASSERT_EQ(content.size(), 50000u) << saved;
    // Every character must equal the first one, which proves the two bodies were not mixed in one
    // file.
    EXPECT_EQ(content.find_first_not_of(content[0]), std::string::npos) << saved;
  }

  // A file that appears at the chosen name mid-transfer is not replaced.
  auto three = std::async(std::launch::async, [&] { return fetch(server.url("/three"), "late.txt"); });
  // Polls for up to 10 seconds (2000 times 5 ms), less than a gate's 20, so the server is still
  // holding the body back when the wait ends.
  for (int i = 0; i < 2000 && !fs::exists(downloads() / "late.vornpart"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(fs::exists(downloads() / "late.vornpart"));
  // The order matters: the file is planted after the transfer has begun and before the gate lets
  // it finish, so the name is free at the start and taken at the end.
  put_file(downloads() / "late.txt", "someone else's");
  planted.open();
  auto c = three.get();
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c.value(), (downloads() / "late (1).txt").string());
  EXPECT_EQ(slurp(downloads() / "late.txt"), "someone else's");
  EXPECT_EQ(slurp(downloads() / "late (1).txt"), std::string(50000, '3'));
}

// A download killed mid-body, a hundred times over: its in-progress file is
// taken over by the next attempt (never piled up beside it), and a finished
// download leaves only its file (unmarked). Things at the in-progress name
// that no download left are passed over, untouched.
TEST_F(DownloadsTest, KilledDownloadsLeaveOneInProgressFileThatTheNextTakesOver) {
  constexpr int kKills = 100;
  // Taking over depends on a mark kept in a user attribute; without it, each kill could leave
  // another file and the checks for a single one would not apply.
  if (!keeps_user_attributes(downloads())) {
    GTEST_SKIP() << "the temporary folder keeps no user attributes: a left file is never taken over there";
  }
  LoopbackHttpServer server([&](int fd, const std::string& path) {
    if (path == "/done") return LoopbackHttpServer::send_text(fd, ok_head(5) + "whole");
    // Ten bytes that tell this attempt from the one before, then silence
    // until the downloading process is gone.
    LoopbackHttpServer::send_text(fd, ok_head(50000) + std::string(10, path == "/0" ? 'a' : 'b'));
    char byte = 0;
    // Blocks until the peer closes or the connection fails. Killing the child closes its socket,
    // which is what frees this handler.
    while (::recv(fd, &byte, 1, 0) > 0) {
    }
  });
  // Compares the whole content with ten markers. If an attempt appended to the old part instead of
  // starting it over, the file would hold twenty bytes and never match.
  const auto holds_marker = [&](char marker) {
    for (const auto& entry : fs::directory_iterator(downloads())) {
      if (entry.path().extension() == ".vornpart" && slurp(entry.path()) == std::string(10, marker)) return true;
    }
    return false;
  };
  for (int attempt = 0; attempt < kKills; ++attempt) {
    // Even attempts are answered with 'a' and odd ones with 'b', so seeing the current marker
    // proves this attempt wrote the file and not the one before it.
    const std::string path = attempt % 2 == 0 ? "/0" : "/1";
    // Only the forking thread exists in the child. The server's threads go on in the parent, which
    // answers the child's request.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it neither runs on into the parent's part of the test nor
    // destroys its copies of the fixture and server.
    if (child == 0) {
      (void)fetch(server.url(path), "report.pdf");
      ::_exit(0);
    }
    bool seen = false;
    // Waits up to about 8 seconds of sleep (4000 times 2 ms) for this attempt's bytes to reach the
    // file; the assignment inside the condition keeps the last answer for the check below.
    for (int i = 0; i < 4000 && !(seen = holds_marker(path == "/0" ? 'a' : 'b')); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    // The child is killed and reaped before seen is checked, so a failed attempt does not leave a
    // process running.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(seen) << "attempt " << attempt;
    // Checked after every kill, so an extra in-progress file is reported at the attempt that made
    // it.
    ASSERT_EQ(names_in(downloads()), std::set<std::string>{"report.vornpart"}) << "attempt " << attempt;
  }
  auto done = fetch(server.url("/done"), "report.pdf");
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done.value(), (downloads() / "report.pdf").string());
  EXPECT_EQ(names_in(downloads()), std::set<std::string>{"report.pdf"});
  EXPECT_EQ(slurp(downloads() / "report.pdf"), "whole");
  // A size of 0 only asks for the attribute's length; a negative result means it cannot be read,
  // here because the finished file no longer carries the mark.
  EXPECT_LT(::getxattr((downloads() / "report.pdf").c_str(), "user.vorn.in_progress", nullptr, 0), 0);

  // A file saved under the in-progress name, a FIFO, a link and a file with
  // a second name there.
  put_file(downloads() / "mine.vornpart", "mine");
  put_file(temp_ / "elsewhere.txt", "keep me");
  // Opening a FIFO for writing normally waits for a reader, so a download that simply opened
  // whatever stood at this name could hang.
  ASSERT_EQ(::mkfifo((downloads() / "pipe.vornpart").c_str(), 0600), 0);
  fs::create_symlink(temp_ / "elsewhere.txt", downloads() / "link.vornpart");
  // A hard link looks like an ordinary file, but writing through it would change elsewhere.txt
  // under its other name. The link count is what tells it apart.
  fs::create_hard_link(temp_ / "elsewhere.txt", downloads() / "linked.vornpart");
  // Each ".txt" name maps to the planted entry of the same stem, as "mine.txt" does to
  // "mine.vornpart", so every fetch here meets an occupied in-progress name.
  for (const std::string stem : {"mine", "pipe", "link", "linked"}) {
    auto saved = fetch(server.url("/done"), stem + ".txt");
    ASSERT_TRUE(saved) << stem << ": " << saved.error();
    EXPECT_EQ(slurp(saved.value()), "whole") << stem;
  }
  EXPECT_EQ(slurp(downloads() / "mine.vornpart"), "mine");
  // Covers both the symbolic and the hard link, since writing through either would have changed
  // this file.
  EXPECT_EQ(slurp(temp_ / "elsewhere.txt"), "keep me");
  EXPECT_TRUE(fs::is_fifo(downloads() / "pipe.vornpart"));
  EXPECT_TRUE(fs::is_symlink(downloads() / "link.vornpart"));
}

TEST_F(DownloadsTest, LoopbackIsRefusedByDefault) {
  // Counted in the handler, so the test can tell a refusal made before any request from one made
  // after the server had answered.
  std::atomic<int> requests{0};
  LoopbackHttpServer server([&](int fd, const std::string&) {
    ++requests;
    LoopbackHttpServer::send_text(fd, ok_head(6) + "secret");
  });
  // Drops the fixture's loopback permission and goes back to the defaults.
  settings_ = DownloadSettings{};
  // Three ways to the same server: its own URL, a host name that must be resolved first, and the
  // IPv4-mapped IPv6 form. A check on the URL's text alone would have to know each spelling.
  for (const std::string& url : {server.url("/x"), "http://localhost:" + std::to_string(server.port()) + "/x",
                                 "http://[::ffff:127.0.0.1]:" + std::to_string(server.port()) + "/x"}) {
    EXPECT_EQ(fetch(url, "x.txt").error(), "Download failed: the address is local or private") << url;
  }
  EXPECT_EQ(requests.load(), 0);
  EXPECT_TRUE(names_in(downloads()).empty());
}

} // namespace
} // namespace vorn
