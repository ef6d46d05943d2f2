#include "general/download_folders.h"

#include <gtest/gtest.h>

#include <set>

#include "general_test_support.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using general_testing::put_file;
using general_testing::slurp;
using general_testing::TempDir;

// A home folder with the XDG layout and an executable folder, all in a temp
// tree; the scope allows whatever `scoped` holds.
class Machine {
 public:
  Machine() {
    auto home = dir_ / "home";
    fs::create_directories(home / "Music");
    fs::create_directories(home / "Saves" / "sub");
    fs::create_directories(home / ".ssh");
    fs::create_directories(dir_ / "opt" / "vorn");
    context_.home = home;
    context_.data_home = home / ".local/share";
    context_.config_home = home / ".config";
    context_.cache_home = home / ".cache";
    context_.app_data_dir = home / ".local/share/chat.vorn.desktop";
    context_.app_local_data_dir = context_.app_data_dir;
    context_.app_config_dir = home / ".config/chat.vorn.desktop";
    context_.app_cache_dir = home / ".cache/chat.vorn.desktop";
    context_.executable_dir = dir_ / "opt" / "vorn";
    fs::create_directories(*context_.app_data_dir / "sub");
    fs::create_directories(*context_.config_home / "autostart");
    context_.scope_allows = [this](const fs::path& p) { return scoped_.contains(p); };
  }

  [[nodiscard]] const DownloadFolderContext& context() const { return context_; }
  DownloadFolderContext& mutable_context() { return context_; }
  [[nodiscard]] fs::path home() const { return *context_.home; }
  [[nodiscard]] fs::path record_path() const { return *context_.app_data_dir / "download-folders.json"; }
  [[nodiscard]] std::string record_text() const {
    return fs::exists(record_path()) ? slurp(record_path()) : std::string("<none>");
  }
  void allow(const fs::path& path) { scoped_.insert(path); }
  [[nodiscard]] const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  DownloadFolderContext context_;
  std::set<fs::path> scoped_;
};

TEST(DownloadFolders, VerdictTable) {
  const fs::path data = "/h/.local/share/chat.vorn.desktop";
  const std::vector<fs::path> roots = {data, "/h/.config/autostart"};
  const std::vector<fs::path> approved = {"/h/Saves"};
  struct Case {
    fs::path target;
    std::optional<fs::path> default_folder;
    bool scope;
    std::string refusal;  // empty: allowed
  };
  const std::string protected_text = "Vorn can't save files in that folder. Pick another one.";
  const std::string again = "Pick your download folder again in Settings.";
  const std::vector<Case> cases = {
      {"/h/Downloads", fs::path("/h/Downloads"), false, ""},
      {data / "dl", data / "dl", false, ""},  // the default wins over a protected root
      {data / "dl", std::nullopt, true, protected_text},
      {data, std::nullopt, false, protected_text},
      {"/h/.config/autostart/x", std::nullopt, true, protected_text},
      {"/h/Music", std::nullopt, true, ""},
      {"/h/Saves", std::nullopt, false, ""},
      {"/h/Saves/sub", std::nullopt, false, again},
      {"/h/Music", fs::path("/h/Downloads"), false, again},
  };
  for (const auto& c : cases) {
    auto verdict = download_folder_verdict(c.target, roots, approved, c.default_folder, c.scope);
    if (c.refusal.empty()) {
      EXPECT_TRUE(verdict) << c.target;
    } else {
      ASSERT_FALSE(verdict) << c.target;
      EXPECT_EQ(verdict.error(), c.refusal) << c.target;
    }
  }
  EXPECT_TRUE(is_inside("/a/b/", "/a/b"));
  EXPECT_TRUE(is_inside("/a/b", "/a/b/"));
  EXPECT_FALSE(is_inside("/a/bc", "/a/b"));
}

TEST(DownloadFolders, ApprovalTable) {
  Machine m;
  auto home = m.home();
  put_file(home / "file.txt", "x");
  m.allow(home / "Music");
  m.allow(home / "Saves");
  m.allow(*m.context().app_data_dir / "sub");
  m.allow(*m.context().config_home / "autostart");
  m.allow(*m.context().executable_dir);
  const std::string long_name = (home / std::string(310, 'l')).string();
  struct Case {
    std::string path;
    std::string error;  // empty: approved
  };
  const std::string protected_text = "Vorn can't save files in that folder. Pick another one.";
  const std::vector<Case> cases = {
      {(home / "file.txt").string(), (home / "file.txt").string() + " is not a folder"},
      {(home / "missing").string(), (home / "missing").string() + " is not a folder"},
      {"../../etc/passwd", "../../etc/passwd is not a folder"},
      {"C:\\x", "C:\\x is not a folder"},
      {"...", "... is not a folder"},
      {long_name, long_name + " is not a folder"},
      {(*m.context().app_data_dir / "sub").string(), protected_text},
      {(*m.context().config_home / "autostart").string(), protected_text},
      {m.context().executable_dir->string(), protected_text},
      {(home / "Saves" / "sub").string(), "Pick your download folder again in Settings."},
  };
  for (const auto& c : cases) {
    auto result = download_approve_folder(m.context(), c.path);
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(m.record_text(), "<none>") << c.path << ": a refusal writes nothing";
  }
  // Approved as given, stored canonical, newest first, once.
  auto given = (home / "Music" / ".." / "Music" / "").string();
  EXPECT_EQ(download_approve_folder(m.context(), given).value(), given);
  ASSERT_TRUE(download_approve_folder(m.context(), (home / "Saves").string()));
  ASSERT_TRUE(download_approve_folder(m.context(), (home / "Music").string()));
  EXPECT_EQ(m.record_text(),
            "{\"folders\":[\"" + (home / "Music").string() + "\",\"" + (home / "Saves").string() + "\"],\"adopted\":false}");
  EXPECT_EQ(std::distance(fs::directory_iterator(*m.context().app_data_dir), fs::directory_iterator{}), 2)
      << "no temporary file left beside the record";
}

