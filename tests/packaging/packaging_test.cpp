// The packages users install, made by scripts/package.sh from this build, and
// the whole self-update loop of each kind: the package of version N installed
// into a root the test owns (dpkg --root, rpm --root, an AppImage file run
// through our runtime), a release server on 127.0.0.1 announcing N+1 signed at
// run time with a test key, and the installed program taking the host's
// guarded road: the check the update guard authorizes, the download (resumed
// once after a cut), the signature and guard checks, and the installation of
// N+1 the way its bundle-kind field says, through a stand-in of the privileged
// prompt.
//
// The packages are made once for the whole binary: the host's, and those of
// the update probe (a small program with the updater inside, in the host's
// place) at the two versions.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <vorn/core/base64.h>
#include <vorn/updater/error.h>
#include <vorn/updater/release.h>

#include "child_process.h"
#include "folder_watch.h"
#include "minisign_keys.h"
#include "sanitized_build.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using testing::shell_quote;

constexpr std::string_view kVersionN = "1.4.0";
constexpr std::string_view kVersionNext = "1.5.0";
constexpr std::string_view kMarkerPrefix = "VORN-UPDATER-BUNDLE-KIND";

using Outcome = vorn::testing::CommandResult;

// Runs `command` with the shell, standard error joined to the output unless
// the command sends it elsewhere itself.
Outcome run(const std::string& command, bool join_stderr = true) {
  return vorn::testing::run_command(command + (join_stderr ? " 2>&1" : ""));
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The bundle kind an executable file carries, or nothing when its field is
// missing or there more than once.
std::optional<updater::BundleKind> marker_kind(const fs::path& executable) {
  const std::string bytes = read_all(executable);
  std::optional<updater::BundleKind> found;
  int fields = 0;
  for (auto at = bytes.find(kMarkerPrefix); at != std::string::npos; at = bytes.find(kMarkerPrefix, at + 1)) {
    // The field is the prefix, a three-letter code and the array's NUL; the
    // prefix also stands alone in the reader's code.
    if (at + 28 > bytes.size() || bytes[at + 27] != '\0') continue;
    const auto code = std::string_view(bytes).substr(at + 24, 3);
    if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) continue;
    ++fields;
    found = updater::bundle_kind_from_marker(std::string_view(bytes).substr(at, 27));
  }
  return fields == 1 ? found : std::nullopt;
}

// Folders and packages shared by every test of the binary.
struct Packages {
  fs::path work;
  fs::path host_dir, n_dir, next_dir;
  std::string error;

  static fs::path find(const fs::path& dir, std::string_view suffix) {
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().ends_with(suffix)) return e.path();
    }
    return {};
  }
  fs::path host(std::string_view suffix) const { return find(host_dir, suffix); }
  fs::path n(std::string_view suffix) const { return find(n_dir, suffix); }
  fs::path next(std::string_view suffix) const { return find(next_dir, suffix); }
};

Packages& packages() {
  static Packages p;
  return p;
}

class PackagesEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto& p = packages();
    p.work = fs::temp_directory_path() / ("vorn-packaging-" + std::to_string(::getpid()));
    fs::remove_all(p.work);
    fs::create_directories(p.work / "tmp");
    const char* source = std::getenv("VORN_SOURCE_DIR");
    if (source == nullptr) {
      p.error = "VORN_SOURCE_DIR names the source folder (ctest sets it)";
      return;
    }
    const std::string script = std::string(source) + "/scripts/package.sh";
    // A stand-in of the Snowflake client for the probe's packages of N, to
    // show where the packaging puts one.
    write_file(p.work / "vorn-snowflake-client", "#!/bin/sh\necho snowflake\n");
    fs::permissions(p.work / "vorn-snowflake-client", fs::perms::owner_all);
    const auto make = [&](const fs::path& out, const std::string& binary, const std::string& version,
                          const std::string& env = "") {
      const auto made = run(env + " TMPDIR=" + shell_quote((p.work / "tmp").string()) + " bash " + shell_quote(script) +
                            " --fast --build " + shell_quote(VORN_BUILD_DIR) + " --out " +
                            shell_quote(out.string()) + " --binary " + shell_quote(binary) +
                            (version.empty() ? "" : " --version " + version));
      if (made.status != 0) p.error += "package.sh for " + binary + " failed:\n" + made.out;
    };
    p.host_dir = p.work / "host";
    p.n_dir = p.work / "n";
    p.next_dir = p.work / "next";
    make(p.host_dir, VORN_DESKTOP_BINARY, "");
    make(p.n_dir, VORN_PROBE_N, std::string(kVersionN),
         "VORN_SNOWFLAKE_CLIENT=" + shell_quote((p.work / "vorn-snowflake-client").string()));
    make(p.next_dir, VORN_PROBE_NEXT, std::string(kVersionNext));
  }
  void TearDown() override { fs::remove_all(packages().work); }
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new PackagesEnvironment);

