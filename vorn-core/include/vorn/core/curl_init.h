#pragma once

// libcurl's process-wide initialisation, done once before the first transfer
// by whichever module fetches first.
//
// Thread-safety: any thread; concurrent first calls wait for the one that runs.

#include <string>

namespace vorn::core {

// Initialises libcurl once per process; false when that failed (then no
// transfer can be made, and later calls answer false too).
[[nodiscard]] bool ensure_curl_initialised();

// Why libcurl cannot be used (its library or a function of it is missing, in
// the loader's words); empty when nothing is known to be wrong.
[[nodiscard]] std::string curl_unavailable_reason();

// `text`, followed by ": " and that reason when there is one.
[[nodiscard]] std::string with_curl_reason(std::string text);

} // namespace vorn::core
