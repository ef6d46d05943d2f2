#pragma once

// Whether the Maxine runtime is installed and intact, read from the file
// system only: the deferred-uninstall marker, the install record and the
// presence of the files the runtime needs. It takes no lock and does not wait
// for a running install, so it shows whatever is on disk at that moment.
//
// Thread-safety: any thread; blocks on disk briefly.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <vorn/core/expected.h>
#include <vorn/core/json_record.h>

#include "denoise/maxine_runtime/layout.h"

namespace vorn::maxine {

inline constexpr std::string_view kPendingUninstallReason = "pending_uninstall";

// All eight keys always present, in this order.
struct MaxineRuntimeStatus {
  bool installed = false;
  std::optional<std::string> version;
  std::optional<std::string> arch;
  bool integrityOk = false;
  std::optional<std::uint64_t> installSizeBytes;
  std::optional<std::string> coreDir;
  std::optional<std::string> modelDir;
  std::optional<std::string> reason;

  [[nodiscard]] bool operator==(const MaxineRuntimeStatus&) const = default;
};

constexpr auto json_describe(const MaxineRuntimeStatus*) {
  using core::json_field;
  using S = MaxineRuntimeStatus;
  return core::json_record<S>("MaxineRuntimeStatus", core::UnknownFields::skip, json_field("installed", &S::installed),
                              json_field("version", &S::version), json_field("arch", &S::arch),
                              json_field("integrityOk", &S::integrityOk),
                              json_field("installSizeBytes", &S::installSizeBytes),
                              json_field("coreDir", &S::coreDir), json_field("modelDir", &S::modelDir),
                              json_field("reason", &S::reason));
}

// The record while an uninstall waits for the next start.
[[nodiscard]] MaxineRuntimeStatus pending_uninstall_status();

// The status; the only error is "resolve app_data_dir: {}".
[[nodiscard]] core::Expected<MaxineRuntimeStatus, std::string> maxine_runtime_status(const MaxineHost& host);

// `install.json` of the runtime directory; nothing when it is missing,
// unreadable, not JSON or lacks a key.
[[nodiscard]] std::optional<InstallRecord> read_install_record(const std::filesystem::path& runtime_dir);

// Bytes of the regular files under `dir`; links are not followed and add nothing.
[[nodiscard]] std::uint64_t directory_size(const std::filesystem::path& dir);

} // namespace vorn::maxine
