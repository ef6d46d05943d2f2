// Status and uninstall over a private data directory; removal failures come
// from the file-system seam, since root ignores permissions.

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "../../desktop/log_capture.h"
#include "denoise/maxine_runtime/status.h"
#include "denoise/maxine_runtime/uninstall.h"
#include "maxine_test_support.h"
#include "mount_namespace.h"

namespace vorn::maxine {
namespace {

namespace fs = std::filesystem;

// Runs the status query, the uninstall and the deferred uninstall against real files in a
// temporary directory. Each test lays out a whole or damaged install, or swaps the host's
// remove_tree for one that fails, then checks the disk, the reported status and the captured log.
// The file .pending-uninstall is the state that links the calls: an uninstall that cannot remove
// the directory leaves it, status reports it as pending, and finish_deferred_uninstall, which
// plays the next program start, acts on it. These eight names and the one model file make up the
// nine files an install needs.
constexpr std::array<std::string_view, 8> kCoreFiles{
    "NVAudioEffects.dll", "nvafxdereverbdenoiser.dll", "cublas64_12.dll", "cublasLt64_12.dll",
    "cufft64_11.dll",     "nvrtc64_120_0.dll",         "nvinfer_10.dll",  "libcrypto-3-x64.dll"};

// GoogleTest builds a new fixture for each test, so the directory tree and a replaced remove_tree
// never carry over from one test to the next.
class MaxineFiles : public ::testing::Test {
 protected:
  fs::path dir() const { return recording_.runtime_dir(); }
  MaxineHost& host() { return recording_.host(); }

  // Every required file (10 bytes each), the licence text and, optionally, a record.
  void lay_out(bool with_record) {
    for (const auto name : kCoreFiles) testing::write_plain(dir() / "core" / std::string(name), "0123456789");
    testing::write_plain(dir() / "core" / "ThirdPartyLicenses.txt", "licence");
    testing::write_plain(dir() / "models" / "dereverb_denoiser_48k.trtpkg", "0123456789");
    // Passing false only skips the write; a record left by an earlier call stays on disk.
    if (with_record) {
      testing::write_plain(dir() / "install.json",
                           R"({"version":"2.1.0","arch":"ada","installed_at_unix":1700000000})");
    }
  }
  // A failed query is recorded as a test failure and yields a default status, so the caller's
  // later checks still run instead of reading an absent value.
  MaxineRuntimeStatus status() {
    auto result = maxine_runtime_status(host());
    EXPECT_TRUE(result) << result.error();
    return result ? result.value() : MaxineRuntimeStatus{};
  }

  maxine_testing::RecordingHost recording_;
};

// The stages build on one another in a single directory: nothing, files without a record, a full
// install, a linked file, a missing model, then a marker. Moving one changes the sizes the later
// ones expect.
TEST_F(MaxineFiles, StatusReportsWhatIsOnDisk) {
  // Compared as text, so key order and the explicit nulls are pinned too. Both directories are
  // named although nothing exists yet.
  EXPECT_EQ(core::json_encode(status()).dump(),
            R"({"installed":false,"version":null,"arch":null,"integrityOk":false,"installSizeBytes":null,"coreDir":")" +
                (dir() / "core").string() + R"(","modelDir":")" + (dir() / "models").string() + R"(","reason":null})");

  // All nine files are there, but without install.json that is not an install, and no size is
  // given.
  lay_out(false);
  auto s = status();
  EXPECT_FALSE(s.installed);
  EXPECT_FALSE(s.version);
  EXPECT_FALSE(s.installSizeBytes);
  ASSERT_TRUE(s.coreDir);

  lay_out(true);
  s = status();
  EXPECT_TRUE(s.installed);
  EXPECT_TRUE(s.integrityOk);
  EXPECT_EQ(s.version, "2.1.0");
  EXPECT_EQ(s.arch, "ada");
  const std::uint64_t record_bytes = fs::file_size(dir() / "install.json");
  // Nine required files of 10 bytes, 7 bytes of licence text and the record itself: 90 + 7 + the
  // size of install.json.
  EXPECT_EQ(s.installSizeBytes, 9 * 10 + 7 + record_bytes);

  // The licence text is not required; a link to a file counts but adds no bytes.
  fs::remove(dir() / "core" / "ThirdPartyLicenses.txt");
  testing::write_plain(recording_.data_dir() / "elsewhere.dll", "0123456789");
  // The file must go first, since create_symlink fails when the name is taken.
  fs::remove(dir() / "core" / "nvinfer_10.dll");
  fs::create_symlink(recording_.data_dir() / "elsewhere.dll", dir() / "core" / "nvinfer_10.dll");
  s = status();
  EXPECT_TRUE(s.installed);
  // One of the nine files is now a link and the licence is gone, so 8 * 10 bytes and the record
  // remain.
  EXPECT_EQ(s.installSizeBytes, 8 * 10 + record_bytes);

