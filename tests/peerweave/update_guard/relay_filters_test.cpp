// The two subscription-filter allowlists of relay sockets, as tables of
// filters that just fit a shape and their nearest neighbours that do not.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "peerweave/update_guard/relay_filters.h"

namespace vorn::peerweave {
namespace {

using nlohmann::json;

std::string hex(std::size_t length, char fill = 'a') { return std::string(length, fill); }

// n distinct lower-case hex strings of `length` characters.
json hex_list(std::size_t n, std::size_t length) {
  json list = json::array();
  for (std::size_t i = 0; i < n; ++i) {
    std::string value = hex(length);
    std::string index = std::to_string(i);
    for (std::size_t k = 0; k < index.size(); ++k) value[length - index.size() + k] = index[k];
    list.push_back(value);
  }
  return list;
}

struct Case {
  const char* name;
  json filter;
  bool allowed;
};

void check_table(const std::vector<Case>& cases, bool (*check)(const json&)) {
  for (const auto& c : cases) EXPECT_EQ(check(c.filter), c.allowed) << c.name << ": " << c.filter.dump();
}

TEST(RelayFilters, RoomShapes) {
  const json inbox = {{"kinds", {1059}}, {"#p", hex_list(6, 64)}, {"limit", 2048}};
  auto with = [](json f, const char* key, json value) { f[key] = std::move(value); return f; };
  json upper = inbox;
  upper["#p"][0] = hex(64, 'A');

  const json by_member = {{"kinds", {9339}}, {"limit", 50}, {"#m", hex_list(1, 64)}};
  const json by_author = {{"kinds", {30078}}, {"limit", 10}, {"#d", hex_list(70, 64)}, {"authors", hex_list(1, 64)}};
  const json by_topic_70 = {{"kinds", {30078}}, {"limit", 10}, {"#d", hex_list(70, 64)}, {"#t", hex_list(1, 32)}};
  const json by_topic_64 = {{"kinds", {30078}}, {"limit", 10}, {"#d", hex_list(64, 64)}, {"#t", hex_list(1, 32)}};

  check_table(
      {
          {"six #p, limit 2048", inbox, true},
          {"seven #p", with(inbox, "#p", hex_list(7, 64)), false},
          {"limit 0", with(inbox, "limit", 0), false},
          {"limit 2049", with(inbox, "limit", 2049), false},
          {"upper-case hex", upper, false},
          {"ids", with(inbox, "ids", hex_list(1, 64)), false},
          {"since and until counters", with(with(inbox, "since", 0), "until", 1700000000), true},
          {"since as float", with(inbox, "since", 1.5), false},
          {"#t with #m", with(by_member, "#t", hex_list(1, 32)), false},
          {"#m alone", by_member, true},
          {"#d in 9339", with(by_member, "#d", hex_list(1, 64)), false},
          {"#t alone (3)", {{"kinds", {9339}}, {"limit", 1}, {"#t", hex_list(3, 32)}, {"#g", hex_list(1, 32)}}, true},
          {"#t of 4", {{"kinds", {9339}}, {"limit", 1}, {"#t", hex_list(4, 32)}}, false},
          {"70 #d with authors", by_author, true},
          {"70 #d with one #t", by_topic_70, false},
          {"64 #d with one #t", by_topic_64, true},
          {"81 #d with authors", with(by_author, "#d", hex_list(81, 64)), false},
          {"authors outside 30078", with(inbox, "authors", hex_list(1, 64)), false},
          {"kinds [30078, 1059]", {{"kinds", {30078, 1059}}, {"limit", 1}, {"#p", hex_list(1, 64)}}, false},
          {"empty object", json::object(), false},
          {"not an object", json::array(), false},
      },
      &beacon_author_filter_allowed);
}

TEST(RelayFilters, CardShapes) {
  const json beacon = {{"kinds", {30078}}, {"#d", {"vorn-peerweave-beacon-v1"}}, {"since", 0}, {"limit", 16}};
  auto with = [](json f, const char* key, json value) { f[key] = std::move(value); return f; };
  auto without = [](json f, const char* key) { f.erase(key); return f; };
  json upper_s = hex_list(128, 32);
  upper_s[5] = hex(32, 'F');
  const json list = {{"kinds", {30078}}, {"#s", upper_s}, {"limit", 256}};
  const json author = {{"kinds", {30078}}, {"since", 0}, {"authors", hex_list(1, 64)}, {"limit", 1},
                       {"#t", hex_list(16, 32)}};

  check_table(
      {
          {"beacon read", beacon, true},
          {"beacon read with author", with(beacon, "authors", hex_list(1, 64)), true},
          {"beacon since 1", with(beacon, "since", 1), false},
          {"beacon limit 17", with(beacon, "limit", 17), false},
          {"beacon until", with(beacon, "until", 5), false},
          {"beacon second #d", with(beacon, "#d", {"vorn-peerweave-beacon-v1", "x"}), false},
          {"beacon upper-case author", with(beacon, "authors", {hex(64, 'A')}), false},
          {"list by #s", list, true},
          {"list #l and #s", with(list, "#l", hex_list(1, 32)), false},
          {"list limit 257", with(list, "limit", 257), false},
          {"list 129 entries", with(list, "#s", hex_list(129, 32)), false},
          {"author read", author, true},
          {"author read upper-case author", with(author, "authors", {hex(64, 'B')}), true},
          {"author read without since", without(author, "since"), false},
          {"author read #d and #t", with(author, "#d", hex_list(1, 64)), false},
          {"author read 17 #t", with(author, "#t", hex_list(17, 32)), false},
          {"kinds [30078, 1059]", with(author, "kinds", {30078, 1059}), false},
          {"empty object", json::object(), false},
      },
      &beacon_query_filter_allowed);
}

} // namespace
} // namespace vorn::peerweave
