// The credential store behind the ten credential commands: argument checks
// before any storage, the real keyring through libsecret (checked from outside
// with secret-tool), the owner-only session file when the session has no
// Secret Service, and the move of a sign-in kept in that file back into the
// keyring once a Secret Service answers again.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "child_bus.h"
#include "desktop/secure_token.h"
#include "desktop/session_file.h"
#include "log_capture.h"
#include "peerweave/account/keychain.h"
#include "temp_dir.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using desktop_testing::run_shell;
using ::testing::HasSubstr;

constexpr const char* kService = "chat.vorn.desktop";
constexpr const char* kFallbackNotice =
    "No keychain in this session; the sign-in is kept in Vorn's private session file from now on";
constexpr const char* kBadMirrorKey = "token mirror key must be 32 bytes, base64";
// 32 bytes of standard Base64.
const std::string kKeyA = "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE=";
const std::string kKeyB = "QkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkI=";

class Credentials : public ::testing::Test {
 protected:
  Credentials() : data_(temp_.path() / kService) {
    fs::create_directories(data_);
    ::chmod(data_.c_str(), 0700);
    store_ = std::make_unique<CredentialStore>(
        [dir = data_] { return core::Expected<fs::path, std::string>(dir); }, make_system_keychain(kService));
  }

  fs::path file() const { return data_ / kSessionStoreDirName / kSessionFileName; }
  static desktop_testing::Shell lookup(const std::string& entry) {
    return run_shell(std::string("secret-tool lookup service ") + kService + " username " + entry);
  }
  static desktop_testing::Shell store_with_tool(const std::string& entry, const std::string& value) {
    return run_shell(std::string("secret-tool store --label=vorn service ") + kService + " username " + entry +
                         " target default",
                     value);
  }

  testing::TempDir temp_;
  fs::path data_;
  std::unique_ptr<CredentialStore> store_;
};

TEST(MirrorKeyForm, OnlyCanonical32ByteBase64Passes) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {kKeyA, true},
      {"//////////////////////////////////////////8=", true},
      {kKeyA.substr(0, 43), false},                                // unpadded
      {kKeyA.substr(0, 43) + "==", false},                        // too long
      {"QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUF=", false},    // spare bits set
      {"QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFB-UE=", false},    // URL alphabet
      {"QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFB QE=", false},    // a space inside
      {" " + kKeyA, false},                                       // untrimmed
      {"QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQ===", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_mirror_key(c.text), c.valid) << c.text;
}

// The plain run's bus does not exist: the Secret Service counts as missing.
TEST_F(Credentials, BadArgumentsAnswerTheirTextsAndStoreNothing) {
  EXPECT_EQ(store_->set_refresh_token(" \t\n").error(), "refresh token is empty");
  // Emptiness is checked before the window.
  EXPECT_EQ(store_->set_mnemonic_device_key("chat-popout-1", "  ").error(), "mnemonic device key is empty");
  EXPECT_EQ(store_->set_mnemonic_device_key("chat-popout-1", "k").error(),
            "Device unlock requires the main Vorn window");
  EXPECT_EQ(store_->get_mnemonic_device_key("studio").error(), "Device unlock requires the main Vorn window");
  EXPECT_EQ(store_->clear_mnemonic_device_key("mainx").error(), "Device unlock requires the main Vorn window");
  EXPECT_EQ(store_->set_apple_music_user_token("u1", " ").error(), "Apple Music user token is empty");
  for (const std::string& id : {std::string(129, 'a'), std::string("a.b"), std::string("\xc3\xa9"), std::string(""),
                               std::string("  ")}) {
    EXPECT_EQ(store_->set_apple_music_user_token(id, "t").error(), "invalid Vorn user id") << id;
    EXPECT_EQ(store_->get_apple_music_user_token(id).error(), "invalid Vorn user id") << id;
    EXPECT_EQ(store_->clear_apple_music_user_token(id).error(), "invalid Vorn user id") << id;
  }
  EXPECT_EQ(store_->get_or_init_token_mirror_key(kKeyA.substr(0, 43)).error(), "keychain-missing: this session has no Secret Service");
  EXPECT_FALSE(fs::exists(data_ / kSessionStoreDirName));
}

