#include "vorn/core/semver.h"

#include <charconv>
#include <vector>

namespace vorn::core {

namespace {

[[nodiscard]] bool parse_number(std::string_view text, std::uint64_t& out) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

[[nodiscard]] bool all_digits(std::string_view text) {
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return !text.empty();
}

[[nodiscard]] std::vector<std::string_view> identifiers(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('.', start);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

[[nodiscard]] bool valid_identifiers(std::string_view text, bool numeric_rules) {
  if (text.empty()) return false;
  for (const auto part : identifiers(text)) {
    if (part.empty()) return false;
    for (const char c : part) {
      const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!alnum && c != '-') return false;
    }
    if (numeric_rules && all_digits(part) && part.size() > 1 && part[0] == '0') return false;
  }
  return true;
}

// Digit strings of any length by value: strip zeros, then length, then bytes.
[[nodiscard]] std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  const auto strip = [](std::string_view s) {
    while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
    return s;
  };
  const auto sa = strip(a);
  const auto sb = strip(b);
  if (sa.size() != sb.size()) return sa.size() <=> sb.size();
  return sa.compare(sb) <=> 0;
}

[[nodiscard]] std::strong_ordering compare_identifier_lists(std::string_view a, std::string_view b, bool build) {
  const auto ia = identifiers(a);
  const auto ib = identifiers(b);
  for (std::size_t i = 0; i < ia.size() && i < ib.size(); ++i) {
    const bool da = all_digits(ia[i]);
    const bool db = all_digits(ib[i]);
    std::strong_ordering order = std::strong_ordering::equal;
    if (da && db) {
      order = compare_numeric(ia[i], ib[i]);
      // Equal values: the longer text (more leading zeros) is greater.
      if (order == 0 && build) order = ia[i].size() <=> ib[i].size();
    } else if (da != db) {
      order = da ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      order = ia[i].compare(ib[i]) <=> 0;
    }
    if (order != 0) return order;
  }
  return ia.size() <=> ib.size();
}

} // namespace

Expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
  const auto fail = [&] { return unexpected("invalid semantic version \"" + std::string(text) + "\""); };
  SemanticVersion v;
  std::string_view core_part = text;
  if (const auto plus = core_part.find('+'); plus != std::string_view::npos) {
    v.build_metadata = std::string(core_part.substr(plus + 1));
    if (!valid_identifiers(v.build_metadata, false)) return fail();
    core_part = core_part.substr(0, plus);
  }
  if (const auto dash = core_part.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(core_part.substr(dash + 1));
    if (!valid_identifiers(v.pre_release, true)) return fail();
    core_part = core_part.substr(0, dash);
  }
  const auto dot1 = core_part.find('.');
  const auto dot2 = dot1 == std::string_view::npos ? dot1 : core_part.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return fail();
  if (!parse_number(core_part.substr(0, dot1), v.major) ||
      !parse_number(core_part.substr(dot1 + 1, dot2 - dot1 - 1), v.minor) ||
      !parse_number(core_part.substr(dot2 + 1), v.patch)) {
    return fail();
  }
  return v;
}

std::string to_string(const SemanticVersion& v) {
  std::string out = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  if (!v.pre_release.empty()) out += "-" + v.pre_release;
  if (!v.build_metadata.empty()) out += "+" + v.build_metadata;
  return out;
}

std::strong_ordering compare_versions(const SemanticVersion& a, const SemanticVersion& b) {
  if (a.major != b.major) return a.major <=> b.major;
  if (a.minor != b.minor) return a.minor <=> b.minor;
  if (a.patch != b.patch) return a.patch <=> b.patch;
  if (a.pre_release.empty() != b.pre_release.empty()) {
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (!a.pre_release.empty()) {
    if (auto order = compare_identifier_lists(a.pre_release, b.pre_release, false); order != 0) return order;
  }
  if (a.build_metadata.empty() != b.build_metadata.empty()) {
    return a.build_metadata.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  if (a.build_metadata.empty()) return std::strong_ordering::equal;
  return compare_identifier_lists(a.build_metadata, b.build_metadata, true);
}

} // namespace vorn::core
