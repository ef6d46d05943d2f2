// Allow-listed zip extraction against archives written by python3's zipfile,
// with `unzip -Z1` as the oracle for the entry names an archive really holds.

#include "denoise/maxine_runtime/zip_extract.h"

#include <sys/stat.h>

#include <array>
#include <fstream>

#include <gtest/gtest.h>

#include "../../desktop/log_capture.h"
#include "maxine_test_support.h"

namespace vorn::maxine {
namespace {

namespace fs = std::filesystem;
using maxine_testing::run;

// Checks which archive entries are unpacked, under what names, with what limits and with what
// errors. make_zip turns a JSON recipe into an archive through the Python script and compares the
// names unzip lists with the expected ones, so a test knows what the archive holds before
// extract_zip_allowlisted reads it. Extraction then writes into a directory under the fixture's
// temporary one, and the tests compare the files found there with the list. Entry names are also
// tested alone, without an archive.
constexpr std::array<std::string_view, 3> kList{"NVAudioEffects.dll", "cublas64_12.dll", "ThirdPartyLicenses.txt"};

// The archives, recipe and output directories share one temporary directory that is new for each
// test.
class ZipExtract : public ::testing::Test {
 protected:
  // Writes a zip of `entries` (a JSON list, see make_zips.py) and checks that
  // the archive lists exactly `names` in order.
  fs::path make_zip(const nlohmann::json& recipe, const std::vector<std::string>& names) {
    const fs::path recipe_file = dir_ / "recipe.json";
    // The temporary stream closes at the end of this statement, so the recipe is fully written
    // before Python reads it. The next call overwrites the same file.
    std::ofstream(recipe_file) << recipe.dump();
    const fs::path zip = dir_ / ("z" + std::to_string(count_++) + ".zip");
    run("python3 " + maxine_testing::zip_tool() + " entries " + zip.string() + " " + recipe_file.string());
    // An archive damaged on purpose is not listed, so names is ignored for it and the caller
    // passes an empty list.
    if (!recipe.contains("corrupt")) {
      std::string expected;
      for (const auto& name : names) expected += name + "\n";
      // unzip -Z1 prints one name per line, hence the newline after each expected name.
      EXPECT_EQ(run("unzip -Z1 " + zip.string()), expected);
    }
    return zip;
  }
  // Not created here, so that a test can see the directory and permissions the extraction itself
  // makes.
  fs::path dest() const { return dir_ / "dest"; }

