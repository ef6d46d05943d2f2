#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "peerweave/account/secret_commands.h"
#include "secrets_test_support.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;

constexpr const char* kMainOnly = "Account secrets are only available in the main window";
constexpr const char* kNotWebview = "This key is not available to the webview";
constexpr const char* kServiceTrust = "Service trust is not an account secret";

class SecretCommands : public ::testing::Test {
 protected:
  SecretCommands() : runtime_(core::RuntimeConfig{2, 4}), id_(test::fresh_account_id()) {
    context_.runtime = &runtime_;
    context_.secrets = home_.context();
    context_.hooks.stop_account_tor = [this](const std::string& id) { calls_.push_back("tor:" + id); };
    context_.hooks.reset_account_links = [this](const std::optional<std::string>& id) {
      calls_.push_back("links:" + id.value_or("*"));
    };
    context_.hooks.close_all_call_media = [this] { calls_.push_back("media"); };
  }
  ~SecretCommands() override {
    runtime_.shutdown();
    tasks_.clear();
  }

  // Handles are kept until the runtime has shut down (see the store tests).
  template <typename T>
  core::Expected<T, std::string> run(boost::asio::awaitable<core::Expected<T, std::string>> call) {
    auto task = std::make_shared<core::Task<core::Expected<T, std::string>>>(runtime_.spawn(std::move(call)));
    tasks_.push_back(task);
    auto outcome = task->wait_for(30s);
    if (!outcome || !*outcome) return core::unexpected(std::string("the call did not finish"));
    return std::move(**outcome);
  }

  test::SecretsHome home_;
  core::Runtime runtime_;
  SecretCommandContext context_;
  std::string id_;
  std::vector<std::string> calls_;
  std::vector<std::shared_ptr<void>> tasks_;
};

TEST_F(SecretCommands, ChecksComeInTheirOrderAndTouchNothing) {
  for (const char* name : {"onion", "onion-holder", "direct-endpoint", "tor-client", "endpoint", "Store"}) {
    EXPECT_EQ(run(peerweave_account_secret_get_body(context_, "main", "central", id_, name)).error(), kNotWebview);
  }
  EXPECT_EQ(run(peerweave_account_secret_get_body(context_, "chat-popout-1", "central", id_, "onion")).error(),
            kMainOnly);
  EXPECT_EQ(run(peerweave_account_secret_delete_body(context_, "main", "service", "beacon-v1", "store")).error(),
            kServiceTrust);
  EXPECT_EQ(run(peerweave_account_secret_delete_body(context_, "main", "service", "beacon-v1", "onion")).error(),
            kNotWebview);
  EXPECT_EQ(run(peerweave_account_secret_set_body(context_, "main", "central", "bad", "store", "", std::nullopt))
                .error(),
            "Account secret value is empty");
  EXPECT_EQ(run(peerweave_account_secret_backend_body(context_, "main", "central", "bad")).error(),
            "Invalid account id");
  EXPECT_EQ(run(peerweave_account_secret_backend_body(context_, "studio", "central", id_)).error(), kMainOnly);
  EXPECT_EQ(run(peerweave_account_secret_get_body(context_, "main", "central", "bad", "store")).error(),
            "Invalid account id");
  EXPECT_FALSE(std::filesystem::exists(home_.data() / "peerweave-keys-v1"));
}

