#pragma once

// Peerweave direct links and port mapping: the operations start-up and the shell hooks reach, standing in
// until the module is built. Each logs that the service is absent and
// returns, so callers keep their order and every other step runs.
//
// Thread-safety: those taking the application run on the main thread.

#include <filesystem>
#include <optional>
#include <string_view>

#include <vorn/shell/app.h>

namespace vorn {

inline constexpr const char* kPortLeasesFileName = "peerweave-port-leases-v1";

// `peerweave-port-leases-v1` in the application data directory; none when the
// directory does not resolve.
[[nodiscard]] std::optional<std::filesystem::path> port_leases_path(const shell::App& app);
void reset_account_links(std::optional<std::string_view> account);
// Withdraws the router port mappings earlier runs left behind (once per
// process); blocks until that clean-up has run, at most about 4 s.
void port_lease_task(const std::filesystem::path& path);

} // namespace vorn
