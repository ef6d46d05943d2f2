/*
 * Renders and classifies directory errors. Small value types such as SqlError and PermissionError
 * each give a text() for users and a debug() for logs, and DirMgrError holds one of many
 * alternatives in value_. Its methods visit that variant: text() gives a headline, underlying()
 * the cause, and report() joins the two. kind(), bootstrap_class() and is_cache_failure() sort the
 * same alternatives for callers that must decide how to react. SQLite failures enter through
 * from_sql(), which chooses between a database error and an internal bug.
 */
#include "vorn/tor_directory/err.h"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>
#include <sqlite3.h>

namespace vorn::tor_directory {

namespace {

// Inherits the call operator of each lambda passed in, so std::visit picks a handler by the
// alternative's type. A handler that names the type wins over a `const auto&` one, which lets a
// generic lambda act as the fallback.
template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Deduction guide that lets `Overloaded{...}` take its base types from the lambdas, whose types
// cannot be written out.
template <typename... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

std::string quote_text(std::string_view text) { return fmt::format("\"{}\"", text); }

// Doubled braces are fmt's escape for literal ones, here and in the other debug strings. A code of
// 2 with context "open" comes out as `FsError { code: 2, context: "open" }`.
std::string fs_debug(const core::FsError& error) {
  return fmt::format("FsError {{ code: {}, context: {} }}", error.code, quote_text(error.context));
}

std::string message_debug(const MessageError& error) {
  return fmt::format("MessageError {{ message: {} }}", quote_text(error.message));
}

// Shows the quoted description of the kind, not its enumerator name, so rewording describe()
// changes debug output too.
std::string kind_debug(ErrorKind kind) { return quote_text(describe(kind)); }

// Expects a primary result code. Callers with a possibly extended code must mask it with 0xff
// first, or a variant such as SQLITE_BUSY_SNAPSHOT (517) would not match.
bool is_busy_code(int code) { return code == SQLITE_BUSY || code == SQLITE_LOCKED; }

// Refines the kind of a SqliteError for DirMgrError::kind(). The codes named here are the same
// ones from_sql() accepts as database errors, so a code added to one list belongs in the other as
// well.
ErrorKind sqlite_kind(const SqlError& error) {
  if (error.source != SqlError::Source::sqlite) return ErrorKind::internal;
  // SQLite keeps the primary code in the low byte and the detail above it. SQLITE_IOERR_READ is
  // 266, and 266 & 0xff gives 10, which is SQLITE_IOERR, so extended codes need no cases of their
  // own.
  switch (error.code & 0xff) {
    case SQLITE_CORRUPT: return ErrorKind::cache_corrupted;
    case SQLITE_PERM:
    case SQLITE_IOERR:
    case SQLITE_NOTFOUND:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_AUTH: return ErrorKind::cache_access_failed;
    // A file that is not a database at all is blamed on the configuration, unlike SQLITE_CORRUPT,
    // which means damage inside a database.
    case SQLITE_NOTADB: return ErrorKind::invalid_config;
    // Another connection kept the database past the busy time-out: a
    // contended resource worth retrying, not a programming error.
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return ErrorKind::local_resource_already_in_use;
    // Errors made by from_sql() do not get here, because it turns unlisted codes into a Bug. This
    // covers a SqliteError built in some other way.
    default: return ErrorKind::internal;
  }
}

// The origin of a bad document decides the blame: from the local cache it counts as corruption on
// disk, from a directory server as a protocol violation.
ErrorKind doc_kind(const DocumentSource& source) {
  return source.is_local_cache() ? ErrorKind::cache_corrupted : ErrorKind::tor_protocol_violation;
}

// Shared by CacheAccess and CachePermissions, so both report the same kind for the same
// PermissionError. Whatever is_bad_permission() does not accept becomes a general cache access
// problem.
ErrorKind permission_kind(const PermissionError& error) {
  return error.is_bad_permission() ? ErrorKind::fs_permissions : ErrorKind::cache_access_failed;
}

// An absent error_len means the input stopped in the middle of a sequence and prints as None. A
// one-byte error after three valid bytes prints as `Utf8Error { valid_up_to: 3, error_len: Some(1)
// }`.
std::string utf8_debug(const Utf8Error& error) {
  return fmt::format("Utf8Error {{ valid_up_to: {}, error_len: {} }}", error.valid_up_to,
                     error.error_len ? fmt::format("Some({})", *error.error_len) : "None");
}

} // namespace

// The switch has no default, so compilers that check enum switches can warn when a new ErrorKind
// lacks a description. The returned views point at string literals and stay valid for the whole
// run.
std::string_view describe(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::tor_access_failed: return "error connecting to Tor";
    case ErrorKind::directory_expired: return "network directory is expired.";
    case ErrorKind::local_resource_already_in_use:
      return "local resource (port, lockfile, etc.) already in use";
    case ErrorKind::fs_permissions: return "problem with filesystem permissions";
    case ErrorKind::cache_corrupted: return "corrupted data in cache";
    case ErrorKind::cache_access_failed: return "cache access problem";
    case ErrorKind::reactor_shutting_down: return "reactor is shutting down";
    case ErrorKind::arti_shutting_down: return "Tor client is shutting down.";
    case ErrorKind::invalid_config: return "invalid configuration";
    case ErrorKind::not_implemented: return "operation not implemented";
    case ErrorKind::tor_protocol_violation:
      return "Tor network protocol violation (bug, incompatibility, or attack)";
    case ErrorKind::tor_directory_error: return "directory fetch or upload attempt failed";
    case ErrorKind::bad_api_usage: return "bad API usage (bug)";
    case ErrorKind::internal: return "internal error (bug)";
  }
  // Reached only when kind holds a value outside the listed enumerators; it then reads like
  // ErrorKind::internal.
  return "internal error (bug)";
}

