// The journal's records and file, the configuration's binding and
// normalisation, and the app volume backend's rules, without a sound server.

#include <sys/stat.h>

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "temp_dir.h"
#include "voice/attenuation/app_volumes.h"
#include "voice/attenuation/journal.h"
#include "voice/attenuation/worker.h"

namespace vorn::attenuation {
namespace {

using testing::TempDir;

// Feeds fixed inputs to the journal reader and writer, the configuration binding and the volume
// rules, and compares the results with hand-worked values. Journal text goes through a table of
// accepted and rejected forms; journal files are written to and loaded from a fresh temporary
// directory, so tests share no state and may run in any order. The volume and application key
// checks are plain function calls. Process ancestry is checked against a made-up directory of stat
// files, so no real process is consulted.
struct JournalCase {
  const char* text;
  // Entries read, or the error text's beginning.
  std::size_t entries;
  // A null pointer means the text must parse, and then `entries` is compared. Otherwise the text
  // must be refused and `entries` is not looked at.
  const char* error;
};

TEST(AttenuationJournalRecord, ReadsTheObjectAndArrayFormsStrictly) {
  // An object may also be given as an array of its fields in order: `[[{...}]]` is a journal whose
  // first field is the entry list, and `["a",1.0,0.3,5]` is app, original, floor and at. Unknown
  // keys such as `extra` and `more` are skipped, but a missing, repeated or mistyped known field
  // refuses the whole text, even when an earlier entry was good.
  const JournalCase cases[] = {
      {"{}", 0, nullptr},
      {"[]", 0, nullptr},
      {R"({"entries":[]})", 0, nullptr},
      {R"({"entries":[{"app":"a","original":1,"floor":0.3,"at":5,"extra":[1,{"x":2}]}],"more":1})", 1, nullptr},
      {R"([[{"app":"a","original":1.0,"floor":0.3,"at":5}]])", 1, nullptr},
      {R"({"entries":[["a",1.0,0.3,5]]})", 1, nullptr},
      {R"({"entries":[{"app":"a","original":1,"floor":0.3,"at":-1}]})", 0, "invalid value: integer `-1`"},
      {R"({"entries":[{"app":"a","original":1,"floor":0.3,"at":1.5}]})", 0, "invalid type: floating point `1.5`"},
      {R"({"entries":[{"app":"a","original":1,"at":5}]})", 0, "missing field `floor`"},
      {R"({"entries":[{"original":1,"at":5}]})", 0, "missing field `app`"},
      {R"({"entries":[["a",1.0,0.3]]})", 0, "invalid length 3, expected struct JournalEntry with 4 elements"},
      {R"({"entries":[["a",1.0,0.3,5,6]]})", 0, "invalid length"},
      {R"({"entries":[{"app":"a","app":"b","original":1,"floor":0.3,"at":5}]})", 0, "duplicate field `app`"},
      {R"({"entries":[],"entries":[]})", 0, "duplicate field `entries`"},
      {R"({"entries":[{"app":null,"original":1,"floor":0.3,"at":5}]})", 0, "invalid type: null"},
      {R"({"entries":[{"app":"a","original":1,"floor":0.3,"at":5},{"app":"b","original":1,"floor":0.3}]})", 0,
       "missing field `at`"},
      // Past a float's range: infinity, which would be written back as null.
      {R"({"entries":[{"app":"a","original":1e39,"floor":0.3,"at":5}]})", 0, "volume out of range for `a`"},
      {R"({"entries":[{"app":"b","original":1,"floor":-1e39,"at":5}]})", 0, "volume out of range for `b`"},
      {R"({"entries":[{"app":"a","original":3.4e38,"floor":1e-50,"at":5}]})", 1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_journal_text(c.text);
    if (c.error == nullptr) {
      // A fatal assertion, because the next line reads the entries, which exist only after a
      // successful read. It also ends the test at the first bad row; the trace names that row.
      ASSERT_TRUE(read.has_value()) << read.error().text();
      EXPECT_EQ(read->entries.size(), c.entries);
    } else {
      ASSERT_FALSE(read.has_value());
      // `rfind` with position 0 finds the text only at the very start, so this is a prefix test:
      // "invalid length" accepts whatever follows it.
      EXPECT_EQ(read.error().message.rfind(c.error, 0), 0u) << read.error().text();
    }
  }
  auto one = read_journal_text(R"({"entries":[{"app":"a","original":1,"floor":0.3,"at":5}]})");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->entries[0].original, 1.0f);
  EXPECT_EQ(one->entries[0].floor, 0.3f);
  EXPECT_EQ(one->entries[0].at, 5u);
  // The text has no field for `live`, so an entry read back starts as not live.
  EXPECT_FALSE(one->entries[0].live);
}

TEST(AttenuationJournalFile, WritesCompactOwnerOnlyAndRemovesWhenEmpty) {
  TempDir dir;
  // The `data` directory does not exist yet; the write has to create it.
  const auto path = journal_path_in(dir.path() / "data");
  // One entry is live and the other is not, which must leave no mark in the file. The second has a
  // name outside ASCII, expected as plain UTF-8 rather than an escape, and 0.3f must come out as
  // 0.3, not as the longer digits of its double value.
  std::vector<JournalEntry> entries{{"foo", 1.0f, 0.3f, 1700000000, true}, {"bär", 0.5f, 0.25f, 0, false}};
  ASSERT_TRUE(write_journal(path, entries).has_value());
  EXPECT_EQ(testing::read_all(path),
            R"({"entries":[{"app":"foo","original":1.0,"floor":0.3,"at":1700000000},)"
            R"({"app":"bär","original":0.5,"floor":0.25,"at":0}]})");
  struct stat metadata {};
  ASSERT_EQ(::stat(path.c_str(), &metadata), 0);
  // The mask strips the file type bits that `st_mode` also carries, leaving the permissions: read
  // and write for the owner, nothing for others.
  EXPECT_EQ(metadata.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "data" / "attenuation-journal.json.tmp"));
  auto loaded = load_journal(path);
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[1].app, "bär");
  EXPECT_FALSE(loaded[0].live);

