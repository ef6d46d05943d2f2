#pragma once

// Subprotocol version lists as the Tor directory protocol writes them in the
// recommended- and required-protocol lines of a consensus ("Link=1-5 Relay=2"),
// and the four lists of a protocol recommendation, with the compact JSON form
// the directory cache stores.
//
// Thread-safety: plain values.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "vorn/core/expected.h"

namespace vorn::tor_directory {

class ProtocolList {
 public:
  static constexpr unsigned kMaxVersion = 63;

  // Space-separated "Name=versions" entries; versions are comma-separated
  // numbers or ranges "a-b" (0..63). A repeated name or any other shape is
  // refused with a readable reason.
  [[nodiscard]] static core::Expected<ProtocolList, std::string> parse(std::string_view text);

  // The canonical form: names in order, versions merged into ranges.
  [[nodiscard]] std::string to_string() const;
  [[nodiscard]] bool supports(std::string_view name, unsigned version) const;

  friend bool operator==(const ProtocolList&, const ProtocolList&) = default;

 private:
  std::map<std::string, std::uint64_t, std::less<>> versions_;
};

struct ProtocolStatus {
  ProtocolList recommended;
  ProtocolList required;
  friend bool operator==(const ProtocolStatus&, const ProtocolStatus&) = default;
};

struct ProtocolStatuses {
  ProtocolStatus client;
  ProtocolStatus relay;
  friend bool operator==(const ProtocolStatuses&, const ProtocolStatuses&) = default;
};

// {"client":{"recommended":"...","required":"..."},"relay":{...}}
[[nodiscard]] std::string protocol_statuses_to_json(const ProtocolStatuses& statuses);
[[nodiscard]] core::Expected<ProtocolStatuses, std::string> protocol_statuses_from_json(std::string_view json);

} // namespace vorn::tor_directory