// Only the sqlite source has a result code to show, and it prints the extended one because that
// carries more detail than the primary code used for classification. A busy error might read
// "database is locked (sqlite code 5)". For no_row the message is dropped.
std::string SqlError::text() const {
  switch (source) {
    case Source::sqlite: return fmt::format("{} (sqlite code {})", message, extended_code);
    case Source::no_row: return "Query returned no rows";
    case Source::bad_column: return "Invalid column value: " + message;
    case Source::parameter_count: return "Wrong number of parameters: " + message;
  }
  return message;
}

// The table is indexed by the numeric value of source, so its order must follow the enumerators of
// Source, and a new source needs a new entry; otherwise the lookup would give a wrong name or run
// past the end.
std::string SqlError::debug() const {
  static constexpr std::string_view kSources[] = {"Sqlite", "NoRow", "BadColumn", "ParameterCount"};
  return fmt::format("SqlError {{ source: {}, code: {}, extended_code: {}, message: {} }}",
                     kSources[static_cast<int>(source)], code, extended_code, quote_text(message));
}

// The path goes through display_path(), so a location under the home directory is shown with
// ${HOME} in place of the real prefix.
std::string PermissionError::text() const {
  const std::string where = display_path(path);
  switch (kind) {
    case Kind::bad_permission:
      // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type. A
      // regular file's mode of octal 100775 is therefore shown as 775.
      return fmt::format("Incorrect permissions: {} is {:o}; must not be writable by group or others",
                         where, mode & 07777);
    case Kind::bad_owner: return fmt::format("Bad owner (UID {}) on file or directory {}", uid, where);
    case Kind::bad_type: return fmt::format("Wrong type of file at {}", where);
    case Kind::not_found: return fmt::format("File or directory {} not found", where);
    case Kind::io:
      // os_error is read as an errno value, which the generic category turns into the system's
      // wording.
      return fmt::format("Error while inspecting {}: {}", where,
                         std::error_code(os_error, std::generic_category()).message());
  }
  return where;
}

