// Installation: package tests, the privilege chain through recorder scripts,
// real dpkg and rpm runs into temporary roots, and AppImage replacement with
// real file-system faults (tmpfs and bind mounts in a private mount namespace).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include <vorn/core/text.h>
#include <vorn/updater/install.h>

#include "child_process.h"
#include "minisign_keys.h"
#include "mount_namespace.h"
#include "temp_dir.h"

namespace vorn::updater {
namespace {

namespace fs = std::filesystem;

using testing::read_all;

// The temporary stream is closed at the end of its statement, so the bytes are in the file before
// the mode is set. The mode is set explicitly, which makes it exact whatever the umask, and a file
// already at the path is overwritten.
void write_file(const fs::path& path, std::string_view bytes, fs::perms mode = fs::perms(0644)) {
  std::ofstream(path, std::ios::binary) << bytes;
  fs::permissions(path, mode);
}

// Callers take 0 as success, so a shell tool that is not there shows up as a non-zero result and
// not as an exception.
int sh(const std::string& command) { return testing::run_quietly(command); }

// A directory of its own for each object. The process id keeps test processes running at once
// apart, and the counter keeps several objects in one process apart. The object owns the tree and
// removes it with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    path_ = fs::path(::testing::TempDir()) / ("updater-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    // Process ids come round again, so a tree left by a run that crashed could have this name. It
    // is cleared first so that the checks for empty directories start from nothing.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~ScratchDir() { fs::remove_all(path_); }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

// Keeps an environment variable for the life of the test.
class EnvGuard {
 public:
  // The old value is copied before setenv runs, because the pointer from getenv may no longer be
  // valid once the variable is changed.
  EnvGuard(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // A variable that was unset before is unset again, not set to an empty string, since programs
  // may tell the two apart.
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name has to outlive the guard: a literal, or a string that is
  // neither changed nor moved meanwhile.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(UpdaterPackages, MagicTestsAndOutputSummary) {
  // The literal is split after \x7F because the E of ELF is itself a hex digit and would be read
  // into the escape. The string is 4 + 48 = 52 bytes long: refused at that length and accepted at
  // 53, so the length test is exact at its edge.
  std::string elf = "\x7F" "ELF" + std::string(48, 'x');
  EXPECT_FALSE(is_appimage(elf));
  EXPECT_TRUE(is_appimage(elf + "x"));
  // 4 bytes of magic and 92 of filling make 96, which is still refused. One byte more, 97, is
  // taken as a package.
  std::string rpm = std::string("\xED\xAB\xEE\xDB", 4) + std::string(92, '\0');
  EXPECT_FALSE(is_rpm_package(rpm));
  EXPECT_TRUE(is_rpm_package(rpm + "x"));
  // The archive magic alone is not enough: the first member has to be debian-binary, its name
  // padded with blanks to the 16 bytes of an ar header's name field. An archive that starts with
  // another member is refused.
  EXPECT_TRUE(is_deb_package("!<arch>\ndebian-binary   "));
  EXPECT_FALSE(is_deb_package("!<arch>\ncontrol.tar.gz "));
  EXPECT_TRUE(is_compressed_appimage("\x1F\x8B\x08"));

  Update update;
  update.executable_path = "/opt/App.AppImage";
  // The bytes refused by the tests above are refused by the installation as well, with the format
  // error and not a failure of a package tool.
  EXPECT_EQ(install_update(update, "!<arch>\ncontrol.tar.gz ", BundleKind::Deb).error().kind,
            ErrorKind::InvalidUpdaterFormat);
  EXPECT_EQ(install_update(update, rpm, BundleKind::Rpm).error().kind, ErrorKind::InvalidUpdaterFormat);

  const fs::path package = "/tmp/vornupd_deb_updateAbC123/package.deb";
  EXPECT_EQ(summarize_install_output("", package), "no error output");
  // Five lines go in. The blank one is dropped, the rest are trimmed, and the last three are
  // joined, so "one" falls out. The random directory name in the package path is replaced by a
  // fixed word.
  EXPECT_EQ(summarize_install_output("one\n  \ntwo /tmp/vornupd_deb_updateAbC123/package.deb\n three \nfour\n", package),
            "two <package> | three | four");
  const std::string long_line(450, 'x');
  // 450 characters are cut to 400 and the ellipsis is added, 401 in all.
  EXPECT_EQ(summarize_install_output(long_line, package), std::string(400, 'x') + "\u2026");
  // Tool output need not be valid UTF-8. A stray byte becomes the replacement character, so the
  // text can be shown and logged.
  EXPECT_EQ(summarize_install_output(std::string("bad \xff byte"), package), "bad \uFFFD byte");
}

// What the user is shown of a failed package tool: the lines naming what is
// missing, else its errors with dpkg's cause, else its last lines.
TEST(UpdaterPackages, TheInstallersReasonNamesWhatIsMissing) {
  const fs::path package = "/tmp/vornupd_deb_updateAbC123/package.deb";
  // At most three lines make up a reason. In the second case three of the four Depends lines fill
  // it, so neither the fourth nor the E: line appears. In the rpm case the line naming the missing
  // library comes first although the tool printed it last. A bare "Error:" says nothing and is
  // dropped. With no line of a known kind the last three lines are used.
  const struct {
    const char* output;
    const char* reason;
  } cases[] = {
      {"Reading package lists...\nBuilding dependency tree...\nNote, selecting 'vorn-desktop' instead of "
       "'/tmp/vornupd_deb_updateAbC123/package.deb'\nSome packages could not be installed. This may mean that you "
       "have\nrequested an impossible situation.\n\nThe following packages have unmet dependencies:\n vorn-desktop : "
       "Depends: vorn-test-absent but it is not installable\nE: Unable to correct problems, you have held broken "
       "packages.\n",
       "vorn-desktop : Depends: vorn-test-absent but it is not installable | E: Unable to correct problems, you "
       "have held broken packages."},
      {"The following packages have unmet dependencies:\n vorn-desktop : Depends: libone but it is not installable\n"
       "                Depends: libtwo but it is not going to be installed\n                Depends: libthree\n"
       "                Depends: libfour\nE: Unable to correct problems, you have held broken packages.\n",
       "vorn-desktop : Depends: libone but it is not installable | Depends: libtwo but it is not going to be "
       "installed | Depends: libthree"},
      {"Unpacking vorn-desktop (1.5.0) over (1.4.0) ...\ndpkg: error processing archive "
       "/tmp/vornupd_deb_updateAbC123/package.deb (--unpack):\n trying to overwrite '/usr/bin/x', which is also in "
       "package other 1.0\nErrors were encountered while processing:\n /tmp/vornupd_deb_updateAbC123/package.deb\n"
       "E: Sub-process /usr/bin/dpkg returned an error code (1)\n",
       "dpkg: error processing archive <package> (--unpack): | trying to overwrite '/usr/bin/x', which is also in "
       "package other 1.0 | E: Sub-process /usr/bin/dpkg returned an error code (1)"},
      {"error: Failed dependencies:\n\tlibfoo.so.1()(64bit) is needed by vorn-desktop-1.5.0-1.x86_64\n",
       "libfoo.so.1()(64bit) is needed by vorn-desktop-1.5.0-1.x86_64 | error: Failed dependencies:"},
      {"Error: \n Problem: conflicting requests\n  - nothing provides libfoo needed by vorn-desktop-1.5.0-1.x86_64\n",
       "- nothing provides libfoo needed by vorn-desktop-1.5.0-1.x86_64 | Problem: conflicting requests"},
      {"E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 812 (unattended-upgr)\n",
       "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 812 (unattended-upgr)"},
      {"one\ntwo\nthree\nfour\n", "two | three | four"},
      {"", "no error output"},
  };
  for (const auto& c : cases) EXPECT_EQ(install_failure_reason(c.output, package), c.reason) << c.output;
  // However long the tool's words, the reason stays within its bound.
  const std::string many = " vorn-desktop : Depends: " + std::string(5000, 'l') + "\n";
  // The count is of characters, not bytes: 400 and the ellipsis, although four lines of over 5000
  // characters each went in.
  EXPECT_EQ(core::scalar_count(install_failure_reason(many + many + many + many, package)), 401u);
}

// apt-get, dnf and zypper install a local package with its new dependencies;
// dpkg and rpm are what is left where they are missing.
TEST(UpdaterPackages, TheInstallerIsTheSystemsToolForLocalPackages) {
  ScratchDir scratch;
  const fs::path bin = scratch.path() / "bin", empty = scratch.path() / "empty";
  fs::create_directories(bin);
  fs::create_directories(empty);
  // Empty scripts are enough: this test looks at which command is chosen and runs none of them.
  for (const char* name : {"apt-get", "env", "dnf", "zypper"}) write_file(bin / name, "#!/bin/sh\n", fs::perms(0755));
  // The first entry is relative and the second directory is still empty, so a lookup has to get
  // past both to find the tools in the third.
  const std::string path = "relative:" + empty.string() + ":" + bin.string();

  const auto apt = deb_installer(path);
  EXPECT_EQ(apt.name, "apt-get");
  ASSERT_GE(apt.command.size(), 4u);
  // The variable is set through env on the command line because pkexec and sudo give the program
  // they start a reduced environment, in which a variable set by the application would be lost.
  EXPECT_EQ(apt.command[0], (bin / "env").string());
  EXPECT_EQ(apt.command[1], "DEBIAN_FRONTEND=noninteractive");
  EXPECT_EQ(apt.command[2], (bin / "apt-get").string());
  EXPECT_EQ(apt.command[3], "install");
  // Nobody can answer apt-get's questions here, so --yes has to. With --no-remove it stops instead
  // of removing other packages to make room for the update.
  for (const char* option : {"--yes", "--no-remove"}) {
    EXPECT_NE(std::find(apt.command.begin(), apt.command.end(), option), apt.command.end()) << option;
  }
  EXPECT_EQ(apt.by_hand, "sudo apt-get install ./FILE");
  // The fallbacks are found in the search path as well, else at their usual place.
  EXPECT_EQ(deb_installer(empty.string()).command, (std::vector<std::string>{"/usr/bin/dpkg", "-i"}));
  // From here on the directory called empty holds the two fallback tools. It stands before bin in
  // the search path, which the rpm checks below make use of.
  write_file(empty / "dpkg", "#!/bin/sh\n", fs::perms(0755));
  write_file(empty / "rpm", "#!/bin/sh\n", fs::perms(0755));
  EXPECT_EQ(deb_installer(empty.string()).command, (std::vector<std::string>{(empty / "dpkg").string(), "-i"}));
  EXPECT_EQ(deb_installer("relative").command, (std::vector<std::string>{"/usr/bin/dpkg", "-i"}));

  // rpm now lies in an earlier directory than dnf, yet dnf is chosen: the preference among tools
  // comes before the order of directories.
  EXPECT_EQ(rpm_installer(path).command, (std::vector<std::string>{(bin / "dnf").string(), "install", "--assumeyes"}));
  fs::remove(bin / "dnf");
  EXPECT_EQ(rpm_installer(path).command, (std::vector<std::string>{(bin / "zypper").string(), "--non-interactive",
                                                                   "install", "--allow-unsigned-rpm"}));
  // A file that may not be run is no tool.
  fs::permissions(bin / "zypper", fs::perms(0644));
  // Mode 0644 has no execute bit for anyone, so the file is no tool for root either and the result
  // does not depend on who runs the tests. The search then falls back to the rpm in the earlier
  // directory.
  EXPECT_EQ(rpm_installer(path).command,
            (std::vector<std::string>{(empty / "rpm").string(), "-U", "--nosignature"}));
  EXPECT_EQ(rpm_installer("relative").command, (std::vector<std::string>{"/usr/bin/rpm", "-U", "--nosignature"}));
}

TEST(UpdaterTempFiles, CandidatesAndDirectoryNames) {
  {
    // The guards live in a block of their own, so the real environment is back before the
    // temporary directory below is made.
    EnvGuard tmp("TMPDIR", "relative/tmp");
    EnvGuard cache("XDG_CACHE_HOME", "cache");
    EnvGuard home("HOME", "/home/someone");
    // A relative TMPDIR is kept as given, while a relative XDG_CACHE_HOME is ignored and .cache
    // under HOME takes its place. The executable's own folder comes last.
    EXPECT_EQ(temp_dir_candidates("/opt/app/App.AppImage"),
              (std::vector<fs::path>{"relative/tmp", "/home/someone/.cache", "/opt/app"}));
  }
  ScratchDir scratch;
  auto dir = create_temp_dir(scratch.path(), package_dir_prefix("deb"));
  ASSERT_TRUE(dir);
  const auto name = dir.value().path().filename().string();
  // Six characters follow the prefix, the same length that the recognition of leftover names asks
  // for.
  EXPECT_EQ(name.size(), std::string("vornupd_deb_update").size() + 6);
  // Only the owner may enter, so no other user can swap the package between its writing and its
  // installation with administrator rights.
  EXPECT_EQ(fs::status(dir.value().path()).permissions(), fs::perms(0700));
  // The path is copied first, because the object that knows it is moved away and destroyed on the
  // next line. Ownership goes with the move, so the directory is removed when the new owner ends
  // its scope.
  const auto path = dir.value().path();
  { TempDir dropped = std::move(dir).value(); }
  EXPECT_FALSE(fs::exists(path));
}

// A recorder for one program: appends its argv and stdin to the log, writes
// the configured error output, and exits with the configured code (or kills
// itself with the configured signal).
void recorder(const fs::path& bin, const std::string& name, const std::string& body = {}) {
  // A recorder made again under the same name replaces the earlier one, which is how a test
  // changes a program's behaviour half way. The body runs after the call is logged and before the
  // configured output, so a body that exits early still leaves its line in the log.
  const fs::path script = bin / name;
  std::ofstream out(script);
  // Helpers are called by absolute path because PATH holds only the test's bin directory. A
  // command substitution strips trailing newlines, so an x is added behind the input and cut off
  // again. Newlines are then logged as bars, keeping each call on one line: input "pw" and a
  // newline gives stdin=[pw|]. PKG in the error text stands for the last argument, the package
  // path. The signal comes before the exit code, so it wins when both are set.
  out << "#!/bin/sh\n"
      << "log=\"$RECORD_DIR/log\"\n"
      << "printf '%s' \"" << name << "\" >> \"$log\"; for a in \"$@\"; do printf ' [%s]' \"$a\" >> \"$log\"; done\n"
      << "input=$(/bin/cat; echo x); printf ' stdin=[%s]\\n' \"$(printf '%s' \"${input%x}\" | /usr/bin/tr '\\n' '|')\" >> \"$log\"\n"
      << "eval \"last=\\${$#}\"\n"
      << body << "\n"
      << "eval \"out=\\$OUT_" << name << "\"; [ -n \"$out\" ] && printf '%s' \"$out\"\n"
      << "eval \"err=\\$ERR_" << name << "\"; [ -n \"$err\" ] && printf '%b' \"$err\" | /bin/sed \"s|PKG|$last|\" >&2\n"
      << "eval \"sig=\\$SIG_" << name << "\"; [ -n \"$sig\" ] && /bin/kill -$sig $$\n"
      << "eval \"code=\\$EXIT_" << name << "\"; exit ${code:-0}\n";
  // The script has to be whole on disk and no longer open for writing before it is run: the system
  // refuses to execute a file that is being written.
  out.close();
  fs::permissions(script, fs::perms(0755));
}

// Runs the installation with a search path that holds nothing but what the test puts there. Tests
// put recorders into bin, set their behaviour in env_, call install() and read from the log which
// programs ran, with what, and in which order.
class PrivilegeChain : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(scratch_.path() / "bin");
    fs::create_directories(scratch_.path() / "tmp");
    // With the test's bin as the whole search path, a program without a recorder counts as not
    // installed, whatever the machine has.
    env_.emplace_back("PATH", (scratch_.path() / "bin").string());
    env_.emplace_back("RECORD_DIR", scratch_.path().string());
    // The package directory is made in here, which is what lets temp_empty() tell whether it was
    // removed.
    env_.emplace_back("TMPDIR", (scratch_.path() / "tmp").string());
    update_.executable_path = scratch_.path() / "app" / "App";
  }
  void set(const std::string& name, const std::string& value) { vars_.emplace_back(name.c_str(), value); }

