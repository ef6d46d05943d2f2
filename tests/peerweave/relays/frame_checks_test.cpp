// The relay frame checks on events that nostr-tools signed, and on the
// mutations of them that our relay client never produces.

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "peerweave/relay_frames/frame_checks.h"
#include "peerweave/relay_frames/socket_message.h"
#include "vorn/core/clock.h"
#include "vorn/core/log.h"

namespace vorn::peerweave {
namespace {

using nlohmann::json;

// The signing script and every check receive this same string, so the relay named in the signed
// AUTH event equals the URL the check compares against.
constexpr const char* kUrl = "wss://relay.example.org";

// Holds the events signed once for the whole suite, as one JSON object keyed by event name. Tests
// take copies from it, so a mutation in one test does not reach another.
class RelayFrames : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* dir = std::getenv("VORN_RELAY_NODE_DIR");
    ASSERT_NE(dir, nullptr) << "VORN_RELAY_NODE_DIR names the installed Node helpers";
    std::string command = std::string("node ") + dir + "/sign_events.mjs " + kUrl;
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    // fread is repeated until it returns 0, so script output longer than 4096 bytes is gathered in
    // pieces.
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    // pclose waits for the script and yields its exit status. It comes before the parse, so a
    // failed script is reported with its output and not as a JSON error.
    ASSERT_EQ(::pclose(pipe), 0) << out;
    events_ = json::parse(out);
  }

  // Returns a copy that the caller may change. A name the script did not produce makes at() throw,
  // which fails the test.
  static json event(const char* name) { return events_.at(name); }
  static std::string frame(const char* verb, const json& body) { return json::array({verb, body}).dump(); }
  // Each filter becomes its own element after the subscription id, as relays expect: two filters
  // give a frame of four elements, not a nested array.
  static std::string req(const json& filters) {
    json f = json::array({"REQ", "sub"});
    for (const auto& filter : filters) f.push_back(filter);
    return f.dump();
  }

  static inline json events_;
};

// One table row: allowed is the expected verdict, and name identifies the row when the verdict
// differs.
struct FrameCase {
  std::string name;
  std::string frame;
  bool allowed;
};

// Takes the check as a function pointer, so one loop serves the mailbox, card and room tables.
// EXPECT lets the remaining rows run after a mismatch, and the frame is cut to 300 characters
// because the oversize row is over 66000 long.
void check_all(const std::vector<FrameCase>& cases, bool (*check)(std::string_view, std::string_view)) {
  for (const auto& c : cases) EXPECT_EQ(check(c.frame, kUrl), c.allowed) << c.name << ": " << c.frame.substr(0, 300);
}

// The fill characters used here are lower-case hex digits, so the result has the form of a key, id
// or tag value of n digits.
std::string hex(std::size_t n, char c = 'a') { return std::string(n, c); }