  testing::TempDir dir_;
  // Gives each archive of a test its own name, z0.zip, z1.zip and so on, so that a second one does
  // not replace the first.
  int count_ = 0;
};

TEST(ZipEntryNames, OnlySafeRelativeNamesGiveTheirLastPart) {
  // Both slashes separate parts, and a name may step back but not above its start: a/../b.dll
  // returns to the start and gives b.dll, while a/../../x climbs past it and gives nothing. Names
  // that are absolute, empty, or end in a separator, "." or ".." give nothing either. The NUL case
  // needs its explicit length, or the string would end after "a". A byte that is not UTF-8 becomes
  // U+FFFD, the bytes EF BF BD.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"bin/x64/NVAudioEffects.dll", "NVAudioEffects.dll"},
      {"bin\\x64\\cublas64_12.dll", "cublas64_12.dll"},
      {"a/../b.dll", "b.dll"},
      {"./c.dll", "c.dll"},
      {"../x", std::nullopt},
      {"a/../../x", std::nullopt},
      {"/etc/x", std::nullopt},
      {"\\x", std::nullopt},
      {"dir/", std::nullopt},
      {"dir\\", std::nullopt},
      {"", std::nullopt},
      {"a/..", std::nullopt},
      {"a/.", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"bad\xff.dll", "bad\xEF\xBF\xBD.dll"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(safe_entry_file_name(name), expected) << name;
}

TEST_F(ZipExtract, TakesListedFilesFlatUnderTheListsSpellingAndSkipsTheRest) {
  desktop_testing::LogCapture log;
  // Folders are dropped and case is ignored, so CUBLAS64_12.dll is written as cublas64_12.dll. The
  // two licence entries end in a listed name, but their paths climb out or are absolute, so
  // neither is taken.
  const auto zip = make_zip({{"entries",
                              {{{"name", "bin/x64/NVAudioEffects.dll"}, {"data", "first"}},
                               {{"name", "CUBLAS64_12.dll"}, {"data", "cublas"}},
                               {{"name", "../ThirdPartyLicenses.txt"}, {"data", "escape"}},
                               {{"name", "/tmp/ThirdPartyLicenses.txt"}, {"data", "absolute"}},
                               {{"name", "readme.txt"}, {"data", "readme"}},
                               {{"name", "bin/"}, {"data", ""}},
                               {{"name", "other/NVAudioEffects.dll"}, {"data", "second"}}}}},
                            {"bin/x64/NVAudioEffects.dll", "CUBLAS64_12.dll", "../ThirdPartyLicenses.txt",
                             "/tmp/ThirdPartyLicenses.txt", "readme.txt", "bin/", "other/NVAudioEffects.dll"});
  ASSERT_TRUE(extract_zip_allowlisted(zip, dest(), std::span<const std::string_view>(kList)));
  EXPECT_EQ(testing::file_names(dest()), (std::set<std::string>{"NVAudioEffects.dll", "cublas64_12.dll"}));
  // The later of two entries of one name wins.
  EXPECT_EQ(testing::read_all(dest() / "NVAudioEffects.dll"), "second");
  EXPECT_EQ(testing::read_all(dest() / "cublas64_12.dll"), "cublas");
  // This is where ../ThirdPartyLicenses.txt would land if it were resolved against the
  // destination.
  EXPECT_FALSE(fs::exists(dir_ / "ThirdPartyLicenses.txt"));
  // Of the names that pass the path check only readme.txt is off the list; the two unsafe names
  // and the folder add no such line.
  EXPECT_EQ(log.count("skipping non-allowlisted entry"), 1) << log.all();
  struct stat info{};
  ASSERT_EQ(::stat((dest() / "cublas64_12.dll").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dest().c_str(), &info), 0);
  // The directory made by the extraction is open to its owner only, as are the files in it.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// An entry that a later one of the same name replaces is never unpacked, so
// what an archive costs is one body for each name it writes, however many
// entries repeat the name: in folders, in other cases, or as copies in the
// directory that all point at one body (a few kilobytes unpacking to
// gigabytes, ten thousand times).
TEST_F(ZipExtract, EachNameIsUnpackedOnceWhateverTheEntriesThatRepeatIt) {
  // Entries one, two and four all map to NVAudioEffects.dll once folder and case are set aside,
  // and only the last has a body under the limit used below.
  const auto zip = make_zip({{"entries",
                              {{{"name", "NVAudioEffects.dll"}, {"size", 5000}},
                               {{"name", "a/NVAudioEffects.dll"}, {"size", 5000}},
                               {{"name", "cublas64_12.dll"}, {"data", "cublas"}},
                               {{"name", "b/nvaudioeffects.DLL"}, {"data", "last"}}}}},
                            {"NVAudioEffects.dll", "a/NVAudioEffects.dll", "cublas64_12.dll", "b/nvaudioeffects.DLL"});
  // The two replaced bodies are 5000 bytes, over the 4096 limit, so the call can succeed only if
  // neither of them is unpacked.
  ASSERT_TRUE(extract_zip_allowlisted(zip, dest(), std::span<const std::string_view>(kList), 4096));
  EXPECT_EQ(testing::read_all(dest() / "NVAudioEffects.dll"), "last");
  EXPECT_EQ(testing::read_all(dest() / "cublas64_12.dll"), "cublas");

  // Past the bound, the one body that stays is refused as before.
  const auto repeated = make_zip({{"entries", {{{"name", "cublas64_12.dll"}, {"size", 5000}}}}, {"repeat", 10000}},
                                 std::vector<std::string>(10000, "cublas64_12.dll"));
  // No limit is passed, and the default lets 5000 bytes through. This run and the next use
  // separate directories, so neither sees the other's file.
  auto result = extract_zip_allowlisted(repeated, dir_ / "repeated", std::span<const std::string_view>(kList));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(fs::file_size(dir_ / "repeated" / "cublas64_12.dll"), 5000u);
  result = extract_zip_allowlisted(repeated, dir_ / "small", std::span<const std::string_view>(kList), 4096);
  ASSERT_FALSE(result);
  // The message starts with the path of the file, so only its end is compared.
  EXPECT_TRUE(result.error().ends_with("entry is larger than 4096 bytes")) << result.error();
}

// An absent list and an empty one are opposites: nullopt turns filtering off, while an empty span
// admits no name.
TEST_F(ZipExtract, WithoutAListEveryFileIsTakenAndAnEmptyListTakesNothing) {
  const auto zip = make_zip({{"entries", {{{"name", "a/one.bin"}, {"data", "1"}}, {{"name", "two.bin"}, {"data", "2"}}}}},
                            {"a/one.bin", "two.bin"});
  ASSERT_TRUE(extract_zip_allowlisted(zip, dest(), std::nullopt));
  EXPECT_EQ(testing::file_names(dest()), (std::set<std::string>{"one.bin", "two.bin"}));
  ASSERT_TRUE(extract_zip_allowlisted(zip, dir_ / "none", std::span<const std::string_view>()));
  EXPECT_TRUE(testing::file_names(dir_ / "none").empty());
}

TEST_F(ZipExtract, APlantedLinkAtTheDestinationNameIsReplacedNotFollowed) {
  const fs::path outside = dir_ / "outside.txt";
  testing::write_plain(outside, "keep");
  fs::create_directories(dest());
  // Writing through this link would overwrite outside.txt, which is why its text is checked
  // afterwards.
  fs::create_symlink(outside, dest() / "NVAudioEffects.dll");
  const auto zip = make_zip({{"entries", {{{"name", "NVAudioEffects.dll"}, {"data", "dll"}}}}}, {"NVAudioEffects.dll"});
  ASSERT_TRUE(extract_zip_allowlisted(zip, dest(), std::span<const std::string_view>(kList)));
  EXPECT_EQ(testing::read_all(outside), "keep");
  // symlink_status does not follow links. Asking about the plain path would also be true for a
  // link to a regular file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest() / "NVAudioEffects.dll")));
  EXPECT_EQ(testing::read_all(dest() / "NVAudioEffects.dll"), "dll");
}

TEST_F(ZipExtract, FailuresNameTheStepAndStopTheExtraction) {
  // x1 and x2 are off the list but still count, so the number in the error is the position in the
  // archive and not among the listed files.
  const auto corrupt = make_zip({{"entries",
                                  {{{"name", "NVAudioEffects.dll"}, {"data", "a"}},
                                   {{"name", "x1"}, {"data", "b"}},
                                   {{"name", "x2"}, {"data", "c"}},
                                   {{"name", "cublas64_12.dll"}, {"data", "d"}},
                                   {{"name", "ThirdPartyLicenses.txt"}, {"data", "e"}}}},
                                 {"corrupt", 3}},
                                {});
  auto result = extract_zip_allowlisted(corrupt, dest(), std::span<const std::string_view>(kList));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("zip entry 3: ")) << result.error();
  // Files written before the failure stay, and the licence entry after it is not reached.
  EXPECT_EQ(testing::file_names(dest()), (std::set<std::string>{"NVAudioEffects.dll"}));

  const auto large = make_zip({{"entries", {{{"name", "cublas64_12.dll"}, {"size", 5000}}}}}, {"cublas64_12.dll"});
  result = extract_zip_allowlisted(large, dir_ / "large", std::span<const std::string_view>(kList), 4096);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "copy " + (dir_ / "large" / "cublas64_12.dll").string() + " from zip: entry is larger than 4096 bytes");
  // A body over the limit leaves no partial file behind.
  EXPECT_TRUE(testing::file_names(dir_ / "large").empty());

  result = extract_zip_allowlisted(dir_ / "missing.zip", dest(), std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "open zip " + (dir_ / "missing.zip").string() + ": No such file or directory (os error 2)");
  // This file opens but is no archive, which is a separate step from opening it and has its own
  // prefix. The rest of the message is left unchecked.
  testing::write_plain(dir_ / "garbage.zip", "this is no zip archive at all");
  result = extract_zip_allowlisted(dir_ / "garbage.zip", dest(), std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("open zip archive: ")) << result.error();
}

} // namespace
} // namespace vorn::maxine