  // The variables are set for the length of this call only, so the test's own shell commands keep
  // the real environment. The guards point into the names in env_, which must not change while
  // they live. They are applied in order, so a later entry of the same name wins.
  core::Expected<void, Error> install(std::string_view bytes = deb()) {
    std::vector<std::unique_ptr<EnvGuard>> guards;
    for (auto& [name, value] : env_) guards.push_back(std::make_unique<EnvGuard>(name.c_str(), value));
    return install_update(update_, bytes, BundleKind::Deb);
  }
  // One string for each program started, oldest first. Recorders append, so calls of a second
  // install() follow those of the first unless the test removes the log in between.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    std::istringstream in(read_all(scratch_.path() / "log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  [[nodiscard]] bool temp_empty() const { return fs::is_empty(scratch_.path() / "tmp"); }
  // Just enough to pass the test for a Debian package. It could not be installed, but recorders
  // never open it.
  static std::string deb() { return "!<arch>\ndebian-binary   1"; }

  ScratchDir scratch_;
  // SetUp puts PATH, RECORD_DIR and TMPDIR at positions 0, 1 and 2. Tests rely on that order when
  // they rebuild the list or extend PATH.
  std::vector<std::pair<std::string, std::string>> env_;
  std::vector<EnvGuard> vars_;
  Update update_;
};

TEST_F(PrivilegeChain, PkexecDecidesUnlessItIsMissing) {
  const fs::path bin = scratch_.path() / "bin";
  // The dialog and sudo are there as well, so a log with one line shows that the chain stopped at
  // pkexec and did not merely lack the others.
  recorder(bin, "pkexec");
  recorder(bin, "zenity");
  recorder(bin, "sudo");
  ASSERT_TRUE(install());
  auto log = calls();
  ASSERT_EQ(log.size(), 1u);
  // Neither apt-get nor dpkg is in the search path, so the command is dpkg at its usual place.
  EXPECT_TRUE(log[0].starts_with("pkexec [/usr/bin/dpkg] [-i] [" + (scratch_.path() / "tmp").string() + "/vornupd_deb_update"))
      << log[0];
  EXPECT_TRUE(log[0].ends_with("/package.deb] stdin=[]")) << log[0];
  EXPECT_TRUE(temp_empty());

  fs::remove(scratch_.path() / "log");
  // pkexec exits with 126 when the user dismisses its dialog. That is an answer, so the chain ends
  // there: asking again through zenity or sudo would go against it.
  env_.emplace_back("EXIT_pkexec", "126");
  EXPECT_EQ(install().error().kind, ErrorKind::AuthenticationFailed);
  EXPECT_EQ(calls().size(), 1u);

  fs::remove(scratch_.path() / "log");
  // Any other code is taken as the package tool's own, passed on by pkexec. The tool did run, so
  // trying another way to get rights would only repeat the failure.
  env_.back() = {"EXIT_pkexec", "1"};
  env_.emplace_back("ERR_pkexec", "dpkg: error\\nfile PKG broken\\nend\\n");
  const auto failed = install();
  EXPECT_EQ(failed.error().kind, ErrorKind::PackageInstallFailed);
  // The tool's reason is the user's, not only the log's.
  EXPECT_EQ(failed.error().display(), "Failed to install package: dpkg: error");
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_TRUE(temp_empty());

  fs::remove(scratch_.path() / "log");
  // The recorder kills itself before it reaches its exit code. A death by signal has to count as a
  // failed installation too, not as success for want of a code.
  env_.emplace_back("SIG_pkexec", "TERM");
  EXPECT_EQ(install().error().kind, ErrorKind::PackageInstallFailed);
}

TEST_F(PrivilegeChain, PasswordPromptsThenSudo) {
  const fs::path bin = scratch_.path() / "bin";
  recorder(bin, "zenity");
  recorder(bin, "kdialog");
  recorder(bin, "sudo");
  // No pkexec at all: zenity's password, blanks kept, reaches sudo -S.
  env_.emplace_back("OUT_zenity", " secret \n");
  ASSERT_TRUE(install());
  auto log = calls();
  // zenity gave a password, so kdialog is not asked although it is there.
  ASSERT_EQ(log.size(), 2u) << ::testing::PrintToString(log);
  EXPECT_TRUE(log[0].starts_with("zenity [--password] [--title=Authentication Required] [--text=Enter your password "
                                 "to install the update:]"));
  EXPECT_TRUE(log[1].starts_with("sudo [-S] [/usr/bin/dpkg] [-i] ["));
  // The bar is the newline that ends the password for sudo -S. The blanks on both sides belong to
  // the password: trimming them would make a correct one fail.
  EXPECT_TRUE(log[1].ends_with("stdin=[ secret |]")) << log[1];

  // pkexec refuses to act (127), zenity cancelled, kdialog answers, sudo -S
  // refuses the password, plain sudo -n runs.
  recorder(bin, "pkexec");
  fs::remove(scratch_.path() / "log");
  // The first three entries are kept and the rest replaced, so zenity's password from the first
  // part is gone.
  env_ = {env_[0], env_[1], env_[2], {"EXIT_pkexec", "127"}, {"EXIT_zenity", "1"}, {"OUT_kdialog", "pw"},
          {"EXIT_sudo", "0"}};
  // The body refuses only sudo -S. The refused call is still logged, and sudo with other options
  // goes on to EXIT_sudo and succeeds.
  recorder(bin, "sudo", "[ \"$1\" = -S ] && exit 1");
  ASSERT_TRUE(install());
  log = calls();
  // The five calls are pkexec, zenity, kdialog, sudo -S and sudo -n, in that order.
  ASSERT_EQ(log.size(), 5u);
  EXPECT_TRUE(log[2].starts_with("kdialog [--password] [Enter your password to install the update:]"));
  EXPECT_TRUE(log[3].starts_with("sudo [-S]"));
  // With -n sudo never asks for a password. It succeeds only where the user needs none, so it
  // cannot hang on a terminal nobody sees.
  EXPECT_TRUE(log[4].starts_with("sudo [-n] [/usr/bin/dpkg] [-i]")) << log[4];
  EXPECT_TRUE(temp_empty());

  // Nothing to ask with and no sudo: Io, naming what is missing and how to
  // install the update by hand.
  fs::remove(bin / "sudo");
  fs::remove(bin / "pkexec");
  fs::remove(bin / "zenity");
  fs::remove(bin / "kdialog");
  // The address appears in the error text, where it tells the user what to fetch by hand.
  update_.download_url = *core::parse_url("https://releases.example/vorn_1.5.0_amd64.deb");
  const auto none = install();
  ASSERT_FALSE(none);
  // No program could be started at all, so this is Io. PackageInstallFailed is for the case where
  // one ran and failed, as further down.
  EXPECT_EQ(none.error().kind, ErrorKind::Io);
  EXPECT_EQ(none.error().display(),
            "No program can ask for the administrator rights the update needs (pkexec is not installed; neither "
            "zenity nor kdialog is installed to ask for the password; sudo is not installed). Install pkexec "
            "(polkit) to update from the application, or update by hand: download "
            "https://releases.example/vorn_1.5.0_amd64.deb and install it as root with `dpkg -i FILE`");
  EXPECT_TRUE(temp_empty());

  // sudo there but wanting a password no one can give: its reason reaches the user.
  recorder(bin, "sudo");
  // The list still has EXIT_sudo set to 0 from above. This entry comes later, so it is the one in
  // force.
  env_.emplace_back("EXIT_sudo", "1");
  env_.emplace_back("ERR_sudo", "sudo: a password is required\n");
  const auto refused = install();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::PackageInstallFailed);
  EXPECT_TRUE(refused.error().display().starts_with("Failed to install package: "));
  // What sudo said comes first, and the reasons why nothing could ask for the password follow in
  // brackets.
  EXPECT_NE(refused.error().display().find("sudo: a password is required (pkexec is not installed;"), std::string::npos)
      << refused.error().display();
  EXPECT_TRUE(temp_empty());
}

