#pragma once

// The credential store: the secrets the web interface keeps outside its web
// view, in the desktop keyring under the service "chat.vorn.desktop": the
// sign-in refresh token, the device unlock key, one music-service user token
// per user and the token mirror key. When the session has no Secret Service,
// the refresh token and the mirror key go to the private session file
// instead, and come back to the keyring (the file is then deleted) as soon as
// a Secret Service answers again, so a token never stays in a plain file
// longer than it must.
//
// Nothing is cached between calls but the mirror key's lock. Values are never
// logged.
//
// Thread-safety: any thread; every call blocks on D-Bus or the disk, so the
// commands run on the blocking pool.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <vorn/core/expected.h>

#include "peerweave/account/keychain.h"

namespace vorn {

inline constexpr std::string_view kRefreshTokenEntry = "vorn_refresh_token";
inline constexpr std::string_view kMnemonicDeviceKeyEntry = "vorn_mnemonic_device_key";
inline constexpr std::string_view kAppleMusicEntryPrefix = "vorn_apple_music_user_token:";
inline constexpr std::string_view kTokenMirrorKeyEntry = "vorn_token_mirror_key";
inline constexpr std::string_view kKeychainMissingText = "keychain-missing: this session has no Secret Service";

using CredentialAnswer = core::Expected<std::optional<std::string>, std::string>;
using CredentialDone = core::Expected<void, std::string>;

// 44 characters of standard, canonically padded Base64 that decode to 32 bytes.
[[nodiscard]] bool is_mirror_key(std::string_view text);

class CredentialStore {
 public:
  // `app_data_dir` answers the application data directory or its error.
  CredentialStore(std::function<core::Expected<std::filesystem::path, std::string>()> app_data_dir,
                  KeychainPtr keychain);

  [[nodiscard]] CredentialAnswer get_refresh_token();
  [[nodiscard]] CredentialDone set_refresh_token(std::string_view token);
  [[nodiscard]] CredentialDone clear_refresh_token();

  // Only the window labelled "main" may use the device unlock key.
  [[nodiscard]] CredentialAnswer get_mnemonic_device_key(std::string_view window);
  [[nodiscard]] CredentialDone set_mnemonic_device_key(std::string_view window, std::string_view key);
  [[nodiscard]] CredentialDone clear_mnemonic_device_key(std::string_view window);

  [[nodiscard]] CredentialAnswer get_apple_music_user_token(std::string_view user_id);
  [[nodiscard]] CredentialDone set_apple_music_user_token(std::string_view user_id, std::string_view token);
  [[nodiscard]] CredentialDone clear_apple_music_user_token(std::string_view user_id);

  // The mirror key in force: the stored one when valid, else `candidate`
  // (stored) when valid. Serialised, so overlapping calls agree on one key.
  [[nodiscard]] core::Expected<std::string, std::string> get_or_init_token_mirror_key(std::string_view candidate);

 private:
  [[nodiscard]] std::optional<std::filesystem::path> data_dir() const;
  [[nodiscard]] std::string keyring_error_text(const KeychainError& error) const;
  [[nodiscard]] CredentialAnswer keyring_get(std::string_view entry, bool probe);
  [[nodiscard]] CredentialDone keyring_clear(std::string_view entry, bool probe);
  // Moves the session file's values back to the keyring when a Secret Service answers.
  void return_to_keyring_if_possible(const std::filesystem::path& dir);

  std::function<core::Expected<std::filesystem::path, std::string>()> app_data_dir_;
  KeychainPtr keychain_;
  std::mutex mirror_lock_;
  bool mirror_lock_broken_ = false;  // guarded by mirror_lock_
};

} // namespace vorn
