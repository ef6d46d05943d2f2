#include "crash_report/scrub.h"

#include <array>
#include <cstdlib>

#include "records/run_files.h"
#include "vorn/core/text.h"
#include "vorn/core/utf8.h"

namespace vorn {

namespace {

constexpr std::array<std::string_view, 16> kSecretKeys = {
    "token",         "ticket",           "authorization",      "password",
    "secret",        "refresh_token",    "access_token",       "api_key",
    "apikey",        "signature",        "x-amz-signature",    "x-amz-credential",
    "authorization_code", "code_verifier", "id_token",
    // Cookie headers carry session credentials as their whole value.
    "cookie",
};

// Authorization schemes whose credential follows after white space.
constexpr std::array<std::string_view, 5> kAuthSchemes = {"bearer", "basic", "digest", "negotiate",
                                                          "token"};

struct Char {
  std::size_t len;
  std::uint32_t cp;  // U+FFFD for an invalid byte
};

Char char_at(std::string_view s, std::size_t pos) {
  if (const auto decoded = core::decode_utf8_scalar(s.substr(pos))) return {decoded->length, decoded->value};
  return {1, 0xFFFD};
}

bool is_space(std::uint32_t cp) { return core::is_unicode_white_space(cp); }

bool ends_value(std::uint32_t cp) {
  return is_space(cp) || cp == '"' || cp == '\'' || cp == '#' || cp == '&' || cp == ')' ||
         cp == ',' || cp == '}';
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::size_t value_end(std::string_view line, std::size_t pos) {
  while (pos < line.size()) {
    const auto c = char_at(line, pos);
    if (ends_value(c.cp)) break;
    pos += c.len;
  }
  return pos;
}

std::size_t skip_blanks(std::string_view line, std::size_t pos) {
  while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
  return pos;
}

// Separator position of an OAuth query key ("code=", "state=") that starts a
// query parameter at `pos`.
std::optional<std::size_t> query_key_separator(std::string_view lower, std::size_t pos) {
  const bool after_delim = pos > 0 && (lower[pos - 1] == '?' || lower[pos - 1] == '&' || lower[pos - 1] == '#');
  const bool after_amp_entity = pos >= 5 && lower.substr(pos - 5, 5) == "&amp;";
  if (!after_delim && !after_amp_entity) return std::nullopt;
  const auto rest = lower.substr(pos);
  if (rest.starts_with("code=")) return pos + 4;
  if (rest.starts_with("state=")) return pos + 5;
  return std::nullopt;
}

struct KeyMatch {
  std::size_t separator;
  std::string_view key;
};

std::optional<KeyMatch> secret_key_at(std::string_view lower, std::size_t pos) {
  const auto rest = lower.substr(pos);
  for (const auto key : kSecretKeys) {
    if (!rest.starts_with(key)) continue;
    std::size_t j = pos + key.size();
    while (j < lower.size()) {
      const auto c = char_at(lower, j);
      if (!is_space(c.cp) && c.cp != '"' && c.cp != '\'') break;
      j += c.len;
    }
    if (j < lower.size() && (lower[j] == ':' || lower[j] == '=')) return KeyMatch{j, key};
  }
  return std::nullopt;
}

bool is_auth_scheme(std::string_view lower_word) {
  for (const auto scheme : kAuthSchemes) {
    if (lower_word == scheme) return true;
  }
  return false;
}

// Writes the value that starts at `pos` (redacted when not empty) and returns
// the position after it. A scheme word followed by a credential keeps the
// scheme and redacts the credential.
std::size_t write_value(std::string_view line, std::string_view lower, std::size_t pos,
                        std::string& out) {
  const std::size_t end = value_end(line, pos);
  if (end == pos) return pos;
  if (is_auth_scheme(lower.substr(pos, end - pos))) {
    const std::size_t cred = skip_blanks(line, end);
    const std::size_t cred_end = value_end(line, cred);
    if (cred > end && cred_end > cred) {
      out.append(line.substr(pos, cred - pos));
      out.append(kRedacted);
      return cred_end;
    }
  }
  out.append(kRedacted);
  return end;
}

// A cookie header's value is the rest of the line, or up to the closing quote
// when it is quoted.
std::size_t write_cookie_value(std::string_view line, std::size_t pos, char quote, std::string& out) {
  std::size_t end = line.size();
  if (quote != 0) {
    const auto close = line.find(quote, pos);
    if (close != std::string_view::npos) end = close;
  }
  if (end > pos) out.append(kRedacted);
  return end;
}

// "Bearer <credential>" outside a key: keep the word, redact the credential.
std::optional<std::size_t> bearer_at(std::string_view line, std::string_view lower, std::size_t pos,
                                     std::string& out) {
  if (!lower.substr(pos).starts_with("bearer")) return std::nullopt;
  if (pos > 0 && is_ascii_alnum(line[pos - 1])) return std::nullopt;
  const std::size_t cred = skip_blanks(line, pos + 6);
  if (cred == pos + 6) return std::nullopt;
  const std::size_t end = value_end(line, cred);
  if (end == cred) return std::nullopt;
  out.append(line.substr(pos, cred - pos));
  out.append(kRedacted);
  return end;
}

std::string redact_tokens(std::string line) {
  std::size_t search = 0;
  while (true) {
    const auto at = line.find("eyJ", search);
    if (at == std::string::npos) return line;
    std::size_t end = at;
    while (end < line.size() && (is_ascii_alnum(line[end]) || line[end] == '-' || line[end] == '.' ||
                                 line[end] == '_')) {
      ++end;
    }
    if (end - at >= kMinJwtLength) {
      line.replace(at, end - at, kRedactedJwt);
      search = at + std::string_view(kRedactedJwt).size();
    } else {
      search = end;
    }
  }
}

std::string replace_home(std::string line, const std::string& home) {
  std::string out;
  std::size_t from = 0;
  while (true) {
    const auto at = line.find(home, from);
    if (at == std::string::npos) break;
    out.append(line, from, at - from);
    out.push_back('~');
    from = at + home.size();
  }
  out.append(line, from, std::string::npos);
  return out;
}

} // namespace

std::optional<std::string> scrub_home_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) home = std::getenv("USERPROFILE");
  if (home == nullptr) return std::nullopt;
  std::string text = utf8_lossy(home);
  if (text.size() < kMinHomeLength) return std::nullopt;
  return text;
}