TEST_F(PrivilegeChain, APkexecThatAskedAndWasRefusedIsAnAuthenticationFailure) {
  const fs::path bin = scratch_.path() / "bin";
  recorder(bin, "pkexec");
  recorder(bin, "zenity");
  recorder(bin, "sudo");
  // polkit's own words when the user was asked and refused (or may not act at all).
  env_.emplace_back("EXIT_pkexec", "127");
  // The exit code is 127, the same that let the chain go on in the test before. Only the words on
  // the error output tell a refusal from a pkexec that could not ask.
  env_.emplace_back("ERR_pkexec", "Error executing command as another user: Not authorized\n\nThis incident has "
                                  "been reported.\n");
  EXPECT_EQ(install().error().kind, ErrorKind::AuthenticationFailed);
  EXPECT_EQ(calls().size(), 1u) << "went on to another prompt after a refusal";

  // No agent to ask with: the next way is tried.
  fs::remove(scratch_.path() / "log");
  // The last entry is the error text. The exit code stays at 127, so the different outcome comes
  // from the words alone.
  env_.back() = {"ERR_pkexec", "Error executing command as another user: No authentication agent found.\n"};
  env_.emplace_back("OUT_zenity", "pw");
  ASSERT_TRUE(install());
  const auto log = calls();
  // One call each for pkexec, zenity and sudo -S.
  ASSERT_EQ(log.size(), 3u) << ::testing::PrintToString(log);
  EXPECT_TRUE(log[1].starts_with("zenity ")) << log[1];
  EXPECT_TRUE(log[2].starts_with("sudo [-S]")) << log[2];
  EXPECT_TRUE(temp_empty());
}

