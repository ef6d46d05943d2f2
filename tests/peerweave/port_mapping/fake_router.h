#pragma once

// Scripted routers for the controller tests: a UDP responder on the router's
// port 5351 whose answers a test writes per request, and a UPnP IGD (SSDP
// answer plus an HTTP server for the description and SOAP actions).

#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorn::testing {

using Bytes = std::vector<std::uint8_t>;

inline sockaddr_in socket_address(const char* address, std::uint16_t port) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  inet_pton(AF_INET, address, &out.sin_addr);
  return out;
}

// A scripted router answers at once, as a router does. The controller's waits
// for an answer (0.3 and 0.55 s, 0.85 s for HTTP, 0.95 s for SSDP) are the
// product's own deadlines on the real clock, and on a loaded machine, under the
// sanitizers, a responder thread of the ordinary class could sleep through
// them. So each responder thread takes the real-time class where the process
// may (the namespaced test runs as root); elsewhere it stays as it is.
inline void answer_promptly() {
  sched_param param{};
  param.sched_priority = 1;
  (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

// Answers each datagram to (address, port) with what `script` returns.
class UdpResponder {
 public:
  using Script = std::function<std::vector<Bytes>(const Bytes& request)>;

  // With `group`, listens on any address for that multicast group (joined on
  // `address`) and answers from a socket of its own bound to `address`.
  UdpResponder(const char* address, std::uint16_t port, Script script, const char* group = nullptr)
      : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd_, IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
    auto local = socket_address(group ? "0.0.0.0" : address, port);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) std::abort();
    reply_fd_ = fd_;
    if (group) {
      ip_mreq membership{};
      inet_pton(AF_INET, group, &membership.imr_multiaddr);
      inet_pton(AF_INET, address, &membership.imr_interface);
      if (::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) std::abort();
      reply_fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
      auto from = socket_address(address, 0);
      if (::bind(reply_fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) std::abort();
    }
    thread_ = std::thread([this] { run(); });
  }
  ~UdpResponder() {
    stop_ = true;
    thread_.join();
    if (reply_fd_ != fd_) ::close(reply_fd_);
    ::close(fd_);
  }

  struct Seen {
    Bytes bytes;
    int ttl = -1;
  };
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return seen_.size();
  }
  // Waits (generously) until at least `n` datagrams arrived.
  bool wait_for(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return seen_.size() >= n; });
  }
  void set_script(Script script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
  }

 private:
  void run() {
    answer_promptly();
    while (!stop_) {
      pollfd poll_fd{fd_, POLLIN, 0};
      if (::poll(&poll_fd, 1, 50) <= 0) continue;
      Bytes buffer(4096);
      sockaddr_in from{};
      iovec io{buffer.data(), buffer.size()};
      char control[64];
      msghdr message{};
      message.msg_name = &from;
      message.msg_namelen = sizeof from;
      message.msg_iov = &io;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      auto size = ::recvmsg(fd_, &message, 0);
      if (size < 0) continue;
      buffer.resize(static_cast<std::size_t>(size));
      int ttl = -1;
      for (auto* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_TTL) {
          std::memcpy(&ttl, CMSG_DATA(header), sizeof ttl);
        }
      }
      Script script;
      {
        std::lock_guard lock(mutex_);
        seen_.push_back({buffer, ttl});
        script = script_;
      }
      changed_.notify_all();
      for (const auto& answer : script(buffer)) {
        ::sendto(reply_fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
      }
    }
  }

  int fd_ = -1;
  int reply_fd_ = -1;
  Script script_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Seen> seen_;
  std::thread thread_;
};

// A tiny HTTP/1.1 server: one request per connection, answered by `handler`
// with (status, body).
class HttpResponder {
 public:
  struct Request {
    std::string head;
    std::string body;
  };
  using Handler = std::function<std::pair<int, std::string>(const Request&)>;

  HttpResponder(const char* address, std::uint16_t port, Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    auto local = socket_address(address, port);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || ::listen(fd_, 16) != 0) std::abort();
    thread_ = std::thread([this] { run(); });
  }
  ~HttpResponder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void run() {
    answer_promptly();
    while (!stop_) {
      pollfd poll_fd{fd_, POLLIN, 0};
      if (::poll(&poll_fd, 1, 50) <= 0) continue;
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) continue;
      std::string data;
      char chunk[4096];
      Request request;
      for (;;) {
        auto got = ::recv(client, chunk, sizeof chunk, 0);
        if (got <= 0) break;
        data.append(chunk, static_cast<std::size_t>(got));
        auto end = data.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        request.head = data.substr(0, end);
        std::size_t length = 0;
        auto at = lowercase(request.head).find("content-length:");
        if (at != std::string::npos) length = std::stoul(request.head.substr(at + 15));
        if (data.size() >= end + 4 + length) {
          request.body = data.substr(end + 4, length);
          break;
        }
      }
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      auto [status, body] = handler_(request);
      std::string answer = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: text/xml\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      std::size_t sent = 0;
      while (sent < answer.size()) {
        auto n = ::send(client, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(client);
    }
  }
  static std::string lowercase(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }

  int fd_ = -1;
  Handler handler_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::thread thread_;
};

} // namespace vorn::testing