// rpm on a private root. Debian's rpm keeps its database in the user's home,
// which the programs under test each have their own of: the path is given.
std::string rpm_in(const fs::path& root) { return "rpm --root " + testing::shell_quote(root.string()) + " --dbpath /var/lib/rpm"; }

// A private root for one installation: the dpkg and rpm databases, a home and
// a temporary folder of its own.
fs::path make_root(const std::string& name) {
  const fs::path root = packages().work / "roots" / name;
  fs::remove_all(root);
  for (const char* dir : {"var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers", "home", "tmp",
                          "apps"}) {
    fs::create_directories(root / dir);
  }
  write_file(root / "var/lib/dpkg/status", "");
  write_file(root / "var/lib/dpkg/available", "");
  EXPECT_EQ(run(rpm_in(root) + " --initdb").status, 0);
  return root;
}

Outcome dpkg_install(const fs::path& root, const fs::path& deb) {
  return run("dpkg --root=" + shell_quote(root.string()) + " --force-depends -i " + shell_quote(deb.string()));
}
Outcome rpm_install(const fs::path& root, const fs::path& rpm) {
  return run(rpm_in(root) + " --nodeps -i " + shell_quote(rpm.string()));
}

class HostPackages : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(packages().error.empty()) << packages().error; }

  // What every package lays out under /usr beside the executable.
  static void expect_desktop_files(const fs::path& usr) {
    const fs::path entry = usr / "share/applications/chat.vorn.desktop.desktop";
    ASSERT_TRUE(fs::is_regular_file(entry));
    EXPECT_EQ(run("desktop-file-validate " + shell_quote(entry.string())).out, "");
    for (const char* size : {"32x32", "128x128", "256x256", "512x512"}) {
      const fs::path icon = usr / "share/icons/hicolor" / size / "apps/chat.vorn.desktop.png";
      EXPECT_TRUE(fs::is_regular_file(icon)) << icon;
      const std::string wh = std::string(size).substr(0, std::string(size).find('x'));
      EXPECT_EQ(run("identify -format %wx%h " + shell_quote(icon.string())).out, wh + "x" + wh);
    }
    // The Tor layer looks for its Snowflake client beside the executable; the
    // packages carry it when the build made one.
    const bool built = !run("find " + shell_quote(VORN_BUILD_DIR) + " -name vorn-snowflake-client -xtype f").out.empty();
    EXPECT_EQ(fs::is_regular_file(usr / "bin/vorn-snowflake-client"), built);
  }
};

TEST_F(HostPackages, TheDebInstallsIntoAPrivateRootAsKindDeb) {
  const fs::path deb = packages().host(".deb");
  ASSERT_FALSE(deb.empty());
  const std::string depends = run("dpkg-deb -f " + shell_quote(deb.string()) + " Depends").out;
  for (const char* needed : {"libwebkit2gtk-4.1-0", "libgtk-3-0", "libsodium23", "libc6",
                             "libayatana-appindicator3-1", "webp-pixbuf-loader", "libpulse0", "libsrtp2-1",
                             "libavcodec59", "libcurl4", "libxss1", "sensible-utils", "libgnutls30",
                             "libarchive13", "libopus0", "libvpx7", "libxtst6", "libxcb-xinput0", "libssl3"}) {
    EXPECT_NE(depends.find(needed), std::string::npos) << needed << " missing from: " << depends;
  }
  EXPECT_EQ(depends.find("-dev"), std::string::npos) << depends;
  // What the self-update asks for the administrator's rights with.
  EXPECT_NE(run("dpkg-deb -f " + shell_quote(deb.string()) + " Recommends").out.find("pkexec"), std::string::npos);

  const fs::path root = make_root("host-deb");
  const auto installed = dpkg_install(root, deb);
  ASSERT_EQ(installed.status, 0) << installed.out;
  EXPECT_EQ(run("dpkg-query --root=" + shell_quote(root.string()) + " -W -f '${Version}' vorn-desktop").out,
            "0.9.697");
  const fs::path exe = root / "usr/bin/vorn-desktop";
  ASSERT_EQ(marker_kind(exe), updater::BundleKind::Deb);
  EXPECT_EQ(updater::platform_keys(updater::BundleKind::Deb).front(), "linux-x86_64-deb");
  EXPECT_TRUE(::access(exe.c_str(), X_OK) == 0);
  expect_desktop_files(root / "usr");
  // The notices of the archives linked in, and of the libraries compiled in, go with the program.
  const std::string copyright = run("cat " + shell_quote((root / "usr/share/doc/vorn-desktop/copyright").string())).out;
  for (const char* carried : {"from the Debian package libtgowt-dev", "from the Debian package libprotobuf-dev",
                              "from the Debian package libre2-dev", "from the Debian package libpugixml-dev",
                              "from the Debian package libboost-url1.81-dev", "from the Debian package libabsl-dev",
                              "from the Debian package libspdlog-dev", "from the Debian package libfmt-dev"}) {
    EXPECT_NE(copyright.find(carried), std::string::npos) << carried;
  }
}

