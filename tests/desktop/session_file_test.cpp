// The private session file on a real file system: every unsafe or corrupt
// file answers its own text and is left as it was, writes from two processes
// both land, and a writer killed mid-write leaves the old file whole.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/session_file.h"
#include "temp_dir.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kUnsafe = "Vorn's session file has unsafe permissions";
constexpr const char* kUnreadable = "Vorn's session file is unreadable";

class SessionFile : public ::testing::Test {
 protected:
  SessionFile() : data_(temp_.path() / "chat.vorn.desktop") {
    fs::create_directories(data_);
    ::chmod(data_.c_str(), 0700);
  }

  fs::path store_dir() const { return data_ / kSessionStoreDirName; }
  fs::path file() const { return store_dir() / kSessionFileName; }

  // A store made by the code itself with `content` written in its file (0600).
  void make_store(const std::string& content) {
    ASSERT_TRUE(create_session_store(data_));
    testing::write_plain(file(), content);
    ::chmod(file().c_str(), 0600);
  }

  // The error the read of the existing store answers (the open may answer it first).
  std::string read_error() {
    auto store = open_existing_session_store(data_);
    if (!store) return store.error();
    if (!*store) return "<no store>";
    auto state = read_session_state(**store);
    return state ? "<read>" : state.error();
  }

  testing::TempDir temp_;
  fs::path data_;
};

