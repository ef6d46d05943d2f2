#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/command_bodies.h"
#include "bridge/command_declarations.h"
#include "bridge/command_lookup.h"
#include "bridge/command_signature.h"

namespace vorn {
namespace {

TEST(CommandTable, DeclaresEveryCommandOnce) {
  std::set<std::string_view> names;
  for (const auto& decl : kCommandDeclarations) EXPECT_TRUE(names.insert(decl.name).second) << decl.name;
}

TEST(CommandTable, EveryParameterListParses) {
  for (const auto& decl : kCommandDeclarations) {
    const auto parsed = parse_signature(decl.params);
    EXPECT_TRUE(parsed.error.empty()) << decl.name << ": " << parsed.error;
    if (decl.kind == RoutineKind::constant || decl.kind == RoutineKind::no_argument_asynchronous) {
      EXPECT_TRUE(parsed.signature.params.empty()) << decl.name;
    }
  }
}

TEST(CommandLookup, FindsEveryDeclaredNameAndNoOneByteMutation) {
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    const std::string name(kCommandDeclarations[i].name);
    const auto found = find_command(name);
    ASSERT_TRUE(found.has_value()) << name;
    EXPECT_EQ(*found, i) << name;
    // Both ends and the middle of every name take part in the comparison.
    for (const std::size_t at : {std::size_t{0}, name.size() / 2, name.size() - 1}) {
      std::string changed = name;
      changed[at] = static_cast<char>(changed[at] ^ 0x01);
      EXPECT_FALSE(find_command(changed).has_value()) << changed;
    }
    EXPECT_FALSE(find_command(name + " ").has_value()) << name;
    EXPECT_FALSE(find_command(name.substr(0, name.size() - 1)).has_value()) << name;
  }
}

TEST(CommandLookup, RefusesNamesOutsideTheLengthGate) {
  const std::vector<std::string> refused = {
      "",        "ptt_bin",  "Ptt_bind", "ptt_bind ", std::string(7, 'a'), "ptt_bind_",
      std::string(41, 'a'), "check_or_request_notification_permission_",
  };
  for (const auto& name : refused) EXPECT_FALSE(find_command(name).has_value()) << name;
  EXPECT_TRUE(find_command("ptt_bind").has_value());
  EXPECT_TRUE(find_command("check_or_request_notification_permission").has_value());
  for (const auto& decl : kCommandDeclarations) EXPECT_NE(decl.name.size(), 9u) << decl.name;
}

TEST(CommandLookup, AccessTableNamesWithoutARoutineAreNotFound) {
  for (const char* name : {"screen_self_preview_size", "screen_share_audio_level",
                           "screen_share_voice_health", "start_screen_publish",
                           "stop_screen_publish", "switch_screen_source"}) {
    EXPECT_FALSE(find_command(name).has_value()) << name;
  }
}

TEST(CommandBodies, ListsTheCommandsThatStillLackABodyAndTakesEachOnce) {
  CommandBodies bodies;
  const auto before = bodies.missing_bodies();
  ASSERT_TRUE(bodies.register_body("native_voice_capability", [](CommandInvocation&) {}).has_value());
  const auto after = bodies.missing_bodies();
  EXPECT_EQ(after.size() + 1, before.size());
  EXPECT_EQ(std::count(after.begin(), after.end(), "native_voice_capability"), 0);
  // Constants need no body and are never listed.
  EXPECT_EQ(std::count(before.begin(), before.end(), "desktop_session_locked"), 0);
  EXPECT_FALSE(bodies.register_body("native_voice_capability", [](CommandInvocation&) {}).has_value());
  EXPECT_FALSE(bodies.register_body("no_such_command_here", [](CommandInvocation&) {}).has_value());
}

TEST(CommandBodies, ArgumentListsStillOwnedByTheirSubsystemsAreListed) {
  std::string listing;
  int pending = 0;
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    if (!command_signature(static_cast<CommandId>(i)).keys_complete) {
      ++pending;
      listing += std::string(kCommandDeclarations[i].name) + "\n";
    }
  }
  std::printf("%d commands whose keyed arguments are bound by their subsystem:\n%s", pending,
              listing.c_str());
  EXPECT_LT(pending, 60);
}

} // namespace
} // namespace vorn
