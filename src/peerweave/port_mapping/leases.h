#pragma once

// Port leases: one small JSON file per router mapping in
// `peerweave-port-leases-v1`, written before the router is asked and again
// after every grant, so a mapping left by a crash is found and withdrawn at the
// next start. The file is named by the lease's nonce; the loader trusts no file
// whose name, size, form or local address is off, and leaves such files alone.
//
// The directory is private (0700) and the files 0600; opens do not follow
// symbolic links.
//
// Thread-safety: pure functions and blocking file work (run it on a blocking
// thread); different leases are different files and need no lock.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "peerweave/port_mapping/igd.h"
#include "peerweave/port_mapping/pcp.h"

namespace vorn::peerweave::port_mapping {

inline constexpr std::string_view kLeaseDirName = "peerweave-port-leases-v1";
inline constexpr std::size_t kMaxLeaseFileBytes = 2048;
inline constexpr std::size_t kMaxLeaseDirEntries = 1024;
inline constexpr std::size_t kMaxLoadedLeases = 128;
inline constexpr std::uint64_t kLeaseCreationLifetime = 86'400;

struct SocketV4 {
  Ipv4 address;
  std::uint16_t port = 0;
  bool operator==(const SocketV4&) const = default;
};

struct Router {
  Ipv4 address;
  std::optional<std::string> mac;
  bool operator==(const Router&) const = default;
};

// Same address, and the same hardware address where both have one.
[[nodiscard]] bool router_matches(const Router& recorded, const Router& found);

struct PcpProtocol {
  bool operator==(const PcpProtocol&) const = default;
};
struct NatPmpProtocol {
  std::uint16_t suggested = 0;
  bool operator==(const NatPmpProtocol&) const = default;
};
struct UpnpProtocol {
  Controller controller;
  std::uint16_t port = 0;
  bool operator==(const UpnpProtocol&) const = default;
};
using Protocol = std::variant<PcpProtocol, NatPmpProtocol, UpnpProtocol>;

struct PortLease {
  Router router;
  SocketV4 local;
  Nonce nonce{};
  Protocol protocol;
  std::optional<SocketV4> external;
  std::uint64_t expires_at = 0;  // Unix seconds
  bool operator==(const PortLease&) const = default;
};

// "Vorn-" and the nonce in lowercase hex: the UPnP mapping description.
[[nodiscard]] std::string upnp_mapping_description(const Nonce& nonce);
// <dir>/<24 lowercase hex digits>.json
[[nodiscard]] std::filesystem::path lease_file_path(const std::filesystem::path& dir, const PortLease& lease);

// Compact JSON, members in the file's order, the protocol tag first.
[[nodiscard]] std::string encode_lease(const PortLease& lease);
// The strict reader; none for anything that breaks the lease form.
[[nodiscard]] std::optional<PortLease> decode_lease(std::string_view bytes);

// Writes the lease file atomically (temporary sibling, flush, rename) after
// making the directory. False when anything failed; no temporary file stays.
[[nodiscard]] bool save_lease(const std::filesystem::path& dir, const PortLease& lease);

// The unexpired leases of the directory, at most 128, reading at most 1,024
// entries. Expired valid leases and the temporary files of interrupted lease
// writes are deleted; every other file is left alone.
[[nodiscard]] std::vector<PortLease> load_leases(const std::filesystem::path& dir, std::uint64_t now_unix);

// Removes a lease file; failures are ignored.
void remove_lease_file(const std::filesystem::path& file);

} // namespace vorn::peerweave::port_mapping
