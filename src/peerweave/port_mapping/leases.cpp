#include "peerweave/port_mapping/leases.h"

#include <algorithm>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <system_error>

#include <nlohmann/json.hpp>

#include "vorn/core/atomic_file.h"
#include "vorn/core/hex.h"
#include "vorn/core/json_record.h"
#include "vorn/core/unique_fd.h"

namespace vorn::peerweave::port_mapping {

namespace {

// The file's form as the strict reader sees it; checked further below.
struct WireRouter {
  std::string address;
  std::optional<std::string> mac;
};
struct WireController {
  std::string control;
  std::string service;
};
struct WireProtocol {
  std::string protocol;
  std::optional<WireController> controller;
  std::optional<std::uint16_t> port;
  std::optional<std::uint16_t> suggested;
};
struct WireLease {
  WireRouter router;
  std::string local;
  std::vector<std::uint8_t> nonce;
  WireProtocol protocol;
  std::optional<std::string> external;
  std::uint64_t expires_at = 0;
};

constexpr auto json_describe(const WireRouter*) {
  using core::json_field;
  return core::json_record<WireRouter>("Router", core::UnknownFields::skip, json_field("address", &WireRouter::address),
                                       json_field("mac", &WireRouter::mac));
}
constexpr auto json_describe(const WireController*) {
  using core::json_field;
  return core::json_record<WireController>("Controller", core::UnknownFields::deny,
                                           json_field("control", &WireController::control),
                                           json_field("service", &WireController::service));
}
constexpr auto json_describe(const WireProtocol*) {
  using core::json_field;
  return core::json_record<WireProtocol>(
      "Protocol", core::UnknownFields::skip, json_field("protocol", &WireProtocol::protocol),
      json_field("controller", &WireProtocol::controller), json_field("port", &WireProtocol::port),
      json_field("suggested", &WireProtocol::suggested));
}
constexpr auto json_describe(const WireLease*) {
  using core::json_field;
  return core::json_record<WireLease>(
      "Record", core::UnknownFields::deny, json_field("router", &WireLease::router),
      json_field("local", &WireLease::local), json_field("nonce", &WireLease::nonce),
      json_field("protocol", &WireLease::protocol), json_field("external", &WireLease::external),
      json_field("expires_at", &WireLease::expires_at));
}

std::optional<Ipv4> parse_dotted(std::string_view text) {
  boost::system::error_code error;
  auto address = boost::asio::ip::make_address_v4(std::string(text), error);
  if (error) return std::nullopt;
  return address;
}

std::optional<SocketV4> parse_socket(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto address = parse_dotted(text.substr(0, colon));
  auto digits = text.substr(colon + 1);
  std::uint16_t port = 0;
  if (!address || digits.empty() || digits.size() > 5) return std::nullopt;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return SocketV4{*address, port};
}

std::string socket_text(const SocketV4& socket) {
  return socket.address.to_string() + ":" + std::to_string(socket.port);
}

std::string nonce_hex(const Nonce& nonce) { return core::to_lower_hex(std::span<const std::uint8_t>(nonce)); }

bool is_private_local(const SocketV4& local) { return local.port != 0 && is_private_or_link_local(local.address); }

// Reads at most `limit` + 1 bytes of a regular file that is not a link.
std::optional<std::string> read_small_file(int dir_fd, const char* name, std::size_t limit) {
  core::UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(status.st_size) > limit) return std::nullopt;
  std::string bytes(limit + 1, '\0');
  std::size_t total = 0;
  while (total < bytes.size()) {
    auto got = ::read(fd.get(), bytes.data() + total, bytes.size() - total);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    total += static_cast<std::size_t>(got);
  }
  if (total > limit) return std::nullopt;
  bytes.resize(total);
  return bytes;
}

} // namespace

bool router_matches(const Router& recorded, const Router& found) {
  if (recorded.address != found.address) return false;
  if (recorded.mac && found.mac) return *recorded.mac == *found.mac;
  return true;
}

std::string upnp_mapping_description(const Nonce& nonce) { return "Vorn-" + nonce_hex(nonce); }

std::filesystem::path lease_file_path(const std::filesystem::path& dir, const PortLease& lease) {
  return dir / (nonce_hex(lease.nonce) + ".json");
}