// Unlike text(), this prints the path unshortened and the mode unmasked, so octal 100775 stays
// 100775. As in SqlError::debug(), the name table must keep the order of the Kind enumerators.
std::string PermissionError::debug() const {
  static constexpr std::string_view kKinds[] = {"BadPermission", "BadOwner", "BadType", "NotFound",
                                                "Io"};
  return fmt::format("PermissionError {{ kind: {}, path: {}, mode: {:o}, uid: {}, os_error: {} }}",
                     kKinds[static_cast<int>(kind)], quote_text(path.string()), mode, uid, os_error);
}

// With error_len set, the bytes at valid_up_to can never form a character; without it, the input
// ended too early and more bytes might have completed it. For valid_up_to 3 and error_len 1 the
// result is "invalid utf-8 sequence of 1 bytes from index 3".
std::string Utf8Error::text() const {
  if (error_len) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  }
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::string Utf8Error::debug() const { return utf8_debug(*this); }

// character and index matter only for invalid_character; the other kinds describe the whole string
// and ignore both fields.
std::string HexError::text() const {
  switch (kind) {
    case Kind::invalid_character:
      return fmt::format("Invalid character '{}' at position {}", character, index);
    case Kind::odd_length: return "Odd number of digits";
    case Kind::wrong_length: return "Invalid string length";
  }
  return "Invalid hexadecimal";
}

std::string HexError::debug() const {
  switch (kind) {
    case Kind::invalid_character:
      return fmt::format("InvalidHexCharacter {{ c: '{}', index: {} }}", character, index);
    case Kind::odd_length: return "OddLength";
    case Kind::wrong_length: return "InvalidStringLength";
  }
  return "Invalid";
}

// by is converted to floating-point seconds so that fractions survive: 1,500,000,000 ns reads
// "Object has been expired for 1.5s". The unspecified kind has no distance to report and ignores
// by.
std::string TimeValidityError::text() const {
  const double seconds = std::chrono::duration<double>(by).count();
  switch (kind) {
    case Kind::not_yet_valid: return fmt::format("Object will not be valid for {}s", seconds);
    case Kind::expired: return fmt::format("Object has been expired for {}s", seconds);
    case Kind::unspecified: return "Object is not currently valid";
  }
  return "Object is not currently valid";
}

// Prints the raw count with an ns suffix, so the precision that text() may lose in its conversion
// to double is kept here.
std::string TimeValidityError::debug() const {
  switch (kind) {
    case Kind::not_yet_valid: return fmt::format("NotYetValid({}ns)", by.count());
    case Kind::expired: return fmt::format("Expired({}ns)", by.count());
    case Kind::unspecified: return "Unspecified";
  }
  return "Unspecified";
}

// Puts the location before the message and adds the wrapped text last, if present. A missing row
// passed through from_sql() gives "internal error (bug) at tor_directory::storage::sqlite: sqlite
// detected bug: Query returned no rows".
std::string InternalError::text() const {
  std::string out = fmt::format("internal error (bug) at {}: {}", location, message);
  if (wrapped) out += ": " + *wrapped;
  return out;
}

std::string InternalError::debug() const {
  return fmt::format("Bug {{ message: {}, location: {}, kind: {}, wrapped: {} }}", quote_text(message),
                     quote_text(location), kind_debug(kind), wrapped ? quote_text(*wrapped) : "None");
}

// The first lambda spells out its std::string return type because std::visit needs the same type
// from every handler, and a bare literal would give const char*. With no generic handler, a new
// alternative fails to compile until it gets a message.
std::string ReadOnlyStoreError::text() const {
  return std::visit(
      Overloaded{
          [](const NoDatabase&) -> std::string { return "The database could not be found."; },
          [](const IncompatibleSchema& e) {
            return fmt::format("Incompatible data storage schema v{}. (We expected v{})", e.schema,
                               e.supported);
          }},
      value);
}

