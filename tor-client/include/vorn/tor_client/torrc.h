#pragma once

// The configuration file of one tor process, and the Snowflake program it may
// use. Direct mode reaches the Tor network itself; Snowflake mode goes through
// the built-in Snowflake bridges with the Snowflake client as its one
// pluggable transport. The two modes are meant to run on separate state and
// cache directories.
//
// The file always starts tor offline (DisableNetwork 1): building a client
// and bootstrapping it are separate steps. Its control port listens on
// 127.0.0.1 with cookie authentication only, and tor picks the SOCKS and
// control ports itself, writing the control port to a file.
//
// Thread-safety: pure functions, except snowflake_client_path(), which reads
// the file system.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "vorn/core/expected.h"
#include "vorn/tor_client/error.h"

namespace vorn::tor_client {

// The name the Snowflake client is installed under, beside our executable.
inline constexpr std::string_view kSnowflakeProgramName = "vorn-snowflake-client";
inline constexpr std::string_view kSnowflakeTransport = "snowflake";

// File names inside the state (data) directory.
inline constexpr std::string_view kControlPortFileName = "control-port";
inline constexpr std::string_view kControlCookieFileName = "control_auth_cookie";

struct TorrcOptions {
  std::filesystem::path state_directory;  // tor's DataDirectory
  std::filesystem::path cache_directory;  // tor's CacheDirectory
  // Set: Snowflake mode with this program as the transport.
  std::optional<std::filesystem::path> snowflake_program;
  // tor exits when this process does.
  std::optional<pid_t> owning_process;
  // Further lines, for private test networks (authorities, testing options).
  std::vector<std::string> extra_lines;
};

// The torrc text. Directories and the program must be absolute paths without
// control characters, quotes or backslashes; the program path also without
// blanks (tor splits its command line).
[[nodiscard]] core::Expected<std::string, TorError> build_torrc(const TorrcOptions& options);

// The built-in bridge text: two comment lines, then two Snowflake bridge
// lines, each ending in a line feed (1,180 bytes).
[[nodiscard]] std::string_view builtin_bridge_text();

// The bridge lines of a bridge text: every line that begins with "snowflake "
// (a carriage return before the line feed is dropped), checked against the
// bridge-line form "<transport> <host>:<port> <40 hex fingerprint>
// [key=value ...]". Other lines are ignored; a malformed bridge line fails.
[[nodiscard]] core::Expected<std::vector<std::string>, TorError> parse_bridge_lines(std::string_view text);

// <dir>/vorn-snowflake-client when that is a regular file (a link to one
// counts); a directory or any other node counts as absent.
[[nodiscard]] std::optional<std::filesystem::path> snowflake_client_path_in(const std::filesystem::path& dir);

// snowflake_client_path_in the directory of the running executable; nothing
// when that cannot be read.
[[nodiscard]] std::optional<std::filesystem::path> snowflake_client_path();

} // namespace vorn::tor_client