TEST(DownloadFolders, ApprovedListKeepsTheNewest32) {
  Machine m;
  for (int i = 0; i < 33; ++i) {
    auto folder = m.home() / ("f" + std::to_string(i));
    fs::create_directories(folder);
    m.allow(folder);
    ASSERT_TRUE(download_approve_folder(m.context(), folder.string()));
  }
  auto record = load_download_folders(m.context());
  ASSERT_EQ(record.folders.size(), 32u);
  EXPECT_EQ(record.folders.front(), (m.home() / "f32").string());
  EXPECT_EQ(record.folders.back(), (m.home() / "f1").string());
}

TEST(DownloadFolders, TargetTestUsesApprovalsDefaultAndScope) {
  Machine m;
  auto saves = m.home() / "Saves";
  m.allow(saves);
  ASSERT_TRUE(download_approve_folder(m.context(), saves.string()));
  m.mutable_context().scope_allows = nullptr;
  EXPECT_EQ(check_download_target(m.context(), saves.string(), saves / "a.txt"), std::nullopt);
  EXPECT_EQ(check_download_target(m.context(), (saves / "sub").string(), saves / "sub/a.txt"),
            "Pick your download folder again in Settings.");
  EXPECT_EQ(check_download_target(m.context(), (m.home() / "nope").string(), m.home() / "nope/a"),
            "Pick your download folder again in Settings.");
  EXPECT_EQ(check_download_target(m.context(), (m.home() / "Downloads").string(), m.home() / "Downloads/a"),
            std::nullopt);
  // Deleted and recreated under the same path: still approved.
  fs::remove_all(saves);
  fs::create_directories(saves);
  EXPECT_EQ(check_download_target(m.context(), saves.string(), saves / "a.txt"), std::nullopt);
  // A corrupt record reads as empty.
  put_file(m.record_path(), "{\"folders\":[");
  EXPECT_EQ(load_download_folders(m.context()), DownloadFolderRecord{});
  EXPECT_EQ(check_download_target(m.context(), saves.string(), saves / "a.txt"),
            "Pick your download folder again in Settings.");
}

TEST(DownloadFolders, AdoptionTable) {
  struct Case {
    std::string name;
    std::function<std::optional<std::string>(const Machine&)> path;
    bool added;
  };
  const std::vector<Case> cases = {
      {"user_folder", [](const Machine& m) { return (m.home() / "Saves").string(); }, true},
      {"absent", [](const Machine&) { return std::nullopt; }, false},
      {"missing", [](const Machine& m) { return (m.home() / "missing").string(); }, false},
      {"regular_file", [](const Machine& m) { return (m.home() / "f.txt").string(); }, false},
      {"relative", [](const Machine&) { return std::string("."); }, false},
      {"traversal", [](const Machine&) { return std::string("../../etc/passwd"); }, false},
      {"windows_path", [](const Machine&) { return std::string("C:\\x"); }, false},
      {"root", [](const Machine&) { return std::string("/"); }, false},
      {"etc", [](const Machine&) { return std::string("/etc"); }, false},
      {"usr_share", [](const Machine&) { return std::string("/usr/share"); }, false},
      {"proc", [](const Machine&) { return std::string("/proc/self"); }, false},
      {"app_data", [](const Machine& m) { return (*m.context().app_data_dir / "sub").string(); }, false},
      {"autostart", [](const Machine& m) { return (*m.context().config_home / "autostart").string(); }, false},
      {"executable_dir", [](const Machine& m) { return m.context().executable_dir->string(); }, false},
      {"hidden_home_folder", [](const Machine& m) { return (m.home() / ".ssh").string(); }, false},
      {"config_home", [](const Machine& m) { return m.context().config_home->string(); }, false},
  };
  for (const auto& c : cases) {
    Machine m;
    put_file(m.home() / "f.txt", "x");
    auto path = c.path(m);
    auto result = download_adopt_saved_folder(m.context(), path);
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    EXPECT_EQ(result.value(), c.added) << c.name;
    auto record = load_download_folders(m.context());
    EXPECT_TRUE(record.adopted) << c.name;
    EXPECT_EQ(record.folders.size(), c.added ? 1u : 0u) << c.name;

    // Once adopted, later calls answer false and write nothing.
    auto before = m.record_text();
    auto again = download_adopt_saved_folder(m.context(), (m.home() / "Music").string());
    ASSERT_TRUE(again);
    EXPECT_FALSE(again.value()) << c.name;
    EXPECT_EQ(m.record_text(), before) << c.name;
  }
}