TEST_F(HostPackages, TheRpmInstallsIntoAPrivateRootAsKindRpm) {
  const fs::path rpm = packages().host(".rpm");
  ASSERT_FALSE(rpm.empty());
  const std::string requires_ = run("rpm -qp --requires " + shell_quote(rpm.string())).out;
  for (const char* needed : {"libwebkit2gtk-4.1.so.0()(64bit)", "libgtk-3.so.0()(64bit)", "libsodium.so.23()(64bit)",
                             "libsrtp2.so.1()(64bit)", "libavcodec.so.59()(64bit)", "libcurl.so.4()(64bit)",
                             "libpulse.so.0()(64bit)", "libayatana-appindicator3.so.1()(64bit)",
                             "libXss.so.1()(64bit)", "webp-pixbuf-loader", "libgnutls.so.30()(64bit)",
                             "libarchive.so.13()(64bit)", "libopus.so.0()(64bit)", "libvpx.so.7()(64bit)",
                             "libXtst.so.6()(64bit)", "libxcb-xinput.so.0()(64bit)", "libssl.so.3()(64bit)",
                             "libcrypto.so.3()(64bit)"}) {
    EXPECT_NE(requires_.find(needed), std::string::npos) << needed << " missing from: " << requires_;
  }
  // Its two private libraries are its own: neither offered to the system nor
  // asked of it.
  const std::string provides = run("rpm -qp --provides " + shell_quote(rpm.string())).out;
  EXPECT_EQ(provides.find("libvorn"), std::string::npos) << provides;
  EXPECT_EQ(requires_.find("libvorn"), std::string::npos) << requires_;
  const fs::path root = make_root("host-rpm");
  const auto installed = rpm_install(root, rpm);
  ASSERT_EQ(installed.status, 0) << installed.out;
  EXPECT_EQ(run(rpm_in(root) + " -q --qf '%{VERSION}' vorn-desktop").out, "0.9.697");
  ASSERT_EQ(marker_kind(root / "usr/bin/vorn-desktop"), updater::BundleKind::Rpm);
  EXPECT_EQ(updater::platform_keys(updater::BundleKind::Rpm).front(), "linux-x86_64-rpm");
  expect_desktop_files(root / "usr");
}

