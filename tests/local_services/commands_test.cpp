// The module's rows bind against the command table: the argument keys and
// types the bodies ask for are the ones the table declares.

#include <gtest/gtest.h>

#include "bridge/command_lookup.h"
#include <future>

#include "local_services/commands.h"
#include "temp_dir.h"

namespace vorn {
namespace {

// Checks that the local service commands can be registered into a CommandBodies table and run from
// it. One test registers them with default dependencies and looks up each name, first as a command
// id and then as a body. The other supplies a runtime and an OBS state whose data folder is a
// temporary directory, runs two commands and compares their JSON answers.
TEST(LocalServicesCommands, RegisterAgainstTheCommandTable) {
  CommandBodies bodies;
  const auto registered = register_local_services_commands(bodies, LocalServicesCommandDeps{});
  ASSERT_TRUE(registered.has_value()) << registered.error();
  for (const char* name : {"start_radio_icy_watch", "stop_radio_icy_watch", "streamdeck_get_status",
                           "streamdeck_set_enabled", "streamdeck_regenerate_token", "streamdeck_push_snapshot",
                           "streamdeck_complete_request", "proxy_apple_hls_url", "obs_whip_info", "obs_whip_new_token"}) {
    const auto id = find_command(name);
    ASSERT_TRUE(id) << name;
    EXPECT_NE(bodies.body_for(*id), nullptr) << name;
  }
}

// The OBS commands answer the endpoint record, keys in their order; a new
// token replaces the old one.
TEST(LocalServicesCommands, ObsInfoAndNewToken) {
  testing::TempDir dir;
  core::Runtime runtime(core::RuntimeConfig{2});
  LocalServicesCommandDeps deps;
  deps.runtime = &runtime;
  deps.obs = std::make_shared<ObsIngestShared>();
  deps.obs->env.app_data_dir = [path = dir.path()]() -> std::optional<std::filesystem::path> { return path; };
  CommandBodies bodies;
  ASSERT_TRUE(register_local_services_commands(bodies, deps).has_value());
  const auto call = [&](const char* name) {
    std::promise<std::string> answered;
    CommandInvocation inv;
    // The body may answer from another thread: the get below blocks until this callback has
    // fulfilled the promise, which keeps the captured local alive long enough. An error answer
    // arrives here as its plain text.
    inv.reply = Reply([&](CommandAnswer answer) { answered.set_value(answer.is_error() ? answer.text() : answer.json_text()); });
    (*bodies.body_for(*find_command(name)))(inv);
    return answered.get_future().get();
  };
  // ordered_json keeps the keys as they were written. Plain json would sort them, and the order
  // check below would then say nothing about the answer.
  const auto info = nlohmann::ordered_json::parse(call("obs_whip_info"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : info.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"url", "token", "connected", "moved", "rejected"}));
  EXPECT_TRUE(info["url"].get<std::string>().starts_with("http://127.0.0.1:"));
  EXPECT_TRUE(info["rejected"].is_null());
  const auto renewed = nlohmann::json::parse(call("obs_whip_new_token"));
  EXPECT_EQ(renewed["url"], info["url"]);
  EXPECT_NE(renewed["token"], info["token"]);
  EXPECT_EQ(renewed["token"].get<std::string>().size(), 64u);
}

} // namespace
} // namespace vorn