TEST_F(SecretCommands, WebviewSecretsRoundTrip) {
  EXPECT_EQ(*run(peerweave_account_secret_backend_body(context_, "main", "service", "beacon-v1")), "unknown");
  EXPECT_FALSE(*run(peerweave_account_secret_get_body(context_, "main", "central", id_, "dm-vault-wrap")));
  EXPECT_FALSE(*run(peerweave_account_secret_set_body(context_, "main", "central", id_, "store", "v1", std::nullopt)));
  EXPECT_FALSE(*run(peerweave_account_secret_set_body(context_, "main", "central", id_, "store", "v2", true)));
  EXPECT_EQ(**run(peerweave_account_secret_get_body(context_, "main", "central", id_, "store")), "v1");
  EXPECT_FALSE(*run(peerweave_account_secret_set_body(context_, "main", "central", id_, "store", "v3", false)));
  EXPECT_EQ(**run(peerweave_account_secret_get_body(context_, "main", "central", id_, "store")), "v3");
  EXPECT_TRUE(run(peerweave_account_secret_delete_body(context_, "main", "central", id_, "store")));
  EXPECT_FALSE(*run(peerweave_account_secret_get_body(context_, "main", "central", id_, "store")));
  EXPECT_EQ(*run(peerweave_account_secret_backend_body(context_, "main", "central", id_)), "file");

  EXPECT_EQ(run(peerweave_account_secret_get_body(context_, "main", "service", "beacon-v1", "dm-vault-wrap")).error(),
            "Unknown service secret");
  EXPECT_FALSE(*run(peerweave_account_secret_set_body(context_, "main", "service", "beacon-v1", "store", "b",
                                                      std::nullopt)));
  EXPECT_EQ(**run(peerweave_account_secret_get_body(context_, "main", "service", "beacon-v1", "store")), "b");
}

TEST_F(SecretCommands, ClearStopsWhatRunsOnTheSecretsFirst) {
  EXPECT_EQ(run(peerweave_account_secret_clear_body(context_, "main", "service", "beacon-v1")).error(), kServiceTrust);
  EXPECT_EQ(run(peerweave_account_secret_clear_body(context_, "main", "central", "bad")).error(), "Invalid account id");
  EXPECT_EQ(run(peerweave_account_secret_clear_body(context_, "popout", "central", id_)).error(), kMainOnly);
  EXPECT_TRUE(calls_.empty());

  auto key = run(run_secret_task(context_, id_, "onion", false));
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(*run(run_secret_task(context_, id_, "onion", false)), *key);
  ASSERT_TRUE(run(peerweave_account_secret_clear_body(context_, "main", "central", id_)));
  EXPECT_EQ(calls_, (std::vector<std::string>{"tor:" + id_, "links:" + id_, "media"}));
  EXPECT_NE(*run(run_secret_task(context_, id_, "onion", false)), *key);

  // The default hooks only note that the services are not there.
  SecretCommandContext plain{&runtime_, home_.context()};
  EXPECT_TRUE(run(peerweave_account_secret_clear_body(plain, "main", "central", id_)));
}

TEST_F(SecretCommands, DirectEndpointKeyIsTheEd25519PairOfItsSeed) {
  auto first = run(direct_endpoint_key(context_, id_, false));
  ASSERT_TRUE(first) << first.error();
  auto again = run(direct_endpoint_key(context_, id_, false));
  EXPECT_EQ(again->public_key, first->public_key);
  EXPECT_EQ(again->seed, first->seed);
  EXPECT_EQ(*run(run_secret_task(context_, id_, "direct-endpoint", false)), first->seed);

  // RFC 8032 test vector 1: the seed 9d61...7f60 has the public key d75a...511a.
  const std::array<std::uint8_t, 32> seed = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                                             0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                                             0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
  std::string hex;
  for (auto byte : seed) hex += "0123456789abcdef"[byte >> 4], hex += "0123456789abcdef"[byte & 15];
  ASSERT_TRUE(set_account_secret(home_.context(), "central", id_, "direct-endpoint", hex, false));
  auto known = run(direct_endpoint_key(context_, id_, false));
  ASSERT_TRUE(known);
  EXPECT_EQ(known->public_key[0], 0xd7);
  EXPECT_EQ(known->public_key[1], 0x5a);
  EXPECT_EQ(known->public_key[31], 0x1a);

  auto rotated = run(direct_endpoint_key(context_, id_, true));
  EXPECT_NE(rotated->public_key, known->public_key);
  EXPECT_EQ(run(direct_endpoint_key(context_, id_, false))->public_key, rotated->public_key);
}

} // namespace
} // namespace vorn