TEST(DownloadFolders, WithoutDataFolderSavesFail) {
  Machine m;
  m.allow(m.home() / "Music");
  auto& context = m.mutable_context();
  context.app_data_dir.reset();
  context.app_local_data_dir.reset();
  EXPECT_EQ(download_approve_folder(context, (m.home() / "Music").string()).error(), "No app data folder");
  EXPECT_EQ(download_adopt_saved_folder(context, std::nullopt).error(), "No app data folder");
  // A file where the data folder should be: the I/O error's text.
  put_file(m.dir() / "plain", "x");
  context.app_data_dir = m.dir() / "plain";
  auto failed = download_approve_folder(context, (m.home() / "Music").string());
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("(os error "), std::string::npos) << failed.error();
  EXPECT_EQ(slurp(m.dir() / "plain"), "x");
}

TEST(DownloadFolders, DefaultFolder) {
  TempDir dir;
  DownloadFolderContext context;
  EXPECT_EQ(download_default_directory(context).error(), "Could not locate a downloads folder");

  fs::create_directories(dir / "elsewhere");
  context.xdg_download_dir = dir / "elsewhere";
  EXPECT_EQ(download_default_directory(context).value(), (dir / "elsewhere").string()) << "no home, user dir exists";
  context.xdg_download_dir = dir / "gone";
  EXPECT_FALSE(download_default_directory(context));

  context.home = dir / "home";
  fs::create_directories(*context.home);
  context.xdg_download_dir = dir / "home" / ".";  // names the home itself: ignored
  EXPECT_EQ(download_default_directory(context).value(), (dir / "home" / "Downloads").string());
  EXPECT_TRUE(fs::is_directory(dir / "home" / "Downloads"));
  context.xdg_download_dir = dir / "elsewhere";
  EXPECT_EQ(download_default_directory(context).value(), (dir / "elsewhere").string());

  EXPECT_EQ(parse_user_download_dir("# c\nXDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n", fs::path("/h")), fs::path("/h/Dl"));
  EXPECT_EQ(parse_user_download_dir("XDG_DOWNLOAD_DIR=\"$HOME/\"\n", fs::path("/h")), fs::path("/h"));
  EXPECT_EQ(parse_user_download_dir("XDG_DOWNLOAD_DIR=\"/srv/dl\"", std::nullopt), fs::path("/srv/dl"));
  EXPECT_EQ(parse_user_download_dir("XDG_DOWNLOAD_DIR=\"relative\"", fs::path("/h")), std::nullopt);
}

} // namespace
} // namespace vorn

namespace vorn {
namespace {

TEST(DownloadFolders, ContextFromTheEnvironment) {
  general_testing::TempDir dir;
  auto home = dir / "home";
  general_testing::put_file(home / "cfg" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Incoming\"\n");
  auto context = download_folder_context(
      general_testing::env_of({{"HOME", home.string()}, {"XDG_CONFIG_HOME", (home / "cfg").string()},
                               {"XDG_DATA_HOME", "relative/ignored"}}),
      nullptr);
  EXPECT_EQ(context.app_data_dir, home / ".local/share/chat.vorn.desktop");
  EXPECT_EQ(context.app_config_dir, home / "cfg/chat.vorn.desktop");
  EXPECT_EQ(context.app_cache_dir, home / ".cache/chat.vorn.desktop");
  EXPECT_EQ(context.xdg_download_dir, home / "Incoming");
  ASSERT_TRUE(context.executable_dir);
  EXPECT_TRUE(std::filesystem::is_directory(*context.executable_dir));
  auto roots = protected_download_roots(context);
  ASSERT_EQ(roots.size(), 6u);
  EXPECT_EQ(roots[4], home / "cfg/autostart");
  EXPECT_EQ(roots[5], std::filesystem::path("/etc/xdg/autostart"));

  // A home of "/" does not turn system folders into home folders.
  DownloadFolderContext root_home;
  root_home.home = "/";
  EXPECT_TRUE(is_system_or_private_folder("/etc", root_home));
  EXPECT_TRUE(is_system_or_private_folder("/", root_home));
  EXPECT_FALSE(is_system_or_private_folder("/media/usb", root_home));
}

} // namespace
} // namespace vorn
