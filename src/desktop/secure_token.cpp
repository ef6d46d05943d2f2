#include "desktop/secure_token.h"

#include <utility>

#include <vorn/core/log.h>

#include "desktop/session_file.h"
#include "vorn/core/text.h"
#include "vorn/core/utf8.h"

namespace vorn {

namespace {

constexpr std::string_view kLogTarget = "vorn_desktop_lib::secure_token";
constexpr std::string_view kMainWindowLabel = "main";
constexpr std::size_t kMaxUserIdLength = 128;

[[nodiscard]] int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

[[nodiscard]] bool is_blank(std::string_view text) { return core::trim_unicode(text).empty(); }

[[nodiscard]] core::Expected<std::string, std::string> apple_music_entry(std::string_view user_id) {
  const auto trimmed = core::trim_unicode(user_id);
  bool valid = !trimmed.empty() && trimmed.size() <= kMaxUserIdLength;
  for (const char c : trimmed) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                         c == '-';
    valid = valid && allowed;
  }
  if (!valid) return core::unexpected(std::string("invalid Vorn user id"));
  return std::string(kAppleMusicEntryPrefix) + std::string(trimmed);
}

[[nodiscard]] CredentialDone require_main(std::string_view window) {
  if (window != kMainWindowLabel) return core::unexpected(std::string("Device unlock requires the main Vorn window"));
  return {};
}

// A stored empty value counts as absent.
[[nodiscard]] std::optional<std::string> present(std::optional<std::string> value) {
  if (value && value->empty()) return std::nullopt;
  return value;
}

} // namespace

bool is_mirror_key(std::string_view text) {
  // 32 bytes are 43 Base64 digits and one "="; the last digit's two spare bits must be 0.
  if (text.size() != 44 || text[43] != '=') return false;
  for (std::size_t i = 0; i < 43; ++i) {
    if (base64_value(text[i]) < 0) return false;
  }
  return (base64_value(text[42]) & 0x3) == 0;
}

CredentialStore::CredentialStore(std::function<core::Expected<std::filesystem::path, std::string>()> app_data_dir,
                                 KeychainPtr keychain)
    : app_data_dir_(std::move(app_data_dir)), keychain_(std::move(keychain)) {}

std::optional<std::filesystem::path> CredentialStore::data_dir() const {
  if (!app_data_dir_) return std::nullopt;
  auto dir = app_data_dir_();
  if (!dir) return std::nullopt;
  return std::move(dir).value();
}

std::string CredentialStore::keyring_error_text(const KeychainError& error) const {
  if (error.kind == KeychainFailure::platform) {
    auto missing = keychain_->secret_service_missing();
    if (missing && *missing) return std::string(kKeychainMissingText);
  }
  return error.text;
}

CredentialAnswer CredentialStore::keyring_get(std::string_view entry, bool probe) {
  auto value = keychain_->read(entry);
  if (!value) return core::unexpected(probe ? keyring_error_text(value.error()) : value.error().text);
  return present(std::move(value).value());
}

CredentialDone CredentialStore::keyring_clear(std::string_view entry, bool probe) {
  auto removed = keychain_->remove(entry);
  if (!removed) return core::unexpected(probe ? keyring_error_text(removed.error()) : removed.error().text);
  return {};
}

void CredentialStore::return_to_keyring_if_possible(const std::filesystem::path& dir) {
  auto store = open_existing_session_store(dir);
  if (!store || !*store) return;
  auto missing = keychain_->secret_service_missing();
  if (!missing || *missing) return;
  auto state = read_session_state(**store);
  if (!state) return;
  // A value cleared while in the file is cleared in the keyring too, so an
  // older entry from before the fallback cannot come back.
  for (const auto& [entry, value] : {std::pair{kRefreshTokenEntry, state->refresh_token},
                                     std::pair{kTokenMirrorKeyEntry, state->mirror_key}}) {
    const bool moved = value ? keychain_->write(entry, *value).has_value() : keychain_->remove(entry).has_value();
    if (!moved) return;
  }
  if (!remove_session_file(**store)) return;
  VORN_INFO(kLogTarget, "A Secret Service answers again; the sign-in moved from Vorn's private session file to "
                        "the keyring");
}

CredentialAnswer CredentialStore::get_refresh_token() {
  const auto dir = data_dir();
  if (dir) {
    return_to_keyring_if_possible(*dir);
    auto store = open_existing_session_store(*dir);
    if (!store) return core::unexpected(std::move(store).error());
    if (*store) {
      auto state = read_session_state(**store);
      if (!state) return core::unexpected(std::move(state).error());
      return present(std::move(state->refresh_token));
    }
  }
  return keyring_get(kRefreshTokenEntry, true);
}

