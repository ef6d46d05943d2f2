#pragma once

// A fresh directory under the system's temporary directory, removed with its
// content when the test ends; and a scoped change of one environment variable.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace vorn::testing {

class EntryTempDir {
 public:
  EntryTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vorn-entry-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~EntryTempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  EntryTempDir(const EntryTempDir&) = delete;
  EntryTempDir& operator=(const EntryTempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_text(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Sets (or, with nullopt, removes) a variable of the test process and puts
// the old state back when it goes out of scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

} // namespace vorn::testing