TEST_F(HostPackages, TheAppImageCarriesOnlyWhatADesktopMayLack) {
  const fs::path image = packages().host(".AppImage");
  ASSERT_FALSE(image.empty());
  const fs::path cwd = packages().work / "host-extract";
  fs::create_directories(cwd);
  const auto extracted = run("cd " + shell_quote(cwd.string()) + " && " + shell_quote(image.string()) +
                             " --appimage-extract");
  ASSERT_EQ(extracted.status, 0) << extracted.out;
  const fs::path dir = cwd / "squashfs-root";
  const fs::path exe = dir / "usr/bin/vorn-desktop";
  ASSERT_EQ(marker_kind(exe), updater::BundleKind::AppImage);
  EXPECT_EQ(updater::platform_keys(updater::BundleKind::AppImage).front(), "linux-x86_64-appimage");
  EXPECT_EQ(fs::read_symlink(dir / "AppRun"), "usr/bin/vorn-desktop");
  EXPECT_TRUE(fs::is_regular_file(dir / ".DirIcon"));
  EXPECT_TRUE(fs::is_regular_file(dir / "chat.vorn.desktop.desktop"));
  expect_desktop_files(dir / "usr");

  // The web engine's stack, the C and C++ runtime and the desktop's own
  // libraries stay the system's; the host finds the rest through its own
  // search path, not through LD_LIBRARY_PATH.
  std::vector<std::string> bundled;
  for (const auto& e : fs::directory_iterator(dir / "usr/lib")) bundled.push_back(e.path().filename().string());
  EXPECT_FALSE(bundled.empty());
  // Libraries the host opens itself on first use, which no link shows.
  // Nor what a desktop with only GTK 3 and WebKitGTK 4.1 lacks, whatever its name, nor
  // what the host opens when first used and such a desktop lacks (GnuTLS, libopus and
  // libvpx come with WebKitGTK).
  for (const char* opened : {"libsrtp2.so.1", "libavcodec.so.59", "libcurl.so.4", "libXtst.so.6",
                             "libxcb-xinput.so.0", "libva.so.2", "libvdpau.so.1", "libOpenCL.so.1", "libmfx.so.1",
                             "libarchive.so.13", "libsodium.so.23", "libOpenEXRCore-3_1.so.30"}) {
    EXPECT_NE(std::find(bundled.begin(), bundled.end(), opened), bundled.end()) << opened << " not carried";
  }
  // What a Debian 12 desktop has but the next release renames, so that the
  // image starts there too.
  for (const char* renamed : {"libicuuc.so.72", "libicudata.so.72", "libabsl_strings.so.20220623",
                              "libabsl_throw_delegate.so.20220623", "libvpx.so.7", "libdav1d.so.6", "librav1e.so.0",
                              "libSvtAv1Enc.so.1"}) {
    EXPECT_NE(std::find(bundled.begin(), bundled.end(), renamed), bundled.end()) << renamed << " not carried";
  }
  EXPECT_TRUE(fs::is_regular_file(dir / "usr/share/doc/vorn-desktop/copyright"));
  for (const auto& lib : bundled) {
    for (const char* system : {"libwebkit2gtk", "libjavascriptcoregtk", "libgtk-3", "libgdk-3", "libglib-2.0",
                               "libsoup-3.0", "libc.so", "libstdc++", "libX11", "libwayland", "libasound",
                               "libpulse", "libGL", "libEGL"}) {
      EXPECT_FALSE(lib.starts_with(system)) << lib << " is the system's";
    }
  }
  const std::string dynamic = run("readelf -d " + shell_quote(exe.string())).out;
  EXPECT_NE(dynamic.find("Library rpath: [$ORIGIN/../lib]"), std::string::npos);
  const std::string ldd = run("ldd " + shell_quote(exe.string())).out;
  // The library that names the rest, where the build makes one (a sanitized
  // build links everything into the executable).
  if (dynamic.find("[libvorn-host-libraries.so]") != std::string::npos) {
    EXPECT_NE(ldd.find("libvorn-host-libraries.so => " + (dir / "usr/bin/../lib/libvorn-host-libraries.so").string()),
              std::string::npos)
        << ldd;
  } else {
    EXPECT_FALSE(fs::exists(dir / "usr/lib/libvorn-host-libraries.so"));
  }
  EXPECT_EQ(ldd.find("not found"), std::string::npos) << ldd;

  // The image begins right after the runtime.
  const auto offset = run(shell_quote(image.string()) + " --appimage-offset");
  EXPECT_EQ(offset.out, std::to_string(fs::file_size(fs::path(VORN_BUILD_DIR) /
                                                     "packaging/appimage-runtime/vorn-appimage-runtime")) + "\n");
}

