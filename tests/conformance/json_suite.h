#pragma once

// JSONTestSuite's parsing files as (name, bytes) pairs, read from the vendored
// copy under tests/conformance/ in the source tree.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace vorn::conformance {

struct JsonSuiteFile {
  std::string name;   // without ".json"
  std::string bytes;  // the file as it is, NUL bytes and all
};

inline std::filesystem::path conformance_dir() {
  const char* source = std::getenv("VORN_SOURCE_DIR");
  return std::filesystem::path(source != nullptr ? source : ".") / "tests" / "conformance";
}

inline std::vector<JsonSuiteFile> json_suite_files() {
  std::vector<JsonSuiteFile> files;
  for (const auto& entry : std::filesystem::directory_iterator(conformance_dir() / "json-suite" / "test_parsing")) {
    if (entry.path().extension() != ".json") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files.push_back({entry.path().stem().string(),
                     std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())});
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return files;
}

} // namespace vorn::conformance
