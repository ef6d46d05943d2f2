// The process's TCP sockets as /proc lists them: a listener of this process,
// and a loopback connection seen from both ends.

#include "vorn/core/proc_sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "loopback_client.h"

namespace vorn::core {
namespace {

TEST(ProcSockets, AListenerAndAConnectionOfThisProcess) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero from the initialiser, so the kernel picks a free one and getsockname
  // has to tell which.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const std::uint16_t port = ntohs(address.sin_port);
  // Nothing calls accept: the kernel completes the handshake from the listen backlog, which is
  // enough for the connection to be listed.
  const int client = testing::connect_to(port);
  ASSERT_GE(client, 0);
  ::getsockname(client, reinterpret_cast<sockaddr*>(&address), &length);
  const std::uint16_t client_port = ntohs(address.sin_port);

  const auto lines = tcp_socket_lines();
  const auto find = [&](auto predicate) { return std::find_if(lines.begin(), lines.end(), predicate); };
  // The server end of the connection has the same local port, so the listening flag is needed to
  // tell the two apart.
  const auto listening = find([&](const TcpSocketLine& l) { return l.listening && l.local_port == port; });
  ASSERT_NE(listening, lines.end());
  EXPECT_TRUE(process_holds_socket("self", listening->inode));
  EXPECT_TRUE(process_holds_socket(std::to_string(::getpid()), listening->inode));
  // Both ports are compared because the server end lists the same pair the other way round.
  const auto connecting =
      find([&](const TcpSocketLine& l) { return l.local_port == client_port && l.remote_port == port; });
  ASSERT_NE(connecting, lines.end());
  EXPECT_FALSE(connecting->listening);
  EXPECT_TRUE(process_holds_socket("self", connecting->inode));

  ::close(client);
  // The lines are a snapshot taken before the close, so the inode can still be read from them
  // while the process no longer has a descriptor for it.
  EXPECT_FALSE(process_holds_socket("self", connecting->inode)) << "a closed socket is no longer held";
  EXPECT_FALSE(process_holds_socket("self", "0"));
  ::close(listener);
}

} // namespace
} // namespace vorn::core