// With apt-get on the path the .deb goes to it, and what it says of a
// dependency that cannot be had reaches the user.
TEST_F(PrivilegeChain, ADebGoesToAptGetWhoseReasonTheUserSees) {
  const fs::path bin = scratch_.path() / "bin";
  recorder(bin, "pkexec");
  // These two need only exist and be executable. The pkexec recorder logs its arguments without
  // running them, so neither is started.
  write_file(bin / "apt-get", "#!/bin/sh\n", fs::perms(0755));
  write_file(bin / "env", "#!/bin/sh\n", fs::perms(0755));
  ASSERT_TRUE(install());
  auto log = calls();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("pkexec [" + (bin / "env").string() + "] [DEBIAN_FRONTEND=noninteractive] [" +
                                 (bin / "apt-get").string() + "] [install] [--yes]"))
      << log[0];
  EXPECT_TRUE(log[0].ends_with("/package.deb] stdin=[]")) << log[0];

  // 100 is apt-get's code for an error. Coming through pkexec, it must be read as the tool's
  // failure and not as a refused permission.
  env_.emplace_back("EXIT_pkexec", "100");
  env_.emplace_back("ERR_pkexec", "The following packages have unmet dependencies:\\n vorn-desktop : Depends: "
                                  "vorn-test-absent but it is not installable\\nE: Unable to correct problems, you "
                                  "have held broken packages.\\n");
  const auto failed = install();
  ASSERT_FALSE(failed);
  // The heading line about unmet dependencies is left out. The line naming the missing package
  // comes first, then apt-get's own error.
  EXPECT_EQ(failed.error().display(),
            "Failed to install package: vorn-desktop : Depends: vorn-test-absent but it is not installable | E: "
            "Unable to correct problems, you have held broken packages.");
  EXPECT_TRUE(temp_empty());
}

// The free descriptor numbers below `limit`.
int free_descriptors_below(int limit) {
  // fcntl with F_GETFD fails on a number that is not open. Asking this way opens nothing, so the
  // count does not disturb what it measures.
  int free = 0;
  for (int fd = 0; fd < limit; ++fd) free += ::fcntl(fd, F_GETFD) == -1 ? 1 : 0;
  return free;
}

