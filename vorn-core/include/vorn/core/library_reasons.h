#pragma once

// Why a library that vorn-core opens on first use cannot be reached, for the
// call that needed it to tell the user (libcurl's is in curl_init.h): the
// loader's reason, "{user} needs {what}: {reason}", once the library or one
// of its functions was found missing; empty while nothing was.
//
// Thread-safety: any thread.

#include <string>

namespace vorn::core {

// libsodium: signatures, keys, digests.
[[nodiscard]] std::string sodium_unavailable_reason();

// libarchive: an update's archive, the Maxine runtime's download.
[[nodiscard]] std::string archive_unavailable_reason();

} // namespace vorn::core
