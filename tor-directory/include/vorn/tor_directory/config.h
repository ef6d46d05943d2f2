#pragma once

// The directory manager's configuration: only the members the manager reads.
// The client builds it once per Tor client; the manager shares it immutably
// and replaces it whole on reconfiguration.
//
// Thread-safety: plain values.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorn/core/clock.h"
#include "vorn/tor_directory/docid.h"
#include "vorn/tor_directory/fs_check.h"
#include "vorn/tor_directory/netdoc/netdir.h"
#include "vorn/tor_directory/storage.h"

namespace vorn::tor_directory {

// One download schedule: how many attempts, the first delay, how many
// requests in parallel.
struct DownloadSchedule {
  std::uint32_t attempts = 3;
  std::chrono::milliseconds initial_delay{1000};
  std::uint8_t parallelism = 1;
  friend bool operator==(const DownloadSchedule&, const DownloadSchedule&) = default;
};

struct DownloadScheduleConfig {
  DownloadSchedule retry_bootstrap{128, std::chrono::milliseconds(1000), 1};
  DownloadSchedule retry_consensus{3, std::chrono::milliseconds(1000), 1};
  DownloadSchedule retry_certs{3, std::chrono::milliseconds(1000), 1};
  DownloadSchedule retry_microdescs{3, std::chrono::milliseconds(1000), 4};
  friend bool operator==(const DownloadScheduleConfig&, const DownloadScheduleConfig&) = default;
};

// The directory authorities: their identity digests, and per authority the
// addresses of its three address lists.
struct AuthorityConfig {
  std::vector<Fingerprint> identities;
  std::vector<std::vector<std::string>> uploads;
  std::vector<std::vector<std::string>> downloads;
  std::vector<std::vector<std::string>> votes;
  friend bool operator==(const AuthorityConfig&, const AuthorityConfig&) = default;
};

struct DirMgrConfig {
  std::filesystem::path cache_dir;          // storage.cache_dir
  PermissionPolicy cache_permissions;       // storage.permissions
  AuthorityConfig authorities;              // network.authorities
  DownloadScheduleConfig schedule;
  DirTolerance tolerance;
  netdoc::ParamOverrides override_net_params;
};

// What the download phases need of the runtime: the wall clock. Tests inject
// a fixed or manual clock.
// The background work also sleeps on the monotonic clock, spawns named tasks
// and reaches directory caches through the directory client.
class DirClient;
struct DirRuntime {
  std::function<SystemTime()> wall_clock = [] { return std::chrono::system_clock::now(); };
  core::ClockPtr clock = std::make_shared<core::SteadyClock>();
  // Starts a detached task; false when the runtime refuses it.
  std::function<bool(std::string_view name, boost::asio::awaitable<void> task)> spawn;
  std::shared_ptr<DirClient> dir_client;
};

} // namespace vorn::tor_directory