// Refused rows mostly differ from an accepted frame in one respect, so a wrong verdict points at
// one rule. The id and sig are not recomputed after a change, yet the rows with a new created_at
// or swapped tags expect true: those verdicts rest on the form of the event, not on its id
// matching the content.
TEST_F(RelayFrames, MailboxFrames) {
  const json wrap = event("giftWrap");
  auto mutate = [&](auto change) { json e = wrap; change(e); return frame("EVENT", e); };
  // Numbers as written text: the JSON writer would normalise them.
  auto with_created_at = [&](const std::string& written) {
    json e = wrap;
    // The 0 is a marker to find in the compact dump. The text "created_at": is 13 characters long,
    // so the replacement below hits just that digit. The written text may carry more than a
    // number: 1.7e9,"created_at":1 produces a repeated member.
    e["created_at"] = 0;
    std::string text = frame("EVENT", e);
    return text.replace(text.find("\"created_at\":0") + 13, 1, written);
  };
  json deletion = event("deletion");
  json deletion_101 = deletion;
  deletion_101["tags"].push_back({"e", hex(64, '9')});
  json bad_k = deletion;
  // Relies on the signer's tag order: the first tag must be the k tag for the row to test what its
  // name says.
  bad_k["tags"][0][1] = "1058";
  json spaced = deletion;
  spaced["content"] = " ";

  const json p = json::array({hex(64)});
  json filters16 = json::array();
  for (int i = 0; i < 16; ++i) filters16.push_back({{"kinds", {1059}}, {"#p", p}});
  // Copied before the extra filter is added, so the accepted 16 and the refused 17 differ by a
  // single filter of the same form.
  json filters17 = filters16;
  filters17.push_back({{"kinds", {1059}}, {"#p", p}});
  json auth_slash = event("auth");
  // The relay tag is found by name, so its position does not matter. The added slash shows that
  // the URL must match as written, without normalising.
  for (auto& tag : auth_slash["tags"]) {
    if (tag[0] == "relay") tag[1] = std::string(kUrl) + "/";
  }

  // Limits are tested on both sides where they have an accepted neighbour: 16 and 17 filters,
  // limit 1000 and 1001, created_at 2^53-1 and 2^53. The oversize frame has 10 + 66040 + 2 = 66052
  // characters and is otherwise a well-formed CLOSE, so its length is the reason for refusal.
  check_all(
      {
          {"gift wrap", frame("EVENT", wrap), true},
          {"ephemeral gift wrap", frame("EVENT", event("ephemeralWrap")), true},
          {"deletion of 100", frame("EVENT", deletion), true},
          {"AUTH", frame("AUTH", event("auth")), true},
          {"eighth member", mutate([](json& e) { e["relay"] = kUrl; }), false},
          {"upper-case id", mutate([](json& e) {
             std::string id = e["id"];
             // toupper leaves digits alone, so the row needs an id with at least one letter from a
             // to f.
             for (auto& c : id) c = static_cast<char>(std::toupper(c));
             e["id"] = id;
           }), false},
          {"sig of 127", mutate([](json& e) { e["sig"] = e["sig"].get<std::string>().substr(1); }), false},
          {"created_at 2^53-1", mutate([](json& e) { e["created_at"] = 9007199254740991ULL; }), true},
          {"created_at 2^53", mutate([](json& e) { e["created_at"] = 9007199254740992ULL; }), false},
          {"created_at 1.7e9", with_created_at("1.7e9"), false},
          {"created_at repeated, the last wins", with_created_at("1.7e9,\"created_at\":1"), true},
          {"tags in another order", mutate([](json& e) { std::swap(e["tags"][0], e["tags"][2]); }), true},
          {"fourth tag", mutate([](json& e) { e["tags"].push_back({"x", "y"}); }), false},
          {"repeated p", mutate([](json& e) { e["tags"][1] = e["tags"][0]; }), false},
          {"expiration +17", mutate([](json& e) { e["tags"][2][1] = "+17"; }), false},
          {"101 e tags", frame("EVENT", deletion_101), false},
          {"k 1058", frame("EVENT", bad_k), false},
          {"content space", frame("EVENT", spaced), false},
          {"AUTH relay with trailing slash", frame("AUTH", auth_slash), false},
          {"REQ 16 filters", req(filters16), true},
          {"REQ 17 filters", req(filters17), false},
          {"REQ 21059", req(json::array({{{"kinds", {21059}}, {"#p", p}, {"limit", 1000}}})), true},
          {"REQ without #p", req(json::array({{{"kinds", {1059}}}})), false},
          {"REQ limit 0", req(json::array({{{"kinds", {1059}}, {"#p", p}, {"limit", 0}}})), false},
          {"REQ limit 1001", req(json::array({{{"kinds", {1059}}, {"#p", p}, {"limit", 1001}}})), false},
          {"REQ authors", req(json::array({{{"kinds", {1059}}, {"#p", p}, {"authors", p}}})), false},
          {"CLOSE", R"(["CLOSE","sub"])", true},
          {"CLOSE empty id", R"(["CLOSE",""])", false},
          {"lower-case verb", R"(["close","sub"])", false},
          {"not JSON", "[\"CLOSE\",", false},
          {"oversize", R"(["CLOSE",")" + std::string(66040, 'x') + "\"]", false},
      },
      &mailbox_frame_allowed);
}

TEST_F(RelayFrames, CardAndRoomFrames) {
  json lookup = event("cardLookup");
  json lookup17 = lookup;
  lookup17["tags"].push_back({"l", hex(32)});
  json lookup8 = lookup;
  // The size is read again on each pass, so the last tag goes eight times and 16 become 8.
  for (int i = 0; i < 8; ++i) lookup8["tags"].erase(lookup8["tags"].size() - 1);
  json topic_only = event("roomMessage");
  // json::array is needed here: plain nested braces around a string and a value would build an
  // object instead of a list holding one tag.
  topic_only["tags"] = json::array({{"t", hex(32, 'e')}});
  const json beacon = {{"kinds", {30078}}, {"#d", {"vorn-peerweave-beacon-v1"}}, {"since", 0}, {"limit", 16}};

  // The repeated beacon is valid by itself, so the two-filter row fails on the count alone.
  check_all(
      {
          {"card lookup of 16", frame("EVENT", lookup), true},
          {"card lookup of 17", frame("EVENT", lookup17), false},
          {"card lookup of 8", frame("EVENT", lookup8), false},
          {"card record", frame("EVENT", event("cardRecord")), true},
          {"gift wrap on a card socket", frame("EVENT", event("giftWrap")), false},
          {"beacon REQ", req(json::array({beacon})), true},
          {"two filters", req(json::array({beacon, beacon})), false},
          {"AUTH", frame("AUTH", event("auth")), true},
      },
      &card_frame_allowed);

  // Verdicts depend on the socket: the gift wrap refused on a card socket passes here, while the
  // beacon REQ accepted there is refused.
  check_all(
      {
          {"room 9339 with t and h", frame("EVENT", event("roomMessage")), true},
          {"room 9339 with t alone", frame("EVENT", topic_only), false},
          {"kind 5 of one 9339", frame("EVENT", event("roomDeletion")), true},
          {"gift wrap", frame("EVENT", event("giftWrap")), true},
          {"ephemeral gift wrap", frame("EVENT", event("ephemeralWrap")), false},
          {"inbox REQ", req(json::array({{{"kinds", {1059}}, {"#p", {hex(64)}}, {"limit", 10}}})), true},
          {"card REQ", req(json::array({beacon})), false},
      },
      &room_frame_allowed);
}

