#pragma once

// nginx over TLS on 127.0.0.1 for download tests: a throw-away certificate
// authority and a server certificate for IP 127.0.0.1 that it signs, a free
// loopback port, and an nginx process running a test's own configuration,
// stopped by its pid.

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <vorn/core/proc_sockets.h>

#include "loopback_port.h"

namespace vorn::testing {

// Writes ca.key/ca.pem (subject "/CN=`ca_name`") and server.key/server.pem
// (P-256, valid two days) into `dir`; whether openssl made them all.
[[nodiscard]] inline bool make_test_ca(const std::filesystem::path& dir, const std::string& ca_name,
                                       const std::string& subject_alt_names = "IP:127.0.0.1") {
  const std::string command =
      "cd '" + dir.string() + "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
      "-keyout ca.key -out ca.pem -days 2 -subj '/CN=" + ca_name + "' && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr "
      "-subj '/CN=127.0.0.1' && printf 'subjectAltName=" + subject_alt_names + "\\n' > san.ext && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
      "-extfile san.ext";
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Whether something accepts TCP connections on 127.0.0.1:`port`.
inline bool loopback_port_answers(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return up;
}

// Whether process `pid` holds a socket listening on `port`: a port another
// program took in the meantime answers too.
inline bool process_listens_on(pid_t pid, std::uint16_t port) {
  const std::string process = std::to_string(pid);
  for (const auto& line : core::tcp_socket_lines(process)) {
    if (line.listening && line.local_port == port && core::process_holds_socket(process, line.inode)) return true;
  }
  return false;
}

// nginx in the foreground with prefix `prefix` and configuration `conf`
// (which must say "daemon off;" and listen on `port`).
class NginxProcess {
 public:
  NginxProcess() = default;
  ~NginxProcess() { stop(SIGTERM); }
  NginxProcess(const NginxProcess&) = delete;
  NginxProcess& operator=(const NginxProcess&) = delete;

  // Starts it and waits (up to 10 s) until it listens on `port`; whether it
  // did (false at once when it exits, say because the port was taken).
  bool start(const std::filesystem::path& prefix, const std::filesystem::path& conf, std::uint16_t port) {
    const std::string prefix_dir = prefix.string() + "/";
    const std::string conf_path = conf.string();
    // /usr/sbin is not on every user's PATH.
    const char* program = std::filesystem::exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : "nginx";
    const char* argv[] = {"nginx", "-p", prefix_dir.c_str(), "-c", conf_path.c_str(), nullptr};
    // The server keeps the real clock when a test moves the calendar: the moved
    // date is the user's machine, and under libfaketime nginx's rate limit now
    // and then lets a whole file through at once.
    std::vector<char*> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      if (text.starts_with("LD_PRELOAD=") || text.starts_with("FAKETIME") || text.starts_with("NO_FAKE_STAT=")) continue;
      environment.push_back(*entry);
    }
    environment.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      // A test that crashes takes its nginx along (which also holds the test's output open).
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::execvpe(program, const_cast<char* const*>(argv), environment.data());
      ::_exit(127);
    }
    for (int attempt = 0; attempt < 500; ++attempt) {
      if (process_listens_on(pid_, port)) return true;
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Sends `signal` (SIGKILL cuts transfers in flight) and reaps it. Without a
  // master process nginx can miss a signal that lands between its check of the
  // flag the handler sets and its next wait for events, and then sleeps on
  // (seen on a loaded machine): so the signal is sent again each time 200 ms
  // pass without an exit, and after 10 s the process is killed.
  void stop(int signal) {
    if (pid_ <= 0) return;
    const int exits = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    ::kill(pid_, signal);
    for (int round = 0; exits >= 0 && round < 50; ++round) {
      pollfd exited{exits, POLLIN, 0};
      if (::poll(&exited, 1, 200) > 0) break;
      ::kill(pid_, signal);
    }
    if (exits < 0 || ::waitpid(pid_, nullptr, WNOHANG) != pid_) {
      if (exits >= 0) ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (exits >= 0) ::close(exits);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

} // namespace vorn::testing
