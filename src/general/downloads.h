#pragma once

// Saving downloads into a folder the user chose.
//
// `download_save_file` fetches an http(s) URL and streams the body to disk
// through an in-progress file ("report.vornpart") that is renamed onto the
// target when the body is complete; `download_save_bytes` writes bytes the
// interface already holds, through an in-progress file too, so that neither
// leaves a part under the saved name when it is cut short. Both reduce the suggested name to one safe name,
// pass the folder through `check_download_target` before touching the disk,
// refuse more than 2 GiB, and never replace an existing file, except that
// `download_save_file` with `overwrite` replaces the file of the exact name
// when the file-system scope allows that path. Both answer the saved path.
//
// Beyond the plain contract:
// - the URL comes from a page, so the connection may only reach public
//   addresses (checked on the address actually connected to, every hop);
// - a transfer that receives no byte for `stall_timeout` fails;
// - concurrent downloads of one name never share an in-progress file (a
//   running one holds a lock on its own, in any process), and the final
//   rename never replaces a file that appeared meanwhile: the download then
//   takes the next free numbered name;
// - an in-progress file nobody holds (its download was killed) is emptied and
//   taken over by the next download of that name, so they do not pile up.
//
// The bodies block (network and file system): run them on the blocking pool.
// Any thread; no state is kept between calls.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <vorn/core/expected.h>

#include "general/download_address_guard.h"
#include "general/download_folders.h"

namespace vorn {

inline constexpr std::uint64_t kMaxDownloadBytes = 2147483648ULL;  // 2 GiB, inclusive
inline constexpr std::chrono::seconds kDownloadStallTimeout{60};
inline constexpr long kDownloadMaxRedirects = 10;

struct DownloadSettings {
  std::uint64_t max_bytes = kMaxDownloadBytes;
  std::chrono::seconds stall_timeout = kDownloadStallTimeout;
  DownloadAddressPolicy address_policy = DownloadAddressPolicy::public_only;
};

// The file-system scope's "allow this one file".
using ScopeAllowFile = std::function<void(const std::filesystem::path&)>;

struct DownloadFileRequest {
  std::string url;
  std::string file_name;
  std::string directory;
  bool overwrite = false;
  std::optional<bool> retain_local_copy;
};

// The first free path among `folder`/`name` and its numbered alternatives (a
// path is free when its metadata cannot be read); absent when all are taken.
[[nodiscard]] std::optional<std::filesystem::path> unique_download_path(const std::filesystem::path& folder,
                                                                        std::string_view name);

// `folders.scope_allows` is the scope's is-allowed test; `allow_file` may be
// null. `window_label` is the calling window's.
[[nodiscard]] core::Expected<std::string, std::string> download_save_file(const DownloadFolderContext& folders,
                                                                          const ScopeAllowFile& allow_file,
                                                                          std::string_view window_label,
                                                                          const DownloadFileRequest& request,
                                                                          const DownloadSettings& settings = {});

[[nodiscard]] core::Expected<std::string, std::string> download_save_bytes(const DownloadFolderContext& folders,
                                                                           std::string_view bytes,
                                                                           std::string_view file_name,
                                                                           std::string_view directory,
                                                                           const DownloadSettings& settings = {});

enum class DownloadBytesError {
  too_large,  // answer "That file is too large to save"
  malformed,  // not an array of integers 0 to 255: the bridge's argument error
};

// Binds the `bytes` argument from its raw JSON text (an array of integers 0 to
// 255) one byte per element, stopping at the first element past `max_bytes`,
// so an oversized payload is refused without building a JSON tree of it.
[[nodiscard]] core::Expected<std::string, DownloadBytesError> parse_download_bytes(
    std::string_view json_array, std::uint64_t max_bytes = kMaxDownloadBytes);

} // namespace vorn
