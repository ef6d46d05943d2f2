#pragma once

// The TCP sockets of a process's network namespace as /proc lists them, and
// whether a process holds one of them: how a loopback peer is told to be a
// given process.
//
// Thread-safety: free functions, any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::core {

// One line of /proc/<pid>/net/tcp or tcp6.
struct TcpSocketLine {
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  bool listening = false;
  std::string inode;  // "0" for a socket no descriptor holds (one in TIME_WAIT)
};

// Every IPv4 and IPv6 line of the namespace of process `pid` ("self": this one).
[[nodiscard]] std::vector<TcpSocketLine> tcp_socket_lines(std::string_view pid = "self");

// Whether process `pid` has a descriptor on the socket with `inode`.
[[nodiscard]] bool process_holds_socket(std::string_view pid, std::string_view inode);

} // namespace vorn::core
