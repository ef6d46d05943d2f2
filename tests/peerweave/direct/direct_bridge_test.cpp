// The direct policy's commands invoked by the embedded page of a real shell
// window through the command bridge, and the main page's reload clearing the
// policy through the page-load hook.

#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/shell_hooks.h"
#include "page_invoke_fixture.h"
#include "tor_reset_hooks.h"
#include "peerweave/direct/commands.h"
#include "peerweave/direct/direct_layer.h"
#include "peerweave/direct/seams.h"

namespace vorn {
namespace {

constexpr const char* kAccount = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kPeerAccount = "6fa459ea-ee8a-4ca4-894e-db77e160355e";
// A valid endpoint key (the RFC 8032 test 1 public key).
constexpr const char* kEndpoint = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

HookServices quiet_services() {
  HookServices s = testing::quiet_hook_services();
  // The one real service: the process's direct layer.
  s.reset_account_links = [] { reset_account_links(std::nullopt); };
  return s;
}

class DirectBridge : public testing::PageInvokeTest {
 protected:
  static void SetUpTestSuite() {
    testing::PageHostSetup setup;
    setup.windows = {"main", "chat-popout-1"};
    setup.register_bodies = [](CommandBodies& bodies, core::Runtime&, const std::filesystem::path&) {
      ASSERT_TRUE(register_peerweave_direct_commands(bodies, PeerweaveDirectCommandDeps{}));
    };
    setup.adjust_builder = [](shell::AppBuilder& builder, core::Runtime& runtime) {
      // The application's table keeps these commands to `main` already; here
      // every window may call them, so the bodies' own window check shows.
      builder.access_check([](const shell::AccessRequest&) -> shell::Result<std::vector<shell::AccessEntry>> {
        return std::vector<shell::AccessEntry>{
            shell::AccessEntry{shell::PageOrigin::local, {}, {"*"}, {}, std::nullopt}};
      });
      hooks_ = new std::shared_ptr<ShellHooks>(std::make_shared<ShellHooks>(quiet_services(), runtime));
      install_shell_hooks(builder, *hooks_);
      builder.on_setup([](shell::App& app) -> shell::Result<void> {
        (*hooks_)->bind(app);
        return {};
      });
    };
    start_page_host(setup);
  }

  static void TearDownTestSuite() { remove_page_host_files(); }

  static nlohmann::json configure_args(const std::string& mode = "fallback") {
    return {{"accountId", kAccount},
            {"localDeviceId", "desk-1"},
            {"mode", mode},
            {"peers", nlohmann::json::array({{{"account", kPeerAccount}, {"device", "phone-1"}, {"endpoint", kEndpoint}}})},
            {"lanPeers", nlohmann::json::array({nlohmann::json::array({kPeerAccount, "phone-1"})})}};
  }

  static nlohmann::json invoke(const std::string& label, const std::string& command, const nlohmann::json& args) {
    return PageInvokeTest::invoke(command, args, label);
  }