std::string redact_secret_values(std::string_view line) {
  const std::string lower = ascii_lower(line);
  std::string out;
  out.reserve(line.size());
  std::size_t pos = 0;
  while (pos < line.size()) {
    std::optional<std::size_t> sep = query_key_separator(lower, pos);
    bool cookie = false;
    if (!sep) {
      if (const auto match = secret_key_at(lower, pos)) {
        sep = match->separator;
        cookie = match->key == "cookie";
      }
    }
    if (!sep) {
      if (const auto after = bearer_at(line, lower, pos, out)) {
        pos = *after;
        continue;
      }
      const auto c = char_at(line, pos);
      out.append(line.substr(pos, c.len));
      pos += c.len;
      continue;
    }
    out.append(line.substr(pos, *sep + 1 - pos));
    pos = *sep + 1;
    char quote = 0;
    while (pos < line.size() &&
           (line[pos] == '\t' || line[pos] == ' ' || line[pos] == '"' || line[pos] == '\'')) {
      if (line[pos] == '"' || line[pos] == '\'') quote = line[pos];
      out.push_back(line[pos]);
      ++pos;
    }
    pos = cookie ? write_cookie_value(line, pos, quote, out) : write_value(line, lower, pos, out);
  }
  return out;
}

std::string scrub_report_text(std::string_view text) { return scrub_report_text(text, scrub_home_dir()); }

std::string scrub_report_text(std::string_view text, const std::optional<std::string>& home) {
  std::string out;
  std::size_t start = 0;
  bool first = true;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    const bool last = nl == std::string_view::npos;
    if (last) nl = text.size();
    std::string_view line = text.substr(start, nl - start);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string scrubbed = redact_tokens(redact_secret_values(line));
    if (home && home->size() >= kMinHomeLength) scrubbed = replace_home(std::move(scrubbed), *home);
    if (!first) out.push_back('\n');
    out += scrubbed;
    first = false;
    start = nl + 1;
  }
  return out;
}

} // namespace vorn