std::string ReadOnlyStoreError::debug() const {
  return std::visit(
      Overloaded{[](const NoDatabase&) -> std::string { return "NoDatabase"; },
                 [](const IncompatibleSchema& e) {
                   return fmt::format("IncompatibleSchema {{ schema: {}, supported: {} }}", e.schema,
                                      e.supported);
                 }},
      value);
}

// Written to follow the word "from" in the DirMgrError messages, as in "Invalid document from
// local cache". A server without a known source is named only as "directory server".
std::string DocumentSource::text() const {
  return std::visit(Overloaded{[](const LocalCache&) -> std::string { return "local cache"; },
                               [](const DirServer& d) -> std::string {
                                 if (!d.source) return "directory server";
                                 return "directory server " + *d.source;
                               }},
                    value);
}

// Keeps an absent source visible as None, whereas text() simply leaves it out.
std::string DocumentSource::debug() const {
  return std::visit(Overloaded{[](const LocalCache&) -> std::string { return "LocalCache"; },
                               [](const DirServer& d) {
                                 return fmt::format("DirServer {{ source: {} }}",
                                                    d.source ? "Some(" + quote_text(*d.source) + ")"
                                                             : std::string("None"));
                               }},
                    value);
}

// Sorts a storage failure by who is at fault. Result codes that point to the file, the system or
// another connection become a SqliteError. Other codes, and errors that are not from SQLite itself
// such as a missing row or a wrong parameter count, become a Bug, since they suggest that the
// calling code is wrong.
DirMgrError DirMgrError::from_sql(SqlError error) {
  if (error.source == SqlError::Source::sqlite) {
    // Masked to the primary code for the same reason as in sqlite_kind(), so each extended variant
    // follows its base code.
    switch (error.code & 0xff) {
      case SQLITE_PERM:
      case SQLITE_IOERR:
      case SQLITE_CORRUPT:
      case SQLITE_NOTFOUND:
      case SQLITE_FULL:
      case SQLITE_CANTOPEN:
      case SQLITE_PROTOCOL:
      case SQLITE_AUTH:
      case SQLITE_NOTADB:
      case SQLITE_BUSY:
      case SQLITE_LOCKED:
        // The cause sits behind a shared pointer to const, so copies of the resulting error share
        // one unchanging SqlError.
        return SqliteError{std::make_shared<const SqlError>(std::move(error))};
      default: break;
    }
  }
  // error is still intact here, because the only move from it is in the branch that returns. Its
  // text is all that survives in the Bug; the numeric code is kept only as part of that string.
  std::string wrapped = error.text();
  return bug("sqlite detected bug", "tor_directory::storage::sqlite", std::move(wrapped));
}

// action must read well after "Error while", since text() builds the sentence from it: "reading"
// gives "Error while reading cache file ...".
DirMgrError DirMgrError::cache_file(std::string_view action, std::filesystem::path fname,
                                    core::FsError error) {
  return CacheFile{action, std::move(fname), std::make_shared<const core::FsError>(std::move(error))};
}

// The FsError kept here appears in debug() but not in report(), because underlying() gives no
// cause for a LockFile.
DirMgrError DirMgrError::lock_file(core::FsError error) {
  return LockFile{std::make_shared<const core::FsError>(std::move(error))};
}

// Errors made here have the internal kind and fall into the fatal bootstrap class. wrapped is
// optional and carries the text of a lower-level error when there is one.
DirMgrError DirMgrError::bug(std::string message, std::string location,
                             std::optional<std::string> wrapped) {
  return Bug{InternalError{std::move(message), std::move(location), ErrorKind::internal,
                           std::move(wrapped)}};
}

