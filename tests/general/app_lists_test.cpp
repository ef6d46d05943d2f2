#include "general/app_lists.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <vorn/core/clock.h>

#include "general/game_scan_cache.h"
#include "general_test_support.h"

namespace vorn {
namespace {

using general_testing::put_file;
using general_testing::slurp;
using general_testing::TempDir;

std::vector<AppEntry> numbered(std::size_t count) {
  std::vector<AppEntry> apps;
  for (std::size_t i = 0; i < count; ++i) {
    apps.push_back({fmt::format("g{:02}.exe", i), fmt::format("Game {:02}", i)});
  }
  return apps;
}

struct AddCase {
  std::string name;
  std::string exe;
  std::string display;
  std::size_t prefilled = 0;  // entries g00.exe.. already listed
  std::string expected_exe;    // empty: refused with `error`
  std::string expected_display;
  std::string error;
};

class AppListAddTable : public ::testing::TestWithParam<AddCase> {};

TEST_P(AppListAddTable, NormalisesOrRefusesWithoutWriting) {
  const AddCase& c = GetParam();
  TempDir dir;
  core::ManualClock clock;
  GameScanCache cache(clock);
  AppDataDir data = dir.path();
  for (auto kind : {AppListKind::blocked, AppListKind::registered}) {
    if (c.prefilled > 0) {
      ASSERT_TRUE(save_app_list(kind, data, numbered(c.prefilled)));
    }
    auto path = *app_list_path(kind, data);
    std::string before = slurp(path);

    auto result = add_app(kind, data, c.exe, c.display, cache);
    if (c.expected_exe.empty()) {
      ASSERT_FALSE(result) << c.name;
      std::string error = c.error;
      if (error == "LIMIT") {
        error = kind == AppListKind::blocked ? "You can block at most 50 apps" : "You can register at most 50 apps";
      }
      EXPECT_EQ(result.error(), error) << c.name;
      EXPECT_EQ(slurp(path), before) << c.name << ": a refused add must not write";
    } else {
      ASSERT_TRUE(result) << c.name << ": " << result.error();
      auto listed = read_app_list(kind, data);
      EXPECT_EQ(listed, result.value());
      auto found = std::find_if(listed.begin(), listed.end(),
                                [&](const AppEntry& e) { return e.exe_name == c.expected_exe; });
      ASSERT_NE(found, listed.end()) << c.name;
      EXPECT_EQ(found->display_name, c.expected_display) << c.name;
    }
  }
}

const std::string k100(100, 'd');
const std::string k196(196, 'a');  // + ".exe" = 200 bytes

INSTANTIATE_TEST_SUITE_P(
    Cases, AppListAddTable,
    ::testing::Values(
        AddCase{"windows_path", "  C:\\Games\\Foo.EXE  ", "Foo", 0, "foo.exe", "Foo"},
        AddCase{"unix_path", "/opt/games/Bar.exe", "Bar", 0, "bar.exe", "Bar"},
        AddCase{"blank_display_derived", "Game.exe", "   ", 0, "game.exe", "game"},
        AddCase{"repeated_suffix_derived", "game.exe.exe", "", 0, "game.exe.exe", "game"},
        AddCase{"exactly_200_bytes", k196 + ".exe", "x", 0, k196 + ".exe", "x"},
        AddCase{"display_100_chars", "a.exe", std::string(100, 'e'), 0, "a.exe", std::string(100, 'e')},
        AddCase{"display_100_multibyte", "a.exe", [] { std::string s; for (int i = 0; i < 100; ++i) s += "\xC3\xA9"; return s; }(), 0, "a.exe",
                [] { std::string s; for (int i = 0; i < 100; ++i) s += "\xC3\xA9"; return s; }()},
        AddCase{"update_at_limit", "G03.EXE", "Renamed", 50, "g03.exe", "Renamed"},
        AddCase{"tab_at_end_trimmed", "x.exe\t", "X", 0, "x.exe", "X"},
        AddCase{"empty", "", "x", 0, "", "", "Executable name is required"},
        AddCase{"blank", " \t ", "x", 0, "", "", "Executable name is required"},
        AddCase{"ends_in_separator", "C:\\Games\\", "x", 0, "", "", "Executable name is required"},
        AddCase{"lnk", "game.EXE.lnk", "x", 0, "", "", "Pick a Windows .exe file"},
        AddCase{"traversal", "../../etc/passwd", "x", 0, "", "", "Pick a Windows .exe file"},
        AddCase{"drive_path", "C:\\x", "x", 0, "", "", "Pick a Windows .exe file"},
        AddCase{"dots", "...", "x", 0, "", "", "Pick a Windows .exe file"},
        AddCase{"bare_suffix_no_display", ".exe", "", 0, "", "", "Display name is required"},
        AddCase{"201_bytes", "b" + k196 + ".exe", "x", 0, "", "", "Executable name is too long"},
        AddCase{"longer_after_lowering", "\xC4\xB0" + std::string(194, 'a') + ".exe", "x", 0, "", "",
                "Executable name is too long"},
        AddCase{"over_300_chars", std::string(310, 'n') + ".exe", "x", 0, "", "", "Executable name is too long"},
        AddCase{"tab_inside", "ga\tme.exe", "x", 0, "", "", "Invalid executable name"},
        AddCase{"nul_inside", std::string("x.exe\0.exe", 10), "x", 0, "", "", "Invalid executable name"},
        AddCase{"c1_control_at_end", "x.exe\xC2\x85", "x", 0, "x.exe", "x"},  // NEL is white space
        AddCase{"control_at_start", "\x01x.exe", "x", 0, "", "", "Invalid executable name"},
        AddCase{"display_101_chars", "a.exe", k100 + "d", 0, "", "", "Display name must be at most 100 characters"},
        AddCase{"display_over_300", "a.exe", std::string(301, 'z'), 0, "", "",
                "Display name must be at most 100 characters"},
        AddCase{"derived_display_too_long", std::string(150, 'q') + ".exe", "", 0, "", "",
                "Display name must be at most 100 characters"},
        AddCase{"51st_entry", "new.exe", "New", 50, "", "", "LIMIT"}),
    [](const auto& info) { return info.param.name; });

TEST(AppLists, AddSortsByDisplayNameBytesAndUpdatesInPlace) {
  TempDir dir;
  core::ManualClock clock;
  GameScanCache cache(clock);
  AppDataDir data = dir.path();
  ASSERT_TRUE(add_registered_app(data, "b.exe", "beta", cache));
  ASSERT_TRUE(add_registered_app(data, "a.exe", "Alpha", cache));
  auto list = add_registered_app(data, "c.exe", "Zed", cache);
  ASSERT_TRUE(list);
  EXPECT_EQ(list.value(), (std::vector<AppEntry>{{"a.exe", "Alpha"}, {"c.exe", "Zed"}, {"b.exe", "beta"}}));
  // An update keeps the place and does not re-sort.
  list = add_registered_app(data, "A.EXE", "zzz", cache);
  ASSERT_TRUE(list);
  EXPECT_EQ(list.value(), (std::vector<AppEntry>{{"a.exe", "zzz"}, {"c.exe", "Zed"}, {"b.exe", "beta"}}));
  EXPECT_EQ(list_registered_apps(data), list.value());
  EXPECT_TRUE(list_blocked_apps(data).empty());
}

TEST(AppLists, WrittenFormIsPrettyWithoutTrailingNewlineAndLeavesNoTemporary) {
  TempDir dir;
  core::ManualClock clock;
  GameScanCache cache(clock);
  AppDataDir data = dir / "nested" / "data";
  ASSERT_TRUE(add_blocked_app(data, "game.exe", "Game", cache));
  EXPECT_EQ(slurp(*data / "blocked_apps.json"),
            "{\n  \"apps\": [\n    {\n      \"exe_name\": \"game.exe\",\n      \"display_name\": \"Game\"\n    }\n  ]\n}");
  ASSERT_TRUE(remove_blocked_app(data, "GAME.EXE", cache));
  EXPECT_EQ(slurp(*data / "blocked_apps.json"), "{\n  \"apps\": []\n}");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(*data), std::filesystem::directory_iterator{}), 1);
}

