// The link openers with recorder programs first in PATH: candidate order, the
// environment and working directory they get, and the error texts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "mini_browser/system_opener.h"

using namespace vorn::mini_browser;
namespace fs = std::filesystem;

namespace {

struct Sandbox {
  fs::path root = fs::temp_directory_path() / ("vorn-opener-" + std::to_string(getpid()));
  fs::path bin = root / "bin";
  fs::path home = root / "home";
  fs::path log = root / "log";
  Sandbox() {
    fs::create_directories(bin);
    fs::create_directories(home);
  }
  ~Sandbox() { fs::remove_all(root); }
  // A recorder: appends its name, arguments, working directory and a few
  // variables to the log, then exits with `status` (or sleeps when negative).
  void recorder(const std::string& name, int status) {
    const auto p = bin / name;
    std::ofstream(p) << "#!/bin/sh\n"
                     << "echo \"" << name << " $* cwd=$(pwd) appdir=${APPDIR-unset} ldlp=${LD_LIBRARY_PATH-unset}"
                     << " token=${XDG_ACTIVATION_TOKEN-unset} sid=${DESKTOP_STARTUP_ID-unset}\" >> " << log << "\n"
                     << (status < 0 ? "exec /bin/sleep 3\n" : "exit " + std::to_string(status) + "\n");
    fs::permissions(p, fs::perms::owner_all);
  }
  std::string lines() {
    std::ifstream in(log);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  EnvSnapshot env() const {
    return {{"PATH", bin.string() + ":/tmp/.mount_Xy12/usr/bin"},
            {"HOME", home.string()},
            {"APPDIR", "/tmp/.mount_Xy12"},
            {"LD_LIBRARY_PATH", "/tmp/.mount_Xy12/usr/lib"},
            {"BROWSER", " my-browser "}};
  }
};

} // namespace

TEST(SystemOpener, CandidateOrder) {
  const EnvSnapshot env = {{"BROWSER", " b "}};
  std::vector<std::string> names;
  for (const auto& c : opener_candidates("HTTPS://example.com/", env)) names.push_back(c.program);
  EXPECT_EQ(names, (std::vector<std::string>{"xdg-open", "gio", "b", "x-www-browser", "sensible-browser", "firefox",
                                             "chromium", "google-chrome-stable", "google-chrome", "brave-browser"}));
  EXPECT_EQ(opener_candidates("steam://run/10", env).size(), 2u);
  EXPECT_EQ(opener_candidates("https://e.com/", {{"BROWSER", "firefox %s"}}).size(), 9u);
}

TEST(SystemOpener, RefusalsFallThroughWithTheCleanedEnvironment) {
  Sandbox box;
  box.recorder("xdg-open", 3);
  box.recorder("gio", 0);
  const auto r = open_with_system_opener("https://example.com/a", std::nullopt, std::string("tok"), box.env(), {});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r.value(), "gio");
  const auto home = box.home.string();
  EXPECT_EQ(box.lines(), "xdg-open https://example.com/a cwd=" + home + " appdir=unset ldlp=unset token=tok sid=unset\n"
                         "gio open https://example.com/a cwd=" + home + " appdir=unset ldlp=unset token=tok sid=unset\n");
}

TEST(SystemOpener, ARunningBrowserHasTakenTheLink) {
  Sandbox box;
  box.recorder("my-browser", -1);
  const auto r = open_with_system_opener("https://example.com/", std::string("sid-1"), std::nullopt, box.env(), {});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r.value(), "my-browser");
  EXPECT_NE(box.lines().find("sid=sid-1"), std::string::npos);
}

TEST(SystemOpener, ErrorsWhenEveryOpenerIsMissingOrRefuses) {
  Sandbox box;
  auto r = open_with_system_opener("https://example.com/", std::nullopt, std::nullopt, box.env(), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "brave-browser: No such file or directory");
  box.recorder("firefox", 1);
  r = open_with_system_opener("https://example.com/", std::nullopt, std::nullopt, box.env(), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "firefox refused the url");  // a later start failure does not replace it
  r = open_with_system_opener("steam://run/10", std::nullopt, std::nullopt, box.env(), {});
  EXPECT_EQ(r.error(), "gio: No such file or directory");
}
