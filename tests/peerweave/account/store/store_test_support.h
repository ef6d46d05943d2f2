#pragma once

// Temporary store roots and fresh account ids for the record store tests.
// Epochs live in one process-wide map, so every test takes ids of its own.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "temp_dir.h"

#include "peerweave/account/store_ops.h"

namespace vorn::test {

inline std::string fresh_account_id() {
  static std::atomic<unsigned> counter{1};
  char text[40];
  std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", counter.fetch_add(1), 0xabcdu);
  return text;
}

inline std::string hex_key(char digit) { return std::string(64, digit); }

inline std::string space_base(char digit = 'a') { return "peerweave/" + hex_key(digit) + "/"; }

inline std::string record_path(char space, std::initializer_list<char> keys) {
  std::string path = space_base(space) + "records";
  for (const char key : keys) path += "/" + hex_key(key);
  return path;
}

// The account and record path types only come from their parsers; the tests'
// own names always parse.
inline AccountScope scope_of(std::string_view kind, std::string_view account_id) {
  return parse_account_scope(kind, account_id).value();
}
inline StoreAccount account_of(std::string_view root, std::string_view kind, std::string_view account_id) {
  return {root, scope_of(kind, account_id)};
}
inline RecordPath checked(std::string_view path) { return parse_record_path(path).value(); }

inline StoreBytes bytes_of(std::string_view text) { return StoreBytes(text.begin(), text.end()); }

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using TempDir = vorn::testing::TempDir;

// This test program's own path, or empty.
inline std::string self_path() {
  char self[4096];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  return length > 0 ? std::string(self, static_cast<std::size_t>(length)) : std::string();
}

// Starts `argv` (fork and exec) with `env` added to this environment, less
// gtest's sharding variables (a child told to run one shard of its filter
// could run none of it and still pass); its stdin and stdout are the given
// descriptors unless -1. Everything the child needs is built before the
// fork. The child's pid, or -1.
inline pid_t spawn(std::vector<std::string> argv_text, const std::vector<std::string>& env, int stdin_fd = -1,
                   int stdout_fd = -1) {
  if (argv_text.empty() || argv_text[0].empty()) return -1;
  std::vector<std::string> env_text = env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.starts_with("GTEST_SHARD_INDEX=") || text.starts_with("GTEST_TOTAL_SHARDS=")) continue;
    env_text.emplace_back(text);
  }
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (stdin_fd >= 0) ::dup2(stdin_fd, STDIN_FILENO);
    if (stdout_fd >= 0) ::dup2(stdout_fd, STDOUT_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// Runs this test program again with only the tests that `filter` names,
// disabled ones included (see `spawn`).
inline pid_t spawn_self(const std::string& filter, const std::vector<std::string>& env, int stdin_fd = -1,
                        int stdout_fd = -1) {
  return spawn({self_path(), "--gtest_filter=" + filter, "--gtest_also_run_disabled_tests"}, env, stdin_fd,
               stdout_fd);
}

} // namespace vorn::test