  // An empty list deletes the file instead of writing an empty journal, so the file's presence
  // means there is something to restore.
  ASSERT_TRUE(write_journal(path, {}).has_value());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(write_journal(path, {}).has_value()) << "a missing file counts as removed";
}

TEST(AttenuationJournalFile, UnreadableFileIsMovedAsideNotOverwritten) {
  TempDir dir;
  const auto path = journal_path_in(dir.path());
  const auto aside = dir.path() / "attenuation-journal.json.unreadable";
  // A file already set aside earlier gives way to the newer damaged one.
  testing::write_plain(aside, "an older damaged journal");
  // The first entry is complete and the second is not. Nothing is salvaged from such a file: the
  // load returns no entries and keeps the full text aside.
  const std::string damaged = R"({"entries":[{"app":"a","original":1,"floor":0.3,"at":5},{"app":"b"}]})";
  testing::write_plain(path, damaged);
  EXPECT_TRUE(load_journal(path).empty());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(testing::read_all(aside), damaged);
  ASSERT_TRUE(write_journal(path, {{"c", 1.0f, 0.5f, 9, true}}).has_value());
  EXPECT_EQ(testing::read_all(aside), damaged);
  EXPECT_TRUE(load_journal(dir.path() / "absent.json").empty());
}

TEST(AttenuationJournalFile, AWriteKilledBeforeItsRenameLeavesNothingAfterTheNextLoad) {
  TempDir dir;
  const auto path = journal_path_in(dir.path());
  const auto temp = dir.path() / "attenuation-journal.json.tmp";
  ASSERT_TRUE(write_journal(path, {{"c", 1.0f, 0.5f, 9, true}}).has_value());
  // Text cut off in the middle of a key, as an interrupted write would leave it. The load must
  // take the finished journal and delete this file without reading entries from it.
  testing::write_plain(temp, R"({"entries":[{"app":"c","orig)");
  ASSERT_EQ(load_journal(path).size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(temp));
  // Killed during the first write ever: no journal, only its temporary file.
  ASSERT_TRUE(write_journal(path, {}).has_value());
  testing::write_plain(temp, "x");
  EXPECT_TRUE(load_journal(path).empty());
  EXPECT_FALSE(std::filesystem::exists(temp));
}

