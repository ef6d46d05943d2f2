#pragma once

// Bridging loopback-only ICE by hand, as the private transport does: parse
// gathered candidates, listen on loopback for the active side, copy bytes.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "peers.h"
#include "vorn/core/unique_fd.h"

namespace vorn::media_bindings::testing {

struct CandidateLine {
  std::string address;
  int port = 0;
  std::string protocol;
  std::string tcptype;
};

inline CandidateLine parse(const std::string& line) {
  // candidate:<foundation> <component> <protocol> <priority> <address> <port> typ <type> [tcptype <t>] ...
  std::istringstream in(line);
  std::string token;
  std::vector<std::string> tokens;
  while (in >> token) tokens.push_back(token);
  CandidateLine c;
  if (tokens.size() < 8) return c;
  c.protocol = tokens[2];
  c.address = tokens[4];
  c.port = std::stoi(tokens[5]);
  for (std::size_t i = 8; i + 1 < tokens.size(); ++i) {
    if (tokens[i] == "tcptype") c.tcptype = tokens[i + 1];
  }
  return c;
}

inline std::vector<CandidateLine> gathered(Peer& peer) {
  EXPECT_TRUE(peer.events->wait(kConnectTimeout, [](PeerEvents& e) { return e.gathering_complete; }));
  std::lock_guard lock(peer.events->mutex);
  std::vector<CandidateLine> lines;
  for (const auto& candidate : peer.events->candidates) lines.push_back(parse(candidate.candidate));
  return lines;
}

inline int passive_port(const std::vector<CandidateLine>& lines, const std::string& address) {
  for (const auto& line : lines) {
    if (line.address == address && line.tcptype == "passive") return line.port;
  }
  return 0;
}

inline core::UniqueFd listen_on_loopback(std::uint16_t& port) {
  core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(fd.get(), 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

// Copies bytes both ways until either side closes or the bridge is stopped.
class Bridge {
 public:
  Bridge(core::UniqueFd a, core::UniqueFd b) : a_(std::move(a)), b_(std::move(b)), thread_([this] { run(); }) {}
  ~Bridge() {
    stop_ = true;
    thread_.join();
  }
  [[nodiscard]] std::size_t copied() const { return copied_; }

 private:
  void run() {
    std::array<char, 16384> buffer{};
    while (!stop_) {
      pollfd fds[2] = {{a_.get(), POLLIN, 0}, {b_.get(), POLLIN, 0}};
      if (::poll(fds, 2, 100) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const int from = i == 0 ? a_.get() : b_.get();
        const int to = i == 0 ? b_.get() : a_.get();
        const ssize_t n = ::read(from, buffer.data(), buffer.size());
        if (n <= 0) return;
        for (ssize_t sent = 0; sent < n;) {
          const ssize_t w = ::write(to, buffer.data() + sent, static_cast<std::size_t>(n - sent));
          if (w <= 0) return;
          sent += w;
        }
        copied_ += static_cast<std::size_t>(n);
      }
    }
  }

  core::UniqueFd a_, b_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> copied_{0};
  std::thread thread_;
};

} // namespace vorn::media_bindings::testing
