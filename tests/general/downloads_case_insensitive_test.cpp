// Downloads and download folders on a case-insensitive file system (a FAT or
// exFAT stick, a case-folding ext4 folder), where "Report.pdf" and
// "report.PDF" are one file and "Autostart" is "autostart": a new download
// never replaces or joins a file of another spelling, and no spelling of a
// protected folder receives a download.

#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "case_insensitive_folder.h"
#include "general/download_folders.h"
#include "general/downloads.h"
#include "general_test_support.h"
#include "loopback_http_server.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using general_testing::LoopbackHttpServer;
using general_testing::put_file;
using general_testing::slurp;
using general_testing::TempDir;

constexpr std::string_view kProtected = "Vorn can't save files in that folder. Pick another one.";

std::string folded(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

// Failures collected in the child, reported as one text.
class Findings {
 public:
  template <typename... Parts>
  void fail(const Parts&... parts) {
    std::ostringstream line;
    (line << ... << parts);
    out_ << line.str() << "\n";
  }
  void expect(bool ok, const std::string& what) {
    if (!ok) fail(what);
  }
  [[nodiscard]] std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

void run_or_skip(const TempDir& temp, const std::function<std::string(const fs::path&)>& body,
                 const testing::CaseInsensitiveOptions& options = {}) {
  fs::create_directories(temp / "backing");
  fs::create_directories(temp / "mnt");
  const auto run = testing::run_in_case_insensitive_folder(temp / "backing", temp / "mnt", body, options);
  if (run.skipped) GTEST_SKIP() << "no case-insensitive folder: " << *run.skipped;
  EXPECT_EQ(run.failures, "");
}

// The user allowed a whole stick (the scope takes every path on it), and the
// program runs from it; its data, configuration and the desktop's autostart
// folder are there too. Every spelling of those folders, and the same folder
// mounted at a second path, is refused; other folders of the stick are not.
TEST(DownloadsCaseInsensitive, EverySpellingOfAProtectedFolderIsRefused) {
  TempDir temp;
  fs::create_directories(temp / "elsewhere" / "bound");
  run_or_skip(temp, [&](const fs::path& stick) {
    Findings findings;
    const fs::path home = stick / "home";
    DownloadFolderContext context;
    context.home = home;
    context.config_home = home / ".config";
    context.data_home = home / ".local/share";
    context.cache_home = home / ".cache";
    context.app_data_dir = home / ".local/share/chat.vorn.desktop";
    context.app_local_data_dir = context.app_data_dir;
    context.app_config_dir = home / ".config/chat.vorn.desktop";
    context.executable_dir = stick / "Vorn";
    context.xdg_download_dir = stick / "Downloads";
    context.scope_allows = [](const fs::path&) { return true; };
    for (const auto& folder : {*context.app_data_dir, *context.app_config_dir, *context.executable_dir / "lib",
                               *context.config_home / "autostart", *context.xdg_download_dir, stick / "Music"}) {
      fs::create_directories(folder);
    }
    // The autostart folder seen at a second path, outside the stick.
    const fs::path bound = temp / "elsewhere" / "bound";
    if (::mount((*context.config_home / "autostart").c_str(), bound.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      findings.fail("the bind mount failed: ", std::strerror(errno));
    }
    const std::vector<fs::path> refused = {
        home / ".config" / "AUTOSTART",
        stick / "HOME" / ".Config" / "Autostart",
        home / ".local/share/CHAT.VORN.DESKTOP",
        home / ".CONFIG" / "Chat.Vorn.Desktop",
        stick / "vorn",
        stick / "VORN" / "LIB",
        bound,
    };
    for (const auto& folder : refused) {
      const auto saved = download_save_bytes(context, "[Desktop Entry]\n", "evil.desktop", folder.string());
      findings.expect(!saved && saved.error() == kProtected,
                      "saving into " + folder.string() + " gave " + (saved ? saved.value() : saved.error()));
      const auto approved = download_approve_folder(context, folder.string());
      findings.expect(!approved && approved.error() == kProtected, "approving " + folder.string() + " was not refused");
    }
    // Adoption (once) refuses a spelling of the program's folder.
    const auto adopted = download_adopt_saved_folder(context, (stick / "VORN").string());
    findings.expect(adopted && !adopted.value(), "adopting a spelling of the program's folder was not refused");
    for (const auto& root : {*context.config_home / "autostart", *context.executable_dir, *context.app_data_dir}) {
      for (const auto& name : names_in(root)) {
        findings.expect(name != "evil.desktop", "a download landed in " + root.string());
      }
    }
    // Hidden folders of the home folder belong to programs, under any spelling of the home folder too.
    fs::create_directories(home / ".ssh");
    findings.expect(is_system_or_private_folder(stick / "HOME" / ".ssh", context), "HOME/.ssh was not private");
    findings.expect(!is_system_or_private_folder(stick / "HOME" / "Saves", context), "HOME/Saves was private");
    // The stick's other folders, under any spelling, still take downloads.
    for (const auto& folder : {stick / "DOWNLOADS", stick / "music"}) {
      const auto saved = download_save_bytes(context, "ok", "song.ogg", folder.string());
      findings.expect(saved.has_value(), "saving into " + folder.string() + " failed: " + (saved ? "" : saved.error()));
    }
    (void)::umount(bound.c_str());
    return findings.text();
  });
}

// Each new download gets a file of its own, whatever the spelling of its
// name against the files there, in sequence, a thousand at once, and by both
// commands; nothing a download did not create is replaced or emptied.
TEST(DownloadsCaseInsensitive, NoDownloadReplacesOrJoinsAFileOfAnotherSpelling) {
  TempDir temp;
  run_or_skip(temp, [&](const fs::path& stick) {
    Findings findings;
    const fs::path folder = stick / "Downloads";
    fs::create_directories(folder);
    DownloadFolderContext context;
    context.home = stick;
    context.xdg_download_dir = folder;
    DownloadSettings settings;
    settings.address_policy = DownloadAddressPolicy::allow_loopback;
    LoopbackHttpServer server([](int fd, const std::string& path) {
      const std::string body = "fetched " + path;
      LoopbackHttpServer::send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                            "\r\nConnection: close\r\n\r\n" + body);
    });
    put_file(folder / "Report.pdf", "old");
    put_file(folder / "Notes.VORNPART", "not a download's");

    std::map<std::string, std::string> expected;  // saved path -> content
    const auto saved_as = [&](const core::Expected<std::string, std::string>& saved, const std::string& content,
                              const std::string& what) {
      if (!saved) return findings.fail(what, " failed: ", saved.error());
      if (!expected.emplace(saved.value(), content).second) findings.fail(what, " reused ", saved.value());
    };
    int request = 0;
    for (const std::string name : {"report.PDF", "REPORT.pdf", "Report.Pdf", "report.pdf", "notes.txt",
                                   "NOTES.vornpart"}) {
      const std::string content = "bytes " + std::to_string(request);
      saved_as(download_save_bytes(context, content, name, folder.string(), settings), content, "saving " + name);
      const std::string path = "/" + std::to_string(request++);
      DownloadFileRequest fetch{server.url(path), name, folder.string(), false, std::nullopt};
      saved_as(download_save_file(context, {}, "main", fetch, settings), "fetched " + path, "fetching " + name);
    }

    // A thousand saves of one name in its spellings, eight at a time.
    constexpr int kSaves = 1000;
    constexpr int kThreads = 8;
    const std::vector<std::string> spellings = {"clip.webm", "CLIP.WEBM", "Clip.webm", "clip.WebM"};
    std::vector<std::vector<std::pair<std::string, core::Expected<std::string, std::string>>>> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = t; i < kSaves; i += kThreads) {
          const std::string content = "clip " + std::to_string(i);
          results[t].emplace_back(content, download_save_bytes(context, content, spellings[i % spellings.size()],
                                                               folder.string(), settings));
        }
      });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& batch : results) {
      for (const auto& [content, saved] : batch) saved_as(saved, content, "saving " + content);
    }

    findings.expect(slurp(folder / "Report.pdf") == "old", "Report.pdf was replaced");
    findings.expect(slurp(folder / "Notes.VORNPART") == "not a download's", "Notes.VORNPART was emptied");
    std::set<std::string> distinct;
    for (const auto& [path, content] : expected) {
      if (!distinct.insert(folded(path)).second) findings.fail("two downloads got one file: ", path);
      const std::string found = slurp(path);
      if (found != content) findings.fail(path, " holds \"", found, "\", not \"", content, "\"");
    }
    const auto names = names_in(folder);
    findings.expect(names.size() == expected.size() + 2,
                    "the folder holds " + std::to_string(names.size()) + " files for " +
                        std::to_string(expected.size()) + " downloads and 2 others");
    return findings.text();
  });
}

