/*
 * Loads reference arrays for tests: it reads a whole file as bytes, reinterprets them as doubles
 * and, for complex data, pairs neighbouring doubles into real and imaginary parts.
 */
#pragma once

// Reads the committed NumPy reference files (raw little-endian float64) that
// fixtures/make_fft_fixtures.py writes.

#include <complex>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorn::denoise::test {

inline std::vector<double> read_f64(const std::string& name) {
  const char* root = std::getenv("VORN_SOURCE_DIR");
  const std::string path =
      std::string(root ? root : ".") + "/tests/denoise/fixtures/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + path);
  std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<double> values(bytes.size() / sizeof(double));
  // Copies the bytes instead of casting the pointer, which keeps alignment and aliasing rules. The
  // count rounds down, so 20 bytes would give two values and leave four bytes unread.
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(double));
  return values;
}

inline std::vector<std::complex<double>> read_c128(const std::string& name) {
  const std::vector<double> raw = read_f64(name);
  std::vector<std::complex<double>> values(raw.size() / 2);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = {raw[2 * i], raw[2 * i + 1]};
  return values;
}

} // namespace vorn::denoise::test
