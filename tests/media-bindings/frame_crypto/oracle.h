#pragma once

// The oracle child process: python3-cryptography under Debian's interpreter,
// reading and writing frames from the frame format alone (oracle.py).

#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "temp_dir.h"

namespace vorn::media_bindings::testing {

// Runs the oracle on a list of operations and returns its answers.
inline nlohmann::json run_oracle(const nlohmann::json& operations) {
  vorn::testing::TempDir dir;
  const auto request = dir / "request.json";
  {
    std::FILE* file = std::fopen(request.c_str(), "w");
    const std::string text = operations.dump();
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
  }
  const std::string command =
      std::string(VORN_SYSTEM_PYTHON3) + " " + VORN_FRAME_ORACLE + " < " + request.string();
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return nullptr;
  std::string answer;
  char buffer[65536];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) answer.append(buffer, n);
  const int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << answer;
  return nlohmann::json::parse(answer, nullptr, false);
}

} // namespace vorn::media_bindings::testing
