#include "peerweave/update_guard/relay_filters.h"

#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace vorn::peerweave {
namespace {

using nlohmann::json;

constexpr std::string_view kBeaconLabel = "vorn-peerweave-beacon-v1";

enum class HexCase { lower, either };

bool has(const json& filter, std::string_view name) { return filter.contains(name); }

// Every member is one of `names`.
bool members_among(const json& filter, std::initializer_list<std::string_view> names) {
  for (const auto& [key, value] : filter.items()) {
    bool known = false;
    for (auto name : names) known = known || key == name;
    if (!known) return false;
  }
  return true;
}

// A non-negative integer written without fraction or exponent; the parser
// keeps such numbers as integers and everything else as floating point.
bool counter(const json& value) {
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

bool limit_in(const json& value, std::uint64_t low, std::uint64_t high) {
  if (!counter(value)) return false;
  const auto n = value.get<std::uint64_t>();
  return n >= low && n <= high;
}

bool hex_text(const json& value, std::initializer_list<std::size_t> lengths, HexCase hex_case) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  bool length_ok = false;
  for (auto length : lengths) length_ok = length_ok || text.size() == length;
  if (!length_ok) return false;
  for (char c : text) {
    const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    const bool upper = hex_case == HexCase::either && c >= 'A' && c <= 'F';
    if (!digit && !upper) return false;
  }
  return true;
}

bool hex_list(const json& filter, std::string_view name, std::size_t most,
              std::initializer_list<std::size_t> lengths, HexCase hex_case = HexCase::lower) {
  auto it = filter.find(name);
  if (it == filter.end() || !it->is_array() || it->empty() || it->size() > most) return false;
  for (const auto& element : *it) {
    if (!hex_text(element, lengths, hex_case)) return false;
  }
  return true;
}

bool kinds_exactly(const json& filter, std::uint64_t kind) {
  auto it = filter.find("kinds");
  return it != filter.end() && it->is_array() && it->size() == 1 && counter((*it)[0]) &&
         (*it)[0].get<std::uint64_t>() == kind;
}

bool optional_counter(const json& filter, std::string_view name) {
  auto it = filter.find(name);
  return it == filter.end() || counter(*it);
}

bool limit_member(const json& filter, std::uint64_t high) {
  auto it = filter.find("limit");
  return it != filter.end() && limit_in(*it, 1, high);
}

bool gift_wrap_inbox(const json& f) {
  return members_among(f, {"kinds", "#p", "since", "until", "limit"}) && hex_list(f, "#p", 6, {64}) &&
         limit_member(f, 2048) && optional_counter(f, "since") && optional_counter(f, "until");
}

bool room_messages(const json& f) {
  if (!members_among(f, {"kinds", "#t", "#g", "#m", "since", "until", "limit"})) return false;
  if (!limit_member(f, 2048) || !optional_counter(f, "since") || !optional_counter(f, "until")) return false;
  if (has(f, "#g") && !hex_list(f, "#g", 1, {32})) return false;
  const bool by_topic = has(f, "#t") && hex_list(f, "#t", 3, {32}) && !has(f, "#m");
  const bool by_member = has(f, "#m") && hex_list(f, "#m", 1, {64}) && !has(f, "#t");
  return by_topic != by_member;
}

bool room_records(const json& f) {
  if (!members_among(f, {"kinds", "#d", "#t", "authors", "since", "until", "limit"})) return false;
  if (!limit_member(f, 2048) || !optional_counter(f, "since") || !optional_counter(f, "until")) return false;
  if (has(f, "authors") && !hex_list(f, "authors", 1, {64})) return false;
  if (has(f, "#t") && !hex_list(f, "#t", 3, {32, 64})) return false;
  const bool by_topic = hex_list(f, "#d", 64, {32, 64}) && hex_list(f, "#t", 1, {32, 64});
  const bool by_author = hex_list(f, "#d", 80, {64}) && has(f, "authors");
  return by_topic || by_author;
}

bool beacon_read(const json& f) {
  if (!members_among(f, {"kinds", "since", "limit", "#d", "authors"})) return false;
  auto d = f.find("#d");
  if (d == f.end() || *d != json::array({kBeaconLabel})) return false;
  auto since = f.find("since");
  if (since == f.end() || !counter(*since) || since->get<std::uint64_t>() != 0) return false;
  if (!limit_member(f, 16)) return false;
  return !has(f, "authors") || hex_list(f, "authors", 1, {64});
}

bool list_read(const json& f) {
  if (!members_among(f, {"kinds", "since", "until", "limit", "#l", "#s"})) return false;
  if (!limit_member(f, 256)) return false;
  if (has(f, "#l") == has(f, "#s")) return false;
  return hex_list(f, has(f, "#l") ? "#l" : "#s", 128, {32}, HexCase::either);
}

bool author_read(const json& f) {
  if (!members_among(f, {"kinds", "since", "limit", "#d", "#t", "authors"})) return false;
  if (!hex_list(f, "authors", 1, {64}, HexCase::either) || !limit_member(f, 256)) return false;
  auto since = f.find("since");
  if (since == f.end() || !counter(*since)) return false;
  if (has(f, "#d") == has(f, "#t")) return false;
  return has(f, "#d") ? hex_list(f, "#d", 16, {64}, HexCase::either)
                      : hex_list(f, "#t", 16, {32}, HexCase::either);
}

} // namespace

bool beacon_author_filter_allowed(const nlohmann::json& filter) {
  if (!filter.is_object()) return false;
  if (kinds_exactly(filter, 1059)) return gift_wrap_inbox(filter);
  if (kinds_exactly(filter, 9339)) return room_messages(filter);
  if (kinds_exactly(filter, 30078)) return room_records(filter);
  return false;
}

bool beacon_query_filter_allowed(const nlohmann::json& filter) {
  if (!filter.is_object() || filter.empty() || !kinds_exactly(filter, 30078)) return false;
  return beacon_read(filter) || list_read(filter) || author_read(filter);
}

} // namespace vorn::peerweave
