#pragma once

// Errors of the Tor directory manager, its cache store and its bootstrap, and
// the record of where a directory document came from.
//
// Every failure is one DirMgrError value. Each variant fixes the text users and
// logs see (never including the text of its cause), the ErrorKind that callers
// classify it by, whether the bootstrap treats it as nonfatal, as a reason to
// reset the attempt, or as fatal, and whether it is the fault of the directory
// cache that sent the document. The cause, when there is one, is reached
// through underlying() and is listed after the text by error reports.
//
// Thread-safety: plain values; inner errors held by shared reference are
// immutable, so copies may cross threads.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vorn/core/fs_error.h"

namespace vorn::tor_directory {

// The Tor client library's classification of errors, by its description text.
enum class ErrorKind {
  tor_access_failed,             // "error connecting to Tor"
  directory_expired,             // "network directory is expired."
  local_resource_already_in_use, // "local resource (port, lockfile, etc.) already in use"
  fs_permissions,                // "problem with filesystem permissions"
  cache_corrupted,               // "corrupted data in cache"
  cache_access_failed,           // "cache access problem"
  reactor_shutting_down,         // "reactor is shutting down"
  arti_shutting_down,            // "Tor client is shutting down."
  invalid_config,                // "invalid configuration"
  not_implemented,               // "operation not implemented"
  tor_protocol_violation,        // "Tor network protocol violation (bug, incompatibility, or attack)"
  tor_directory_error,           // "directory fetch or upload attempt failed"
  bad_api_usage,                 // "bad API usage (bug)"
  internal,                      // "internal error (bug)"
};

[[nodiscard]] std::string_view describe(ErrorKind kind);

// How the bootstrap loops react to an error.
enum class BootstrapClass { nonfatal, reset, fatal };

// An error reported by SQLite or raised by our SQLite layer itself.
struct SqlError {
  enum class Source {
    sqlite,          // SQLite returned a failure code
    no_row,          // a query returned no row where one was required
    bad_column,      // a column of the wrong type or out of range
    parameter_count, // the bound parameters do not match the placeholders
  };
  Source source = Source::sqlite;
  int code = 0;          // primary result code (sqlite only)
  int extended_code = 0; // extended result code (sqlite only)
  std::string message;

  [[nodiscard]] std::string text() const;
  [[nodiscard]] std::string debug() const;
};

// Why the permission checker refused a path.
struct PermissionError {
  enum class Kind {
    bad_permission, // group- or world-writable where it must not be
    bad_owner,      // owned by someone we do not trust
    bad_type,       // not a directory / not a regular file
    not_found,      // does not exist
    io,             // a system call failed otherwise
  };
  Kind kind = Kind::io;
  std::filesystem::path path;
  std::uint32_t mode = 0; // bad_permission: the mode found
  std::uint32_t uid = 0;  // bad_owner: the owner found
  int os_error = 0;       // io / not_found: errno

  // True for the failures that mean "unsafe permissions" rather than "cannot
  // reach it".
  [[nodiscard]] bool is_bad_permission() const {
    return kind == Kind::bad_permission || kind == Kind::bad_owner;
  }
  [[nodiscard]] std::string text() const;
  [[nodiscard]] std::string debug() const;
};

// Where the first invalid UTF-8 sequence starts, and how long it is (absent:
// the input ended in the middle of a sequence).
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_len;

  [[nodiscard]] std::string text() const;
  [[nodiscard]] std::string debug() const;
};

// A UTF-8 conversion error that keeps the bytes it refused.
struct FromUtf8Error {
  std::string bytes;
  Utf8Error error;
};

struct HexError {
  enum class Kind { invalid_character, odd_length, wrong_length };
  Kind kind = Kind::invalid_character;
  char character = 0;
  std::size_t index = 0;

  [[nodiscard]] std::string text() const;
  [[nodiscard]] std::string debug() const;
};

// A message-only error from another component (JSON reader, document parser,
// diff applier, signature check, spawner).
struct MessageError {
  std::string message;
};

struct TimeValidityError {
  enum class Kind { not_yet_valid, expired, unspecified };
  Kind kind = Kind::unspecified;
  std::chrono::nanoseconds by{0};

  [[nodiscard]] std::string text() const;
  [[nodiscard]] std::string debug() const;
};

// An error of the directory client, with its own kind.
struct DirClientFailure {
  std::string message;
  ErrorKind kind = ErrorKind::tor_directory_error;
};

// An internal programming issue: message, location, kind.
struct InternalError {
  std::string message;
  std::string location;
  ErrorKind kind = ErrorKind::internal;
  // The failure that revealed the bug, in text form, if any.
  std::optional<std::string> wrapped;

  [[nodiscard]] std::string text() const;
  [[nodiscard]] std::string debug() const;
};

struct ReadOnlyStoreError {
  struct NoDatabase {};
  struct IncompatibleSchema {
    std::uint32_t schema = 0;
    std::uint32_t supported = 0;
  };
  std::variant<NoDatabase, IncompatibleSchema> value;

  [[nodiscard]] std::string text() const;
  [[nodiscard]] std::string debug() const;
};

