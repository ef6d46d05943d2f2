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

} // namespace vorn::test
