#pragma once

// A tiny HTTP/1.1 server on 127.0.0.1 for the download tests: each connection
// is served on its own thread by a handler that writes the raw response.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vorn::general_testing {

class LoopbackHttpServer {
 public:
  // Called with the connected socket and the request path; closes after.
  using Handler = std::function<void(int fd, const std::string& path)>;

  explicit LoopbackHttpServer(Handler handler);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  [[nodiscard]] std::string url(std::string_view path) const;
  [[nodiscard]] int port() const { return port_; }

  static void send_text(int fd, std::string_view text);

 private:
  void accept_loop();

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
};

} // namespace vorn::general_testing