TEST_F(PrivilegeChain, DescriptorsRunningOutPartWayAreGivenBack) {
  // With two descriptors left, each program's first pipe is made and its
  // second is not. What was made is given back every time, so the package
  // directory can still be removed at the end.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The limit is lowered in a child because the hard limit goes down with it and could not be
  // raised again without privilege. The child leaves by _exit on each path, so the fixture's
  // destructor does not remove the scratch directory under the parent and no test output is
  // written twice.
  if (child == 0) {
    (void)install();  // nothing can be launched; warms up what opens files once
    // The limit grows by one until exactly two numbers below it are free. With only 0, 1 and 2
    // open, a limit of 3 leaves none, 4 leaves one and 5 leaves two.
    int limit = 0;
    while (free_descriptors_below(limit) < 2) ++limit;
    const rlimit low{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) ::_exit(77);
    const auto result = install();
    if (result || result.error().kind != ErrorKind::Io) ::_exit(3);
    // The same two numbers have to be free as before the call. A pipe end left open on the failure
    // path would make it fewer.
    if (free_descriptors_below(limit) != 2) ::_exit(1);
    if (!temp_empty()) ::_exit(2);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit code means something only for a child that exited, so a crash is caught here first.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "the descriptor limit cannot be lowered here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: descriptors kept, 2: the package directory was left, 3: another result";
}

// pkexec is there but no polkit agent runs to ask: the user is told that,
// not to install pkexec.
TEST_F(PrivilegeChain, APkexecWithoutAnAgentIsNamedAsSuch) {
  const fs::path bin = scratch_.path() / "bin";
  // zenity and kdialog are left out on purpose, so after pkexec only sudo remains and the message
  // has to account for both gaps.
  recorder(bin, "pkexec");
  recorder(bin, "sudo");
  env_.emplace_back("EXIT_pkexec", "127");
  env_.emplace_back("ERR_pkexec", "Error executing command as another user: No authentication agent found.\\n");
  env_.emplace_back("EXIT_sudo", "1");
  env_.emplace_back("ERR_sudo", "sudo: a password is required\\n");
  update_.download_url = *core::parse_url("https://releases.example/vorn_1.5.0_amd64.deb");
  const auto failed = install();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::PackageInstallFailed);
  // sudo is not named among the missing programs because it ran, and its words open the message.
  // The advice is to start an agent, since installing pkexec would change nothing here.
  EXPECT_EQ(failed.error().display(),
            "Failed to install package: sudo: a password is required (pkexec is installed, but no polkit "
            "authentication agent is running to ask for your password; neither zenity nor kdialog is installed to "
            "ask for the password). Start your desktop's polkit authentication agent (most desktops start one when "
            "you log in) to update from the application, or update by hand: download "
            "https://releases.example/vorn_1.5.0_amd64.deb and install it as root with `dpkg -i FILE`");
}

TEST_F(PrivilegeChain, RealDpkgAndRpmIntoTemporaryRoots) {
  const fs::path root = scratch_.path() / "root";
  const fs::path bin = scratch_.path() / "bin";
  // dpkg works on another root only if its database is there. An empty status file stands for a
  // system with no packages installed.
  fs::create_directories(root / "var/lib/dpkg/info");
  fs::create_directories(root / "var/lib/dpkg/updates");
  write_file(root / "var/lib/dpkg/status", "");
  const fs::path tree = scratch_.path() / "deb";
  fs::create_directories(tree / "DEBIAN");
  fs::create_directories(tree / "opt/vorn-test");
  // Architecture all lets the package install on any machine.
  write_file(tree / "DEBIAN/control",
             "Package: vorn-test\nVersion: 1.0\nArchitecture: all\nMaintainer: t <t@t>\nDescription: t\n");
  write_file(tree / "opt/vorn-test/file", "hello\n");
  ASSERT_EQ(sh("dpkg-deb --build " + tree.string() + " " + (scratch_.path() / "t.deb").string()), 0);
  {
    // Stands in for pkexec by running the real tools on the test's root without privilege. The
    // first argument is the program. If it is env, that and the assignment are dropped. If it is
    // apt-get, the arguments shrink to -i and the last one, the package path, for dpkg. exec hands
    // the tool's own exit code to the installer, and any other program fails with 1.
    std::ofstream out(bin / "pkexec");
    // apt-get's part (the archives) is the bare-system tests'; here its
    // package goes to dpkg on the root.
    out << "#!/bin/sh\nprog=$1; shift\n"
        << "case \"$prog\" in */env) shift; prog=$1; shift ;; esac\n"
        << "case \"$prog\" in */apt-get) eval \"set -- -i \\${$#}\"; prog=dpkg ;; esac\n"
        << "case \"$prog\" in */dpkg | */rpm) prog=${prog##*/} ;; esac\n"
        << "if [ \"$prog\" = dpkg ]; then exec /usr/bin/dpkg --root=" << root.string() << " --admindir=" << root.string()
        << "/var/lib/dpkg --log=/dev/null --force-script-chrootless --force-not-root \"$@\"; fi\n"
        << "if [ \"$prog\" = rpm ]; then exec /usr/bin/rpm --root " << root.string() << " --nodeps \"$@\"; fi\nexit 1\n";
  }
  fs::permissions(bin / "pkexec", fs::perms(0755));
  // The real tools look for helpers in the search path, so the system directories are added. The
  // test's bin stays in front, which makes its pkexec the one that is found.
  env_[0].second += ":/usr/bin:/bin:/usr/sbin:/sbin";
  ASSERT_TRUE(install(read_all(scratch_.path() / "t.deb")));
  EXPECT_EQ(read_all(root / "opt/vorn-test/file"), "hello\n");
  EXPECT_TRUE(temp_empty());

  const fs::path top = scratch_.path() / "rpmbuild";
  fs::create_directories(top / "SPECS");
  write_file(top / "SPECS/t.spec",
             "Name: vorn-rpm-test\nVersion: 1.0\nRelease: 1\nSummary: t\nLicense: MIT\nBuildArch: noarch\n"
             "%description\nt\n%install\nmkdir -p %{buildroot}/opt/vorn-rpm\necho rpm > %{buildroot}/opt/vorn-rpm/file\n"
             "%files\n/opt/vorn-rpm/file\n");
  // Not every machine has rpmbuild. The Debian half has already been checked by then, so only the
  // rest is skipped.
  if (sh("rpmbuild --define '_topdir " + top.string() + "' --define '_build_id_links none' -bb " +
         (top / "SPECS/t.spec").string()) != 0) {
    GTEST_SKIP() << "rpmbuild failed";
  }
  // Makes an empty rpm database inside the root for the installation to record the package in.
  ASSERT_EQ(sh("rpm --root " + root.string() + " --initdb"), 0);
  const auto rpm = read_all(top / "RPMS/noarch/vorn-rpm-test-1.0-1.noarch.rpm");
  // install() always passes the Debian kind, so its environment is built here by hand for the rpm.
  // These guards last until the end of the test.
  std::vector<std::unique_ptr<EnvGuard>> guards;
  for (auto& [name, value] : env_) guards.push_back(std::make_unique<EnvGuard>(name.c_str(), value));
  ASSERT_TRUE(install_update(update_, rpm, BundleKind::Rpm));
  EXPECT_EQ(read_all(root / "opt/vorn-rpm/file"), "rpm\n");
  EXPECT_TRUE(temp_empty());
}

