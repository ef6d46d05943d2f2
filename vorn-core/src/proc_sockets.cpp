#include "vorn/core/proc_sockets.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace vorn::core {

namespace {

constexpr std::string_view kListenState = "0A";

// The port of an address "hex-ip:hex-port".
std::optional<std::uint16_t> port_of(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  unsigned value = 0;
  const auto digits = address.substr(colon + 1);
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  if (error != std::errc{} || end != digits.data() + digits.size() || value > 0xffff) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

} // namespace

std::vector<TcpSocketLine> tcp_socket_lines(std::string_view pid) {
  std::vector<TcpSocketLine> lines;
  const std::string base = "/proc/" + std::string(pid) + "/net/";
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in(base + table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
        continue;
      }
      const auto local_port = port_of(local);
      const auto remote_port = port_of(remote);
      if (!local_port || !remote_port) continue;
      lines.push_back({*local_port, *remote_port, state == kListenState, std::move(inode)});
    }
  }
  return lines;
}

bool process_holds_socket(std::string_view pid, std::string_view inode) {
  const std::string wanted = "socket:[" + std::string(inode) + "]";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::string(pid) + "/fd", error)) {
    std::error_code link_error;
    const auto target = std::filesystem::read_symlink(entry.path(), link_error);
    if (!link_error && target.native() == wanted) return true;
  }
  return false;
}

} // namespace vorn::core
