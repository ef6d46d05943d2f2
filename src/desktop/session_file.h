#pragma once

// The private session file: where the sign-in refresh token and the token
// mirror key live when the login session has no Secret Service.
// "session.json" in the owner-only directory "session-store-v1" of the
// application data directory, opened without following links, checked on its
// descriptors, read within 16 KiB, and replaced atomically through
// "session.json.pending" under an exclusive lock on the directory, which also
// keeps other processes of the user out.
//
// Errors are the texts the web interface shows: "Vorn's session file has
// unsafe permissions", "Vorn's session file is unreadable", and "Vorn's session
// file: " followed by a failed system call's text.
//
// Thread-safety: free functions, any thread; they block on disk. A
// SessionStore is used by one call at a time and released when destroyed.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include <vorn/core/expected.h>
#include <vorn/core/json_record.h>
#include <vorn/core/unique_fd.h>

namespace vorn {

inline constexpr const char* kSessionStoreDirName = "session-store-v1";
inline constexpr const char* kSessionFileName = "session.json";
inline constexpr const char* kSessionPendingName = "session.json.pending";
inline constexpr std::size_t kSessionFileMaxBytes = 16384;

struct SessionState {
  std::optional<std::string> refresh_token;
  std::optional<std::string> mirror_key;
};

constexpr auto json_describe(const SessionState*) {
  using core::json_field;
  return core::json_record<SessionState>(
      "State", core::UnknownFields::deny,
      json_field("refresh_token", &SessionState::refresh_token, core::Presence::defaulted),
      json_field("mirror_key", &SessionState::mirror_key, core::Presence::defaulted));
}

// The opened store directory, holding its exclusive lock until destroyed.
class SessionStore {
 public:
  explicit SessionStore(core::UniqueFd dir) : dir_(std::move(dir)) {}
  [[nodiscard]] int fd() const { return dir_.get(); }

 private:
  core::UniqueFd dir_;
};

template <typename T>
using SessionResult = core::Expected<T, std::string>;

// The store when "session.json" already exists in it; none when the directory
// or the file is missing.
[[nodiscard]] SessionResult<std::optional<SessionStore>> open_existing_session_store(
    const std::filesystem::path& app_data_dir);
// Makes the store directory (0700) when needed; the application data
// directory must exist, belong to the user and not be writable by others.
[[nodiscard]] SessionResult<SessionStore> create_session_store(const std::filesystem::path& app_data_dir);

// A missing file reads as both fields null.
[[nodiscard]] SessionResult<SessionState> read_session_state(const SessionStore& store);
[[nodiscard]] SessionResult<void> write_session_state(const SessionStore& store, const SessionState& state);
// Deletes "session.json"; the directory stays.
[[nodiscard]] SessionResult<void> remove_session_file(const SessionStore& store);

} // namespace vorn
