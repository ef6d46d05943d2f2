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

#include "peerweave_store/store_ops.h"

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

inline StoreBytes bytes_of(std::string_view text) { return StoreBytes(text.begin(), text.end()); }

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pwstore-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

} // namespace vorn::test
