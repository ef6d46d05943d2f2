#pragma once

// Managed state the shell holds for the whole run and hands to this module's
// commands by type. Registered on the main thread while the shell is
// assembled; read from any thread afterwards.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <vorn/updater/release.h>

namespace vorn {

// A package that passed its checks when it was downloaded, awaiting installation.
struct DownloadedPackage {
  updater::Update update_record;
  std::string package_bytes;
};

// The self-updater's downloaded package. The slot's lock is held only to
// take or replace the package; the generation only grows, by one for every
// update_download, and a download whose generation is no longer current
// gives way.
struct PendingPackage {
  std::mutex mutex;
  std::optional<DownloadedPackage> slot;  // guarded by mutex
  std::atomic<std::uint64_t> download_generation{0};
};

} // namespace vorn