// What a distribution checks: lintian and rpmlint report no error (the .rpm
// is signed by its publisher, so rpmlint's missing signature is left out), and
// neither the source nor the build folder is named in the program.
TEST_F(HostPackages, LintianAndRpmlintReportNoErrorAndTheProgramNamesNoBuildPath) {
  const auto lintian = run("lintian --tag-display-limit 0 " + shell_quote(packages().host(".deb").string()));
  EXPECT_EQ(lintian.out.find("E: "), std::string::npos) << lintian.out;
  const auto rpmlint = run("rpmlint -r " + shell_quote(std::string(std::getenv("VORN_SOURCE_DIR")) +
                                                        "/packaging/rpmlintrc") +
                           " " + shell_quote(packages().host(".rpm").string()));
  EXPECT_NE(rpmlint.out.find(" 0 errors"), std::string::npos) << rpmlint.out;
  // An instrumented program names its sources by design: AddressSanitizer
  // keeps each instrumented global's file for its reports.
  if (testing::kSanitizedBuild) GTEST_SKIP() << "sanitizer build: the program names its sources for its reports";
  const fs::path root = make_root("paths");
  ASSERT_EQ(dpkg_install(root, packages().host(".deb")).status, 0);
  for (const std::string folder : {fs::canonical(std::getenv("VORN_SOURCE_DIR")).string(),
                                   fs::canonical(VORN_BUILD_DIR).string()}) {
    EXPECT_EQ(run("grep -caF " + shell_quote(folder) + " " + shell_quote((root / "usr/bin/vorn-desktop").string())).out,
              "0\n")
        << folder;
  }
}

// A label other than the version built into the program is refused: a package
// called N+1 holding N would install itself again at every update check.
TEST(ProbePackages, AVersionOtherThanTheProgramsIsRefused) {
  const auto refused = run("bash " + shell_quote(std::string(std::getenv("VORN_SOURCE_DIR")) + "/scripts/package.sh") +
                           " --fast --kinds deb --build " + shell_quote(VORN_BUILD_DIR) + " --out " +
                           shell_quote((packages().work / "refused").string()) + " --binary " +
                           shell_quote(VORN_PROBE_N) + " --version " + std::string(kVersionNext));
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.out.find("--version 1.5.0 differs from the version built into"), std::string::npos) << refused.out;
  EXPECT_NE(refused.out.find("(1.4.0)"), std::string::npos) << refused.out;
  EXPECT_FALSE(fs::exists(packages().work / "refused"));
}

// The Snowflake client, when the build has one, sits beside the executable in
// every package (the Tor layer looks for it there).
TEST(ProbePackages, CarryTheSnowflakeClientBesideTheExecutable) {
  ASSERT_TRUE(packages().error.empty()) << packages().error;
  const std::string deb = run("dpkg-deb -c " + shell_quote(packages().n(".deb").string())).out;
  EXPECT_NE(deb.find("-rwxr-xr-x root/root"), std::string::npos) << deb;
  EXPECT_NE(deb.find("./usr/bin/vorn-snowflake-client\n"), std::string::npos) << deb;
  const std::string rpm = run("rpm -qlp " + shell_quote(packages().n(".rpm").string())).out;
  EXPECT_NE(rpm.find("/usr/bin/vorn-snowflake-client\n"), std::string::npos) << rpm;
  const fs::path cwd = packages().work / "snowflake";
  fs::create_directories(cwd);
  (void)run("cd " + shell_quote(cwd.string()) + " && " + shell_quote(packages().n(".AppImage").string()) +
            " --appimage-extract 'usr/bin/*'");
  EXPECT_EQ(run(shell_quote((cwd / "squashfs-root/usr/bin/vorn-snowflake-client").string())).out, "snowflake\n");
}

// The probe's AppImage run through our runtime, mounted and unpacked.
class AppImageRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(packages().error.empty()) << packages().error;
    tmp_ = packages().work / "runtime-tmp";
    fs::remove_all(tmp_);
    fs::create_directories(tmp_);
    image_ = packages().n(".AppImage");
    ASSERT_FALSE(image_.empty());
  }

  // The probe's `env` lines as a map, run from `cwd` with `env` before it.
  std::map<std::string, std::string> probe_env(const std::string& env, const std::string& args = "env") {
    const auto r = run("cd " + shell_quote(packages().work.string()) + " && TMPDIR=" + shell_quote(tmp_.string()) +
                       " " + env + " " + shell_quote(image_.string()) + " " + args);
    EXPECT_EQ(r.status, 0) << r.out;
    std::map<std::string, std::string> out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
  }

  // Whether `tmp_` empties (a mount is detached by its server, and its
  // folder removed, a moment after the program ends).
  bool tmp_empties() const { return testing::folder_empties(tmp_); }

  fs::path tmp_, image_;
};