TEST(AttenuationConfig, BindsRequiredKeysAndNormalises) {
  auto bound = core::json_bind<Config>(nlohmann::json{{"strength", 0.7}, {"enabled", true}});
  ASSERT_TRUE(bound.has_value());
  EXPECT_TRUE(bound->excluded.empty());
  EXPECT_EQ(core::json_bind<Config>(nlohmann::json{{"enabled", true}}).error().message, "missing field `strength`");
  EXPECT_EQ(core::json_bind<Config>(nlohmann::json{{"strength", 1}}).error().message, "missing field `enabled`");
  // Repeated keys need the text reader: a `nlohmann::json` object holds one value per key, so the
  // repetition would be gone before binding.
  EXPECT_EQ(core::json_read<Config>(R"({"strength":1,"enabled":true,"enabled":false})").error().message,
            "duplicate field `enabled`");

  // Infinity becomes 0 like NaN, not 1 as clamping alone would give. Finite values are clamped to
  // 0..1.
  const std::pair<float, float> strengths[] = {{NAN, 0.0f}, {INFINITY, 0.0f}, {1.5f, 1.0f}, {-1.0f, 0.0f},
                                               {0.7f, 0.7f}};
  for (auto [given, kept] : strengths) EXPECT_EQ(normalized(Config{given, {}, true}).strength, kept) << given;

  Config many;
  // Names are trimmed, including the wide space U+3000, and lower-cased beyond ASCII. Blank names
  // and the one of 261 characters are dropped; 260 is still accepted. Three of these six remain.
  many.excluded = {"  Foo\u3000", "", " \t ", std::string(261, 'x'), std::string(260, 'Y'), "ÄBC"};
  for (int i = 0; i < 70; ++i) many.excluded.push_back("app" + std::to_string(i));
  const auto kept = normalized(many).excluded;
  ASSERT_EQ(kept.size(), 64u);
  EXPECT_EQ(kept[0], "foo");
  EXPECT_EQ(kept[1], std::string(260, 'y'));
  EXPECT_EQ(kept[2], "äbc");
  // The list is capped at 64: the three names above take places 0 to 2, so app0 lands at 3 and
  // app60 at 63, and app61 to app69 are cut.
  EXPECT_EQ(kept[63], "app60");
}

TEST(AppVolumeRules, KeysGainsAndChannelBalance) {
  // Stream keys are unsigned 32-bit numbers. One leading plus is accepted; spaces, trailing
  // letters and 4294967296, one past the maximum, are not.
  EXPECT_EQ(parse_stream_key("12"), 12u);
  EXPECT_EQ(parse_stream_key("+12"), 12u);
  EXPECT_EQ(parse_stream_key("4294967295"), 4294967295u);
  for (const char* bad : {"-1", "4294967296", "", "+", "1a", " 1"}) EXPECT_FALSE(parse_stream_key(bad)) << bad;

  EXPECT_EQ(scaled_channels({65536, 65536}, 1.0f), (ChannelVolumes{65536, 65536}));
  // Channel values follow a cubic scale with 65536 as full volume: the cube root of 0.125 is 0.5,
  // which gives 32768.
  EXPECT_EQ(scaled_channels({65536, 65536}, 0.125f), (ChannelVolumes{32768, 32768}));
  // The loudest channel gets the target and the others keep their ratio to it: 20000 is half of
  // 40000, so it becomes 16384.
  EXPECT_EQ(scaled_channels({40000, 20000}, 0.125f), (ChannelVolumes{32768, 16384}));
  // All-zero channels have no ratio to keep, so each gets the target.
  EXPECT_EQ(scaled_channels({0, 0}, 0.125f), (ChannelVolumes{32768, 32768}));
  EXPECT_EQ(scaled_channels({100}, -1.0f), (ChannelVolumes{0}));
  EXPECT_EQ(scaled_channels({100}, 1e30f), (ChannelVolumes{2147483647u}));
  // The cube root of 0.3 times 65536 is about 43871.96, so the result is rounded, not cut off.
  EXPECT_EQ(scaled_channels({65536}, 0.3f), (ChannelVolumes{43872}));
  // The loudest channel alone counts: 43870 / 65536 cubed is about 0.29996, whatever the 20000
  // beside it.
  EXPECT_NEAR(linear_volume({43870, 20000}), 0.3f, 1e-4);
  EXPECT_EQ(linear_volume({}), 0.0f);

  const ChannelVolumes balanced{60000, 30000};
  const ChannelVolumes muted{1000, 500};
  EXPECT_EQ(cached_channels(muted, &balanced), balanced) << "a muted stream keeps its recorded balance";
  // 1024 beside 0 is loud enough to be taken as the stream's new balance, while 1000 beside 500
  // above is not.
  EXPECT_EQ(cached_channels({1024, 0}, &balanced), (ChannelVolumes{1024, 0}));
  const ChannelVolumes three{60000, 30000, 1};
  EXPECT_EQ(cached_channels(muted, &three), muted) << "another channel count is a new record";
  EXPECT_EQ(cached_channels(muted, nullptr), muted);
}

