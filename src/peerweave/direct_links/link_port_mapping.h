#pragma once

// The router mapping behind a "direct" link's mapped candidate: the kernel's
// network tables for the host address and the process's port mapper, with
// its lease files in the given directory (none: nothing is mapped).
//
// Thread-safety: any thread; both functions block (run them on a link task).

#include <filesystem>
#include <functional>
#include <optional>

#include "peerweave/direct_links/link_task.h"

namespace vorn::peerweave {

[[nodiscard]] LinkPortMapping process_link_port_mapping(
    std::function<std::optional<std::filesystem::path>()> lease_dir);

} // namespace vorn::peerweave
