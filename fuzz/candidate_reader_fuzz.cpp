// Our reader of the WebRTC kit's candidate form, on arbitrary text: its
// verdict must be the one of the kit's reading written out plainly (split at
// every space into strings, numbers through strtoll and strtoull as the kit
// reads them), and taking the candidate lines out of a description must
// take exactly the whole lines a plain line-by-line pass takes, leaving
// nothing for a second pass.

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "peerweave/direct/signals.h"

namespace {

using namespace vorn::peerweave;

template <typename T>
bool plain_number(const std::string& field) {
  if (field.empty() || !(std::isdigit(static_cast<unsigned char>(field[0])) || field[0] == '-')) return false;
  char* end = nullptr;
  errno = 0;
  if constexpr (std::is_signed_v<T>) {
    const long long value = std::strtoll(field.c_str(), &end, 10);
    if (end != field.c_str() + field.size() || errno != 0) return false;
    return value >= std::numeric_limits<T>::min() && value <= std::numeric_limits<T>::max();
  } else {
    const unsigned long long value = std::strtoull(field.c_str(), &end, 10);
    if (end != field.c_str() + field.size() || errno != 0) return false;
    if (field[0] == '-' && value != 0) return false;
    return value <= std::numeric_limits<T>::max();
  }
}

bool plain_port(const std::string& field) {
  if (!plain_number<int>(field)) return false;
  const long value = std::strtol(field.c_str(), nullptr, 10);
  return value >= 0 && value <= 65535;
}

std::string lowered(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool plain_reads(const std::string& text) {
  if (text.find('\n') != std::string::npos) return false;
  const auto colon = text.find(':');
  if (colon == std::string::npos || text.substr(0, colon) != "candidate") return false;
  std::size_t from = colon + 1;
  while (from < text.size() && text[from] == ':') ++from;
  const std::string value = text.substr(from);
  std::vector<std::string> f;
  std::size_t last = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == ' ') {
      f.push_back(value.substr(last, i - last));
      last = i + 1;
    }
  }
  f.push_back(value.substr(last));
  if (f.size() < 8 || f[6] != "typ") return false;
  if (!plain_number<int>(f[1]) || !plain_number<std::uint32_t>(f[3]) || !plain_port(f[5])) return false;
  const std::string transport = lowered(f[2]);
  if (transport != "udp" && transport != "tcp" && transport != "ssltcp") return false;
  const bool tcp = transport != "udp";
  if (f[7] != "host" && f[7] != "srflx" && f[7] != "relay" && f[7] != "prflx") return false;
  std::size_t at = 8;
  if (f.size() >= at + 2 && f[at] == "raddr") at += 2;
  if (f.size() >= at + 2 && f[at] == "rport") {
    if (!plain_port(f[at + 1])) return false;
    at += 2;
  }
  if (f.size() >= at + 2 && f[at] == "tcptype") {
    if (f[at + 1] != "active" && f[at + 1] != "passive" && f[at + 1] != "so") return false;
    if (!tcp) return false;
    at += 2;
  }
  for (std::size_t i = at; i + 1 < f.size(); ++i) {
    if (f[i] == "generation") {
      if (!plain_number<std::uint32_t>(f[++i])) return false;
    } else if (f[i] == "network-id" || f[i] == "network-cost") {
      if (!plain_number<std::uint16_t>(f[++i])) return false;
    } else {
      ++i;
    }
  }
  return true;
}

// Line by line: after the first "m=" line, every line that ends in a line
// feed and is "a=candidate" alone or followed by ":" or a space goes, once
// the plain reading takes it.
std::optional<std::string> plain_without_candidates(const std::string& sdp) {
  std::string out;
  bool media = false;
  std::size_t start = 0;
  while (start < sdp.size()) {
    const auto lf = sdp.find('\n', start);
    if (lf == std::string::npos) {
      out += sdp.substr(start);
      break;
    }
    std::string line = sdp.substr(start, lf - start);
    const std::string whole = sdp.substr(start, lf + 1 - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("m=", 0) == 0) media = true;
    const bool attribute = line.rfind("a=candidate", 0) == 0 &&
                           (line.size() == 11 || line[11] == ':' || line[11] == ' ');
    if (media && attribute) {
      if (!plain_reads(line.substr(2))) return std::nullopt;
    } else {
      out += whole;
    }
    start = lf + 1;
  }
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // As a candidate, with and without the prefix the forms require.
  for (const std::string& candidate : {text, "candidate:" + text}) {
    if (kit_reads_candidate(candidate) != plain_reads(candidate)) __builtin_trap();
  }
  // As a description: the same text as the plain one, and nothing is left
  // to take out.
  const auto rest = sdp_without_section_candidates(text);
  const auto plain = plain_without_candidates(text);
  if (rest.has_value() != plain.has_value() || (rest && *rest != *plain)) __builtin_trap();
  if (rest) {
    const auto again = sdp_without_section_candidates(*rest);
    if (!again || *again != *rest) __builtin_trap();
  }
  return 0;
}