TEST_F(Credentials, WithoutASecretServiceTheSignInGoesToTheOwnerOnlyFile) {
  desktop_testing::LogCapture log;
  EXPECT_EQ(store_->get_refresh_token().error(), kKeychainMissingText);
  EXPECT_FALSE(fs::exists(data_ / kSessionStoreDirName));
  ASSERT_TRUE(store_->set_refresh_token("  spaced  "));
  ASSERT_TRUE(store_->set_refresh_token("second"));
  EXPECT_EQ(log.count(kFallbackNotice), 1) << log.all();
  struct stat status {};
  ASSERT_EQ(::stat(file().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(**store_->get_refresh_token(), "second");

  EXPECT_EQ(store_->get_or_init_token_mirror_key("short").error(), kBadMirrorKey);
  EXPECT_EQ(*store_->get_or_init_token_mirror_key(kKeyA), kKeyA);
  EXPECT_EQ(*store_->get_or_init_token_mirror_key("invalid"), kKeyA);
  EXPECT_EQ(*store_->get_or_init_token_mirror_key(kKeyB), kKeyA);
  ASSERT_TRUE(store_->clear_refresh_token());
  EXPECT_FALSE(*store_->get_refresh_token());
  EXPECT_EQ(testing::read_all(file()), R"({"refresh_token":null,"mirror_key":")" + kKeyA + "\"}");

  // A spoilt file is answered, never repaired.
  ::chmod(file().c_str(), 0644);
  EXPECT_EQ(store_->get_refresh_token().error(), "Vorn's session file has unsafe permissions");
  EXPECT_EQ(store_->set_refresh_token("x").error(), "Vorn's session file has unsafe permissions");
}

TEST_F(Credentials, ADataDirectoryThatCannotBeResolvedAnswersKeychainMissing) {
  CredentialStore store([] { return core::Expected<fs::path, std::string>(core::unexpected(std::string("no home"))); },
                        make_system_keychain(kService));
  EXPECT_EQ(store.set_refresh_token("t").error(), kKeychainMissingText);
  EXPECT_EQ(store.get_refresh_token().error(), kKeychainMissingText);
}

// ---- the bus cases ----

class CredentialBuses : public ::testing::Test {
 protected:
  desktop_testing::ChildBus bus_;
};

TEST_F(CredentialBuses, UnlockedGnomeKeyring) {
  const auto result = bus_.run("keyring", "KeyringChild.*", "",
                               "printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1");
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("[  PASSED  ] 4 tests")) << result.output;
}

TEST_F(CredentialBuses, BusWithoutSecretService) {
  const auto result = bus_.run("bare", "BareBusChild.*", "--config-file=" + bus_.config_file("bare.conf", false), "");
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("[  PASSED  ] 1 test")) << result.output;
}

TEST_F(CredentialBuses, ActivatableButNotRunning) {
  const auto result =
      bus_.run("activatable", "ActivatableChild.*", "--config-file=" + bus_.config_file("act.conf", true), "");
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("[  PASSED  ] 1 test")) << result.output;
}

TEST_F(CredentialBuses, KeyringStartedAfterTheFallback) {
  const auto result = bus_.run("late", "LateKeyringChild.*", "--config-file=" + bus_.config_file("late.conf", false), "");
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("[  PASSED  ] 2 tests")) << result.output;
}

// ---- inside the children ----

