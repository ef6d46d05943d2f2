#pragma once

// libcurl's process-wide initialisation, done once before the first transfer
// by whichever module fetches first.
//
// Thread-safety: any thread; concurrent first calls wait for the one that runs.

namespace vorn::core {

// Initialises libcurl once per process; false when that failed (then no
// transfer can be made, and later calls answer false too).
[[nodiscard]] bool ensure_curl_initialised();

} // namespace vorn::core
