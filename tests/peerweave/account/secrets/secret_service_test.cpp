// The keychain backend against a real Secret Service.
//
// The plain run starts this binary again as a child under a private
// dbus-run-session: with gnome-keyring-daemon unlocked (password on stdin,
// private XDG_DATA_HOME and XDG_RUNTIME_DIR), with a bare bus that offers no
// Secret Service, and with a bus that lists one as activatable but cannot
// start it. The *Child tests run only inside those children.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "peerweave/account/secret_ops.h"
#include "child_bus.h"
#include "secrets_test_support.h"

namespace vorn {
namespace {

using desktop_testing::run_shell;
using desktop_testing::Shell;

// Runs the child tests `filter` under their own session bus.
class SecretService : public ::testing::Test {
 protected:
  Shell run_child(const std::string& mode, const std::string& filter, const std::string& bus_args,
                                   const std::string& prologue) {
    return bus_.run(mode, filter, bus_args, prologue);
  }

  desktop_testing::ChildBus bus_{test::kChildEnv};
};

TEST_F(SecretService, UnlockedGnomeKeyring) {
  const auto result =
      run_child("keyring", "KeyringChild.*", "",
                "printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1");
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_THAT(result.output, ::testing::HasSubstr("[  PASSED  ] 4 tests")) << result.output;
}

TEST_F(SecretService, BusWithoutSecretService) {
  const auto result = run_child("bare", "BareBusChild.*", "--config-file=" + bus_.config_file("bare.conf", false), "");
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_THAT(result.output, ::testing::HasSubstr("[  PASSED  ] 1 test")) << result.output;
}

TEST_F(SecretService, ActivatableButNotRunning) {
  const auto result =
      run_child("activatable", "ActivatableChild.*", "--config-file=" + bus_.config_file("activatable.conf", true), "");
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_THAT(result.output, ::testing::HasSubstr("[  PASSED  ] 1 test")) << result.output;
}

// ---- inside the children ----

class Child : public ::testing::Test {
 protected:
  Child() : id_(test::fresh_account_id()) {}
  const SecretContext& ctx() const { return home_.context(); }
  std::string user(const std::string& name) const { return "vorn.peerweave.central." + id_ + "." + name; }
  Shell lookup(const std::string& name) const {
    return run_shell("secret-tool lookup service chat.vorn.desktop username " + user(name) + " target default");
  }
  Shell store_with_tool(const std::string& name, const std::string& value) const {
    return run_shell("secret-tool store --label=peerweave service chat.vorn.desktop username " + user(name) +
                         " target default",
                     value);
  }