TEST_F(SessionFile, WritesCompactJsonThatReadsBack) {
  auto store = create_session_store(data_);
  ASSERT_TRUE(store) << store.error();
  auto empty = read_session_state(*store);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->refresh_token);
  EXPECT_FALSE(empty->mirror_key);
  ASSERT_TRUE(write_session_state(*store, SessionState{"tok \"quoted\"", std::nullopt}));
  EXPECT_EQ(testing::read_all(file()), R"({"refresh_token":"tok \"quoted\"","mirror_key":null})");
  EXPECT_EQ(testing::file_names(store_dir()), std::set<std::string>{kSessionFileName});
  struct stat status {};
  ASSERT_EQ(::stat(file().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(store_dir().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  auto back = read_session_state(*store);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->refresh_token, "tok \"quoted\"");
  EXPECT_FALSE(back->mirror_key);
}

// What a write leaves must read back: a token near the bound, or one whose
// escapes grow it past the bound, never turns the file unreadable for good.
TEST_F(SessionFile, AWriteThatWouldNotReadBackIsRefusedAndTheOldFileStays) {
  auto store = create_session_store(data_);
  ASSERT_TRUE(store) << store.error();
  ASSERT_TRUE(write_session_state(*store, SessionState{"old", std::nullopt}));
  const std::string old_bytes = testing::read_all(file());
  const std::size_t overhead = std::string(R"({"refresh_token":"","mirror_key":null})").size();
  struct Case {
    std::string token;
    bool fits;
  };
  const std::vector<Case> cases = {
      {std::string(kSessionFileMaxBytes - overhead, 't'), true},
      {std::string(kSessionFileMaxBytes - overhead + 1, 't'), false},
      {std::string(kSessionFileMaxBytes / 2, '"'), false},      // each quote is written as two bytes
      {std::string(kSessionFileMaxBytes / 4, '\x01'), false},  // each control character as six
      {std::string(10 * kSessionFileMaxBytes, 't'), false},
  };
  for (const auto& c : cases) {
    const auto written = write_session_state(*store, SessionState{c.token, std::nullopt});
    EXPECT_EQ(written.has_value(), c.fits) << c.token.size();
    auto back = read_session_state(*store);
    ASSERT_TRUE(back) << back.error() << " after a token of " << c.token.size();
    if (c.fits) {
      EXPECT_EQ(back->refresh_token, c.token);
      ASSERT_TRUE(write_session_state(*store, SessionState{"old", std::nullopt}));
    } else {
      EXPECT_EQ(back->refresh_token, "old");
      EXPECT_EQ(testing::read_all(file()), old_bytes);
    }
    EXPECT_EQ(testing::file_names(store_dir()), std::set<std::string>{kSessionFileName});
  }
}

TEST_F(SessionFile, NoStoreWithoutTheFile) {
  auto none = open_existing_session_store(data_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_TRUE(create_session_store(data_));
  none = open_existing_session_store(data_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// Each case spoils a good store; the answer is its text and the file stays byte for byte.
TEST_F(SessionFile, UnsafeOrCorruptFilesAnswerTheirTextAndStayUntouched) {
  const std::string good = R"({"refresh_token":"r","mirror_key":null})";
  const std::string padded_ok = R"({"refresh_token":")" + std::string(16384 - 38, 'x') + R"(","mirror_key":null})";
  ASSERT_EQ(padded_ok.size(), 16384u);
  const std::string too_long = R"({"refresh_token":")" + std::string(16385 - 38, 'x') + R"(","mirror_key":null})";
  ASSERT_EQ(too_long.size(), 16385u);
  struct Case {
    const char* name;
    std::string content;
    std::function<void(const fs::path& file, const fs::path& dir)> spoil;
    std::string expected;
  };
  const auto none = [](const fs::path&, const fs::path&) {};
  const Case cases[] = {
      {"mode 0640", good, [](const fs::path& f, const fs::path&) { ::chmod(f.c_str(), 0640); }, kUnsafe},
      {"other owner", good,
       [](const fs::path& f, const fs::path&) { ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0); }, kUnsafe},
      {"two hard links", good,
       [](const fs::path& f, const fs::path& d) { fs::create_hard_link(f, d.parent_path() / "second-link"); },
       kUnsafe},
      {"directory 0750", good, [](const fs::path&, const fs::path& d) { ::chmod(d.c_str(), 0750); }, kUnsafe},
      {"16,385 bytes", too_long, none, kUnreadable},
      {"unknown key", R"({"refresh_token":"r","extra":null})", none, kUnreadable},
      {"repeated key", R"({"refresh_token":"r","refresh_token":"s"})", none, kUnreadable},
      {"number for a string", R"({"refresh_token":5})", none, kUnreadable},
      {"text after the object", good + " x", none, kUnreadable},
      {"an array", R"(["r",null])", none, kUnreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store_dir());
    fs::remove(data_.parent_path() / "second-link");
    make_store(c.content);
    c.spoil(file(), store_dir());
    EXPECT_EQ(read_error(), c.expected);
    ::chmod(store_dir().c_str(), 0700);
    EXPECT_EQ(testing::read_all(file()), c.content);
  }

  fs::remove_all(store_dir());
  make_store(padded_ok);
  EXPECT_EQ(read_error(), "<read>");
  fs::remove_all(store_dir());
  make_store("  {}  ");
  EXPECT_EQ(read_error(), "<read>");
}

TEST_F(SessionFile, LinksInPlaceOfTheFileOrTheDirectoryAreRefused) {
  make_store(R"({"refresh_token":"r"})");
  fs::rename(file(), store_dir() / "real.json");
  fs::create_symlink(store_dir() / "real.json", file());
  EXPECT_EQ(read_error().rfind("Vorn's session file: ", 0), 0u) << read_error();

  fs::remove(file());
  fs::rename(store_dir() / "real.json", file());
  fs::rename(store_dir(), data_ / "elsewhere");
  fs::create_directory_symlink(data_ / "elsewhere", store_dir());
  EXPECT_EQ(read_error().rfind("Vorn's session file: ", 0), 0u) << read_error();
  EXPECT_EQ(testing::read_all(data_ / "elsewhere" / kSessionFileName), R"({"refresh_token":"r"})");
}

TEST_F(SessionFile, CreatingNeedsAPrivateExistingDataDirectory) {
  ::chmod(data_.c_str(), 0770);
  EXPECT_EQ(create_session_store(data_).error(), kUnsafe);
  EXPECT_FALSE(fs::exists(store_dir()));
  EXPECT_EQ(create_session_store(data_ / "missing").error().rfind("Vorn's session file: ", 0), 0u);
}

// Each child writes its own value many times; every write succeeds and the
// file always reads as one of them.
TEST_F(SessionFile, WritesFromTwoProcessesBothLand) {
  ASSERT_TRUE(create_session_store(data_));
  pid_t children[2];
  for (int i = 0; i < 2; ++i) {
    children[i] = ::fork();
    ASSERT_GE(children[i], 0);
    if (children[i] == 0) {
      for (int n = 0; n < 200; ++n) {
        auto store = open_existing_session_store(data_);
        auto created = store && *store ? std::move(**store) : create_session_store(data_).value();
        if (!write_session_state(created, SessionState{"child-" + std::to_string(i), std::nullopt})) ::_exit(1);
      }
      ::_exit(0);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto store = open_existing_session_store(data_);
  ASSERT_TRUE(store && *store);
  auto state = read_session_state(**store);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->refresh_token == "child-0" || state->refresh_token == "child-1");
  EXPECT_EQ(testing::file_names(store_dir()), std::set<std::string>{kSessionFileName});
}

TEST_F(SessionFile, AWriterKilledMidWriteLeavesTheOldFileWhole) {
  ASSERT_TRUE(create_session_store(data_));
  {
    auto store = create_session_store(data_);
    ASSERT_TRUE(write_session_state(*store, SessionState{"old", std::nullopt}));
  }
  const std::string big(16000, 'n');
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (;;) {
      auto store = create_session_store(data_);
      if (!store) ::_exit(1);
      (void)write_session_state(*store, SessionState{big, big.substr(0, 10)});
    }
  }
  std::this_thread::sleep_for(150ms);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  auto store = open_existing_session_store(data_);
  ASSERT_TRUE(store && *store);
  auto state = read_session_state(**store);
  ASSERT_TRUE(state) << state.error();
  EXPECT_TRUE(state->refresh_token == "old" || state->refresh_token == big);
  // The next write clears a pending file the killed writer may have left.
  ASSERT_TRUE(write_session_state(**store, SessionState{"after", std::nullopt}));
  EXPECT_EQ(testing::file_names(store_dir()), std::set<std::string>{kSessionFileName});
}

} // namespace
} // namespace vorn
