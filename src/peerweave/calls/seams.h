#pragma once

// Peerweave call media: the operations start-up and the shell hooks reach.
//
// close_all_call_media revalidates the process's calls: a call whose peer the
// direct layer no longer admits under the same device and key is closed (run
// after a page load reset the links, the secrets were cleared, the links were
// configured or the endpoint rotated). Defined by the call media module.
//
// Thread-safety: any thread.

#include <filesystem>
#include <optional>
#include <string_view>

#include <vorn/shell/app.h>

namespace vorn {

void close_all_call_media();

} // namespace vorn
