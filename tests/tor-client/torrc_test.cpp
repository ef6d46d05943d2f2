#include "vorn/tor_client/torrc.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace vorn::tor_client {
namespace {

namespace fs = std::filesystem;

TEST(BridgeLines, BuiltinTextHoldsTwoSnowflakeBridges) {
  const auto text = builtin_bridge_text();
  EXPECT_EQ(text.size(), 1180u);
  auto lines = parse_bridge_lines(text);
  ASSERT_TRUE(lines.has_value());
  ASSERT_EQ(lines->size(), 2u);
  for (const auto& line : *lines) {
    EXPECT_TRUE(line.starts_with("snowflake ")) << line;
    EXPECT_NE(line.find(" utls-imitate=hellorandomizedalpn"), std::string::npos);
  }
}

TEST(BridgeLines, KeepsOnlySnowflakeLinesAndRefusesMalformedOnes) {
  const std::string good = "snowflake 192.0.2.3:80 2B280B23E1107BB62ABFC40DDCC8824814F80A72 url=https://x/";
  auto parsed = parse_bridge_lines("# comment\r\nobfs4 1.2.3.4:5 x\r\n" + good + "\r\nsnowflakes are here\n");
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->size(), 1u);
  EXPECT_EQ(parsed->front(), good);  // the carriage return is gone

  for (const std::string bad : {
           "snowflake 192.0.2.3 2B280B23E1107BB62ABFC40DDCC8824814F80A72",        // no port
           "snowflake 192.0.2.3:80 2B280B23E1107BB62ABFC40DDCC8824814F80A7",      // 39 digits
           "snowflake 192.0.2.3:80 2B280B23E1107BB62ABFC40DDCC8824814F80A72 url",  // not key=value
           "snowflake  192.0.2.3:80 2B280B23E1107BB62ABFC40DDCC8824814F80A72",     // doubled blank
       }) {
    EXPECT_FALSE(parse_bridge_lines(bad + "\n").has_value()) << bad;
  }
}

TEST(SnowflakeProgram, OnlyARegularFileCounts) {
  vorn::testing::TempDir dir;
  EXPECT_FALSE(snowflake_client_path_in(dir.path()).has_value());
  fs::create_directory(dir / "vorn-snowflake-client");
  EXPECT_FALSE(snowflake_client_path_in(dir.path()).has_value());
  fs::remove(dir / "vorn-snowflake-client");
  vorn::testing::write_plain(dir / "vorn-snowflake-client", "#!/bin/sh\n");
  EXPECT_EQ(snowflake_client_path_in(dir.path()), dir / "vorn-snowflake-client");
}

TEST(Torrc, RefusesPathsThatWouldBreakTheFile) {
  TorrcOptions options{"/tmp/state", "/tmp/cache"};
  EXPECT_TRUE(build_torrc(options).has_value());
  for (const fs::path& bad : {fs::path("relative"), fs::path("/tmp/a\nSocksPort 9050"), fs::path("/tmp/\"q")}) {
    auto with_state = options;
    with_state.state_directory = bad;
    EXPECT_FALSE(build_torrc(with_state).has_value()) << bad;
  }
  auto spaced_program = options;
  spaced_program.snowflake_program = "/opt/my apps/vorn-snowflake-client";
  EXPECT_FALSE(build_torrc(spaced_program).has_value());
  auto spaced_state = options;
  spaced_state.state_directory = "/home/a user/state";
  EXPECT_TRUE(build_torrc(spaced_state).has_value());
}

// tor itself reads our file in both modes.
TEST(Torrc, TorVerifiesBothModes) {
  vorn::testing::TempDir dir;
  vorn::testing::write_plain(dir / "empty", "");
  for (const bool snowflake : {false, true}) {
    const auto mode = dir / (snowflake ? "snowflake" : "direct");
    TorrcOptions options{mode / "state", mode / "cache"};
    if (snowflake) options.snowflake_program = "/usr/bin/snowflake-client";
    fs::create_directories(options.state_directory);
    fs::create_directories(options.cache_directory);
    ::chmod(options.state_directory.c_str(), 0700);
    ::chmod(options.cache_directory.c_str(), 0700);
    auto text = build_torrc(options);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->find("UseBridges 1") != std::string::npos, snowflake);
    vorn::testing::write_plain(mode / "torrc", *text);
    const std::string command = "/usr/bin/tor --verify-config -f " + (mode / "torrc").string() +
                                " --defaults-torrc " + (dir / "empty").string() + " > " +
                                (mode / "verify.log").string() + " 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << vorn::testing::read_all(mode / "verify.log");
  }
}

} // namespace
} // namespace vorn::tor_client