// A file system that neither renames without replacing nor makes hard links
// (FAT or exFAT through an older FUSE driver): downloads still finish, under
// their own names, and still replace nothing.
TEST(DownloadsCaseInsensitive, DownloadsFinishWhereNoRenameKeepsTheTarget) {
  TempDir temp;
  testing::CaseInsensitiveOptions options;
  options.rename_flags = false;
  run_or_skip(temp, [&](const fs::path& stick) {
    Findings findings;
    const fs::path folder = stick / "Downloads";
    fs::create_directories(folder);
    DownloadFolderContext context;
    context.home = stick;
    context.xdg_download_dir = folder;
    DownloadSettings settings;
    settings.address_policy = DownloadAddressPolicy::allow_loopback;
    LoopbackHttpServer server([](int fd, const std::string&) {
      LoopbackHttpServer::send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nfetched");
    });
    put_file(folder / "Song.ogg", "old");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"notes.txt", folder / "notes.txt"}, {"song.OGG", folder / "song (1).OGG"}};
    for (const auto& [name, path] : cases) {
      const auto saved = download_save_bytes(context, "held", name, folder.string(), settings);
      findings.expect(saved && saved.value() == path, "saving " + name + " gave " + (saved ? saved.value() : saved.error()));
      DownloadFileRequest fetch{server.url("/f"), name, folder.string(), false, std::nullopt};
      const auto fetched = download_save_file(context, {}, "main", fetch, settings);
      findings.expect(fetched.has_value(), "fetching " + name + " failed: " + (fetched ? "" : fetched.error()));
      if (saved) findings.expect(slurp(saved.value()) == "held", saved.value() + " lost its bytes");
      if (fetched) findings.expect(slurp(fetched.value()) == "fetched", fetched.value() + " lost its bytes");
    }
    // Saves at once still get a file each: a name is claimed before it is used.
    constexpr int kSaves = 100;
    std::vector<core::Expected<std::string, std::string>> results(kSaves, core::unexpected(std::string("not run")));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = t; i < kSaves; i += 4) {
          results[i] = download_save_bytes(context, std::to_string(i), i % 2 ? "tape.MP3" : "Tape.mp3", folder.string(),
                                           settings);
        }
      });
    }
    for (auto& thread : threads) thread.join();
    std::set<std::string> distinct;
    for (int i = 0; i < kSaves; ++i) {
      if (!results[i]) {
        findings.fail("save ", i, " failed: ", results[i].error());
        continue;
      }
      findings.expect(distinct.insert(folded(results[i].value())).second, "two saves got " + results[i].value());
      findings.expect(slurp(results[i].value()) == std::to_string(i), results[i].value() + " lost its bytes");
    }
    findings.expect(slurp(folder / "Song.ogg") == "old", "Song.ogg was replaced");
    findings.expect(names_in(folder).size() == 5 + kSaves,
                    std::to_string(names_in(folder).size()) + " files, not " + std::to_string(5 + kSaves));
    return findings.text();
  }, options);
}

} // namespace
} // namespace vorn