TEST(RelayFrameSummary, Texts) {
  // Spaces are not JSON either, so this result shows that length is judged ahead of content.
  EXPECT_EQ(summarize_relay_frame(std::string(66049, ' ')), "oversize");
  EXPECT_EQ(summarize_relay_frame("[]"), "other");
  EXPECT_EQ(summarize_relay_frame("{}"), "not a frame");
  EXPECT_EQ(summarize_relay_frame("nope"), "not a frame");
  EXPECT_EQ(summarize_relay_frame(R"(["PING"])"), "other");
  // Kinds are merged over all filters, without duplicates and in ascending order: 21059, 1059 and
  // 1059 become 1059 21059.
  EXPECT_EQ(summarize_relay_frame(R"(["REQ","s",{"kinds":[21059,1059]},{"kinds":[1059]}])"), "REQ kinds 1059 21059");
  EXPECT_EQ(summarize_relay_frame(R"(["REQ","s",{}])"), "REQ");
  EXPECT_EQ(summarize_relay_frame(R"(["EVENT",{"kind":7}])"), "EVENT kind 7");
  // A negative kind is left out of the summary, while the verb remains.
  EXPECT_EQ(summarize_relay_frame(R"(["EVENT",{"kind":-7}])"), "EVENT");
  EXPECT_EQ(summarize_relay_frame(R"(["AUTH",{}])"), "AUTH");
}

TEST(RelayFrameWarning, RepeatsAreQuietForAMinute) {
  auto sink = std::make_shared<core::CapturingLogSink>();
  core::process_logger().configure(core::LogFilter{}, {sink});
  // Time moves only through advance(), so the minute passes without waiting.
  core::ManualClock clock;
  RelayWarningSlot slot(clock);
  // Reads the sink from its first record each time, so the expected lists below are cumulative.
  auto whats = [&] {
    std::vector<std::string> out;
    for (const auto& record : sink->records()) {
      EXPECT_EQ(record.target, kRelayWarningTarget);
      EXPECT_EQ(record.message, kRelayWarningMessage);
      EXPECT_EQ(record.level, core::LogLevel::warn);
      for (const auto& field : record.fields) {
        if (field.name == "what") out.push_back(field.value);
      }
    }
    return out;
  };
  const std::string req = R"(["REQ","s",{"kinds":[21059,1059]}])";
  slot.warn("mailbox", req);
  // At 59 seconds the same warning is still held back, so one record is expected.
  clock.advance(std::chrono::seconds(59));
  slot.warn("mailbox", req);
  EXPECT_EQ(whats(), std::vector<std::string>{"mailbox socket, REQ kinds 1059 21059"});
  slot.warn("card", "x");
  // Still at 59 seconds, but the card warning came in between, so the mailbox text is logged
  // again: a repeat counts only against the latest warning.
  slot.warn("mailbox", req);
  // Exactly 60 seconds after the last mailbox record, a repeat is logged again; the limit itself
  // is no longer quiet.
  clock.advance(std::chrono::seconds(60));
  slot.warn("mailbox", req);
  slot.warn("room", std::string(66049, 'x'));
  EXPECT_EQ(whats(), (std::vector<std::string>{"mailbox socket, REQ kinds 1059 21059", "card socket, not a frame",
                                               "mailbox socket, REQ kinds 1059 21059",
                                               "mailbox socket, REQ kinds 1059 21059", "room socket, oversize"}));
}

TEST(RelaySocketMessages, Records) {
  EXPECT_EQ(relay_open_message(), R"({"type":"open"})");
  EXPECT_EQ(relay_close_message(), R"({"type":"close"})");
  // The relay's text travels as a JSON string inside the record, so its quotes are escaped, while
  // é stays as UTF-8.
  EXPECT_EQ(relay_text_message("[\"OK\",\"é\"]"), R"({"type":"message","message":"[\"OK\",\"é\"]"})");
}

} // namespace
} // namespace vorn::peerweave
