/*
 * Converts protocol version lists between text such as "Link=1-3,5 Relay=2", 64-bit masks and
 * JSON. ProtocolList keeps one mask per name, in which bit v stands for version v; parse() builds
 * the masks, supports() tests a bit and to_string() writes runs of bits back as ranges. The JSON
 * functions carry the four lists as strings in that same text form, so they share its rules.
 */
#include "vorn/tor_directory/protocols.h"

#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vorn::tor_directory {

namespace {

bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_';
    if (!ok) return false;
  }
  return true;
}

core::Expected<unsigned, std::string> parse_version(std::string_view text) {
  unsigned value = 0;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // from_chars accepts no plus sign or leading blank, and the end pointer test refuses anything
  // after the number.
  if (text.empty() || ec != std::errc() || ptr != end) {
    return core::unexpected(fmt::format("invalid protocol version '{}'", text));
  }
  // This bound also protects the shifts by version, so kMaxVersion has to stay below 64.
  if (value > ProtocolList::kMaxVersion) return core::unexpected(fmt::format("protocol version {} too high", value));
  return value;
}

// Sets one bit per listed version: "1-3,5" gives 2 + 4 + 8 + 32 = 46. Empty text is valid and
// gives 0, so "Link=" names a protocol without versions. An empty item, as in "1,,2", fails in
// parse_version. Overlapping ranges simply merge.
core::Expected<std::uint64_t, std::string> parse_versions(std::string_view text) {
  std::uint64_t mask = 0;
  if (text.empty()) return mask;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string_view item = text.substr(start, comma == std::string_view::npos ? comma : comma - start);
    const std::size_t dash = item.find('-');
    // Without a dash, the npos count takes the whole item, and the range is a single version.
    auto lo = parse_version(item.substr(0, dash));
    if (!lo) return core::unexpected(lo.error());
    unsigned hi_value = *lo;
    if (dash != std::string_view::npos) {
      auto hi = parse_version(item.substr(dash + 1));
      if (!hi) return core::unexpected(hi.error());
      if (*hi < *lo) return core::unexpected(fmt::format("empty version range '{}'", item));
      hi_value = *hi;
    }
    for (unsigned v = *lo; v <= hi_value; ++v) mask |= std::uint64_t{1} << v;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return mask;
}

// Both fields must be present as strings, though an empty string is a valid, empty list. Errors
// from the list parser gain the path, such as "client.required", so the caller can tell which of
// the four lists failed.
core::Expected<ProtocolStatus, std::string> status_from_json(const nlohmann::json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_object()) return core::unexpected(fmt::format("missing object '{}'", key));
  ProtocolStatus status;
  for (const auto& [field, target] : {std::pair{"recommended", &status.recommended},
                                      std::pair{"required", &status.required}}) {
    const auto value = it->find(field);
    if (value == it->end() || !value->is_string()) {
      return core::unexpected(fmt::format("missing string '{}.{}'", key, field));
    }
    auto parsed = ProtocolList::parse(value->get_ref<const std::string&>());
    if (!parsed) return core::unexpected(fmt::format("{}.{}: {}", key, field, parsed.error()));
    *target = std::move(*parsed);
  }
  return status;
}

} // namespace

core::Expected<ProtocolList, std::string> ProtocolList::parse(std::string_view text) {
  ProtocolList list;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] == ' ') {
      ++pos;
      continue;
    }
    // The last entry has no space after it; min turns npos into the end of the text.
    const std::size_t end = std::min(text.find(' ', pos), text.size());
    const std::string_view entry = text.substr(pos, end - pos);
    pos = end;
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) return core::unexpected(fmt::format("missing '=' in '{}'", entry));
    // The split is at the first '='; a second one lands in the versions and is refused there.
    const std::string_view name = entry.substr(0, eq);
    if (!valid_name(name)) return core::unexpected(fmt::format("invalid protocol name '{}'", name));
    auto mask = parse_versions(entry.substr(eq + 1));
    if (!mask) return core::unexpected(mask.error());
    // emplace does not replace an existing entry, so a repeated name shows up as a failed insert
    // and is an error rather than a merge.
    if (!list.versions_.emplace(std::string(name), *mask).second) {
      return core::unexpected(fmt::format("protocol '{}' listed twice", name));
    }
  }
  return list;
}

// Writes the shortest form of each mask: 46 becomes "1-3,5", and a list read as "1-3,2" comes back
// as "1-3".
std::string ProtocolList::to_string() const {
  std::string out;
  for (const auto& [name, mask] : versions_) {
    if (!out.empty()) out += ' ';
    out += name;
    out += '=';
    bool first = true;
    for (unsigned v = 0; v <= kMaxVersion; ++v) {
      if ((mask >> v & 1) == 0) continue;
      unsigned end = v;
      while (end < kMaxVersion && (mask >> (end + 1) & 1) != 0) ++end;
      if (!first) out += ',';
      first = false;
      out += end == v ? fmt::format("{}", v) : fmt::format("{}-{}", v, end);
      // Continues after the run. The loop's own increment steps over end + 1, whose bit is known
      // to be clear or out of range.
      v = end;
    }
  }
  return out;
}

bool ProtocolList::supports(std::string_view name, unsigned version) const {
  const auto it = versions_.find(name);
  // The range test must precede the shift, since shifting a 64-bit value by 64 or more is
  // undefined. An unknown name gives the same false as an unlisted version.
  return it != versions_.end() && version <= kMaxVersion && (it->second >> version & 1) != 0;
}

std::string protocol_statuses_to_json(const ProtocolStatuses& statuses) {
  // ordered_json keeps insertion order, so client is written before relay.
  nlohmann::ordered_json json;
  json["client"]["recommended"] = statuses.client.recommended.to_string();
  json["client"]["required"] = statuses.client.required.to_string();
  json["relay"]["recommended"] = statuses.relay.recommended.to_string();
  json["relay"]["required"] = statuses.relay.required.to_string();
  return json.dump();
}

core::Expected<ProtocolStatuses, std::string> protocol_statuses_from_json(std::string_view text) {
  // With exceptions off, a syntax error yields a discarded value, which the next line turns into
  // an error result.
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return core::unexpected(std::string("not valid JSON"));
  if (!json.is_object()) return core::unexpected(std::string("not a JSON object"));
  auto client = status_from_json(json, "client");
  if (!client) return core::unexpected(client.error());
  auto relay = status_from_json(json, "relay");
  if (!relay) return core::unexpected(relay.error());
  return ProtocolStatuses{std::move(*client), std::move(*relay)};
}

} // namespace vorn::tor_directory