  // A directory in a file's place is missing; version and arch stay.
  fs::remove(dir() / "models" / "dereverb_denoiser_48k.trtpkg");
  fs::create_directory(dir() / "models" / "dereverb_denoiser_48k.trtpkg");
  s = status();
  EXPECT_FALSE(s.installed);
  EXPECT_FALSE(s.integrityOk);
  EXPECT_EQ(s.version, "2.1.0");
  EXPECT_EQ(s.arch, "ada");
  EXPECT_FALSE(s.installSizeBytes);

  // A marker makes it pending even with every file present.
  fs::remove(dir() / "models" / "dereverb_denoiser_48k.trtpkg");
  lay_out(true);
  testing::write_plain(dir() / ".pending-uninstall", dir().string());
  EXPECT_EQ(status(), pending_uninstall_status());
  // Unlike an empty install, a pending one names no directories.
  EXPECT_EQ(core::json_encode(status()).dump(),
            R"({"installed":false,"version":null,"arch":null,"integrityOk":false,"installSizeBytes":null,)"
            R"("coreDir":null,"modelDir":null,"reason":"pending_uninstall"})");
}

// The three texts lack installed_at_unix, are not JSON, and hold a negative time; each one must
// read as if there were no record.
TEST_F(MaxineFiles, RecordsMissingAKeyOrNotJsonAreNoRecord) {
  for (const std::string text : {R"({"version":"2.1.0","arch":"ada"})", "not json", R"({"version":"2.1.0","arch":"ada","installed_at_unix":-1})"}) {
    testing::write_plain(dir() / "install.json", text);
    EXPECT_FALSE(read_install_record(dir())) << text;
  }
  // Architecture names match exactly: a capital letter or a trailing space is enough to be
  // refused.
  EXPECT_FALSE(parse_gpu_arch("Ampere"));
  EXPECT_FALSE(parse_gpu_arch("ampere "));
  EXPECT_EQ(parse_gpu_arch("blackwell"), GpuArch::blackwell);
}