TEST(AppLists, ReadFormIsLenient) {
  TempDir dir;
  AppDataDir data = dir.path();
  auto path = dir / "registered_apps.json";
  const std::vector<std::pair<std::string, std::vector<AppEntry>>> cases = {
      {R"({"apps":[{"exe_name":"a.exe","display_name":"A","extra":1}],"other":true})", {{"a.exe", "A"}}},
      {R"([[["a.exe","A"]]])", {{"a.exe", "A"}}},
      {R"({"apps":[{"exe_name":"Not Normalised","display_name":" x "}]})", {{"Not Normalised", " x "}}},
      {"[]", {}},
      {"{}", {}},
      {R"({"apps":null})", {}},
      {R"({"apps":[{"exe_name":"a.exe"}]})", {}},
      {R"({"apps":[],"apps":[]})", {}},
      {R"({"apps":[]} trailing)", {}},
      {"{\"apps\":[{\"exe_name\":\"\xFF.exe\",\"display_name\":\"A\"}]}", {}},
      {"not json", {}},
  };
  for (const auto& [text, expected] : cases) {
    put_file(path, text);
    EXPECT_EQ(list_registered_apps(data), expected) << text;
  }
}

TEST(AppLists, HandEditedLongListStillWorks) {
  TempDir dir;
  core::ManualClock clock;
  GameScanCache cache(clock);
  AppDataDir data = dir.path();
  put_file(dir / "blocked_apps.json", app_list_text(numbered(60)));
  EXPECT_EQ(list_blocked_apps(data).size(), 60u);
  ASSERT_TRUE(add_blocked_app(data, "g59.exe", "Last", cache));
  auto removed = remove_blocked_app(data, "g00.exe", cache);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed.value().size(), 59u);
  EXPECT_EQ(add_blocked_app(data, "fresh.exe", "Fresh", cache).error(), "You can block at most 50 apps");
}