// Gives the headline only and leaves the cause to underlying(), so that report() does not state it
// twice. There is no generic handler, so each new alternative must be given a message before this
// compiles.
std::string DirMgrError::text() const {
  return std::visit(
      Overloaded{
          [](const Unwanted& e) { return "Received an object we didn't ask for: " + std::string(e.what); },
          [](const NetDirOlder&) -> std::string { return "Downloaded netdir is older than the one we have"; },
          [](const NoDownloadSupport&) -> std::string {
            return "Tried to download information on a DirMgr with no download support";
          },
          [](const CacheCorruption& e) { return "Corrupt cache: " + std::string(e.what); },
          [](const SqliteError&) -> std::string { return "Error from sqlite database"; },
          [](const ReadOnlyStorage&) -> std::string { return "Failed to create read-only store"; },
          [](const UnrecognizedSchema& e) {
            return fmt::format("Unrecognized data storage schema v{}. (We support v{})", e.schema,
                               e.supported);
          },
          [](const DirectoryNotPresent&) -> std::string { return "Directory not present or not up-to-date"; },
          [](const UnrecognizedAuthorities&) -> std::string {
            return "Authorities on consensus are not the ones we expect";
          },
          [](const ManagerDropped&) -> std::string { return "Dirmgr has been dropped; background tasks exiting"; },
          [](const CantAdvanceState&) -> std::string { return "Unable to finish bootstrapping a directory"; },
          [](const LockFile&) -> std::string { return "Unable to access lock file"; },
          [](const CacheFile& e) {
            // The file name is shortened like the paths in PermissionError::text(); debug() prints
            // it in full.
            return fmt::format("Error while {} cache file {}", e.action, display_path(e.fname));
          },
          [](const ConsensusDiffError&) -> std::string { return "Problem applying consensus diff"; },
          [](const BadUtf8FromDirectory&) -> std::string { return "Invalid utf-8 from directory server"; },
          [](const BadUtf8InCache&) -> std::string { return "Invalid utf-8 in directory cache"; },
          [](const BadHexInCache&) -> std::string { return "Invalid hexadecimal id in directory cache"; },
          [](const BadJsonInCache&) -> std::string { return "Invalid JSON in directory cache"; },
          [](const NetDocError& e) { return "Invalid document from " + e.source.text(); },
          [](const ConsensusInvalid& e) { return "Could not validate consensus from " + e.source.text(); },
          [](const UntimelyObject&) -> std::string { return "Directory object expired or not yet valid"; },
          [](const DirClientError&) -> std::string { return "Problem downloading directory object"; },
          [](const SignatureError&) -> std::string { return "Invalid signatures"; },
          [](const OfflineMode&) -> std::string {
            return "Tried to bootstrap a DirMgr that was configured as offline-only";
          },
          [](const CacheAccess&) -> std::string { return "Problem accessing cache directory"; },
          [](const CachePermissions&) -> std::string { return "Problem accessing cache directory"; },
          [](const Spawn& e) { return "Unable to spawn " + std::string(e.spawning); },
          [](const ExternalDirProvider&) -> std::string { return "Error from external directory provider"; },
          [](const Bug&) -> std::string { return "Internal programming issue"; },
      },
      value_);
}

