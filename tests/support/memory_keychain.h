/*
 * Keeps one value per user in a map that lasts as long as the object; reads, writes and removals
 * take the same mutex, and none of them returns a KeychainError.
 */
#pragma once

// An in-memory keychain, as a session with a Secret Service would keep it.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "peerweave/account/keychain.h"

namespace vorn::testing {

class MemoryKeychain final : public Keychain {
 public:
  core::Expected<std::optional<std::string>, KeychainError> read(std::string_view user) override {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(std::string(user));
    // A user without an entry is a successful read of an empty optional, distinct from a stored
    // empty string.
    if (found == entries_.end()) return std::optional<std::string>();
    return std::optional<std::string>(found->second);
  }
  core::Expected<void, KeychainError> write(std::string_view user, std::string_view value) override {
    std::lock_guard lock(mutex_);
    entries_[std::string(user)] = std::string(value);
    return {};
  }
  core::Expected<void, KeychainError> remove(std::string_view user) override {
    std::lock_guard lock(mutex_);
    // Removing an absent user changes nothing and still succeeds.
    entries_.erase(std::string(user));
    return {};
  }
  core::Expected<bool, std::string> secret_service_missing() override { return false; }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> entries_;
};

}  // namespace vorn::testing