TEST_F(AppImageRuntime, RunsFromItsMountedImageWithTheFormatsVariables) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/fuse here";
  auto env = probe_env("");
  EXPECT_EQ(env["APPIMAGE"], fs::canonical(image_).string());
  EXPECT_TRUE(env["APPDIR"].starts_with((tmp_ / ".mount_").string())) << env["APPDIR"];
  EXPECT_EQ(env["EXE"], env["APPDIR"] + "/usr/bin/vorn-desktop");
  EXPECT_EQ(env["ARGV0"], image_.string());
  EXPECT_EQ(env["OWD"], packages().work.string());
  EXPECT_TRUE(tmp_empties()) << "the mount outlived the program";
  EXPECT_EQ(run(shell_quote(image_.string()) + " version").out, std::string(kVersionN) + " appimage\n");
}

TEST_F(AppImageRuntime, WithoutFuseItRunsUnpackedAndRemovesTheFolder) {
  for (const std::string& how : {std::string("APPIMAGE_EXTRACT_AND_RUN=1"), std::string("")}) {
    auto env = how.empty() ? probe_env("", "--appimage-extract-and-run env") : probe_env(how);
    EXPECT_TRUE(env["APPDIR"].starts_with((tmp_ / "appimage_extracted_").string())) << how << ": " << env["APPDIR"];
    EXPECT_EQ(env["APPIMAGE"], fs::canonical(image_).string());
    EXPECT_EQ(env["EXE"], env["APPDIR"] + "/usr/bin/vorn-desktop");
    EXPECT_TRUE(tmp_empties()) << "the unpacked folder was left";
  }
  // Only entries matching the pattern (and the folders on their way) are
  // unpacked; a link left where a folder goes is replaced, never followed.
  const fs::path cwd = packages().work / "pattern";
  const fs::path outside = packages().work / "outside";
  fs::create_directories(cwd / "squashfs-root");
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, cwd / "squashfs-root/usr");
  const auto some = run("cd " + shell_quote(cwd.string()) + " && " + shell_quote(image_.string()) +
                        " --appimage-extract 'usr/bin/*'");
  ASSERT_EQ(some.status, 0) << some.out;
  EXPECT_TRUE(fs::is_regular_file(cwd / "squashfs-root/usr/bin/vorn-desktop"));
  EXPECT_FALSE(fs::exists(cwd / "squashfs-root/AppRun"));
  EXPECT_FALSE(fs::exists(cwd / "squashfs-root/usr/lib"));
  EXPECT_FALSE(fs::is_symlink(cwd / "squashfs-root/usr"));
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(AppImageRuntime, AnUnpackedRunPassesATerminationOnAndCleansUp) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    ::setenv("APPIMAGE_EXTRACT_AND_RUN", "1", 1);
    ::execl(image_.c_str(), image_.c_str(), "wait", nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string said;
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') said += c;
  ::close(out[0]);
  ASSERT_EQ(said, "waiting");
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
  EXPECT_TRUE(tmp_empties()) << "the unpacked folder was left";
}

// The loop of one kind, from its installed N to N+1.
struct Kind {
  std::string name;        // the bundle kind's name in URLs
  std::string suffix;      // of the package file
  std::string stand_in;    // what the privileged prompt's stand-in is asked to run, or empty
};