// Prints the alternative's name with its fields, including causes that text() hides. Causes held
// by pointer are dereferenced directly, so an error must be built with a non-null one, as the
// factories above do with make_shared.
std::string DirMgrError::debug() const {
  return std::visit(
      Overloaded{
          [](const Unwanted& e) { return fmt::format("Unwanted({})", quote_text(e.what)); },
          [](const NetDirOlder&) -> std::string { return "NetDirOlder"; },
          [](const NoDownloadSupport&) -> std::string { return "NoDownloadSupport"; },
          [](const CacheCorruption& e) { return fmt::format("CacheCorruption({})", quote_text(e.what)); },
          [](const SqliteError& e) { return fmt::format("SqliteError({})", e.error->debug()); },
          [](const ReadOnlyStorage& e) { return fmt::format("ReadOnlyStorage({})", e.error.debug()); },
          [](const UnrecognizedSchema& e) {
            return fmt::format("UnrecognizedSchema {{ schema: {}, supported: {} }}", e.schema, e.supported);
          },
          [](const DirectoryNotPresent&) -> std::string { return "DirectoryNotPresent"; },
          [](const UnrecognizedAuthorities&) -> std::string { return "UnrecognizedAuthorities"; },
          [](const ManagerDropped&) -> std::string { return "ManagerDropped"; },
          [](const CantAdvanceState&) -> std::string { return "CantAdvanceState"; },
          [](const LockFile& e) { return fmt::format("LockFile({})", fs_debug(*e.error)); },
          [](const CacheFile& e) {
            return fmt::format("CacheFile {{ action: {}, fname: {}, error: {} }}", quote_text(e.action),
                               quote_text(e.fname.string()), fs_debug(*e.error));
          },
          [](const ConsensusDiffError& e) { return fmt::format("ConsensusDiffError({})", message_debug(e.error)); },
          [](const BadUtf8FromDirectory& e) {
            // Shows how many bytes were received instead of the bytes themselves, which keeps a
            // large or binary reply out of the log.
            return fmt::format("BadUtf8FromDirectory(FromUtf8Error {{ bytes: {} bytes, error: {} }})",
                               e.error.bytes.size(), utf8_debug(e.error.error));
          },
          [](const BadUtf8InCache& e) { return fmt::format("BadUtf8InCache({})", utf8_debug(e.error)); },
          [](const BadHexInCache& e) { return fmt::format("BadHexInCache({})", e.error.debug()); },
          [](const BadJsonInCache& e) { return fmt::format("BadJsonInCache({})", message_debug(*e.error)); },
          [](const NetDocError& e) {
            return fmt::format("NetDocError {{ source: {}, cause: {} }}", e.source.debug(),
                               message_debug(e.cause));
          },
          [](const ConsensusInvalid& e) {
            return fmt::format("ConsensusInvalid {{ source: {}, cause: {} }}", e.source.debug(),
                               message_debug(e.cause));
          },
          [](const UntimelyObject& e) { return fmt::format("UntimelyObject({})", e.error.debug()); },
          [](const DirClientError& e) {
            return fmt::format("DirClientError(DirClientFailure {{ message: {}, kind: {} }})",
                               quote_text(e.error.message), kind_debug(e.error.kind));
          },
          [](const SignatureError& e) { return fmt::format("SignatureError({})", message_debug(*e.error)); },
          [](const OfflineMode&) -> std::string { return "OfflineMode"; },
          [](const CacheAccess& e) { return fmt::format("CacheAccess({})", e.error.debug()); },
          [](const CachePermissions& e) { return fmt::format("CachePermissions({})", e.error.debug()); },
          [](const Spawn& e) {
            return fmt::format("Spawn {{ spawning: {}, cause: {} }}", quote_text(e.spawning),
                               message_debug(*e.cause));
          },
          [](const ExternalDirProvider& e) {
            return fmt::format("ExternalDirProvider {{ cause: {}, kind: {} }}", message_debug(*e.cause),
                               kind_debug(e.kind));
          },
          [](const Bug& e) { return fmt::format("Bug({})", e.error.debug()); },
      },
      value_);
}

// Returns the cause one level down as text, or nullopt when there is none to offer. The generic
// handler at the end means that a new alternative with a cause compiles without an entry here, but
// its cause would then be missing from report().
std::optional<std::string> DirMgrError::underlying() const {
  return std::visit(
      Overloaded{
          [](const SqliteError& e) -> std::optional<std::string> { return e.error->text(); },
          [](const ReadOnlyStorage& e) -> std::optional<std::string> { return e.error.text(); },
          [](const CacheFile& e) -> std::optional<std::string> { return e.error->describe(); },
          [](const ConsensusDiffError& e) -> std::optional<std::string> { return e.error.message; },
          [](const BadUtf8FromDirectory& e) -> std::optional<std::string> { return e.error.error.text(); },
          [](const BadUtf8InCache& e) -> std::optional<std::string> { return e.error.text(); },
          [](const BadHexInCache& e) -> std::optional<std::string> { return e.error.text(); },
          [](const BadJsonInCache& e) -> std::optional<std::string> { return e.error->message; },
          [](const NetDocError& e) -> std::optional<std::string> { return e.cause.message; },
          [](const ConsensusInvalid& e) -> std::optional<std::string> { return e.cause.message; },
          [](const UntimelyObject& e) -> std::optional<std::string> { return e.error.text(); },
          [](const DirClientError& e) -> std::optional<std::string> { return e.error.message; },
          [](const SignatureError& e) -> std::optional<std::string> { return e.error->message; },
          [](const CacheAccess& e) -> std::optional<std::string> { return e.error.text(); },
          [](const CachePermissions& e) -> std::optional<std::string> { return e.error.text(); },
          [](const Spawn& e) -> std::optional<std::string> { return e.cause->message; },
          [](const ExternalDirProvider& e) -> std::optional<std::string> { return e.cause->message; },
          [](const Bug& e) -> std::optional<std::string> { return e.error.text(); },
          // LockFile keeps its I/O error but does not offer it as a cause.
          [](const auto&) -> std::optional<std::string> { return std::nullopt; },
      },
      value_);
}

