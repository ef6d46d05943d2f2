#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/command_bodies.h"
#include "bridge/command_declarations.h"
#include "bridge/command_lookup.h"
#include "bridge/command_signature.h"

namespace vorn {
namespace {

TEST(CommandTable, DeclaresEveryCommandOnceWithTheRoutineKindCounts) {
  int counts[5] = {};
  for (const auto& decl : kCommandDeclarations) ++counts[static_cast<int>(decl.kind)];
  EXPECT_EQ(counts[static_cast<int>(RoutineKind::synchronous)], 116);
  EXPECT_EQ(counts[static_cast<int>(RoutineKind::constant)], 3);
  EXPECT_EQ(counts[static_cast<int>(RoutineKind::inline_synchronous)], 2);
  EXPECT_EQ(counts[static_cast<int>(RoutineKind::asynchronous)], 140);
  EXPECT_EQ(counts[static_cast<int>(RoutineKind::no_argument_asynchronous)], 6);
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

TEST(CommandBodies, ListsTheCommandsThatStillLackABody) {
  CommandBodies bodies;
  register_fixed_answer_bodies(bodies);
  const auto missing = bodies.missing_bodies();
  std::string listing;
  for (const auto name : missing) listing += std::string(name) + "\n";
  std::printf("%zu commands still lack a body:\n%s", missing.size(), listing.c_str());
  // The six fixed answers are present, constants need none.
  EXPECT_EQ(missing.size(), kCommandCount - 3 - 6);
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
