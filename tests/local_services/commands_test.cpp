// The module's rows bind against the command table: the argument keys and
// types the bodies ask for are the ones the table declares.

#include <gtest/gtest.h>

#include "bridge/command_lookup.h"
#include "local_services/commands.h"

namespace vorn {
namespace {

TEST(LocalServicesCommands, RegisterAgainstTheCommandTable) {
  CommandBodies bodies;
  const auto registered = register_local_services_commands(bodies, LocalServicesCommandDeps{});
  ASSERT_TRUE(registered.has_value()) << registered.error();
  for (const char* name : {"start_radio_icy_watch", "stop_radio_icy_watch", "streamdeck_get_status",
                           "streamdeck_set_enabled", "streamdeck_regenerate_token", "streamdeck_push_snapshot",
                           "streamdeck_complete_request", "proxy_apple_hls_url"}) {
    const auto id = find_command(name);
    ASSERT_TRUE(id) << name;
    EXPECT_NE(bodies.body_for(*id), nullptr) << name;
  }
}

} // namespace
} // namespace vorn
