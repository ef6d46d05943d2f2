// Which failed accepts an accept loop outlives: those of the kernel's own
// listeners, read from real sockets, and those no socket here can make.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <boost/asio/error.hpp>
#include <vorn/core/socket_io.h>

namespace vorn::core {
namespace {

boost::system::error_code system_error(int value) { return {value, boost::system::system_category()}; }

int accept_errno(int fd) { return ::accept(fd, nullptr, nullptr) < 0 ? errno : 0; }

TEST(AcceptErrors, ThoseOfTheListenerLastAndThoseOfAMomentPass) {
  // Lasting: a socket that is not listening, a descriptor that is no socket.
  const int idle = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(idle, 0);
  const int not_listening = accept_errno(idle);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const int not_a_socket = accept_errno(pipe_fds[0]);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  ASSERT_EQ(not_listening, EINVAL);
  ASSERT_EQ(not_a_socket, ENOTSOCK);

  // Passing: no descriptor left for the accepted one.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  const sa_family_t family = AF_UNIX;  // an address alone bound to an abstract name of its own
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&family), sizeof family), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int peer = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(peer, reinterpret_cast<const sockaddr*>(&address), length), 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = std::min<rlim_t>(saved.rlim_cur, static_cast<rlim_t>(std::max(listener, peer)) + 64);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> fillers;
  for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) fillers.push_back(fd);
  const int exhausted = accept_errno(listener);
  for (const int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(exhausted, EMFILE);
  ::close(peer);
  ::close(listener);
  ::close(idle);

  struct Case {
    boost::system::error_code error;
    bool passing;
    bool shortage;
  };
  for (const auto& [error, passing, shortage] : std::vector<Case>{
           {system_error(not_listening), false, false},
           {system_error(not_a_socket), false, false},
           {boost::asio::error::bad_descriptor, false, false},
           {boost::asio::error::operation_aborted, false, false},
           {system_error(exhausted), true, true},
           {system_error(ENFILE), true, true},
           {system_error(ENOBUFS), true, true},
           {system_error(ENOMEM), true, true},
           {boost::asio::error::connection_aborted, true, false},
           {system_error(EPROTO), true, false},
           {system_error(ENETUNREACH), true, false},
           {boost::system::error_code(EMFILE, boost::system::generic_category()), true, true},
           {boost::asio::error::eof, false, false}}) {
    SCOPED_TRACE(error.message());
    EXPECT_EQ(accept_error_is_passing(error), passing);
    EXPECT_EQ(accept_error_is_shortage(error), shortage);
    const AcceptStep step = shortage ? AcceptStep::pause : passing ? AcceptStep::next : AcceptStep::end;
    EXPECT_EQ(accept_error_step(error), step);
  }
}

} // namespace
} // namespace vorn::core
