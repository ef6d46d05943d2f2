#pragma once

// A plain TCP client of the loopback servers under test: a connection and
// everything the server sends until it closes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vorn::testing {

// With `receive_buffer`, the socket's receive buffer is set that small before
// connecting, so the window the server sees stays small too.
inline int connect_to(std::uint16_t port, int receive_buffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receive_buffer > 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer) != 0) {
    ::close(fd);
    return -1;
  }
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

// `count` callers that give up: every third closes at once, every third
// after `half_head`, every third with a reset. False when one could not
// connect or send.
inline bool abandon_connections(std::uint16_t port, int count, std::string_view half_head) {
  for (int i = 0; i < count; ++i) {
    const int fd = connect_to(port);
    if (fd < 0) return false;
    if (i % 3 == 1 && ::send(fd, half_head.data(), half_head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(half_head.size())) {
      ::close(fd);
      return false;
    }
    if (i % 3 == 2) {
      const linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    ::close(fd);
  }
  return true;
}

// `count` callers in all, each sending `half_head` and then holding its
// connection until the server closes it, `at_once` of them open together
// (one that closes is replaced at once). False when one could not connect
// or send, or when none was let go for 30 s.
inline bool hold_half_heads_until_closed(std::uint16_t port, int count, std::string_view half_head, int at_once) {
  std::vector<pollfd> held;
  const auto give_up = [&] {
    for (const auto& p : held) ::close(p.fd);
    return false;
  };
  for (int opened = 0; opened < count || !held.empty();) {
    while (opened < count && static_cast<int>(held.size()) < at_once) {
      const int fd = connect_to(port);
      ++opened;
      if (fd < 0) return give_up();
      held.push_back({fd, POLLIN, 0});
      if (::send(fd, half_head.data(), half_head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(half_head.size()))
        return give_up();
    }
    if (::poll(held.data(), held.size(), 30'000) <= 0) return give_up();
    char sink[256];
    std::erase_if(held, [&](const pollfd& p) {
      if (p.revents == 0 || ::recv(p.fd, sink, sizeof sink, MSG_DONTWAIT) > 0) return false;
      ::close(p.fd);
      return true;
    });
  }
  return true;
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

// How each of a crowd of local callers holds its connection without ever
// finishing what it sends: `at_once` bytes of `text` the moment it connects,
// then one more byte each `pause` (none: it sends nothing more), never the
// last byte; with `reopen_every`, it also closes its connection that often
// and opens a new one at once. Whatever it is, a connection the server
// closes is opened again the moment it is seen closed.
struct HoldPattern {
  std::string text;
  std::size_t at_once = 0;
  std::optional<std::chrono::milliseconds> pause;
  std::optional<std::chrono::milliseconds> reopen_every;
};

// The cheap ways a local caller without the token holds a server's head
// places: `never_ends` is a head that does not end, `without_token` makes a
// whole head bearing the authorization line it is given (empty: none).
struct HoldWay {
  std::string name;
  HoldPattern pattern;
  bool stays = true;  // its connections hold their head places until pushed out
};
inline std::vector<HoldWay> head_holding_ways(const std::string& never_ends,
                                              const std::function<std::string(const std::string&)>& without_token,
                                              const std::string& wrong_token) {
  using std::chrono::milliseconds;
  return {
      {"a byte every 50 ms", {never_ends, 0, milliseconds(50), std::nullopt}},
      {"a byte every second", {never_ends, 0, milliseconds(1000), std::nullopt}},
      {"opened and never written to", {never_ends, 0, std::nullopt, std::nullopt}},
      {"all but its end, opened again every 100 ms", {never_ends, never_ends.size(), std::nullopt, milliseconds(100)}},
      {"a whole head without the token", {without_token(""), std::string::npos, milliseconds(50), std::nullopt}, false},
      {"a whole head with a wrong token",
       {without_token("Authorization: Bearer " + wrong_token + "\r\n"), std::string::npos, milliseconds(50), std::nullopt},
       false},
  };
}

// Callers that hold connections as `pattern` says: `count` of them, on
// threads of their own (one for each 64, so a connect that waits on a full
// backlog holds up only its share) until destroyed. `reopened` counts the
// connections opened again.
class HeadHolders {
 public:
  HeadHolders(std::uint16_t port, int count, HoldPattern pattern) {
    constexpr int kPerThread = 64;
    for (int first = 0; first < count; first += kPerThread) {
      const int share = std::min(kPerThread, count - first);
      threads_.emplace_back([this, port, share, pattern] { run(port, share, pattern); });
    }
  }
  // One byte of `head` every `pause`, never its end.
  HeadHolders(std::uint16_t port, int count, std::string head, std::chrono::milliseconds pause)
      : HeadHolders(port, count, HoldPattern{std::move(head), 0, pause, std::nullopt}) {}
  HeadHolders(const HeadHolders&) = delete;
  HeadHolders& operator=(const HeadHolders&) = delete;
  ~HeadHolders() {
    stop_ = true;
    for (auto& thread : threads_) thread.join();
  }
  // Every holder has opened its first connection.
  [[nodiscard]] bool holding() const { return holding_.load() == static_cast<int>(threads_.size()); }
  // Connections opened again, and connects that failed (a crowd that could
  // not connect holds nothing, however busy it looks).
  [[nodiscard]] long reopened() const { return reopened_.load(); }
  [[nodiscard]] long failed() const { return failed_.load(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Held {
    int fd = -1;
    std::size_t sent = 0;
    Clock::time_point opened;
  };

  static Held open(std::uint16_t port, const HoldPattern& pattern) {
    Held h{connect_to(port), 0, Clock::now()};
    const std::size_t first = std::min(pattern.at_once, pattern.text.empty() ? 0 : pattern.text.size() - 1);
    if (h.fd >= 0 && first > 0) {
      const ssize_t n = ::send(h.fd, pattern.text.data(), first, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) h.sent = static_cast<std::size_t>(n);
    }
    return h;
  }

  void run(std::uint16_t port, int count, const HoldPattern& pattern) {
    std::vector<Held> held(static_cast<std::size_t>(count));
    for (auto& h : held) {
      h = open(port, pattern);
      if (h.fd < 0) ++failed_;
    }
    ++holding_;
    auto next_byte = Clock::now();
    std::vector<pollfd> polls(held.size());
    while (!stop_.load()) {
      for (std::size_t i = 0; i < held.size(); ++i) polls[i] = {held[i].fd, POLLIN, 0};
      (void)::poll(polls.data(), polls.size(), 5);
      const auto now = Clock::now();
      for (std::size_t i = 0; i < held.size(); ++i) {
        const bool due = pattern.reopen_every && now - held[i].opened >= *pattern.reopen_every;
        if (held[i].fd >= 0 && polls[i].revents == 0 && !due) continue;
        char sink[256];
        if (held[i].fd >= 0 && !due && ::recv(held[i].fd, sink, sizeof sink, MSG_DONTWAIT) > 0) continue;
        if (held[i].fd >= 0) ::close(held[i].fd);
        held[i] = open(port, pattern);
        if (held[i].fd >= 0) ++reopened_;
        else ++failed_;
      }
      if (!pattern.pause || now < next_byte) continue;
      next_byte += *pattern.pause;
      for (auto& h : held) {
        if (h.fd < 0 || h.sent + 1 >= pattern.text.size()) continue;
        if (::send(h.fd, pattern.text.data() + h.sent, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++h.sent;
      }
    }
    for (auto& h : held)
      if (h.fd >= 0) ::close(h.fd);
  }

  std::atomic<bool> stop_{false};
  std::atomic<int> holding_{0};  // threads whose holders all connected once
  std::atomic<long> reopened_{0};
  std::atomic<long> failed_{0};
  std::vector<std::thread> threads_;
};

// Lets this process open as many files as its hard limit allows (a crowd of
// callers needs a descriptor each); the soft limit now.
inline rlim_t raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
  (void)::getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

} // namespace vorn::testing
