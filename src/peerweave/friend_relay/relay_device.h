#pragma once

// A friend's device as the web interface names it: {account, device,
// endpoint}, all strings, nothing else. The value rules are the configure
// command's business.
//
// Thread-safety: plain value; any thread.

#include <compare>
#include <string>

#include <vorn/core/json_record.h>

namespace vorn::peerweave::friend_relay {

struct RelayDevice {
  std::string account;
  std::string device;
  std::string endpoint;

  friend auto operator<=>(const RelayDevice&, const RelayDevice&) = default;
  friend bool operator==(const RelayDevice&, const RelayDevice&) = default;
};

constexpr auto json_describe(const RelayDevice*) {
  using core::json_field;
  return core::json_record<RelayDevice>("RelayDevice", core::UnknownFields::deny,
                                        json_field("account", &RelayDevice::account),
                                        json_field("device", &RelayDevice::device),
                                        json_field("endpoint", &RelayDevice::endpoint));
}

} // namespace vorn::peerweave::friend_relay