std::string encode_lease(const PortLease& lease) {
  nlohmann::ordered_json router;
  router["address"] = lease.router.address.to_string();
  router["mac"] = lease.router.mac ? nlohmann::ordered_json(*lease.router.mac) : nlohmann::ordered_json(nullptr);
  nlohmann::ordered_json protocol;
  std::visit(
      [&protocol](const auto& variant) {
        using V = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<V, PcpProtocol>) {
          protocol["protocol"] = "pcp";
        } else if constexpr (std::is_same_v<V, NatPmpProtocol>) {
          protocol["protocol"] = "nat_pmp";
          protocol["suggested"] = variant.suggested;
        } else {
          protocol["protocol"] = "upnp";
          nlohmann::ordered_json controller;
          controller["control"] = variant.controller.control;
          controller["service"] = variant.controller.service;
          protocol["controller"] = std::move(controller);
          protocol["port"] = variant.port;
        }
      },
      lease.protocol);
  nlohmann::ordered_json out;
  out["router"] = std::move(router);
  out["local"] = socket_text(lease.local);
  out["nonce"] = nlohmann::ordered_json::array();
  for (auto byte : lease.nonce) out["nonce"].push_back(byte);
  out["protocol"] = std::move(protocol);
  out["external"] = lease.external ? nlohmann::ordered_json(socket_text(*lease.external)) : nlohmann::ordered_json(nullptr);
  out["expires_at"] = lease.expires_at;
  // Replacement of invalid UTF-8 keeps a foreign `mac` or URL from throwing;
  // every text we write is ASCII anyway.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<PortLease> decode_lease(std::string_view bytes) {
  auto wire = core::json_read<WireLease>(bytes);
  if (!wire) return std::nullopt;
  PortLease lease;
  auto router = parse_dotted(wire->router.address);
  auto local = parse_socket(wire->local);
  if (!router || !local || wire->nonce.size() != lease.nonce.size()) return std::nullopt;
  lease.router = Router{*router, wire->router.mac};
  lease.local = *local;
  std::copy(wire->nonce.begin(), wire->nonce.end(), lease.nonce.begin());
  const auto& tag = wire->protocol.protocol;
  if (tag == "pcp") {
    lease.protocol = PcpProtocol{};
  } else if (tag == "nat_pmp") {
    if (!wire->protocol.suggested) return std::nullopt;
    lease.protocol = NatPmpProtocol{*wire->protocol.suggested};
  } else if (tag == "upnp") {
    if (!wire->protocol.controller || !wire->protocol.port) return std::nullopt;
    lease.protocol =
        UpnpProtocol{Controller{wire->protocol.controller->control, wire->protocol.controller->service},
                     *wire->protocol.port};
  } else {
    return std::nullopt;
  }
  if (wire->external) {
    auto external = parse_socket(*wire->external);
    if (!external) return std::nullopt;
    lease.external = *external;
  }
  lease.expires_at = wire->expires_at;
  return lease;
}

bool save_lease(const std::filesystem::path& dir, const PortLease& lease) {
  const auto text = encode_lease(lease);
  std::error_code error;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), error);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  // The lease directory itself must be a real directory, never a link.
  core::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir_fd.get() < 0) return false;
  // A directory an older version made 0777-less-umask is narrowed to ours.
  struct stat status {};
  if (::fstat(dir_fd.get(), &status) != 0) return false;
  if ((status.st_mode & 077) != 0 && status.st_uid == ::geteuid() && ::fchmod(dir_fd.get(), 0700) != 0) return false;
  core::AtomicWriteOptions options;
  options.mode = 0600;
  return core::write_file_atomically(lease_file_path(dir, lease), text, options).has_value();
}

namespace {

// "<24 lowercase hex digits>.json.tmp" and its commit name ".json.tmp.commit":
// what an atomic write of a lease leaves when the process dies between
// creating its temporary file and the rename.
bool is_lease_temp_name(std::string_view name) {
  for (const std::string_view suffix : {std::string_view(".json.tmp"), std::string_view(".json.tmp.commit")}) {
    if (name.size() != 24 + suffix.size() || !name.ends_with(suffix)) continue;
    return std::all_of(name.begin(), name.begin() + 24,
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  }
  return false;
}

} // namespace

std::vector<PortLease> load_leases(const std::filesystem::path& dir, std::uint64_t now_unix) {
  std::vector<PortLease> leases;
  core::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir_fd.get() < 0) return leases;
  // The listing reads through a descriptor of its own.
  DIR* listing = ::fdopendir(::dup(dir_fd.get()));
  if (!listing) return leases;
  std::size_t seen = 0;
  while (seen < kMaxLeaseDirEntries) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (!entry) break;
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    ++seen;
    bool regular = entry->d_type == DT_REG;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat status {};
      regular = ::fstatat(dir_fd.get(), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode);
    }
    if (!regular) continue;
    // Loading comes before any write of this run, so a temporary file is
    // one an earlier run left.
    if (is_lease_temp_name(name)) {
      (void)::unlinkat(dir_fd.get(), entry->d_name, 0);
      continue;
    }
    auto bytes = read_small_file(dir_fd.get(), entry->d_name, kMaxLeaseFileBytes);
    if (!bytes) continue;
    auto lease = decode_lease(*bytes);
    if (!lease) continue;
    if (lease_file_path(dir, *lease) != dir / std::string(name)) continue;
    if (!is_private_local(lease->local)) continue;
    if (lease->expires_at > now_unix) {
      if (leases.size() < kMaxLoadedLeases) leases.push_back(std::move(*lease));
      continue;
    }
    (void)::unlinkat(dir_fd.get(), entry->d_name, 0);
  }
  ::closedir(listing);
  return leases;
}

void remove_lease_file(const std::filesystem::path& file) {
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
}

} // namespace vorn::peerweave::port_mapping