  test::SecretsHome home_;
  std::string id_;
};

class KeyringChild : public Child {};
class BareBusChild : public Child {};
class ActivatableChild : public Child {};

TEST_F(KeyringChild, SecretsWeSetAreTheKeyringsAndBack) {
  ASSERT_TRUE(make_system_keychain("chat.vorn.desktop")->secret_service_missing());
  EXPECT_FALSE(*make_system_keychain("chat.vorn.desktop")->secret_service_missing());

  auto none = get_account_secret(ctx(), "central", id_, "store");
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  EXPECT_EQ(*account_secret_backend_name(ctx(), "central", id_), "keychain");
  EXPECT_EQ(vorn::testing::read_all(home_.key_file("central", id_)),
            R"({"version":1,"backend":"keychain","secrets":{}})");

  ASSERT_TRUE(set_account_secret(ctx(), "central", id_, "store", "from-vorn", false));
  EXPECT_EQ(lookup("store").output, "from-vorn");
  EXPECT_FALSE(*set_account_secret(ctx(), "central", id_, "store", "kept", true));
  EXPECT_EQ(lookup("store").output, "from-vorn");

  ASSERT_EQ(store_with_tool("dm-vault-wrap", "from-tool").status, 0);
  EXPECT_EQ(**get_account_secret(ctx(), "central", id_, "dm-vault-wrap"), "from-tool");

  EXPECT_TRUE(delete_account_secret(ctx(), "central", id_, "endpoint"));  // never stored
  EXPECT_TRUE(delete_account_secret(ctx(), "central", id_, "dm-vault-wrap"));
  EXPECT_NE(lookup("dm-vault-wrap").status, 0);

  auto key = load_or_create_key32(ctx(), id_, "onion", false);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(lookup("onion").output.size(), 64u);
  EXPECT_EQ(*load_or_create_key32(ctx(), id_, "onion", false), *key);
}

// A value is the page's string: whatever bytes it holds, what was stored is
// what reads back, as the file backend does. A zero byte cut the stored copy
// short, and the clean-up after the store then deleted it as a stranger.
TEST_F(KeyringChild, ValuesOfAnyBytesReadBackWhole) {
  const std::vector<std::string> values = {
      std::string("abc\0def", 7),
      std::string("\0", 1),
      std::string("tail\0", 5),
      "caf\u00e9 \U0001F511",
  };
  for (const auto& value : values) {
    ASSERT_TRUE(set_account_secret(ctx(), "central", id_, "store", value, false)) << value.size();
    auto back = get_account_secret(ctx(), "central", id_, "store");
    ASSERT_TRUE(back) << back.error();
    ASSERT_TRUE(*back) << "the value of " << value.size() << " bytes is gone";
    EXPECT_EQ(**back, value);
  }
}

TEST_F(KeyringChild, ClearDeletesEveryEntryAndKeepsTheBackend) {
  ASSERT_TRUE(set_account_secret(ctx(), "central", id_, "store", "s", false));
  ASSERT_TRUE(load_or_create_key32(ctx(), id_, "direct-endpoint", false));
  ASSERT_EQ(store_with_tool("tor-client", "t").status, 0);
  ASSERT_TRUE(clear_account_secrets(ctx(), "central", id_));
  for (const char* name : {"store", "direct-endpoint", "tor-client"}) EXPECT_NE(lookup(name).status, 0) << name;
  EXPECT_EQ(vorn::testing::read_all(home_.key_file("central", id_)),
            R"({"version":1,"backend":"keychain","secrets":{}})");
}

TEST_F(KeyringChild, AnEmptyEntryMeansTheKeychainWorks) {
  ASSERT_EQ(store_with_tool("endpoint", "").status, 0);
  auto none = get_account_secret(ctx(), "central", id_, "endpoint");
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  EXPECT_EQ(*account_secret_backend_name(ctx(), "central", id_), "keychain");
}

TEST_F(BareBusChild, NoSecretServiceChoosesTheFile) {
  EXPECT_TRUE(*make_system_keychain("chat.vorn.desktop")->secret_service_missing());
  ASSERT_TRUE(set_account_secret(ctx(), "central", id_, "store", "v", false));
  EXPECT_EQ(*account_secret_backend_name(ctx(), "central", id_), "file");

  const std::string other = test::fresh_account_id();
  test::write_text(home_.store_dir("central", other) / "peerweave" / std::string(64, 'b') / "journal", "j");
  EXPECT_EQ(get_account_secret(ctx(), "central", other, "store").error(),
            "Peerweave needs its existing keychain to open this saved copy");
  EXPECT_FALSE(std::filesystem::exists(home_.key_file("central", other)));
}

TEST_F(ActivatableChild, AnActivatableServiceIsABrokenKeychainNotAMissingOne) {
  EXPECT_FALSE(*make_system_keychain("chat.vorn.desktop")->secret_service_missing());
  auto refused = get_account_secret(ctx(), "central", id_, "store");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().empty());
  EXPECT_FALSE(std::filesystem::exists(home_.key_file("central", id_)));
  EXPECT_EQ(*account_secret_backend_name(ctx(), "central", id_), "unknown");
}

} // namespace
} // namespace vorn