class UpdateLoop : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(packages().error.empty()) << packages().error;
    const Kind& kind = GetParam();
    root_ = make_root("loop-" + kind.name);
    serve_ = root_ / "serve";
    fs::create_directories(serve_);
    ASSERT_TRUE(testing::make_minisign_keys(root_ / "key.pub", root_ / "key.sec"));
    pubkey_ = core::base64_encode(read_all(root_ / "key.pub"));

    // Every kind's N+1 is on the server: the installed program's marker must
    // choose its own, and a catch-all entry that no marked build takes.
    for (const std::string suffix : {".deb", ".rpm", ".AppImage"}) {
      const fs::path next = packages().next(suffix);
      ASSERT_FALSE(next.empty()) << suffix;
      const std::string name = "next" + suffix;
      fs::copy_file(next, serve_ / name);
      fs::create_hard_link(serve_ / name, serve_ / ("other-" + name));
    }
    package_ = "next" + kind.suffix;
    write_file(serve_ / "cut", package_ + "\n");

    // The privileged prompt's stand-in: records what it is asked and runs the
    // package tool on the test's root.
    const fs::path bin = root_ / "bin";
    fs::create_directories(bin);
    write_file(bin / "pkexec",
               "#!/bin/sh\n"
               "echo \"$*\" >>\"$VORN_TEST_ROOT/pkexec.log\"\n"
               "program=$1; shift\n"
               "case \"$program\" in */env) shift; program=$1; shift ;; esac\n"
               "eval \"package=\\${$#}\"\n"
               "case \"$program\" in\n"
               "  */apt-get) exec /usr/bin/dpkg --root=\"$VORN_TEST_ROOT\" --force-depends -i \"$package\" ;;\n"
               "  dpkg | */dpkg) exec /usr/bin/dpkg --root=\"$VORN_TEST_ROOT\" --force-depends \"$@\" ;;\n"
               "  rpm | */rpm) exec /usr/bin/rpm --root \"$VORN_TEST_ROOT\" --dbpath /var/lib/rpm --nodeps \"$@\" ;;\n"
               "esac\n"
               "exit 127\n");
    fs::permissions(bin / "pkexec", fs::perms::owner_all);

    // The server prints its port once it listens.
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const std::string script = std::string(std::getenv("VORN_SOURCE_DIR")) + "/tests/packaging/release_server.py";
    server_pid_ = ::fork();
    ASSERT_GE(server_pid_, 0);
    if (server_pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execlp("python3", "python3", script.c_str(), serve_.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    std::string port;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') port += c;
    ::close(out[0]);
    ASSERT_FALSE(port.empty()) << "the release server did not start";
    base_ = "http://127.0.0.1:" + port;

    // Version N, installed the way its kind is.
    if (kind.name == "deb") {
      const auto r = dpkg_install(root_, packages().n(".deb"));
      ASSERT_EQ(r.status, 0) << r.out;
      program_ = root_ / "usr/bin/vorn-desktop";
    } else if (kind.name == "rpm") {
      const auto r = rpm_install(root_, packages().n(".rpm"));
      ASSERT_EQ(r.status, 0) << r.out;
      program_ = root_ / "usr/bin/vorn-desktop";
    } else {
      program_ = root_ / "apps/Vorn.AppImage";
      fs::copy_file(packages().n(".AppImage"), program_);
      fs::permissions(program_, fs::perms(0750));
    }
  }

  void TearDown() override {
    if (server_pid_ > 0) {
      ::kill(server_pid_, SIGTERM);
      ::waitpid(server_pid_, nullptr, 0);
    }
  }

  // The signature text of a served file for this trusted version.
  std::string sign(const std::string& file, std::string_view version) {
    const fs::path sig = serve_ / (file + ".minisig");
    fs::remove(sig);
    EXPECT_TRUE(testing::minisign_sign(root_ / "key.sec", serve_ / file, sig,
                                       "file:" + file + "\tversion:" + std::string(version)));
    return core::base64_encode(read_all(sig));
  }

  // Announces `version` with each kind's package at `route`/NAME, signed for `signed_for`.
  void announce(std::string_view version, const std::string& route, std::string_view signed_for,
                const std::string& prefix = "") {
    nlohmann::json platforms = nlohmann::json::object();
    for (const auto& [key, suffix] : {std::pair{"deb", ".deb"}, {"rpm", ".rpm"}, {"appimage", ".AppImage"}}) {
      const std::string file = prefix + "next" + suffix;
      platforms[std::string("linux-x86_64-") + key] = {{"url", base_ + route + file},
                                                       {"signature", sign(file, signed_for)}};
    }
    platforms["linux-x86_64"] = {{"url", base_ + "/pkg/none"}, {"signature", "none"}};
    write_file(serve_ / "latest.json", nlohmann::json({{"version", version}, {"platforms", platforms}}).dump());
  }

  Outcome update(const std::string& more = "") {
    return run("cd " + shell_quote(root_.string()) + " && env PATH=" + shell_quote((root_ / "bin").string()) +
               ":\"$PATH\" VORN_TEST_ROOT=" + shell_quote(root_.string()) + " HOME=" +
               shell_quote((root_ / "home").string()) + " TMPDIR=" + shell_quote((root_ / "tmp").string()) + " " +
               shell_quote(program_.string()) + " update " + base_ + "/latest.json " + pubkey_ +
                   " --require-signed-version " + more + " 2>>" + shell_quote((root_ / "probe.log").string()),
               false);
  }

  std::string installed_version() {
    const auto r = run(shell_quote(program_.string()) + " version");
    return r.out;
  }

  nlohmann::json counts() {
    return nlohmann::json::parse(
        run("python3 -c 'import sys, urllib.request; print(urllib.request.urlopen(sys.argv[1]).read().decode())' " +
            base_ + "/count")
            .out);
  }

  fs::path root_, serve_, program_;
  std::string pubkey_, base_, package_;
  pid_t server_pid_ = -1;
};

