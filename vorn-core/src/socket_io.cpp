#include <vorn/core/socket_io.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <poll.h>
#include <sys/socket.h>

namespace vorn::core {

namespace {

// An errno value, in the category the system or the portable form gives it.
[[nodiscard]] bool is_errno(const boost::system::error_code& error) {
  return error.category() == boost::system::system_category() || error.category() == boost::system::generic_category();
}

} // namespace

bool accept_error_is_shortage(const boost::system::error_code& error) {
  if (!is_errno(error)) return false;
  switch (error.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

bool accept_error_is_passing(const boost::system::error_code& error) {
  if (accept_error_is_shortage(error)) return true;
  if (!is_errno(error)) return false;
  switch (error.value()) {
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    // Linux hands the pending network errors of a TCP connection out of
    // accept(); the next connection is unaffected.
    case EPROTO:
    case ENOPROTOOPT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case EPERM:
      return true;
    default:
      return false;
  }
}

AcceptStep accept_error_step(const boost::system::error_code& error) {
  if (accept_error_is_shortage(error)) return AcceptStep::pause;
  return accept_error_is_passing(error) ? AcceptStep::next : AcceptStep::end;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool send_all_until(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{fd, POLLOUT, 0};
    const auto wait = std::min<std::chrono::milliseconds::rep>(left.count(), 60'000);
    if (::poll(&ready, 1, static_cast<int>(wait)) < 0 && errno != EINTR) return false;
  }
  return true;
}

bool receive_until(int fd, std::string& buffer, std::chrono::steady_clock::time_point deadline,
                   const std::function<ReceiveStep(const std::string& buffer, bool ended)>& step,
                   std::size_t max_bytes) {
  return receive_until(fd, buffer, deadline, std::chrono::steady_clock::duration::max(), deadline, step, max_bytes);
}

bool receive_until(int fd, std::string& buffer, std::chrono::steady_clock::time_point head_deadline,
                   std::chrono::steady_clock::duration body_time, std::chrono::steady_clock::time_point deadline,
                   const std::function<ReceiveStep(const std::string& buffer, bool ended)>& step,
                   std::size_t max_bytes) {
  std::array<char, 4096> chunk{};
  auto limit = std::min(head_deadline, deadline);
  bool head_whole = false;
  while (buffer.size() < max_bytes) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const std::size_t room = std::min(chunk.size(), max_bytes - buffer.size());
    const ssize_t n = ::recv(fd, chunk.data(), room, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    buffer.append(chunk.data(), static_cast<std::size_t>(n));
    const auto next = step(buffer, n == 0);
    if (next == ReceiveStep::done) return true;
    if (next == ReceiveStep::fail || n == 0) return false;
    if (next == ReceiveStep::head_whole && !head_whole) {
      head_whole = true;
      const auto now = std::chrono::steady_clock::now();
      limit = body_time >= deadline - now ? deadline : now + body_time;
    }
  }
  return false;
}

} // namespace vorn::core
