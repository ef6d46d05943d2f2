#pragma once

// A plain TCP client of the loopback servers under test: a connection and
// everything the server sends until it closes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vorn::testing {

inline int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the server sends until it closes (or 30 s pass).
inline std::string read_to_close(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30'000) <= 0) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// A caller that trickles: one more byte each `pause` until the server closes
// the connection (or `limit` passes). What the server sent, and whether it
// closed.
struct Trickled {
  std::string answer;
  bool closed = false;
};
inline Trickled trickle_until_closed(int fd, std::chrono::milliseconds pause,
                                     std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  Trickled out;
  const auto until = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(pause.count()));
    if (ready > 0) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        out.closed = true;
        break;
      }
      out.answer.append(buffer, static_cast<std::size_t>(n));
    } else if (ready == 0 && ::send(fd, "x", 1, MSG_NOSIGNAL) != 1) {
      out.closed = true;
      break;
    }
  }
  return out;
}

inline std::string talk(std::uint16_t port, std::string_view request) {
  const int fd = connect_to(port);
  if (fd < 0) return "no connection";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer = read_to_close(fd);
  ::close(fd);
  return answer;
}

// Callers that hold connections on heads they never finish: `count` of
// them, each sending one byte of `head` every `pause` (never its end), and
// opening a new connection the moment one is closed, on a thread of its
// own until destroyed. `reopened` counts the connections opened again.
class HeadHolders {
 public:
  HeadHolders(std::uint16_t port, int count, std::string head, std::chrono::milliseconds pause)
      : thread_([this, port, count, head = std::move(head), pause] { run(port, count, head, pause); }) {}
  HeadHolders(const HeadHolders&) = delete;
  HeadHolders& operator=(const HeadHolders&) = delete;
  ~HeadHolders() {
    stop_ = true;
    thread_.join();
  }
  [[nodiscard]] bool holding() const { return holding_.load(); }
  [[nodiscard]] long reopened() const { return reopened_.load(); }

 private:
  void run(std::uint16_t port, int count, const std::string& head, std::chrono::milliseconds pause) {
    struct Held {
      int fd = -1;
      std::size_t sent = 0;
    };
    std::vector<Held> held(static_cast<std::size_t>(count));
    for (auto& h : held) h.fd = connect_to(port);
    holding_ = true;
    auto next_byte = std::chrono::steady_clock::now();
    std::vector<pollfd> polls(held.size());
    while (!stop_.load()) {
      for (std::size_t i = 0; i < held.size(); ++i) polls[i] = {held[i].fd, POLLIN, 0};
      (void)::poll(polls.data(), polls.size(), 5);
      for (std::size_t i = 0; i < held.size(); ++i) {
        if (held[i].fd >= 0 && polls[i].revents == 0) continue;
        char sink[256];
        if (held[i].fd >= 0 && ::recv(held[i].fd, sink, sizeof sink, MSG_DONTWAIT) > 0) continue;
        if (held[i].fd >= 0) ::close(held[i].fd);
        held[i] = {connect_to(port), 0};
        ++reopened_;
      }
      if (std::chrono::steady_clock::now() < next_byte) continue;
      next_byte += pause;
      for (auto& h : held) {
        if (h.fd < 0 || h.sent + 1 >= head.size()) continue;
        if (::send(h.fd, head.data() + h.sent, 1, MSG_NOSIGNAL) == 1) ++h.sent;
      }
    }
    for (auto& h : held)
      if (h.fd >= 0) ::close(h.fd);
  }

  std::atomic<bool> stop_{false};
  std::atomic<bool> holding_{false};
  std::atomic<long> reopened_{0};
  std::thread thread_;
};

} // namespace vorn::testing