CredentialDone CredentialStore::set_refresh_token(std::string_view token) {
  if (is_blank(token)) return core::unexpected(std::string("refresh token is empty"));
  const auto dir = data_dir();
  if (dir) {
    return_to_keyring_if_possible(*dir);
    auto store = open_existing_session_store(*dir);
    if (!store) return core::unexpected(std::move(store).error());
    if (*store) {
      auto state = read_session_state(**store);
      if (!state) return core::unexpected(std::move(state).error());
      state->refresh_token = std::string(token);
      return write_session_state(**store, *state);
    }
  }
  auto stored = keychain_->write(kRefreshTokenEntry, token);
  if (stored) return {};
  if (stored.error().kind != KeychainFailure::platform) return core::unexpected(stored.error().text);
  auto missing = keychain_->secret_service_missing();
  if (!missing || !*missing) return core::unexpected(stored.error().text);

  // No Secret Service in this session: the private session file takes the sign-in.
  if (!dir) return core::unexpected(std::string(kKeychainMissingText));
  auto store = create_session_store(*dir);
  if (!store) return core::unexpected(std::move(store).error());
  auto state = read_session_state(*store);
  if (!state) return core::unexpected(std::move(state).error());
  state->refresh_token = std::string(token);
  if (auto written = write_session_state(*store, *state); !written) return written;
  VORN_INFO(kLogTarget, "No keychain in this session; the sign-in is kept in Vorn's private session file from now on");
  return {};
}

CredentialDone CredentialStore::clear_refresh_token() {
  const auto dir = data_dir();
  if (dir) {
    return_to_keyring_if_possible(*dir);
    auto store = open_existing_session_store(*dir);
    if (!store) return core::unexpected(std::move(store).error());
    if (*store) {
      auto state = read_session_state(**store);
      if (!state) return core::unexpected(std::move(state).error());
      state->refresh_token.reset();
      return write_session_state(**store, *state);
    }
  }
  return keyring_clear(kRefreshTokenEntry, true);
}

CredentialAnswer CredentialStore::get_mnemonic_device_key(std::string_view window) {
  if (auto main = require_main(window); !main) return core::unexpected(std::move(main).error());
  return keyring_get(kMnemonicDeviceKeyEntry, false);
}

CredentialDone CredentialStore::set_mnemonic_device_key(std::string_view window, std::string_view key) {
  if (is_blank(key)) return core::unexpected(std::string("mnemonic device key is empty"));
  if (auto main = require_main(window); !main) return main;
  auto stored = keychain_->write(kMnemonicDeviceKeyEntry, key);
  if (!stored) return core::unexpected(stored.error().text);
  return {};
}

CredentialDone CredentialStore::clear_mnemonic_device_key(std::string_view window) {
  if (auto main = require_main(window); !main) return main;
  return keyring_clear(kMnemonicDeviceKeyEntry, false);
}

CredentialAnswer CredentialStore::get_apple_music_user_token(std::string_view user_id) {
  auto entry = apple_music_entry(user_id);
  if (!entry) return core::unexpected(std::move(entry).error());
  return keyring_get(*entry, false);
}

CredentialDone CredentialStore::set_apple_music_user_token(std::string_view user_id, std::string_view token) {
  if (is_blank(token)) return core::unexpected(std::string("Apple Music user token is empty"));
  auto entry = apple_music_entry(user_id);
  if (!entry) return core::unexpected(std::move(entry).error());
  auto stored = keychain_->write(*entry, token);
  if (!stored) return core::unexpected(stored.error().text);
  return {};
}

CredentialDone CredentialStore::clear_apple_music_user_token(std::string_view user_id) {
  auto entry = apple_music_entry(user_id);
  if (!entry) return core::unexpected(std::move(entry).error());
  return keyring_clear(*entry, false);
}

core::Expected<std::string, std::string> CredentialStore::get_or_init_token_mirror_key(std::string_view candidate) {
  std::lock_guard lock(mirror_lock_);
  if (mirror_lock_broken_) return core::unexpected(std::string("token mirror key lock poisoned"));
  // A holder that leaves by an exception breaks the lock for the rest of the run.
  struct BreakOnThrow {
    bool& broken;
    int exceptions = std::uncaught_exceptions();
    ~BreakOnThrow() {
      if (std::uncaught_exceptions() > exceptions) broken = true;
    }
  } guard{mirror_lock_broken_};
  const std::string invalid_candidate = "token mirror key must be 32 bytes, base64";

  const auto dir = data_dir();
  if (dir) {
    return_to_keyring_if_possible(*dir);
    auto store = open_existing_session_store(*dir);
    if (!store) return core::unexpected(std::move(store).error());
    if (*store) {
      auto state = read_session_state(**store);
      if (!state) return core::unexpected(std::move(state).error());
      if (state->mirror_key && is_mirror_key(*state->mirror_key)) return *state->mirror_key;
      if (!is_mirror_key(candidate)) return core::unexpected(invalid_candidate);
      state->mirror_key = std::string(candidate);
      if (auto written = write_session_state(**store, *state); !written) return core::unexpected(written.error());
      return std::string(candidate);
    }
  }
  auto stored = keychain_->read(kTokenMirrorKeyEntry);
  if (!stored) return core::unexpected(keyring_error_text(stored.error()));
  if (*stored && is_mirror_key(**stored)) return **stored;
  if (!is_mirror_key(candidate)) return core::unexpected(invalid_candidate);
  if (auto written = keychain_->write(kTokenMirrorKeyEntry, candidate); !written) {
    return core::unexpected(keyring_error_text(written.error()));
  }
  return std::string(candidate);
}

} // namespace vorn