TEST(AppLists, RemoveRefusalsWriteNothing) {
  TempDir dir;
  core::ManualClock clock;
  GameScanCache cache(clock);
  AppDataDir data = dir.path();
  EXPECT_EQ(remove_blocked_app(data, "foo.exe", cache).error(), "That app is not blocked");
  EXPECT_FALSE(std::filesystem::exists(dir / "blocked_apps.json"));
  // A corrupt file lists as empty and is left as it is by a failed remove.
  put_file(dir / "registered_apps.json", "{\"apps\":[{corrupt");
  EXPECT_TRUE(list_registered_apps(data).empty());
  EXPECT_EQ(remove_registered_app(data, "foo.exe", cache).error(), "That app is not registered");
  EXPECT_EQ(remove_registered_app(data, "../../etc/passwd", cache).error(), "Pick a Windows .exe file");
  EXPECT_EQ(slurp(dir / "registered_apps.json"), "{\"apps\":[{corrupt");
  // The next add replaces it with a one-entry list.
  auto added = add_registered_app(data, "x.exe", "X", cache);
  ASSERT_TRUE(added);
  EXPECT_EQ(added.value(), (std::vector<AppEntry>{{"x.exe", "X"}}));
}

TEST(AppLists, WithoutDataDirectoryListsEmptyAndRefusesChanges) {
  core::ManualClock clock;
  GameScanCache cache(clock);
  EXPECT_TRUE(list_blocked_apps(std::nullopt).empty());
  EXPECT_EQ(add_blocked_app(std::nullopt, "a.exe", "A", cache).error(), "Could not resolve app data directory");
  EXPECT_EQ(remove_registered_app(std::nullopt, "a.exe", cache).error(), "Could not resolve app data directory");
}

TEST(AppLists, FileGivenAsTheDirectoryFailsWithTheIoText) {
  TempDir dir;
  core::ManualClock clock;
  GameScanCache cache(clock);
  put_file(dir / "plain", "x");
  AppDataDir data = dir / "plain";
  auto result = add_blocked_app(data, "a.exe", "A", cache);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("(os error "), std::string::npos) << result.error();
  EXPECT_EQ(slurp(dir / "plain"), "x");
  EXPECT_TRUE(list_blocked_apps(data).empty());
}

TEST(AppLists, ChangesReleaseTheGameScanCacheAndFailuresDoNot) {
  TempDir dir;
  core::ManualClock clock;
  GameScanCache cache(clock);
  AppDataDir data = dir.path();
  cache.store({{"x.exe", "X"}});
  EXPECT_FALSE(add_blocked_app(data, "bad", "B", cache));
  EXPECT_TRUE(cache.fresh());
  ASSERT_TRUE(add_blocked_app(data, "b.exe", "B", cache));
  EXPECT_FALSE(cache.fresh());
  cache.store({});
  ASSERT_TRUE(remove_blocked_app(data, "b.exe", cache));
  EXPECT_FALSE(cache.fresh());
}

} // namespace
} // namespace vorn
