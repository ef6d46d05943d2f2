#pragma once

// Data directories, account ids and contexts for the Peerweave secret tests.
//
// The binary's main points the session bus at a socket that does not exist
// (unless it runs as a child under its own bus), so the system keychain
// reports a platform failure and the probe finds no Secret Service: new
// accounts get the file backend, as in a session without a keyring.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>

#include "temp_dir.h"

#include "peerweave/account/secret_names.h"
#include "peerweave/account/secret_ops.h"

namespace vorn::test {

inline constexpr const char* kChildEnv = "VORN_SECRETS_CHILD";

inline std::string fresh_account_id() {
  static std::atomic<unsigned> counter{1};
  char text[40];
  std::snprintf(text, sizeof text, "%08x-1111-4000-8000-%012x", counter.fetch_add(1), 0x5ec2u);
  return text;
}

inline std::string child_mode() {
  const char* mode = std::getenv(kChildEnv);
  return mode != nullptr ? mode : "";
}

// A temporary application data directory (0700) and a context over it.
class SecretsHome {
 public:
  SecretsHome() : data_(temp_.path() / "data" / "chat.vorn.desktop") {
    std::filesystem::create_directories(data_);
    std::filesystem::permissions(temp_.path() / "data", std::filesystem::perms::owner_all);
    std::filesystem::permissions(data_, std::filesystem::perms::owner_all);
    context_.data_dir = [dir = data_] { return core::Expected<std::filesystem::path, std::string>(dir); };
    context_.keychain = make_system_keychain(std::string(kKeychainService));
    context_.unix_seconds = [this] { return now_; };
  }

  [[nodiscard]] const std::filesystem::path& data() const { return data_; }
  [[nodiscard]] const SecretContext& context() const { return context_; }
  [[nodiscard]] std::filesystem::path key_file(const std::string& kind, const std::string& id) const {
    return data_ / "peerweave-keys-v1" / kind / (id + ".json");
  }
  [[nodiscard]] std::filesystem::path store_dir(const std::string& kind, const std::string& id) const {
    return data_ / "peerweave" / kind / id;
  }
  void set_now(std::uint64_t now) { now_ = now; }

 private:
  vorn::testing::TempDir temp_;
  std::filesystem::path data_;
  SecretContext context_;
  std::uint64_t now_ = 1'700'000'000;
};

inline void write_text(const std::filesystem::path& path, std::string_view text, mode_t mode = 0600) {
  std::filesystem::create_directories(path.parent_path());
  std::filesystem::remove(path);  // a fresh file: owner and links of an old one do not carry over
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) std::abort();
  std::fwrite(text.data(), 1, text.size(), file);
  std::fclose(file);
  ::chmod(path.c_str(), mode);
}

inline mode_t mode_of(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

} // namespace vorn::test