TEST_P(UpdateLoop, TheInstalledProgramUpdatesItselfTheWayItsMarkerSays) {
  const Kind& kind = GetParam();
  const std::string n_line = std::string(kVersionN) + " " + kind.name + "\n";
  ASSERT_EQ(installed_version(), n_line);

  // Refused, each with N left as it was: by the update guard (its local
  // pause) before any request,
  announce(kVersionNext, "/pkg/", kVersionNext);
  const auto paused = update("--local-pause");
  EXPECT_EQ(paused.status, 1);
  EXPECT_EQ(paused.out, "rejected: update authorization unavailable\n");
  EXPECT_EQ(counts().value("/latest.json", 0), 0);
  EXPECT_EQ(installed_version(), n_line);
  // a package signed for another version,
  updater::Error mismatch = updater::error(updater::ErrorKind::SignedVersionMismatch, "1.6.0");
  mismatch.announced = std::string(kVersionNext);
  announce(kVersionNext, "/pkg/", "1.6.0", "other-");
  const auto other = update();
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.out, mismatch.display() + "\n");
  EXPECT_EQ(installed_version(), n_line);
  // a downgrade,
  announce("1.3.0", "/pkg/", "1.3.0");
  const auto older = update();
  EXPECT_EQ(older.out, "no update available\n");
  EXPECT_EQ(installed_version(), n_line);
  // and a download that stops short.
  announce(kVersionNext, "/short/", kVersionNext);
  const auto cut = update();
  EXPECT_EQ(cut.status, 1);
  EXPECT_EQ(cut.out, "signature verification failed\n");
  EXPECT_EQ(installed_version(), n_line);
  EXPECT_FALSE(fs::exists(root_ / "pkexec.log")) << read_all(root_ / "pkexec.log");

  // N+1, whose first download breaks off half way and resumes.
  announce(kVersionNext, "/pkg/", kVersionNext);
  const auto good = update();
  ASSERT_EQ(good.status, 0) << good.out;
  EXPECT_EQ(good.out, "reconnecting\ninstalled " + std::string(kVersionNext) + "\n");
  EXPECT_EQ(installed_version(), std::string(kVersionNext) + " " + kind.name + "\n");

  // Only this kind's package was fetched (the cut request and its resumption),
  // and only the package tools of .deb and .rpm went through the prompt.
  const auto served = counts();
  for (const std::string suffix : {".deb", ".rpm", ".AppImage"}) {
    const std::string path = "/pkg/next" + suffix;
    EXPECT_EQ(served.value(path, 0), suffix == kind.suffix ? 2 : 0) << path;
  }
  EXPECT_EQ(served.value("/pkg/none", 0), 0);
  if (kind.stand_in.empty()) {
    EXPECT_FALSE(fs::exists(root_ / "pkexec.log"));
    // Replaced in place: same path, same mode, no backup left.
    EXPECT_EQ(fs::status(program_).permissions(), fs::perms(0750));
    EXPECT_TRUE(testing::folder_empties(root_ / "tmp")) << "a backup or mount was left";
  } else {
    const std::string log = read_all(root_ / "pkexec.log");
    EXPECT_NE(log.find(kind.stand_in), std::string::npos) << log;
    EXPECT_NE(log.find("/package." + kind.name + "\n"), std::string::npos) << log;
  }
  if (kind.name == "deb") {
    EXPECT_EQ(run("dpkg-query --root=" + shell_quote(root_.string()) + " -W -f '${Version}' vorn-desktop").out,
              std::string(kVersionNext));
  }
  if (kind.name == "rpm") {
    EXPECT_EQ(run(rpm_in(root_) + " -q --qf '%{VERSION}' vorn-desktop").out,
              std::string(kVersionNext));
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, UpdateLoop,
                         ::testing::Values(Kind{"deb", ".deb", "apt-get install --yes "}, Kind{"rpm", ".rpm", "rpm -U --nosignature "},
                                           Kind{"appimage", ".AppImage", ""}),
                         [](const auto& info) { return info.param.name; });

} // namespace
} // namespace vorn