// The first call runs before anything has created the runtime directory, the second on a full
// install; both must report success.
TEST_F(MaxineFiles, UninstallRemovesTheDirectoryOrSucceedsWithoutOne) {
  ASSERT_TRUE(uninstall_maxine_runtime(host()));
  EXPECT_FALSE(fs::exists(dir()));
  lay_out(true);
  ASSERT_TRUE(uninstall_maxine_runtime(host()));
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(MaxineFiles, RemovalThatKeepsFailingIsDeferredToTheNextStart) {
  desktop_testing::LogCapture log;
  lay_out(true);
  std::vector<std::chrono::steady_clock::time_point> attempts;
  // Notes the time of each attempt and deletes nothing, so the files stay in place for the
  // deferral.
  host().remove_tree = [&attempts](const fs::path&) {
    attempts.push_back(std::chrono::steady_clock::now());
    return std::make_error_code(std::errc::device_or_resource_busy);
  };
  // Success here means the removal was done or put off; the marker checked below tells which.
  ASSERT_TRUE(uninstall_maxine_runtime(host()));
  // Checked before finish_deferred_uninstall runs, because that goes through the same stub and
  // would add to the list. Five attempts leave four gaps, each at least kRemovalPause long.
  ASSERT_EQ(attempts.size(), 5u);
  for (std::size_t i = 1; i < attempts.size(); ++i) EXPECT_GE(attempts[i] - attempts[i - 1], kRemovalPause);
  EXPECT_EQ(log.count("Studio files in use; deferring uninstall to next Vorn launch"), 1);
  EXPECT_EQ(testing::read_all(dir() / ".pending-uninstall"), dir().string());
  struct stat info{};
  ASSERT_EQ(::stat((dir() / ".pending-uninstall").c_str(), &info), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(status(), pending_uninstall_status());

  // Still locked at the next start: one warning, the marker stays.
  finish_deferred_uninstall(host());
  EXPECT_EQ(log.count("Could not finish deferred Studio uninstall yet; will retry next launch"), 1);
  EXPECT_TRUE(fs::exists(dir() / ".pending-uninstall"));

  // With real removal back, the marker left by the earlier call is enough to finish the job, and
  // it disappears along with the directory.
  host().remove_tree = remove_tree_on_disk;
  finish_deferred_uninstall(host());
  EXPECT_EQ(log.count("Finished deferred Studio-mode uninstall at startup"), 1);
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(MaxineFiles, RemovalThatFailsTwiceThenSucceedsLeavesNoMarker) {
  desktop_testing::LogCapture log;
  lay_out(true);
  int calls = 0;
  // Attempts one and two report busy and the third really deletes. Three calls, fewer than the
  // five of a full failure, show that the retries end at the first success.
  host().remove_tree = [&calls](const fs::path& path) {
    if (++calls <= 2) return std::make_error_code(std::errc::device_or_resource_busy);
    return remove_tree_on_disk(path);
  };
  ASSERT_TRUE(uninstall_maxine_runtime(host()));
  EXPECT_EQ(calls, 3);
  EXPECT_FALSE(fs::exists(dir()));
  EXPECT_EQ(log.count("deferring"), 0);
}

TEST_F(MaxineFiles, TheMarkerIsAFlagAndNeverNamesWhatIsDeleted) {
  desktop_testing::LogCapture log;
  // A whitespace marker goes without a line.
  lay_out(true);
  // Whitespace counts as no request: only the marker is removed and the install stays.
  testing::write_plain(dir() / ".pending-uninstall", " \n\t ");
  finish_deferred_uninstall(host());
  EXPECT_FALSE(fs::exists(dir() / ".pending-uninstall"));
  EXPECT_TRUE(fs::exists(dir() / "install.json"));
  EXPECT_TRUE(log.all().empty()) << log.all();

  // A marker naming another directory removes only the runtime directory.
  const fs::path other = recording_.data_dir() / "precious";
  testing::write_plain(other / "keep.txt", "keep");
  testing::write_plain(dir() / ".pending-uninstall", other.string());
  finish_deferred_uninstall(host());
  // The text in the marker is not used as a path: the directory it names is untouched, while the
  // runtime directory goes.
  EXPECT_EQ(testing::read_all(other / "keep.txt"), "keep");
  EXPECT_FALSE(fs::exists(dir()));

  // A runtime directory that is a link is removed as a link, never its target.
  testing::write_plain(other / "maxine-runtime" / ".pending-uninstall", "x");
  // The previous step removed the runtime directory, which frees its name for the link.
  fs::create_directory_symlink(other / "maxine-runtime", dir());
  ASSERT_TRUE(uninstall_maxine_runtime(host()));
  // symlink_status looks at the link itself. A plain exists would follow it and miss a link left
  // dangling.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir())));
  EXPECT_TRUE(fs::exists(other / "maxine-runtime" / ".pending-uninstall"));
}

// A deferral the disk cannot take (full, read-only) is reported, and an
// earlier marker stays whole: the pending state survives to the next start.
TEST_F(MaxineFiles, DeferralThatCannotBeRecordedFailsAndKeepsTheEarlierMarker) {
  const fs::path data = recording_.data_dir();
  // The mount below needs an existing directory as its mount point.
  fs::create_directories(data);
  // The body reports through its return value: 77 when a mount cannot be made, 1 to 4 for the
  // check that failed, 0 when both cases pass.
  vorn::testing::in_mount_namespace([&]() -> int {
    // A small file system of its own can be filled quickly and made read-only without touching the
    // rest of the disk.
    if (::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=256k") != 0) return 77;
    host().remove_tree = [](const fs::path&) { return std::make_error_code(std::errc::device_or_resource_busy); };
    const fs::path marker = dir() / ".pending-uninstall";
    struct Case {
      const char* name;
      std::function<bool()> break_disk;
      std::string error;
    };
    const std::vector<Case> cases = {
        {"full",
         [&] {
           std::ofstream filler(data / "filler", std::ios::binary);
           // Writes blocks until one fails. At most 64 blocks of 4096 bytes fit in 256k, so the
           // loop is short.
           const std::string block(4096, 'f');
           while (filler.write(block.data(), block.size())) {
           }
           return true;
         },
         "record deferred uninstall: No space left on device (os error 28)"},
        {"read-only",
         [&] { return ::mount(nullptr, data.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0; },
         "record deferred uninstall: Read-only file system (os error 30)"},
    };
    for (const Case& c : cases) {
      std::error_code ignored;
      // Gives back the space the full case used, so lay_out can write again; in the first round
      // there is no filler and the error is ignored. The read-only case has to come last, as
      // nothing can be written after it.
      fs::remove(data / "filler", ignored);
      lay_out(true);
      // The first uninstall records its marker while the disk still works; only the second one
      // meets the broken disk.
      if (!uninstall_maxine_runtime(host()) || testing::read_all(marker) != dir().string()) return 1;
      if (!c.break_disk()) return 77;
      const auto again = uninstall_maxine_runtime(host());
      if (again || again.error() != c.error) {
        std::fprintf(stderr, "%s: %s\n", c.name, again ? "success" : again.error().c_str());
        return 2;
      }
      // The marker must still hold the whole path. Truncating it before writing the new text would
      // leave it empty on a full disk and fail here.
      if (testing::read_all(marker) != dir().string() || status() != pending_uninstall_status()) {
        std::fprintf(stderr, "%s: marker now '%s'\n", c.name, testing::read_all(marker).c_str());
        return 3;
      }
      finish_deferred_uninstall(host());  // the next start: still pending
      if (!fs::exists(marker)) return 4;
    }
    return 0;
  });
}

} // namespace
} // namespace vorn::maxine
