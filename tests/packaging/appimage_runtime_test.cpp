// Our AppImage runtime on an image made here: a shell AppRun, a large file
// that takes a moment to unpack, and a set-user-ID program. Killed starts
// leave nothing behind once the next start has run, in either mode; a mount
// lives exactly as long as AppRun; unpacked files keep no set-ID bits.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "minisign_keys.h"
#include "temp_dir.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::shell_quote;

constexpr const char* kAppRun = R"(#!/bin/sh
case "$1" in
  wait) echo "waiting $$"; exec sleep 600 ;;
  spawn) sleep 600 & echo "spawned $!"; exit 0 ;;
  *) echo "ran $APPDIR" ;;
esac
)";

// A start of the image in its own process group, its output on a pipe.
class Start {
 public:
  Start(const fs::path& image, const fs::path& tmp, bool unpacked, const std::string& arg) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(out[1], 1);
      ::setenv("TMPDIR", tmp.c_str(), 1);
      if (unpacked) ::setenv("APPIMAGE_EXTRACT_AND_RUN", "1", 1);
      ::execl(image.c_str(), image.c_str(), arg.c_str(), nullptr);
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    ::close(out[1]);
    out_ = ::fdopen(out[0], "r");
  }
  Start(const Start&) = delete;
  Start& operator=(const Start&) = delete;
  ~Start() {
    kill_group();
    if (out_ != nullptr) std::fclose(out_);
  }

  pid_t pid() const { return pid_; }
  std::string line() {
    char buffer[4096];
    if (out_ == nullptr || std::fgets(buffer, sizeof buffer, out_) == nullptr) return "";
    std::string text(buffer);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  // SIGKILL to the start alone; reaped.
  void kill_start() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }
  // SIGKILL to everything in its group.
  void kill_group() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    if (!reaped_) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  FILE* out_ = nullptr;
};

class AppImageRuntimeCleanup : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path runtime = fs::path(VORN_BUILD_DIR) / "packaging/appimage-runtime/vorn-appimage-runtime";
    ASSERT_TRUE(fs::exists(runtime)) << runtime;
    const fs::path app = dir_ / "AppDir";
    fs::create_directories(app / "usr/bin");
    fs::create_directories(tmp_);
    std::ofstream(app / "AppRun") << kAppRun;
    fs::permissions(app / "AppRun", fs::perms(0755));
    std::ofstream(app / "usr/bin/tool") << "#!/bin/sh\n";
    ASSERT_EQ(::chmod((app / "usr/bin/tool").c_str(), 06755), 0);
    // Random bytes do not compress: unpacking them takes long enough to be killed in.
    const auto made = testing::run_command(
        "head -c 48M /dev/urandom >" + shell_quote((app / "usr/payload").string()) + " && mksquashfs " +
        shell_quote(app.string()) + " " + shell_quote((dir_ / "image.sqfs").string()) +
        " -comp zstd -Xcompression-level 1 -noappend -quiet -no-progress >/dev/null && cat " +
        shell_quote(runtime.string()) + " " + shell_quote((dir_ / "image.sqfs").string()) + " >" +
        shell_quote(image_.string()) + " && chmod 755 " + shell_quote(image_.string()) + " 2>&1");
    ASSERT_EQ(made.status, 0) << made.out;
  }

  std::vector<std::string> left() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The unpacked copies in the temporary folder that carry our marker.
  std::vector<fs::path> marked_copies() const {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(tmp_)) {
      if (fs::exists(e.path() / ".vorn-appimage-run")) found.push_back(e.path());
    }
    return found;
  }
  static bool locked(const fs::path& marker) {
    const int fd = ::open(marker.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
  }
  // Every killed run's lock gone: a killed group's last process can outlive
  // its leader by a moment, and a copy still locked is one in use.
  bool copies_released() const {
    const auto copies = marked_copies();
    return std::none_of(copies.begin(), copies.end(),
                        [](const fs::path& copy) { return locked(copy / ".vorn-appimage-run"); });
  }
  bool mounted() const {
    return testing::run_output("grep -cF " + shell_quote(tmp_.string()) + " /proc/self/mountinfo") != "0\n";
  }
  // A plain start to its end, which must see it run.
  void run_once(bool unpacked) {
    Start start(image_, tmp_, unpacked, "run");
    EXPECT_TRUE(start.line().starts_with("ran " + tmp_.string())) << "the image did not run";
    EXPECT_EQ(start.wait(), 0);
  }

  testing::TempDir dir_;
  fs::path tmp_ = dir_ / "tmp";
  fs::path image_ = dir_ / "Test.AppImage";
};

