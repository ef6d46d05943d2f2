#include "peerweave/account/secret_ops.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <mutex>
#include <fcntl.h>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <vorn/core/hex.h>
#include <vorn/core/log.h>

#include "peerweave/account/key_file.h"
#include "peerweave/account/secret_backend.h"
#include "peerweave/account/secret_names.h"
#include "peerweave/account/store_dirs.h"
#include "peerweave/account/store_ops.h"

namespace vorn {
namespace {

constexpr std::string_view kServiceKind = "service";
constexpr std::string_view kCentralKind = "central";
constexpr std::string_view kBeaconId = "beacon-v1";
constexpr std::size_t kHexKeyLength = kAccountKeyBytes * 2;

template <typename T = void>
using Result = core::Expected<T, std::string>;

[[nodiscard]] core::Unexpected<std::string> failure(std::string_view text) {
  return core::unexpected(std::string(text));
}

// The process-wide secret lock. Poisoned when an operation leaves by an
// exception: its half-done changes must not be built upon.
struct SecretLock {
  std::mutex mutex;
  bool poisoned = false;  // guarded by mutex
};

SecretLock& peerweave_secret_lock() {
  static SecretLock lock;
  return lock;
}

template <typename F>
auto under_secret_lock(F&& operation) -> decltype(operation()) {
  auto& lock = peerweave_secret_lock();
  std::unique_lock guard(lock.mutex);
  if (lock.poisoned) return failure(kSecretLockPoisoned);
  try {
    return operation();
  } catch (...) {
    lock.poisoned = true;
    throw;
  }
}

// Wipes a string's bytes before its memory goes back.
struct WipeOnExit {
  std::string& text;
  ~WipeOnExit() { OPENSSL_cleanse(text.data(), text.size()); }
};

[[nodiscard]] Result<std::string> data_dir_of(const SecretContext& context) {
  return store_root(context.data_dir);
}

// The account's key file, made by the backend choice when it does not exist.
[[nodiscard]] Result<PeerweaveKeyFile> read_or_choose(const SecretContext& context,
                                                      const KeyStorageHandle& handle, std::string_view kind,
                                                      std::string_view account_id) {
  auto file = read_key_file(handle);
  if (!file) return core::unexpected(file.error());
  if (*file) return std::move(**file);
  return choose_backend_for_new_key_file(*context.keychain, handle, kind, account_id);
}

[[nodiscard]] Result<KeyStorageHandle> open_created(const std::string& data_dir, std::string_view kind,
                                                    std::string_view account_id) {
  auto handle = open_key_storage(data_dir, kind, account_id, CreateDirs::yes);
  if (!handle) return core::unexpected(handle.error());
  if (!*handle) return failure(key_storage_error(ENOENT));
  return std::move(**handle);
}

// An entry's value as the operations see it: an empty value is none.
[[nodiscard]] Result<std::optional<std::string>> read_keychain_secret(Keychain& keychain,
                                                                      const std::string& entry) {
  auto value = keychain.read(entry);
  if (!value) return failure(value.error().text);
  if (*value && (*value)->empty()) return std::optional<std::string>();
  return std::move(*value);
}

[[nodiscard]] Result<std::optional<std::string>> get_locked(const SecretContext& context,
                                                            std::string_view kind,
                                                            std::string_view account_id,
                                                            std::string_view name) {
  auto entry = account_secret_entry(kind, account_id, name);
  if (!entry) return core::unexpected(entry.error());
  auto data_dir = data_dir_of(context);
  if (!data_dir) return core::unexpected(data_dir.error());

  auto answer = [&]() -> Result<std::optional<std::string>> {
    auto handle = open_created(*data_dir, kind, account_id);
    if (!handle) return core::unexpected(handle.error());
    auto file = read_or_choose(context, *handle, kind, account_id);
    if (!file) return core::unexpected(file.error());
    std::optional<std::string> value;
    if (file->backend == KeyStorageBackend::file) {
      if (auto found = file->secrets.find(std::string(name)); found != file->secrets.end()) {
        value = found->second;
      }
    } else {
      auto read = read_keychain_secret(*context.keychain, *entry);
      if (!read) return core::unexpected(read.error());
      value = std::move(*read);
    }
    if (!value && name == kStoreSecretName) {
      auto saved = saved_copy_exists(handle->data_dir.get(), kind, account_id);
      if (!saved) return core::unexpected(saved.error());
      if (*saved) return failure(kSavedCopyNeedsKeychain);
    }
    return value;
  }();
  // The beacon service starts over instead (see set_account_secret).
  if (!answer && kind == kServiceKind && answer.error() == kSavedCopyNeedsKeychain) {
    return std::optional<std::string>();
  }
  return answer;
}

// Moves the beacon service's store aside as "beacon-v1.lost-<n>" (the first
// free n from `first`), raises its epoch, and prunes all but the newest
// older copy.
[[nodiscard]] Result<> set_aside_beacon_service_data(const std::string& data_dir, std::uint64_t first) {
  auto service_dir = open_store_dir(data_dir, {std::string(kStoreDirName), std::string(kServiceKind)},
                                    MissingDirs::absent);
  if (!service_dir) return core::unexpected(service_dir.error());
  if (!*service_dir) return failure(core::os_error_text(ENOENT));
  const int dir = (*service_dir)->get();

  std::uint64_t number = first;
  std::string candidate;
  while (true) {
    candidate = std::string(kBeaconLostPrefix) + std::to_string(number);
    struct stat status {};
    if (::fstatat(dir, candidate.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) break;
    if (number == std::numeric_limits<std::uint64_t>::max()) return failure(kSetAsideFailed);
    ++number;
  }
  if (::renameat(dir, std::string(kBeaconId).c_str(), dir, candidate.c_str()) != 0) {
    return failure(core::os_error_text(errno));
  }
  if (auto erased = store_erase({data_dir, beacon_service_scope()}); !erased) return erased;

  // Older copies; failures here only leave a copy behind.
  auto entries = read_dir_entries(dir);
  if (!entries) return {};
  std::vector<std::pair<std::uint64_t, std::string>> older;
  for (const auto& entry : *entries) {
    if (!entry.name.starts_with(kBeaconLostPrefix) || entry.name == candidate) continue;
    const std::string_view digits = std::string_view(entry.name).substr(kBeaconLostPrefix.size());
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    std::uint64_t value = 0;
    const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (parsed.ec != std::errc() || parsed.ptr != digits.data() + digits.size()) continue;
    auto status = stat_entry(dir, entry.name);
    if (!status || !*status || !S_ISDIR((*status)->st_mode)) continue;
    older.emplace_back(value, entry.name);
  }
  std::sort(older.begin(), older.end());
  if (!older.empty()) older.pop_back();  // the most recent older copy stays
  for (const auto& [value, name] : older) (void)remove_tree_at(dir, name);
  return {};
}

[[nodiscard]] Result<bool> set_locked(const SecretContext& context, std::string_view kind,
                                      std::string_view account_id, std::string_view name,
                                      std::string_view value, bool only_if_absent) {
  if (auto entry = account_secret_entry(kind, account_id, name); !entry) return core::unexpected(entry.error());
  bool set_aside = false;
  if (kind == kServiceKind) {
    auto current = get_locked(context, kind, account_id, name);
    if (!current) return core::unexpected(current.error());
    if (*current) OPENSSL_cleanse((*current)->data(), (*current)->size());
    if (!*current) {
      auto data_dir = data_dir_of(context);
      if (!data_dir) return core::unexpected(data_dir.error());
      auto present = saved_copy_exists_in(*data_dir, kind, account_id);
      if (!present) return core::unexpected(present.error());
      if (*present) {
        const std::uint64_t now = context.unix_seconds ? context.unix_seconds() : system_unix_seconds();
        if (auto moved = set_aside_beacon_service_data(*data_dir, now); !moved) {
          return core::unexpected(moved.error());
        }
        VORN_WARN(kSecretsLogTarget, "Beacon service key was missing; set its unreadable data aside and started a new key");
        set_aside = true;
      }
    }
  }
  auto data_dir = data_dir_of(context);
  if (!data_dir) return core::unexpected(data_dir.error());
  auto entry = account_secret_entry(kind, account_id, name);
  if (!entry) return core::unexpected(entry.error());
  if (auto checked = check_secret_value(value); !checked) return core::unexpected(checked.error());

  auto handle = open_created(*data_dir, kind, account_id);
  if (!handle) return core::unexpected(handle.error());
  auto file = read_or_choose(context, *handle, kind, account_id);
  if (!file) return core::unexpected(file.error());

  auto refuse_new_store_key = [&]() -> Result<> {
    if (name != kStoreSecretName) return {};
    auto saved = saved_copy_exists(handle->data_dir.get(), kind, account_id);
    if (!saved) return core::unexpected(saved.error());
    if (*saved) return failure(kSavedCopyNeedsKeychain);
    return {};
  };

  if (file->backend == KeyStorageBackend::file) {
    const auto existing = file->secrets.find(std::string(name));
    if (only_if_absent && existing != file->secrets.end()) return set_aside;
    if (existing == file->secrets.end()) {
      if (auto allowed = refuse_new_store_key(); !allowed) return core::unexpected(allowed.error());
    }
    file->secrets[std::string(name)] = std::string(value);
    auto written = write_key_file(*handle, *file);
    for (auto& [secret_name, secret] : file->secrets) OPENSSL_cleanse(secret.data(), secret.size());
    if (!written) return core::unexpected(written.error());
    return set_aside;
  }

  auto current = read_keychain_secret(*context.keychain, *entry);
  if (!current) return core::unexpected(current.error());
  if (*current) OPENSSL_cleanse((*current)->data(), (*current)->size());
  if (only_if_absent && *current) return set_aside;
  if (!*current) {
    if (auto allowed = refuse_new_store_key(); !allowed) return core::unexpected(allowed.error());
  }
  if (auto written = context.keychain->write(*entry, value); !written) return failure(written.error().text);
  return set_aside;
}

[[nodiscard]] Result<> delete_locked(const SecretContext& context, std::string_view kind,
                                     std::string_view account_id, std::string_view name) {
  auto entry = account_secret_entry(kind, account_id, name);
  if (!entry) return core::unexpected(entry.error());
  auto data_dir = data_dir_of(context);
  if (!data_dir) return core::unexpected(data_dir.error());
  auto handle = open_key_storage(*data_dir, kind, account_id, CreateDirs::no);
  if (!handle) return core::unexpected(handle.error());
  std::optional<PeerweaveKeyFile> file;
  if (*handle) {
    auto read = read_key_file(**handle);
    if (!read) return core::unexpected(read.error());
    file = std::move(*read);
  }
  if (!file || file->backend == KeyStorageBackend::keychain) {
    if (auto removed = context.keychain->remove(*entry); !removed) return failure(removed.error().text);
    return {};
  }
  file->secrets.erase(std::string(name));
  return write_key_file(**handle, *file);
}

[[nodiscard]] Result<> clear_locked(const SecretContext& context, std::string_view kind,
                                    std::string_view account_id) {
  auto data_dir = data_dir_of(context);
  if (!data_dir) return core::unexpected(data_dir.error());
  auto handle = open_key_storage(*data_dir, kind, account_id, CreateDirs::no);
  if (!handle) return core::unexpected(handle.error());
  std::optional<PeerweaveKeyFile> file;
  if (*handle) {
    auto read = read_key_file(**handle);
    if (!read) return core::unexpected(read.error());
    file = std::move(*read);
    const std::string pending = (*handle)->file_name + std::string(kPendingSuffix);
    if (auto removed = remove_stale_key_file((*handle)->scope_dir.get(), pending); !removed) return removed;
  }
  if (!file || file->backend != KeyStorageBackend::file) {
    std::optional<std::string> first_failure;
    for (const std::string_view name : kAccountSecretNames) {
      auto entry = account_secret_entry(kind, account_id, name);
      if (!entry) {
        if (entry.error() == kUnknownAccountSecret || entry.error() == kUnknownServiceSecret) continue;
        return core::unexpected(entry.error());
      }
      if (auto removed = context.keychain->remove(*entry); !removed && !first_failure) {
        first_failure = removed.error().text;
      }
    }
    if (first_failure) return failure(*first_failure);
  }
  if (!file) return {};
  PeerweaveKeyFile emptied;
  emptied.version = kKeyFileVersion;
  emptied.backend = file->backend;
  for (auto& [name, secret] : file->secrets) OPENSSL_cleanse(secret.data(), secret.size());
  return write_key_file(**handle, emptied);
}

[[nodiscard]] Result<std::string> backend_locked(const SecretContext& context, std::string_view kind,
                                                 std::string_view account_id) {
  auto data_dir = data_dir_of(context);
  if (!data_dir) return core::unexpected(data_dir.error());
  auto handle = open_key_storage(*data_dir, kind, account_id, CreateDirs::no);
  if (!handle) return core::unexpected(handle.error());
  if (!*handle) return std::string("unknown");
  auto file = read_key_file(**handle);
  if (!file) return core::unexpected(file.error());
  if (!*file) return std::string("unknown");
  return std::string(backend_name((*file)->backend));
}

[[nodiscard]] std::optional<AccountKey> decode_key(std::string_view text) {
  if (text.size() != kHexKeyLength) return std::nullopt;
  std::array<std::uint8_t, kAccountKeyBytes> bytes{};
  for (std::size_t i = 0; i < kAccountKeyBytes; ++i) {
    const int high = core::hex_digit_value(text[2 * i]);
    const int low = core::hex_digit_value(text[2 * i + 1]);
    if (high < 0 || low < 0) {
      OPENSSL_cleanse(bytes.data(), bytes.size());
      return std::nullopt;
    }
    bytes[i] = static_cast<std::uint8_t>((high << 4) | low);
  }
  AccountKey key(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return key;
}

[[nodiscard]] Result<AccountKey> load_or_create_locked(const SecretContext& context,
                                                       std::string_view account_id, std::string_view name,
                                                       bool rotate) {
  if (!rotate) {
    auto stored = get_locked(context, kCentralKind, account_id, name);
    if (!stored) return core::unexpected(stored.error());
    if (*stored) {
      WipeOnExit wipe{**stored};
      auto key = decode_key(**stored);
      if (!key) return failure(kInvalidOnionKey);
      return std::move(*key);
    }
  }
  std::array<std::uint8_t, kAccountKeyBytes> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return failure(kRandomUnavailable);
  std::string hex = core::to_lower_hex(bytes);
  AccountKey key(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  WipeOnExit wipe{hex};
  auto stored = set_locked(context, kCentralKind, account_id, name, hex, false);
  if (!stored) return core::unexpected(stored.error());
  return key;
}

} // namespace

// system_unix_seconds() is defined once for the whole program, beside the
// crash records' clock (crash_report/run_files.cpp).

AccountKey::~AccountKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

core::Expected<std::optional<std::string>, std::string> get_account_secret(const SecretContext& context,
                                                                           std::string_view kind,
                                                                           std::string_view account_id,
                                                                           std::string_view name) {
  return under_secret_lock([&] { return get_locked(context, kind, account_id, name); });
}

core::Expected<bool, std::string> set_account_secret(const SecretContext& context, std::string_view kind,
                                                     std::string_view account_id, std::string_view name,
                                                     std::string_view value, bool only_if_absent) {
  return under_secret_lock([&] { return set_locked(context, kind, account_id, name, value, only_if_absent); });
}

core::Expected<void, std::string> delete_account_secret(const SecretContext& context, std::string_view kind,
                                                        std::string_view account_id, std::string_view name) {
  return under_secret_lock([&] { return delete_locked(context, kind, account_id, name); });
}

core::Expected<void, std::string> clear_account_secrets(const SecretContext& context, std::string_view kind,
                                                        std::string_view account_id) {
  return under_secret_lock([&] { return clear_locked(context, kind, account_id); });
}

core::Expected<std::string, std::string> account_secret_backend_name(const SecretContext& context,
                                                                     std::string_view kind,
                                                                     std::string_view account_id) {
  return under_secret_lock([&] { return backend_locked(context, kind, account_id); });
}

core::Expected<AccountKey, std::string> load_or_create_key32(const SecretContext& context,
                                                             std::string_view account_id,
                                                             std::string_view name, bool rotate) {
  return under_secret_lock([&] { return load_or_create_locked(context, account_id, name, rotate); });
}

} // namespace vorn
