#pragma once

// What the Maxine runtime tests share: a test CA and nginx serving a release
// directory over TLS on 127.0.0.1 (with a slow location and an access log
// that shows Range headers), the zip maker, a host over a private data
// directory that records its events, and command output.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "denoise/maxine_runtime/layout.h"
#include "temp_dir.h"
#include "tls_nginx.h"

namespace vorn::maxine_testing {

namespace fs = std::filesystem;

inline std::string source_dir() {
  const char* dir = std::getenv("VORN_SOURCE_DIR");
  return dir != nullptr ? dir : VORN_SOURCE_DIR_FALLBACK;
}

inline std::string zip_tool() { return source_dir() + "/tests/denoise/maxine_runtime/make_zips.py"; }

// Runs a shell command; its standard output, or "" with a test failure.
inline std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "popen " << command;
    return out;
  }
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << command << "\n" << out;
  return out;
}

// nginx with TLS from a test CA on 127.0.0.1, serving `root()`; files under
// "/slow/" come from the same directory at `slow_rate` bytes a second.
class ReleaseServer {
 public:
  explicit ReleaseServer(std::string slow_rate = "100k")
      : port_(testing::free_loopback_port()), slow_rate_(std::move(slow_rate)) {
    fs::create_directories(root());
    fs::create_directories(dir_ / "logs");
    EXPECT_TRUE(testing::make_test_ca(dir_.path(), "Vorn Maxine Test CA"));
    std::ofstream(dir_ / "nginx.conf") << config();
    start();
  }
  ~ReleaseServer() { stop(); }

  void start() {
    if (!nginx_.start(dir_.path(), dir_ / "nginx.conf", port_)) {
      ADD_FAILURE() << "nginx did not start: " << testing::read_all(dir_ / "logs" / "error.log");
    }
  }

  // Ends it at once, cutting transfers in flight.
  void stop() { nginx_.stop(SIGKILL); }

  [[nodiscard]] std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] fs::path root() const { return dir_ / "root"; }
  [[nodiscard]] fs::path release_dir() const { return root() / "maxine-runtime" / "v2.1.0"; }
  [[nodiscard]] std::string ca_file() const { return (dir_ / "ca.pem").string(); }
  [[nodiscard]] fs::path certificate() const { return dir_ / "server.pem"; }
  [[nodiscard]] fs::path key() const { return dir_ / "server.key"; }
  // Lines "uri status range user-agent".
  [[nodiscard]] std::vector<std::string> access_lines() const {
    std::vector<std::string> lines;
    std::ifstream in(dir_ / "logs" / "access.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  void clear_access_log() const { std::ofstream(dir_ / "logs" / "access.log", std::ios::trunc); }

 private:
  [[nodiscard]] std::string config() const {
    const auto d = dir_.path().string();
    return "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d + "/nginx.pid;\nerror_log " + d +
           "/logs/error.log;\nevents { worker_connections 64; }\nhttp {\n"
           "  log_format maxine '$uri $status \"$http_range\" \"$http_user_agent\"';\n"
           "  access_log " + d + "/logs/access.log maxine;\n"
           "  client_body_temp_path " + d + "/tmp_body; proxy_temp_path " + d + "/tmp_proxy;\n"
           "  fastcgi_temp_path " + d + "/tmp_fcgi; uwsgi_temp_path " + d + "/tmp_uwsgi; scgi_temp_path " + d +
           "/tmp_scgi;\n  types { application/zip zip; application/json json; }\n"
           "  server {\n    listen 127.0.0.1:" + std::to_string(port_) + " ssl;\n"
           "    ssl_certificate " + d + "/server.pem;\n    ssl_certificate_key " + d + "/server.key;\n"
           "    root " + d + "/root;\n"
           "    location /slow/ { alias " + d + "/root/maxine-runtime/v2.1.0/; limit_rate " + slow_rate_ + "; }\n"
           "    location /norange/ { alias " + d + "/root/maxine-runtime/v2.1.0/; max_ranges 0; }\n"
           "  }\n}\n";
  }

  testing::TempDir dir_;
  std::uint16_t port_;
  std::string slow_rate_;
  testing::NginxProcess nginx_;
};

// A host over a private data directory whose events are kept.
class RecordingHost {
 public:
  RecordingHost() {
    host_.app_data_dir = [dir = data_dir()]() -> core::DirResult { return dir; };
    host_.emit = [this](std::string_view event, const nlohmann::json& payload) {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(event), payload, std::chrono::system_clock::now()});
    };
  }

  struct Event {
    std::string name;
    nlohmann::json payload;
    std::chrono::system_clock::time_point at;
  };

  [[nodiscard]] maxine::MaxineHost& host() { return host_; }
  [[nodiscard]] fs::path data_dir() const { return dir_ / "data"; }
  [[nodiscard]] fs::path runtime_dir() const { return data_dir() / "maxine-runtime"; }
  [[nodiscard]] std::vector<Event> events(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    for (const auto& event : events_) {
      if (event.name == name) out.push_back(event);
    }
    return out;
  }
  void clear_events() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  testing::TempDir dir_;
  maxine::MaxineHost host_;
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

} // namespace vorn::maxine_testing
