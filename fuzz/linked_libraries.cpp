// The fuzz build links libsodium and libarchive directly and carries none of
// the WebRTC kit's libraries, so none of them can be found missing at run
// time: each reason is empty, as the host's are while its library opens.

#include "vorn/core/library_reasons.h"
#include "vorn/media_bindings/peer_connection.h"

std::string vorn::core::sodium_unavailable_reason() { return {}; }
std::string vorn::core::archive_unavailable_reason() { return {}; }
std::vector<std::string> vorn::media_bindings::missing_kit_libraries() { return {}; }