// Joins headline and cause with a colon, for example "Error from sqlite database: database is
// locked (sqlite code 5)". Without a cause the headline stands alone, as for a LockFile: "Unable
// to access lock file".
std::string DirMgrError::report() const {
  auto cause = underlying();
  return cause ? text() + ": " + *cause : text();
}

// Many alternatives map to a fixed kind. Where the type alone does not settle it, the payload
// does: SqliteError by result code, NetDocError and ConsensusInvalid by document source, the two
// cache permission errors by their PermissionError, while DirClientError, ExternalDirProvider and
// Bug pass on the kind they carry. The match is exhaustive, so a new alternative has to be
// classified here.
ErrorKind DirMgrError::kind() const {
  return std::visit(
      Overloaded{
          [](const Unwanted&) { return ErrorKind::tor_protocol_violation; },
          [](const NetDirOlder&) { return ErrorKind::tor_directory_error; },
          [](const NoDownloadSupport&) { return ErrorKind::not_implemented; },
          [](const CacheCorruption&) { return ErrorKind::cache_corrupted; },
          [](const SqliteError& e) { return sqlite_kind(*e.error); },
          [](const ReadOnlyStorage&) { return ErrorKind::local_resource_already_in_use; },
          [](const UnrecognizedSchema&) { return ErrorKind::cache_corrupted; },
          [](const DirectoryNotPresent&) { return ErrorKind::directory_expired; },
          [](const UnrecognizedAuthorities&) { return ErrorKind::tor_protocol_violation; },
          [](const ManagerDropped&) { return ErrorKind::arti_shutting_down; },
          [](const CantAdvanceState&) { return ErrorKind::tor_access_failed; },
          [](const LockFile&) { return ErrorKind::cache_access_failed; },
          [](const CacheFile&) { return ErrorKind::cache_access_failed; },
          [](const ConsensusDiffError&) { return ErrorKind::tor_protocol_violation; },
          [](const BadUtf8FromDirectory&) { return ErrorKind::tor_protocol_violation; },
          [](const BadUtf8InCache&) { return ErrorKind::cache_corrupted; },
          [](const BadHexInCache&) { return ErrorKind::cache_corrupted; },
          [](const BadJsonInCache&) { return ErrorKind::cache_corrupted; },
          [](const NetDocError& e) { return doc_kind(e.source); },
          [](const ConsensusInvalid& e) { return doc_kind(e.source); },
          [](const UntimelyObject&) { return ErrorKind::tor_protocol_violation; },
          [](const DirClientError& e) { return e.error.kind; },
          [](const SignatureError&) { return ErrorKind::tor_protocol_violation; },
          [](const OfflineMode&) { return ErrorKind::bad_api_usage; },
          [](const CacheAccess& e) { return permission_kind(e.error); },
          [](const CachePermissions& e) { return permission_kind(e.error); },
          [](const Spawn&) { return ErrorKind::reactor_shutting_down; },
          [](const ExternalDirProvider& e) { return e.kind; },
          [](const Bug& e) { return e.error.kind; },
      },
      value_);
}

