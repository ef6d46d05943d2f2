#pragma once

// Scrubbing of text that leaves the process in a report or a log: secret
// values after known keys (`token=`, `"password": ...`, `Authorization:`),
// OAuth `code`/`state` query values, bearer credentials, cookie headers,
// JWT-like tokens and the user's home directory. Works line by line and only
// ever cuts at UTF-8 character boundaries. Pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>

namespace vorn {

inline constexpr const char* kRedacted = "<redacted>";
inline constexpr const char* kRedactedJwt = "<redacted-jwt>";
inline constexpr std::size_t kMinHomeLength = 4;
inline constexpr std::size_t kMinJwtLength = 16;

// `HOME`, or `USERPROFILE` when `HOME` is unset; absent when shorter than 4
// bytes (a short `HOME` disables the home step).
[[nodiscard]] std::optional<std::string> scrub_home_dir();

// Scrubs with the process's home directory. Lines are joined with "\n"; the
// result has no final newline and no carriage returns before newlines.
[[nodiscard]] std::string scrub_report_text(std::string_view text);
[[nodiscard]] std::string scrub_report_text(std::string_view text,
                                            const std::optional<std::string>& home);

// One line with the values of secret keys replaced by "<redacted>".
[[nodiscard]] std::string redact_secret_values(std::string_view line);

} // namespace vorn