TEST(AppVolumeRules, ApplicationKeysAndProperties) {
  // The key is the last part of the binary's path, trimmed and lower-cased. The name is used when
  // that part is empty, as for `/opt/` below; if both are blank the key is empty.
  EXPECT_EQ(application_key({"/usr/bin/Foo ", "Foo Player", ""}), "foo");
  EXPECT_EQ(application_key({"", "  Bär Radio ", ""}), "bär radio");
  EXPECT_EQ(application_key({"/opt/", " ", ""}), "");
  EXPECT_EQ(application_key({"Firefox-ESR", "", ""}), "firefox-esr");
  const AppProps stream{"", "Stream Name", ""};
  const AppProps client{"/usr/bin/client", "Client Name", "42"};
  // Merging goes field by field: the stream's value wins where it has one, and the client fills
  // the gaps.
  const AppProps merged = merged_props(stream, client);
  EXPECT_EQ(merged.binary, "/usr/bin/client");
  EXPECT_EQ(merged.name, "Stream Name");
  EXPECT_EQ(merged.pid, "42");
}

// A /proc of stat files: each process names its parent.
class FakeProc {
 public:
  void add(int pid, int parent, const std::string& name = "p") {
    std::filesystem::create_directories(dir_.path() / std::to_string(pid));
    // The parent is the number after the state letter. The name sits between parentheses and may
    // itself hold spaces and parentheses.
    testing::write_plain(dir_.path() / std::to_string(pid) / "stat",
                         std::to_string(pid) + " (" + name + ") S " + std::to_string(parent) + " 1 1 0 -1\n");
  }
  [[nodiscard]] HostProcess host(pid_t pid) const { return {pid, dir_.path()}; }

 private:
  TempDir dir_;
};

TEST(AppVolumeRules, OwnProcessesFollowTheParentChain) {
  FakeProc proc;
  const pid_t host = 100;
  // Gives `200 (odd) name (x) S 150`: a reader stopping at the first closing parenthesis would
  // look for the parent in the wrong place, so the last one has to count.
  proc.add(200, 150, "odd) name (x");
  proc.add(150, host);
  proc.add(300, 301);
  proc.add(301, 300);
  proc.add(400, 1);
  // 1000 → … → 1014 → host: the host is the 16th id looked at; from 2000 the 17th.
  for (int i = 0; i < 14; ++i) proc.add(1000 + i, 1001 + i);
  proc.add(1014, host);
  // These 15 links and the one below put 16 ids, 2000 to 2015, before the host, one more than the
  // chain from 1000.
  for (int i = 0; i < 15; ++i) proc.add(2000 + i, 2001 + i);
  proc.add(2015, host);
  proc.add(500, 500);

  // The host counts as its own process without any parent being followed.
  EXPECT_TRUE(is_own_process("100", proc.host(host)));
  EXPECT_TRUE(is_own_process("+200", proc.host(host)));
  EXPECT_TRUE(is_own_process("1000", proc.host(host)));
  EXPECT_FALSE(is_own_process("2000", proc.host(host))) << "more than 16 steps";
  EXPECT_FALSE(is_own_process("300", proc.host(host))) << "a loop";
  EXPECT_FALSE(is_own_process("400", proc.host(host))) << "reaches process 1";
  EXPECT_FALSE(is_own_process("500", proc.host(host))) << "its own parent";
  EXPECT_FALSE(is_own_process("999", proc.host(host))) << "no such process";
  for (const char* bad : {"", "-100", "abc", "100 "}) EXPECT_FALSE(is_own_process(bad, proc.host(host))) << bad;
}

} // namespace
} // namespace vorn::attenuation
