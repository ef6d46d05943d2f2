#pragma once

// The bounded beacon fetch: one GET or HEAD to a compiled beacon location, to
// the key chain documents beside it, or to a mirror that a verified beacon
// chain names; only from the main window, at most four in flight, no
// redirects, 4 s to connect, 8 s in all, and at most 65,536 body bytes. The
// answer is handed back uninterpreted.
//
// Compiled beacon locations: JSON text of an array of https URLs (at most 16),
// set at build time with -DVORN_BEACON_LOCATIONS='[...]'; this build ships
// "[]\n", so only mirrors of a verified chain can be fetched.
//
// Thread-safety: any thread. fetch_beacon blocks (the network exchange) and
// belongs on the blocking pool.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <vorn/core/expected.h>
#include <vorn/core/semaphore.h>
#include <vorn/core/url.h>

namespace vorn::peerweave {

inline constexpr std::size_t kMaxBeaconUrlBytes = 2048;
inline constexpr std::size_t kMaxCompiledLocations = 16;
inline constexpr std::size_t kMaxBeaconBodyBytes = 65536;
inline constexpr std::size_t kMaxBeaconDateBytes = 128;
inline constexpr std::size_t kBeaconRequestPermits = 4;
inline constexpr long kBeaconConnectTimeoutMs = 4000;
inline constexpr long kBeaconRequestTimeoutMs = 8000;

struct BeaconFetchResult {
  std::string body;
  std::uint16_t status = 0;
  std::optional<std::string> date;
  std::string url;
};

[[nodiscard]] nlohmann::ordered_json beacon_fetch_result_json(const BeaconFetchResult& result);

// Whether `url` may be fetched with `method` given these location texts.
[[nodiscard]] bool beacon_location_allowed(const core::Url& url, std::string_view method,
                                           const std::vector<std::string>& locations);

// The build-time compiled beacon locations ("[]\n" unless configured).
[[nodiscard]] std::string_view compiled_beacon_locations_text();

struct BeaconFetchOptions {
  std::string compiled_locations = std::string(compiled_beacon_locations_text());
  std::string root_text;               // the beacon root; the build-time one when empty
  std::optional<std::string> ca_file;  // extra trust anchors, for tests only
};

// The process-wide request permits.
[[nodiscard]] core::Semaphore& beacon_request_permits();

// The whole command after the window check: the answer or one of the fetch texts.
[[nodiscard]] core::Expected<BeaconFetchResult, std::string> fetch_beacon(std::string_view window_label,
                                                                          const std::string& url,
                                                                          const std::string& method,
                                                                          const std::optional<nlohmann::json>& beacon_state,
                                                                          core::Semaphore& permits,
                                                                          const BeaconFetchOptions& options = {});

} // namespace vorn::peerweave