// The application folder holds one old image, a copy of /bin/true, and the new images are mostly
// copies of /bin/false: real executables that can be told apart by their bytes. Each test checks
// the content at the path and that nothing else was left beside it.
class AppImageInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(scratch_.path() / "app");
    fs::create_directories(scratch_.path() / "tmp");
    exe_ = scratch_.path() / "app" / "App.AppImage";
    // 0751 is an unusual mode, so finding it again after an update shows that it was carried over
    // and is not a default.
    write_file(exe_, read_all("/bin/true"), fs::perms(0751));
    update_.executable_path = exe_;
  }
  // The old image is backed up under the temporary directory and the new one is written beside the
  // executable, so both places are looked at. The application folder must hold exactly one entry.
  [[nodiscard]] bool no_leftovers() const {
    return fs::is_empty(scratch_.path() / "tmp") &&
           std::distance(fs::directory_iterator(scratch_.path() / "app"), fs::directory_iterator()) == 1;
  }
  // Packs the entries in the order given, which matters to the tests where several could match.
  // The second string picks what is made: "link" a symbolic link, "image" an executable, anything
  // else a short text. The tree is emptied first, so nothing from an earlier call gets in.
  std::string targz(const std::vector<std::pair<std::string, std::string>>& entries) {
    const fs::path tree = scratch_.path() / "tree";
    fs::remove_all(tree);
    fs::create_directories(tree);
    std::string names;
    for (const auto& [name, kind] : entries) {
      fs::create_directories((tree / name).parent_path());
      if (kind == "link") {
        fs::create_symlink("/bin/false", tree / name);
      } else {
        write_file(tree / name, kind == "image" ? read_all("/bin/false") : "readme", fs::perms(0755));
      }
      names += " " + name;
    }
    const fs::path out = scratch_.path() / "pkg.tar.gz";
    EXPECT_EQ(sh("tar -C " + tree.string() + " -czf " + out.string() + names), 0);
    return read_all(out);
  }

  ScratchDir scratch_;
  fs::path exe_;
  Update update_;
};

TEST_F(AppImageInstall, ReplacesInPlaceKeepingTheMode) {
  EnvGuard tmp("TMPDIR", (scratch_.path() / "tmp").string());
  const auto image = read_all("/bin/false");
  ASSERT_TRUE(install_update(update_, image, BundleKind::AppImage));
  EXPECT_EQ(read_all(exe_), image);
  EXPECT_EQ(fs::status(exe_).permissions(), fs::perms(0751));
  EXPECT_TRUE(no_leftovers());

  const auto before = read_all(exe_);
  // 52 bytes with the right magic are one too few for an image, so the length is checked and not
  // just the beginning.
  EXPECT_EQ(install_update(update_, image.substr(0, 52), BundleKind::AppImage).error().kind,
            ErrorKind::InvalidUpdaterFormat);
  EXPECT_EQ(install_update(update_, targz({{"README", "text"}}), BundleKind::AppImage).error().kind,
            ErrorKind::BinaryNotFoundInArchive);
  // Each entry misses by one thing: x.AppImage is a symbolic link, App.appimage has the wrong
  // case, and .AppImage has nothing before the extension.
  EXPECT_EQ(install_update(update_, targz({{"README", "text"}, {"x.AppImage", "link"}, {"App.appimage", "image"},
                                           {".AppImage", "image"}}),
                           BundleKind::AppImage)
                .error()
                .kind,
            ErrorKind::BinaryNotFoundInArchive);
  EXPECT_EQ(read_all(exe_), before);
  EXPECT_TRUE(no_leftovers());

  // The old mode is now 0700, so that the 0755 expected afterwards can only have come from the
  // archive.
  write_file(exe_, read_all("/bin/true"), fs::perms(0700));
  // Two entries match by name and the first is taken. The second holds plain text, so the content
  // shows which one was used, and the folders within the archive do not matter.
  ASSERT_TRUE(install_update(update_, targz({{"README", "text"}, {"bin/App.AppImage", "image"}, {"other/App.AppImage", "text"}}),
                             BundleKind::AppImage));
  EXPECT_EQ(read_all(exe_), image);
  EXPECT_EQ(fs::status(exe_).permissions(), fs::perms(0755));  // the archive's bits
  EXPECT_TRUE(no_leftovers());

  update_.executable_path = scratch_.path() / "app" / "missing.AppImage";
  // The bytes are no package either, yet the error is Io and not the format: the missing
  // executable is noticed first.
  EXPECT_EQ(install_update(update_, "not a package", BundleKind::AppImage).error().kind, ErrorKind::Io);
}

TEST_F(AppImageInstall, AnImageEntryThatIsAHardLinkIsNotUnpackedAsAnEmptyImage) {
  // tar keeps a second name of one file as a link entry without data: taken
  // as a file, it would put an empty image in the old one's place.
  EnvGuard tmp("TMPDIR", (scratch_.path() / "tmp").string());
  const fs::path tree = scratch_.path() / "linked";
  fs::create_directories(tree);
  write_file(tree / "real.bin", read_all("/bin/false"), fs::perms(0755));
  fs::create_hard_link(tree / "real.bin", tree / "App.AppImage");
  const fs::path out = scratch_.path() / "linked.tar.gz";
  // real.bin is named first, so tar stores the data under that name and App.AppImage becomes the
  // link entry. In the other order the image would be an ordinary file and the test would prove
  // nothing.
  ASSERT_EQ(sh("tar -C " + tree.string() + " -czf " + out.string() + " real.bin App.AppImage"), 0);
  const auto before = read_all(exe_);
  const auto result = install_update(update_, read_all(out), BundleKind::AppImage);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::BinaryNotFoundInArchive);
  EXPECT_EQ(read_all(exe_), before);
  EXPECT_TRUE(no_leftovers());
}

TEST_F(AppImageInstall, AnArchiveCutInsideTheImageLeavesTheOldImage) {
  // The unpacking fails part way through the image's data: Io, the old image
  // in place, and nothing of the half-written new one left.
  EnvGuard tmp("TMPDIR", (scratch_.path() / "tmp").string());
  const fs::path tree = scratch_.path() / "big";
  fs::create_directories(tree);
  std::string image = "\x7F" "ELF";
  // Pseudo-random bytes barely compress, so the archive stays about as large as the 4 MiB image
  // and a cut by length falls into its data. The unsigned product wraps, which is well defined.
  for (std::uint32_t x = 1; image.size() < (4 << 20); x = x * 1103515245 + 12345) image.push_back(static_cast<char>(x >> 24));
  write_file(tree / "App.AppImage", image, fs::perms(0755));
  const fs::path out = scratch_.path() / "big.tar.gz";
  ASSERT_EQ(sh("tar -C " + tree.string() + " -czf " + out.string() + " App.AppImage"), 0);
  const auto archive = read_all(out);
  const auto before = read_all(exe_);
  // One cut in the middle, and one 64 bytes before the end, when almost everything has been
  // unpacked and a partial image looks nearly complete.
  for (const std::size_t kept : {archive.size() / 2, archive.size() - 64}) {
    SCOPED_TRACE(kept);
    const auto result = install_update(update_, archive.substr(0, kept), BundleKind::AppImage);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::Io) << result.error().display();
    EXPECT_EQ(read_all(exe_), before);
    EXPECT_TRUE(no_leftovers());
  }
}

