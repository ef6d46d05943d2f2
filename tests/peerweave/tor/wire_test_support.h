#pragma once

// Helpers of the Peerweave wire tests: running a coroutine to its end on a
// private io_context, an in-memory byte stream, child processes stopped by
// pid, and the shell output of oracle programs.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "loopback_port.h"
#include "peerweave/tor/byte_stream.h"

extern char** environ;

namespace vorn::peerweave::testing {

// Runs `make()`'s awaitable on a fresh io_context until it and everything it
// started are done, and gives its value.
template <typename Make>
auto run_to_end(Make make) {
  boost::asio::io_context context;
  using T = typename decltype(make())::value_type;
  std::optional<T> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(
      context,
      [&]() -> boost::asio::awaitable<void> {
        auto operation = make();
        result.emplace(co_await std::move(operation));
      },
      [&](std::exception_ptr error) { failure = error; });
  context.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

// Bytes to read, handed out at most `chunk` at a time; writes are kept.
class MemoryStream final : public ByteStream {
 public:
  explicit MemoryStream(std::vector<std::uint8_t> input, std::size_t chunk = SIZE_MAX)
      : input_(std::move(input)), chunk_(chunk) {}

  boost::asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    const std::size_t count = std::min({buffer.size(), input_.size() - taken_, chunk_});
    std::copy_n(input_.begin() + static_cast<std::ptrdiff_t>(taken_), count, buffer.begin());
    taken_ += count;
    co_return count;
  }
  boost::asio::awaitable<IoResult<void>> write_all(std::span<const std::uint8_t> bytes) override {
    written_.insert(written_.end(), bytes.begin(), bytes.end());
    co_return IoResult<void>{};
  }
  boost::asio::awaitable<IoResult<void>> flush() override {
    ++flushes_;
    co_return IoResult<void>{};
  }

  [[nodiscard]] std::size_t taken() const { return taken_; }
  [[nodiscard]] const std::vector<std::uint8_t>& written() const { return written_; }
  [[nodiscard]] int flushes() const { return flushes_; }

 private:
  std::vector<std::uint8_t> input_;
  std::size_t chunk_;
  std::size_t taken_ = 0;
  std::vector<std::uint8_t> written_;
  int flushes_ = 0;
};

// What `command` (run by /bin/sh) wrote on its standard output.
inline std::string shell_output(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("popen failed: " + command);
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
  ::pclose(pipe);
  return output;
}

// One child program, its output appended to `log`, killed and reaped by pid
// when it goes out of scope.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  ~ChildProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      wait();
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits for the child to end; its exit status (-1 when killed by a signal).
  int wait() {
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

using vorn::testing::free_loopback_port;

// Polls until something accepts on 127.0.0.1:port; whether it did within
// the guard (a guard against a server that never starts, not a measure).
inline bool wait_for_listener(unsigned short port) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    boost::asio::io_context context;
    boost::asio::ip::tcp::socket socket(context);
    boost::system::error_code error;
    socket.connect({boost::asio::ip::address_v4::loopback(), port}, error);
    if (!error) return true;
    ::usleep(50'000);
  }
  return false;
}

inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// The answers of device_oracle.py (PyNaCl in a child python3) to `requests`.
inline nlohmann::json run_device_oracle(const nlohmann::json& requests) {
  std::string path = (std::filesystem::temp_directory_path() / "vorn-oracle-XXXXXX").string();
  const int fd = ::mkstemp(path.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  const std::string text = requests.dump();
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!written) throw std::runtime_error("cannot write oracle requests");
  const std::string output = shell_output(std::string("/usr/bin/python3 ") + VORN_DEVICE_ORACLE + " < " + path);
  std::filesystem::remove(path);
  return nlohmann::json::parse(output);
}

} // namespace vorn::peerweave::testing