TEST_F(AppImageRuntimeCleanup, TheNextStartRemovesKilledUnpackedRunsAndOnlyThose) {
  // Another program's folders of that name: one plain, one like ours without our marker.
  fs::create_directories(tmp_ / "appimage_extracted_other/usr");
  fs::create_directories(tmp_ / "appimage_extracted_bare");
  fs::permissions(tmp_ / "appimage_extracted_bare", fs::perms::owner_all);

  // Killed while it unpacks: a half-written copy stays until the next start.
  {
    Start start(image_, tmp_, true, "wait");
    ASSERT_TRUE(eventually([&] { return !marked_copies().empty(); }, std::chrono::seconds(20)));
    start.kill_group();
    EXPECT_EQ(marked_copies().size(), 1u);
    ASSERT_TRUE(eventually([&] { return copies_released(); }));
  }
  // The next start removes it; then it is killed together with what it runs.
  {
    Start start(image_, tmp_, true, "wait");
    ASSERT_TRUE(start.line().starts_with("waiting ")) << "AppRun did not start";
    EXPECT_EQ(marked_copies().size(), 1u) << "the half-written copy was left";
    start.kill_group();
    ASSERT_TRUE(eventually([&] { return copies_released(); }));
  }
  // A run whose runtime was killed while AppRun lives on: its copy is in use.
  Start orphaned(image_, tmp_, true, "wait");
  ASSERT_TRUE(orphaned.line().starts_with("waiting ")) << "AppRun did not start";
  ASSERT_EQ(marked_copies().size(), 1u) << "the killed run's copy was left";
  const auto in_use = marked_copies().front();
  orphaned.kill_start();

  run_once(true);
  EXPECT_EQ(marked_copies(), std::vector<fs::path>{in_use}) << "the copy in use was removed";
  EXPECT_TRUE(fs::exists(in_use / "usr/payload"));

  orphaned.kill_group();
  // The kill is delivered at once, the lock goes when the process is gone.
  ASSERT_TRUE(eventually([&] { return !locked(in_use / ".vorn-appimage-run"); }));
  run_once(false);  // a mounted start clears them too (or unpacks, where FUSE cannot be used)
  const std::vector<std::string> others{"appimage_extracted_bare", "appimage_extracted_other"};
  EXPECT_TRUE(eventually([&] { return left() == others; })) << ::testing::PrintToString(left());
}

TEST_F(AppImageRuntimeCleanup, UnpackedFilesKeepNoSetIdBits) {
  const auto extracted = testing::run_command("cd " + shell_quote(dir_.path().string()) + " && " +
                                              shell_quote(image_.string()) + " --appimage-extract 'usr/bin/*' 2>&1");
  ASSERT_EQ(extracted.status, 0) << extracted.out;
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "squashfs-root/usr/bin/tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// An unpacked start whose TMPDIR is mounted noexec says so, and unpacks nothing.
TEST_F(AppImageRuntimeCleanup, AnUnpackedStartOnANoexecTmpdirSaysSo) {
  const auto started = testing::run_command(
      "unshare --mount --propagation private sh -c 'mount -t tmpfs -o noexec tmpfs " +
      shell_quote(tmp_.string()) + " || exit 77; TMPDIR=" + shell_quote(tmp_.string()) +
      " APPIMAGE_EXTRACT_AND_RUN=1 " + shell_quote(image_.string()) +
      " run; echo \"status=$?\"; ls -A " + shell_quote(tmp_.string()) + "' 2>&1");
  if (started.out.empty() || started.out.find("status=") == std::string::npos) {
    GTEST_SKIP() << "no private mount namespace with a tmpfs here: " << started.out;
  }
  EXPECT_NE(started.out.find("TMPDIR is mounted noexec"), std::string::npos) << started.out;
  EXPECT_NE(started.out.find("cannot run from " + tmp_.string()), std::string::npos) << started.out;
  EXPECT_TRUE(started.out.ends_with("status=126\n")) << started.out << "(an unpacked copy was left or it ran)";
}

TEST_F(AppImageRuntimeCleanup, AMountLivesAsLongAsAppRunHoweverItsStartEnds) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/fuse here";
  const auto gone = [&] { return left().empty() && !mounted(); };
  // Killed as soon as its mount folder is there (before or after the mount is made), and again
  // once AppRun runs: the image server detaches the mount and removes the folder.
  for (int round = 0; round < 5; ++round) {
    Start start(image_, tmp_, false, "wait");
    ASSERT_TRUE(eventually([&] { return !left().empty(); })) << "no mount folder was made";
    start.kill_start();
    EXPECT_TRUE(eventually(gone)) << "round " << round << ": left " << left().size() << " entries";
  }
  {
    Start start(image_, tmp_, false, "wait");
    ASSERT_TRUE(start.line().starts_with("waiting ")) << "AppRun did not start";
    ASSERT_TRUE(mounted());
    start.kill_start();
    EXPECT_TRUE(eventually(gone)) << "the mount outlived a killed AppRun";
  }
  // A program AppRun started keeps every descriptor it inherited, yet the mount goes with AppRun.
  {
    Start start(image_, tmp_, false, "spawn");
    const std::string spawned = start.line();
    ASSERT_TRUE(spawned.starts_with("spawned ")) << spawned;
    EXPECT_EQ(start.wait(), 0);
    EXPECT_TRUE(eventually(gone)) << "a child of AppRun held the mount";
    // AppRun's orphan: signalled only while its number is still the sleep's.
    if (auto orphan = vorn::testing::ForeignProcess::find(std::stoi(spawned.substr(8)), "sleep 600")) {
      orphan->signal(SIGKILL);
    }
  }
  run_once(false);
  EXPECT_TRUE(eventually(gone));
}

} // namespace
} // namespace vorn
