#pragma once

// Key pairs and signatures made by the minisign tool itself, for the update
// signature tests.

#include <cstdlib>
#include <filesystem>
#include <string>

namespace vorn::testing {

// Single-quotes `text` for a shell command line.
inline std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline int run_quietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// A password-less key pair at `pub` and `sec`; whether minisign made it.
[[nodiscard]] inline bool make_minisign_keys(const std::filesystem::path& pub, const std::filesystem::path& sec) {
  return run_quietly("minisign -G -W -f -p " + shell_quote(pub.string()) + " -s " + shell_quote(sec.string())) == 0;
}

// Signs `file` with `sec` into `signature` (prehashed unless `legacy`) under
// this trusted comment; whether minisign signed it.
[[nodiscard]] inline bool minisign_sign(const std::filesystem::path& sec, const std::filesystem::path& file,
                                        const std::filesystem::path& signature, const std::string& comment,
                                        bool legacy = false) {
  return run_quietly(std::string("minisign -S") + (legacy ? " -l" : "") + " -s " + shell_quote(sec.string()) + " -m " +
                     shell_quote(file.string()) + " -x " + shell_quote(signature.string()) + " -t " +
                     shell_quote(comment)) == 0;
}

} // namespace vorn::testing