  static inline std::shared_ptr<ShellHooks>* hooks_ = nullptr;
};

TEST_F(DirectBridge, TheMainPageSetsThePolicyAndAPopOutIsRefused) {
  auto answer = invoke("main", "peerweave_direct_configure", configure_args());
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_TRUE(answer["ok"].is_null());
  EXPECT_TRUE(peerweave::direct_layer().lan_allowed(kAccount));
  const nlohmann::json mirrors = {{"accountId", kAccount}, {"localDeviceId", "desk-1"}, {"peers", nlohmann::json::array()}};
  answer = invoke("main", "peerweave_direct_mirrors_configure", mirrors);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_TRUE(answer["ok"].is_null());

  const auto generation = peerweave::direct_layer().generation();
  for (const auto& [command, args] : {std::pair{"peerweave_direct_configure", configure_args("dark")},
                                      std::pair{"peerweave_direct_mirrors_configure", mirrors}}) {
    answer = invoke("chat-popout-1", command, args);
    ASSERT_TRUE(answer.contains("error")) << answer.dump();
    EXPECT_EQ(answer["error"], "Peerweave direct connection unavailable") << command;
  }
  EXPECT_EQ(peerweave::direct_layer().generation(), generation);
}

TEST_F(DirectBridge, MalformedRecordsAreArgumentErrors) {
  auto args = configure_args();
  args["mode"] = "sideways";
  auto answer = invoke("main", "peerweave_direct_configure", args);
  ASSERT_TRUE(answer.contains("error")) << answer.dump();
  EXPECT_EQ(answer["error"].get<std::string>().rfind("invalid args `mode` for command `peerweave_direct_configure`: ", 0),
            0u)
      << answer.dump();
  args = configure_args();
  args["lanPeers"] = nlohmann::json::array({nlohmann::json::array({kPeerAccount})});
  answer = invoke("main", "peerweave_direct_configure", args);
  ASSERT_TRUE(answer.contains("error")) << answer.dump();
  EXPECT_EQ(answer["error"].get<std::string>().rfind("invalid args `lanPeers` for command `peerweave_direct_configure`: ",
                                                     0),
            0u)
      << answer.dump();
  args = configure_args();
  args["peers"][0]["endpoint"] = std::string(kEndpoint).replace(0, 1, "D");
  answer = invoke("main", "peerweave_direct_configure", args);
  ASSERT_TRUE(answer.contains("error")) << answer.dump();
  EXPECT_EQ(answer["error"], "Invalid Peerweave direct signal");
}

// The JSON library keeps the later of two equal member names; the records
// refuse them as their strict reader does, on the page's own message form and
// on the whole-message form alike.
TEST_F(DirectBridge, ARecordWithAMemberGivenTwiceIsAnArgumentError) {
  ASSERT_TRUE(invoke("main", "peerweave_direct_configure", configure_args()).contains("ok"));
  const auto generation = peerweave::direct_layer().generation();
  const std::string device = R"({"account":")" + std::string(kPeerAccount) + R"(","device":"phone-1")";
  const std::string peers =
      R"("peers":[)" + device + R"(,"endpoint":")" + kEndpoint + R"(","device":"phone-2"}])";
  const std::string common = R"("accountId":")" + std::string(kAccount) + R"(","localDeviceId":"desk-1")";
  struct Case {
    std::string command;
    std::string payload;
    std::string key;
    std::string member;
  };
  const std::string mirror = R"({"room":")" + std::string(32, 'a') + R"(","generation":")" + std::string(32, 'b') +
                             R"(","localPosting":")" + std::string(64, 'c') + R"(","peerPosting":")" +
                             std::string(64, 'd') + R"(","endpoint":")" + kEndpoint + R"(","room":")" +
                             std::string(32, 'e') + R"("})";
  const Case cases[] = {
      {"peerweave_direct_configure", "{" + common + R"(,"mode":"dark",)" + peers + "}", "peers", "device"},
      {"peerweave_direct_configure",
       "{" + common + R"(,"mode":"dark","peers":[],"lanPeers":[)" + device + R"(,"account":"x"}]})", "lanPeers",
       "account"},
      {"peerweave_direct_mirrors_configure", "{" + common + R"(,"peers":[)" + mirror + "]}", "peers", "room"},
  };
  for (const auto& c : cases) {
    const std::string expected =
        "invalid args `" + c.key + "` for command `" + c.command + "`: duplicate field `" + c.member + "`";
    for (const auto& message : {R"({"cmd":")" + c.command + R"(","payload":)" + c.payload + "}",
                                R"({"payload":)" + c.payload + R"(,"cmd":")" + c.command + R"("})"}) {
      EXPECT_EQ(testing::post_raw_invoke(page("main"), nlohmann::json(message).dump()),
                (nlohmann::json{{"error", expected}}))
          << message;
    }
  }
  EXPECT_EQ(peerweave::direct_layer().generation(), generation);
  // The same records with each member once are taken.
  const std::string once = "{" + common + R"(,"mode":"dark","peers":[)" + device + R"(,"endpoint":")" + kEndpoint +
                           R"("}]})";
  const auto taken = testing::post_raw_invoke(
      page("main"), nlohmann::json(R"({"cmd":"peerweave_direct_configure","payload":)" + once + "}").dump());
  EXPECT_FALSE(taken.contains("error")) << taken.dump();
  EXPECT_NE(peerweave::direct_layer().generation(), generation);
}

TEST_F(DirectBridge, AReloadOfTheMainPageRemovesThePolicy) {
  auto answer = invoke("main", "peerweave_direct_configure", configure_args());
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  ASSERT_TRUE(peerweave::direct_layer().lan_allowed(kAccount));
  webkit_web_view_reload(page());
  EXPECT_TRUE(testing::pump_until([] { return !peerweave::direct_layer().lan_allowed(kAccount); }));
  ASSERT_TRUE(testing::wait_page_loaded(page()));
}

} // namespace
} // namespace vorn