class KeyringChild : public Credentials {};
class BareBusChild : public Credentials {};
class ActivatableChild : public Credentials {};
class LateKeyringChild : public Credentials {
 protected:
  // Returns once the keyring takes a secret: the daemon claims its name after it forks.
  static void start_keyring() {
    ASSERT_EQ(run_shell("printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1").status,
              0);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (store_with_tool("vorn_probe", "p").status != 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
};

TEST_F(KeyringChild, TheRefreshTokenIsTheKeyrings) {
  EXPECT_FALSE(*store_->get_refresh_token());
  ASSERT_TRUE(store_->set_refresh_token("  refresh-1  "));
  EXPECT_EQ(lookup("vorn_refresh_token").output, "  refresh-1  ");
  EXPECT_EQ(**store_->get_refresh_token(), "  refresh-1  ");
  EXPECT_EQ(store_->set_refresh_token("   ").error(), "refresh token is empty");
  EXPECT_EQ(lookup("vorn_refresh_token").output, "  refresh-1  ");
  ASSERT_TRUE(store_->clear_refresh_token());
  EXPECT_NE(lookup("vorn_refresh_token").status, 0);
  EXPECT_TRUE(store_->clear_refresh_token());
  EXPECT_FALSE(fs::exists(data_ / kSessionStoreDirName));
}

TEST_F(KeyringChild, DeviceKeyAndMusicTokensLiveInTheKeyringOnly) {
  ASSERT_TRUE(store_->set_mnemonic_device_key("main", "device-key"));
  EXPECT_EQ(lookup("vorn_mnemonic_device_key").output, "device-key");
  EXPECT_EQ(**store_->get_mnemonic_device_key("main"), "device-key");
  EXPECT_EQ(store_->get_mnemonic_device_key("dm-popout-2").error(), "Device unlock requires the main Vorn window");
  ASSERT_TRUE(store_->clear_mnemonic_device_key("main"));
  EXPECT_FALSE(*store_->get_mnemonic_device_key("main"));

  const std::string longest(128, 'u');
  ASSERT_TRUE(store_->set_apple_music_user_token("  " + longest + "  ", "music"));
  EXPECT_EQ(lookup("vorn_apple_music_user_token:" + longest).output, "music");
  EXPECT_EQ(**store_->get_apple_music_user_token(longest), "music");
  ASSERT_TRUE(store_->set_apple_music_user_token("A_b-9", "other"));
  EXPECT_EQ(**store_->get_apple_music_user_token(longest), "music");
  EXPECT_TRUE(store_->clear_apple_music_user_token("never-stored"));
  ASSERT_TRUE(store_->clear_apple_music_user_token(longest));
  EXPECT_FALSE(*store_->get_apple_music_user_token(longest));
}

TEST_F(KeyringChild, AStoredEmptyValueReadsAsAbsent) {
  for (const char* entry : {"vorn_refresh_token", "vorn_mnemonic_device_key", "vorn_apple_music_user_token:e"}) {
    ASSERT_EQ(store_with_tool(entry, "").status, 0) << entry;
  }
  EXPECT_FALSE(*store_->get_refresh_token());
  EXPECT_FALSE(*store_->get_mnemonic_device_key("main"));
  EXPECT_FALSE(*store_->get_apple_music_user_token("e"));
}

TEST_F(KeyringChild, TheMirrorKeyInForceWins) {
  EXPECT_EQ(store_->get_or_init_token_mirror_key(kKeyA.substr(0, 43)).error(), kBadMirrorKey);
  ASSERT_EQ(store_with_tool("vorn_token_mirror_key", "not-a-key").status, 0);
  // An invalid stored key is replaced, and the item another tool made goes with it:
  // left beside ours, a later read could answer either.
  const auto replaced = store_->get_or_init_token_mirror_key(kKeyA);
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(replaced.value(), kKeyA);
  const auto items = run_shell(std::string("secret-tool search --all service ") + kService +
                               " username vorn_token_mirror_key 2>/dev/null | grep -c '^secret = '");
  EXPECT_EQ(items.output, "1\n");
  EXPECT_EQ(lookup("vorn_token_mirror_key").output, kKeyA);
  EXPECT_EQ(*store_->get_or_init_token_mirror_key("invalid"), kKeyA);
  EXPECT_EQ(*store_->get_or_init_token_mirror_key(kKeyB), kKeyA);
}

TEST_F(BareBusChild, TheFileTakesTheSignInAndTheNoticeIsLoggedOnce) {
  desktop_testing::LogCapture log;
  EXPECT_EQ(store_->get_refresh_token().error(), kKeychainMissingText);
  EXPECT_EQ(store_->clear_refresh_token().error(), kKeychainMissingText);
  ASSERT_TRUE(store_->set_refresh_token("t1"));
  ASSERT_TRUE(store_->set_refresh_token("t2"));
  EXPECT_EQ(log.count(kFallbackNotice), 1) << log.all();
  EXPECT_EQ(log.all().find("t2"), std::string::npos);
  struct stat status {};
  ASSERT_EQ(::stat(file().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(**store_->get_refresh_token(), "t2");
  // The device key has no fallback.
  EXPECT_FALSE(store_->set_mnemonic_device_key("main", "k"));
}

TEST_F(ActivatableChild, AnActivatableServiceIsNotAMissingOne) {
  auto refused = store_->set_refresh_token("t");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error(), kKeychainMissingText);
  EXPECT_FALSE(refused.error().empty());
  EXPECT_NE(store_->get_refresh_token().error(), kKeychainMissingText);
  EXPECT_FALSE(fs::exists(data_ / kSessionStoreDirName));
}

TEST_F(LateKeyringChild, TheNextCommandMovesTheSignInBackAndDeletesTheFile) {
  desktop_testing::LogCapture log;
  ASSERT_TRUE(store_->set_refresh_token("from-file"));
  ASSERT_EQ(*store_->get_or_init_token_mirror_key(kKeyA), kKeyA);
  ASSERT_TRUE(fs::exists(file()));

  start_keyring();
  EXPECT_EQ(**store_->get_refresh_token(), "from-file");
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(lookup("vorn_refresh_token").output, "from-file");
  EXPECT_EQ(lookup("vorn_token_mirror_key").output, kKeyA);
  EXPECT_EQ(*store_->get_or_init_token_mirror_key(kKeyB), kKeyA);
  ASSERT_TRUE(store_->set_refresh_token("in-keyring"));
  EXPECT_EQ(lookup("vorn_refresh_token").output, "in-keyring");
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(log.count("moved from Vorn's private session file to the keyring"), 1) << log.all();
  EXPECT_EQ(log.all().find("from-file"), std::string::npos);
}

// A sign-in cleared while in the file must not come back from an older keyring entry.
TEST_F(LateKeyringChild, AClearedSignInStaysClearedAfterTheMove) {
  start_keyring();
  ASSERT_EQ(store_with_tool("vorn_refresh_token", "stale").status, 0);
  // A file made while the keyring was away, holding a cleared sign-in.
  {
    auto store = create_session_store(data_);
    ASSERT_TRUE(store);
    ASSERT_TRUE(write_session_state(*store, SessionState{std::nullopt, kKeyB}));
  }
  EXPECT_FALSE(*store_->get_refresh_token());
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_NE(lookup("vorn_refresh_token").status, 0);
  EXPECT_EQ(lookup("vorn_token_mirror_key").output, kKeyB);
}

} // namespace
} // namespace vorn
