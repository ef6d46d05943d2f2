#pragma once

// The guard's deployment values, set at build time (see src/CMakeLists.txt):
// the beacon root (JSON text of the first trusted key generation, "null" for
// none), the compiled beacon locations (JSON array text), and the maker's own
// domains that mirror hosts must avoid (separated by spaces). A build that
// does not generate the settings file (the fuzz build) keeps the defaults.

#include <string_view>

#if __has_include("update_guard_settings.inc")
#include "update_guard_settings.inc"
#else
namespace vorn::peerweave::build_settings {
inline constexpr std::string_view kBeaconRoot = "null";
inline constexpr std::string_view kBeaconLocations = "[]\n";
inline constexpr std::string_view kMakerDomains = "vorn.chat vorn.app";
} // namespace vorn::peerweave::build_settings
#endif