TEST_F(AppImageInstall, InstallsKilledPartWayLeaveNothingAfterTheNextStart) {
  EnvGuard tmp("TMPDIR", (scratch_.path() / "tmp").string());
  EnvGuard cache("XDG_CACHE_HOME", (scratch_.path() / "cache").string());
  const fs::path app = scratch_.path() / "app";
  const std::string image = "\x7F" "ELF" + std::string(32 << 20, 'n');
  // Paths seen in earlier rounds. Inserting a path succeeds only once, so new_image() returns the
  // file of the current round although the older ones still lie beside it.
  std::set<fs::path> earlier;
  const auto new_image = [&]() -> std::optional<fs::path> {
    for (const auto& entry : fs::directory_iterator(app)) {
      const bool part = entry.path().filename().string().starts_with(".App.AppImage.vornupd-");
      if (part && earlier.insert(entry.path()).second) return entry.path();
    }
    return std::nullopt;
  };
  // Each round is killed at its own point of the new image's writing, beside
  // the old one, with the leftovers of the rounds before it around.
  for (std::uintmax_t written = 1 << 20; written < image.size(); written += 3 << 20) {
    // The points are 1, 4, 7 and so on up to 31 MiB, eleven rounds, all within the image of 32 MiB
    // and four bytes.
    vorn::testing::ChildStoppedAtFileSize child(written,
                                               [&] { (void)install_update(update_, image, BundleKind::AppImage); });
    // Whether the child stopped is read before it is killed and asserted after, so a failing
    // assertion does not leave it running.
    const bool stopped = child.stopped();
    const int status = child.kill();
    ASSERT_TRUE(stopped) << "the install ended before its image was written: " << status;
    ASSERT_TRUE(WIFSIGNALED(status));
    const auto part = new_image();
    ASSERT_TRUE(part);
    // The size is exactly the point of the stop, which shows that the install was caught while
    // writing this file.
    EXPECT_EQ(fs::file_size(*part), written);
  }
  EXPECT_FALSE(no_leftovers());
  const auto current = read_all(exe_);
  EXPECT_EQ(current, read_all("/bin/true")) << "the path holds the old image whole";

  // Look-alike names, a link under the marker name and a file of the wrong kind stay.
  fs::create_directories(scratch_.path() / "keep");
  // In order: digits followed by a letter, another application's name, five characters where six
  // belong, and then two names that do match, one given to a symbolic link and one to a plain
  // file.
  const std::vector<fs::path> kept{app / ".App.AppImage.vornupd-12x", app / ".Other.AppImage.vornupd-1",
                                   scratch_.path() / "cache" / "vornupd_current_appAbC12",
                                   app / ".App.AppImage.vornupd-7", scratch_.path() / "cache" / "vornupd_deb_updateAbC123"};
  write_file(kept[0], "x", fs::perms(0600));
  write_file(kept[1], "x", fs::perms(0600));
  fs::create_directories(kept[2]);
  // The target exists, so a cleanup that followed links would have something to act on.
  fs::create_symlink(scratch_.path() / "keep", kept[3]);
  write_file(kept[4], "not a directory", fs::perms(0600));
  remove_install_leftovers(exe_, ::geteuid());
  for (const auto& path : kept) {
    // symlink_status looks at the link itself; exists on the bare path would ask about its target.
    EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path;
    // The spared entries are taken away here, so that the check below sees only what the cleanup
    // should have removed.
    fs::remove(path);
  }
  EXPECT_TRUE(no_leftovers());
  EXPECT_EQ(read_all(exe_), current);
}

// Another instance starting while an installation runs cleans up what killed
// ones left, never what the running one is writing.
TEST_F(AppImageInstall, TheNextStartLeavesARunningInstallAlone) {
  EnvGuard tmp("TMPDIR", (scratch_.path() / "tmp").string());
  EnvGuard cache("XDG_CACHE_HOME", (scratch_.path() / "cache").string());
  const std::string image = "\x7F" "ELF" + std::string(4 << 20, 'n');
  vorn::testing::ChildStoppedAtFileSize child(1 << 20, [&] { (void)install_update(update_, image, BundleKind::AppImage); });
  ASSERT_TRUE(child.stopped()) << "the install ended before its image was written: " << child.status();
  const auto entries = [&] {
    return std::distance(fs::directory_iterator(scratch_.path() / "tmp"), fs::directory_iterator()) +
           std::distance(fs::directory_iterator(scratch_.path() / "app"), fs::directory_iterator());
  };
  // Counted while the child is stopped but alive, since the point is what a cleanup does beside a
  // running installation.
  const auto during = entries();
  remove_install_leftovers(exe_, ::geteuid());
  const auto after_cleanup = entries();
  child.kill();
  EXPECT_EQ(during, 3) << "the backup directory, the old image and the new one";
  EXPECT_EQ(after_cleanup, during);
  // The same call now clears what it left alone a moment ago. The only change is that the
  // installing process is dead.
  remove_install_leftovers(exe_, ::geteuid());
  EXPECT_TRUE(no_leftovers());
  EXPECT_EQ(read_all(exe_), read_all("/bin/true"));
}

// The new image is written beside the executable under a longer name; an
// executable whose own name is at or near the file system's 255 bytes (in
// a script of two or three bytes a character) still updates, and what a
// killed update of it leaves is still known as left over.
TEST_F(AppImageInstall, ExecutablesWithNamesAtTheLengthLimitUpdate) {
  EnvGuard tmp("TMPDIR", (scratch_.path() / "tmp").string());
  const auto image = read_all("/bin/false");
  std::string longest;
  while (longest.size() + 3 <= 255 - 9) longest += "\u65e5";  // 246 bytes: a name of 255
  // 243 bytes. With .AppImage the names come to 255, 254, 253, 131 and 240 bytes, so a cut to make
  // room for the marker falls at different places within the three-byte characters, and one name
  // needs no cut.
  const std::string shorter = longest.substr(0, longest.size() - 3);
  for (const std::string& stem : {longest, shorter + "ab", shorter + "a", std::string(120, 'x') + "\u0436",
                                  std::string(240 - 9, 'y')}) {
    const std::string name = stem + ".AppImage";
    ASSERT_LE(name.size(), 255u);
    // A fresh folder for each name, because the check for leftovers allows a single entry.
    fs::remove_all(scratch_.path() / "app");
    fs::create_directories(scratch_.path() / "app");
    exe_ = scratch_.path() / "app" / name;
    write_file(exe_, read_all("/bin/true"), fs::perms(0751));
    update_.executable_path = exe_;
    auto installed = install_update(update_, image, BundleKind::AppImage);
    ASSERT_TRUE(installed) << installed.error().display() << " for a name of " << name.size() << " bytes";
    EXPECT_EQ(read_all(exe_), image);
    EXPECT_TRUE(no_leftovers());
    // A sibling the installation would write, left behind, is taken away.
    const std::string sibling = install_sibling_name(name, 4294967295U);
    // The largest 32-bit number has ten digits and so the longest ending. A leading dot, .vornupd-
    // and the digits add 20 bytes: a name of 255 would come to 275 and has to be shortened.
    EXPECT_LE(sibling.size(), 255u);
    // A shortened name still has to be matched to its executable, or the cleanup would never
    // remove it.
    EXPECT_TRUE(is_install_sibling_name(sibling, name)) << sibling;
    write_file(scratch_.path() / "app" / sibling, "half", fs::perms(0600));
    remove_install_leftovers(exe_, ::geteuid());
    EXPECT_TRUE(no_leftovers()) << name.size();
  }
}