// Where a directory document came from.
struct DocumentSource {
  struct LocalCache {};
  struct DirServer {
    // The directory client's description of the cache that answered and the
    // circuit it came over, when it gave one.
    std::optional<std::string> source;
  };
  std::variant<LocalCache, DirServer> value;

  [[nodiscard]] static DocumentSource local_cache() { return {LocalCache{}}; }
  [[nodiscard]] static DocumentSource dir_server(std::optional<std::string> info = std::nullopt) {
    return {DirServer{std::move(info)}};
  }
  [[nodiscard]] bool is_local_cache() const { return std::holds_alternative<LocalCache>(value); }
  [[nodiscard]] std::string text() const;
  [[nodiscard]] std::string debug() const;
};

class DirMgrError {
 public:
  struct Unwanted { std::string_view what; };
  struct NetDirOlder {};
  struct NoDownloadSupport {};
  struct CacheCorruption { std::string_view what; };
  struct SqliteError { std::shared_ptr<const SqlError> error; };
  struct ReadOnlyStorage { ReadOnlyStoreError error; };
  struct UnrecognizedSchema { std::uint32_t schema = 0; std::uint32_t supported = 0; };
  struct DirectoryNotPresent {};
  struct UnrecognizedAuthorities {};
  struct ManagerDropped {};
  struct CantAdvanceState {};
  struct LockFile { std::shared_ptr<const core::FsError> error; };
  struct CacheFile {
    std::string_view action;
    std::filesystem::path fname;
    std::shared_ptr<const core::FsError> error;
  };
  struct ConsensusDiffError { MessageError error; };
  struct BadUtf8FromDirectory { FromUtf8Error error; };
  struct BadUtf8InCache { Utf8Error error; };
  struct BadHexInCache { HexError error; };
  struct BadJsonInCache { std::shared_ptr<const MessageError> error; };
  struct NetDocError { DocumentSource source; MessageError cause; };
  struct ConsensusInvalid { DocumentSource source; MessageError cause; };
  struct UntimelyObject { TimeValidityError error; };
  struct DirClientError { DirClientFailure error; };
  struct SignatureError { std::shared_ptr<const MessageError> error; };
  struct OfflineMode {};
  struct CacheAccess { PermissionError error; };
  struct CachePermissions { PermissionError error; };
  struct Spawn { std::string_view spawning; std::shared_ptr<const MessageError> cause; };
  struct ExternalDirProvider { std::shared_ptr<const MessageError> cause; ErrorKind kind; };
  struct Bug { InternalError error; };

  // Declaration order matters: debug forms and classification follow it.
  using Variant =
      std::variant<Unwanted, NetDirOlder, NoDownloadSupport, CacheCorruption, SqliteError,
                   ReadOnlyStorage, UnrecognizedSchema, DirectoryNotPresent, UnrecognizedAuthorities,
                   ManagerDropped, CantAdvanceState, LockFile, CacheFile, ConsensusDiffError,
                   BadUtf8FromDirectory, BadUtf8InCache, BadHexInCache, BadJsonInCache, NetDocError,
                   ConsensusInvalid, UntimelyObject, DirClientError, SignatureError, OfflineMode,
                   CacheAccess, CachePermissions, Spawn, ExternalDirProvider, Bug>;

  template <typename V>
    requires std::is_constructible_v<Variant, V&&>
  DirMgrError(V&& value) : value_(std::forward<V>(value)) {}

  // Shorthands for the variants built from several pieces.
  [[nodiscard]] static DirMgrError from_sql(SqlError error);
  [[nodiscard]] static DirMgrError cache_file(std::string_view action, std::filesystem::path fname,
                                              core::FsError error);
  [[nodiscard]] static DirMgrError lock_file(core::FsError error);
  [[nodiscard]] static DirMgrError bug(std::string message, std::string location,
                                       std::optional<std::string> wrapped = std::nullopt);

  [[nodiscard]] const Variant& value() const { return value_; }
  template <typename V>
  [[nodiscard]] bool is() const { return std::holds_alternative<V>(value_); }
  template <typename V>
  [[nodiscard]] const V* get() const { return std::get_if<V>(&value_); }

  // The text users and logs see; never includes the cause's text.
  [[nodiscard]] std::string text() const;
  // The structural form for log fields: Name, Name(inner), Name { a: x, b: y }.
  [[nodiscard]] std::string debug() const;
  // The cause's text, when this variant offers one.
  [[nodiscard]] std::optional<std::string> underlying() const;
  // text() followed by the cause, for logs: "text: cause".
  [[nodiscard]] std::string report() const;
  [[nodiscard]] ErrorKind kind() const;
  [[nodiscard]] BootstrapClass bootstrap_class() const;
  // Whether the directory cache that supplied the document is at fault.
  [[nodiscard]] bool is_cache_failure() const;

 private:
  Variant value_;
};

// Writes a path as the permission checker shows it: the user's home directory
// as "${HOME}".
[[nodiscard]] std::string display_path(const std::filesystem::path& path);

} // namespace vorn::tor_directory