// Tells the bootstrap logic how hard an error hits. Listed alternatives are nonfatal or call for a
// reset, and the generic handler makes the rest fatal, so a new alternative stays fatal until it
// is listed. ConsensusInvalid resets although NetDocError, which carries the same kind of source
// and cause, is nonfatal.
BootstrapClass DirMgrError::bootstrap_class() const {
  return std::visit(
      Overloaded{
          [](const Unwanted&) { return BootstrapClass::nonfatal; },
          [](const NetDirOlder&) { return BootstrapClass::nonfatal; },
          [](const UnrecognizedAuthorities&) { return BootstrapClass::nonfatal; },
          [](const ConsensusDiffError&) { return BootstrapClass::nonfatal; },
          [](const BadUtf8FromDirectory&) { return BootstrapClass::nonfatal; },
          [](const NetDocError&) { return BootstrapClass::nonfatal; },
          [](const UntimelyObject&) { return BootstrapClass::nonfatal; },
          [](const DirClientError&) { return BootstrapClass::nonfatal; },
          [](const SignatureError&) { return BootstrapClass::nonfatal; },
          [](const CantAdvanceState&) { return BootstrapClass::reset; },
          [](const ConsensusInvalid&) { return BootstrapClass::reset; },
          // A database kept busy by another connection may be free on the
          // next attempt; everything else from SQLite is fatal.
          [](const SqliteError& e) {
            // The source is checked first, so a code is only interpreted when it comes from
            // SQLite. An extended busy code of 517 masks to 5 and gives reset; SQLITE_FULL (13)
            // gives fatal.
            return e.error->source == SqlError::Source::sqlite && is_busy_code(e.error->code & 0xff)
                       ? BootstrapClass::reset
                       : BootstrapClass::fatal;
          },
          [](const auto&) { return BootstrapClass::fatal; },
      },
      value_);
}

// Covers the alternatives about what was downloaded or how the download went. Damage to local
// storage, such as CacheCorruption or BadUtf8InCache, falls through to false despite the method's
// name. The set differs from the nonfatal one in bootstrap_class() in two places: NetDirOlder is
// left out and ConsensusInvalid is included.
bool DirMgrError::is_cache_failure() const {
  return std::visit(Overloaded{
                        [](const Unwanted&) { return true; },
                        [](const UnrecognizedAuthorities&) { return true; },
                        [](const ConsensusDiffError&) { return true; },
                        [](const BadUtf8FromDirectory&) { return true; },
                        [](const NetDocError&) { return true; },
                        [](const ConsensusInvalid&) { return true; },
                        [](const UntimelyObject&) { return true; },
                        [](const DirClientError&) { return true; },
                        [](const SignatureError&) { return true; },
                        [](const auto&) { return false; },
                    },
                    value_);
}

// Shortens a path for messages: with HOME=/home/u, "/home/u/cache/x" becomes "${HOME}/cache/x".
// The comparison is purely textual, so symbolic links and ".." are not resolved, and a path that
// does not match is returned as it was.
std::string display_path(const std::filesystem::path& path) {
  const std::string text = path.string();
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return text;
  // Trailing slashes are trimmed so that HOME=/home/u/ behaves like /home/u; otherwise the
  // separator check below would look one character too far. Stopping at size 1 keeps a home of "/"
  // from becoming empty.
  std::string prefix(home);
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  // With the root as home, shortening would say nothing useful, and "/" itself would be shown as
  // ${HOME}.
  if (prefix == "/") return text;
  if (text == prefix) return "${HOME}";
  // The character after the prefix must be a separator, or a home of /home/u would also match
  // /home/u2/x. The size check comes first so that this character exists.
  if (text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0 &&
      text[prefix.size()] == '/') {
    // The remainder still starts with its slash, so none is added.
    return "${HOME}" + text.substr(prefix.size());
  }
  return text;
}

} // namespace vorn::tor_directory