TEST(UpdaterTempFiles, LeftoverNames) {
  // The known prefixes, each followed by exactly six letters or digits.
  for (const char* name : {"vornupd_current_appAbC123", "vornupd_deb_update000000", "vornupd_rpm_updatezZ9zZ9"}) {
    EXPECT_TRUE(is_install_dir_name(name)) << name;
  }
  // Five characters, seven characters, an unknown kind of package, a hyphen among the six, and
  // something before the prefix. The whole name has to match, because a match permits deletion.
  for (const char* name : {"vornupd_current_appAbC12", "vornupd_current_appAbC1234", "vornupd_tar_updateAbC123",
                           "vornupd_deb_updateAb-123", "xvornupd_deb_updateAbC123"}) {
    EXPECT_FALSE(is_install_dir_name(name)) << name;
  }
  EXPECT_TRUE(is_install_sibling_name(".App.AppImage.vornupd-4294967295", "App.AppImage"));
  // No digits, eleven digits, no leading dot, a blank at the end, and another executable's name.
  for (const char* name : {".App.AppImage.vornupd-", ".App.AppImage.vornupd-42949672950", "App.AppImage.vornupd-1",
                           ".App.AppImage.vornupd-1 ", ".Ap.AppImage.vornupd-1"}) {
    EXPECT_FALSE(is_install_sibling_name(name, "App.AppImage")) << name;
  }
}

TEST_F(AppImageInstall, CrossDeviceCandidatesAndAFullDisk) {
  const fs::path app = scratch_.path() / "app";
  // The checks return a number of their own instead of using test assertions, so the result tells
  // which step failed. 77 means that the mounts are not permitted here.
  vorn::testing::in_mount_namespace([&]() -> int {
    if (::mount("tmpfs", app.c_str(), "tmpfs", 0, "size=1m") != 0) return 77;
    // The new mount hides the image that SetUp wrote, so an old one is written again inside it.
    write_file(exe_, std::string(400 * 1024, 'o').insert(0, "\x7F" "ELF"), fs::perms(0755));
    // The cache directory is the same file system seen through a bind mount: EXDEV.
    fs::create_directories(app / "cache-src");
    fs::create_directories(scratch_.path() / "cache");
    // The kernel refuses to rename or link between two mounts even when the same file system lies
    // behind both, so comparing device numbers would not reveal this case.
    if (::mount((app / "cache-src").c_str(), (scratch_.path() / "cache").c_str(), nullptr, MS_BIND, nullptr) != 0) return 77;
    ::setenv("TMPDIR", (scratch_.path() / "tmp").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (scratch_.path() / "cache").c_str(), 1);
    const std::string image = "\x7F" "ELF" + std::string(100, 'n');
    if (!install_update(update_, image, BundleKind::AppImage)) return 1;
    // Success also means that neither candidate directory keeps a backup, the one on another file
    // system included.
    if (read_all(exe_) != image || !fs::is_empty(app / "cache-src") || !fs::is_empty(scratch_.path() / "tmp")) return 2;

    // 700 KiB does not fit beside the old image: the old one stays, whole.
    write_file(exe_, std::string(400 * 1024, 'o').insert(0, "\x7F" "ELF"), fs::perms(0755));
    const auto old = read_all(exe_);
    // 400 and 700 KiB make 1100, more than the 1024 the file system holds, so the writing fails
    // part way with the old image still there.
    const auto result = install_update(update_, "\x7F" "ELF" + std::string(700 * 1024, 'n'), BundleKind::AppImage);
    if (result || result.error().kind != ErrorKind::Io) return 3;
    if (read_all(exe_) != old) return 4;
    std::size_t entries = 0;
    // The source of the bind mount is not counted. The old image must be the one entry left, with
    // no partial new image beside it.
    for (const auto& entry : fs::directory_iterator(app)) entries += entry.path().filename() != "cache-src";
    if (entries != 1) return 5;

    return 0;
  });
}

// Runs an AppImage installation as the user nobody; its error text, or "ok".
// 77: nobody cannot reach the test's files here.
std::pair<int, std::string> install_as_nobody(const Update& update, std::string_view image, const fs::path& tmp) {
  // Carries the error text from the child to the parent, since an exit code has no room for it.
  int out[2];
  if (::pipe(out) != 0) return {-1, ""};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    // The group goes first: after setuid the process is no longer root and could not change its
    // group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(77);
    // access checks with the real user id, which setuid has changed as well for a process that was
    // root. Without this check a scratch directory closed to nobody would look like a failed
    // update.
    if (::access(update.executable_path.c_str(), R_OK) != 0) _exit(77);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    ::setenv("HOME", tmp.c_str(), 1);
    const auto result = install_update(update, image, BundleKind::AppImage);
    const std::string text = result ? "ok" : result.error().display();
    (void)!::write(out[1], text.data(), text.size());
    // Ends the child without running destructors, which would remove the parent's scratch
    // directory.
    _exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buffer[512];
  // The text is read to its end before the child is waited for, so a child blocked on a full pipe
  // cannot hold up both. The end comes only because the parent has closed its own writing end.
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // -1 stands for a child ended by a signal and for a pipe that could not be made.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// An image the user may not replace: the error says which permission, and
// the image stays as it was.
TEST_F(AppImageInstall, WhatTheUserMayNotWriteIsNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const fs::path app = scratch_.path() / "app", tmp = scratch_.path() / "tmp";
  // Open to everyone like the system's temporary directory, so the backup directory can be made
  // and the failure comes from the application's folder.
  fs::permissions(tmp, fs::perms::all | fs::perms::sticky_bit);
  fs::permissions(app, fs::perms(0755));
  fs::permissions(exe_, fs::perms(0755));
  const std::string before = read_all(exe_), image = read_all("/bin/false");
  const auto [status, text] = install_as_nobody(update_, image, tmp);
  if (status == 77) GTEST_SKIP() << "the user nobody cannot reach " << exe_;
  EXPECT_EQ(text, "The AppImage cannot be updated in place: you have no permission to write to its folder " +
                      app.string() + ". Move the AppImage to a folder you own (such as ~/Applications) or make the "
                      "folder writable for you, then update again.");
  EXPECT_EQ(read_all(exe_), before);

  // A folder the user may write, with an image of another user's that the
  // system does not let them link (protected hard links).
  if (read_all("/proc/sys/fs/protected_hardlinks") == "1\n") {
    // Anyone may now create and rename files in the folder, so the only obstacle left is that the
    // image belongs to root. The folder also serves as the temporary directory.
    fs::permissions(app, fs::perms(0777));
    const auto [owned_status, owned] = install_as_nobody(update_, image, app);
    EXPECT_EQ(owned, "The AppImage cannot be updated in place: the file " + exe_.string() +
                         " belongs to another user, or you may not write to it. Use an AppImage file of your own, "
                         "then update again.")
        << owned_status;
    EXPECT_EQ(read_all(exe_), before);
  }

  // A read-only file system, for anyone.
  fs::permissions(app, fs::perms(0755));
  vorn::testing::in_mount_namespace([&]() -> int {
    // A bind mount does not take the read-only flag when it is made, so the folder is first bound
    // to itself and that mount is then changed to read-only. Root is refused as well, which
    // permission bits would not achieve.
    if (::mount(app.c_str(), app.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, app.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      return 77;
    }
    ::setenv("TMPDIR", tmp.c_str(), 1);
    const auto result = install_update(update_, image, BundleKind::AppImage);
    if (result) return 1;
    const std::string expected = "The AppImage cannot be updated in place: its folder " + app.string() +
                                 " is on a read-only file system. Move the AppImage to a folder you own (such as "
                                 "~/Applications), then update again.";
    if (result.error().display() != expected) {
      // The return value can only say that the text differs, so the text itself is printed for
      // whoever reads the failure.
      std::fprintf(stderr, "%s\n", result.error().display().c_str());
      return 2;
    }
    return read_all(exe_) == before ? 0 : 3;
  });
}

} // namespace
} // namespace vorn::updater
