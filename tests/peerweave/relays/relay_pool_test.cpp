// The built-in relay pool document and the URL rules of relay sockets.

#include <algorithm>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "peerweave/tor/relay_pool.h"

namespace vorn::peerweave {
namespace {

// Pins the shape of the document text itself, down to line count, indentation and key order, so a
// reformatted or reordered pool fails here even when its values are unchanged.
TEST(RelayPoolDocument, FormAndMembers) {
  const auto& pool = built_in_relay_pool();
  const std::string& text = pool.text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 118);
  ASSERT_EQ(text.back(), '\n');
  // ordered_json keeps keys in document order. The default json type sorts them, and the key
  // checks below would then say nothing about the text.
  const auto document = nlohmann::ordered_json::parse(text);
  ASSERT_EQ(document["pool"].size(), 9u);
  EXPECT_EQ(document.begin().key(), "pool");
  const auto& first = document["pool"][0];
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"url", "operator", "healthy", "rooms", "qualification", "cardRetentionMs",
                                            "maxEventBytes", "maxEventTags", "maxLookupTags", "maxReadEvents"}));
  EXPECT_EQ(text.substr(0, 31), "{\n  \"pool\": [\n    {\n      \"url\"");
  std::set<std::string> operators;
  for (const auto& entry : document["pool"]) operators.insert(entry["operator"].get<std::string>());
  // The set drops repeats, so nine entries with seven distinct operators means some operators run
  // more than one relay.
  EXPECT_EQ(operators.size(), 7u);
  EXPECT_EQ(document["pool"][6]["url"].get<std::string>().substr(document["pool"][6]["url"].get<std::string>().size() - 6), "/nostr");
  EXPECT_EQ(document["pool"][4]["rooms"], false);
  EXPECT_EQ(document["wellKnownRelayUrls"][1], document["pool"][2]["url"]);
  EXPECT_EQ(pool.twins()[0].host.size(), 17u);
  EXPECT_EQ(pool.twins()[1].host.size(), 11u);
  // A version 3 onion address is 56 base32 characters plus the six of ".onion", which makes 62.
  EXPECT_EQ(pool.twins()[0].onion.size(), 62u);
}

// Scheme and host compare without case, port 443 may be written out, and a missing path equals
// "/". Beyond that the path is exact: "/nostr" is in the pool and "/nostr/" is not.
TEST(RelayUrls, PoolAdmission) {
  const auto& pool = built_in_relay_pool();
  struct Case { std::string url; bool in; } cases[] = {
      {"wss://relay-a.vorn.chat/", true},
      {"wss://relay-a.vorn.chat", true},
      {"WSS://Relay-A.vorn.chat:443", true},
      {"wss://mailbox.vorn.chat/nostr", true},
      {"wss://mailbox.vorn.chat/nostr/", false},
      {"wss://user@relay-a.vorn.chat/", false},
      {"wss://relay-a.vorn.chat/#x", false},
      {"ws://relay-a.vorn.chat/", false},
      {"wss://relay-a.vorn.chat:444/", false},
      {"wss://elsewhere.example.org/", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(relay_url_in_pool(pool, c.url), c.in) << c.url;
}

// These rules do not ask for pool membership. A query is fine here, but IP literals, local names,
// onion names and a host ending in a dot are refused.
TEST(RelayUrls, TorAdmission) {
  struct Case { std::string url; bool admitted; } cases[] = {
      {"wss://relay-a.vorn.chat/", true},
      {"wss://relay-a.vorn.chat/?x=1", true},
      {"ws://relay-a.vorn.chat/", false},
      {"wss://u@relay-a.vorn.chat/", false},
      {"wss://relay-a.vorn.chat/#f", false},
      {"wss://203.0.114.5/", false},
      {"wss://[2a00::1]/", false},
      {"wss://localhost/", false},
      {"wss://relay.onion/", false},
      {"wss://relay.local/", false},
      {"wss://relay.example.", false},
      {"wss://relay.example.org/" + std::string(2048, 'a'), false},
      {"wss://relay.example.org:84.org/?a=b", false},  // no path may follow a port without "/"
  };
  // The label is cut to 60 characters so that a failure of the row with 2,048 added letters stays
  // readable.
  for (const auto& c : cases) EXPECT_EQ(admit_tor_relay_url(c.url).has_value(), c.admitted) << c.url.substr(0, 60);
  auto target = admit_tor_relay_url("wss://relay.example.org:8443/nostr?a=b");
  ASSERT_TRUE(target);
  EXPECT_EQ(target->host, "relay.example.org");
  EXPECT_EQ(target->port, 8443);
  EXPECT_EQ(target->target, "/nostr?a=b");
}

// Unlike the Tor rules, these admit public IP literals but refuse a query. The long row has 24
// characters before the padding, so 24 + 2,030 = 2,054 is already too long.
TEST(RelayUrls, LifelineUrls) {
  struct Case { std::string url; bool admitted; } cases[] = {
      {"wss://relay.example.org/", true},
      {"wss://8.8.8.8/", true},
      {"wss://[2a00:1450::1]/", true},
      {"wss://relay.example.org/?q", false},
      {"wss://relay.example.org/#f", false},
      {"wss://relay.onion/", false},
      {"wss://relay/", false},
      {"wss://10.1.2.3/", false},
      {"wss://192.0.2.1/", false},
      {"wss://[::1]/", false},
      {"wss://[2001:db8::1]/", false},
      {"wss://u:p@relay.example.org/", false},
      {"ws://relay.example.org/", false},
      {"wss://relay.example.org/" + std::string(2030, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(public_relay_url(c.url), c.admitted) << c.url.substr(0, 60);
}

// Several addresses sit at the edge of a reserved range: 2001:1ff::1 is in the last block of
// 2001::/23 and refused, while 2001:200::1 is just past it and public. An IPv4-mapped address is
// refused even when the IPv4 address inside it is public.
TEST(RelayUrls, PublicAddresses) {
  auto ip = [](const char* text) { return boost::asio::ip::make_address(text); };
  for (auto text : {"8.8.8.8", "192.1.0.1", "2a00:1450::1", "2001:200::1"}) EXPECT_TRUE(is_public_ip(ip(text))) << text;
  for (auto text : {"0.1.2.3", "100.64.0.1", "192.0.0.9", "192.88.99.1", "198.19.0.1", "224.0.0.1", "255.255.255.255",
                    "172.31.0.1", "::ffff:8.8.8.8", "2002::1", "2001:1ff::1", "2001:db8::1", "fe80::1", "fc00::1"}) {
    EXPECT_FALSE(is_public_ip(ip(text))) << text;
  }
}

// A twin is offered for its own host on port 443 only, and not while it rests. The manual clock
// checks both sides of the 30 minute limit.
TEST(RelayOnionTwins, RestingTable) {
  const auto& pool = built_in_relay_pool();
  core::ManualClock clock;
  const auto& twin = pool.twins()[0];
  std::vector<std::pair<std::string, core::Clock::time_point>> rests;
  EXPECT_EQ(relay_onion_twin(pool, twin.host, 443, rests, clock.now()), twin.onion);
  EXPECT_EQ(relay_onion_twin(pool, twin.host, 8443, rests, clock.now()), std::nullopt);
  EXPECT_EQ(relay_onion_twin(pool, "relay-a.vorn.chat", 443, rests, clock.now()), std::nullopt);
  rests.emplace_back(twin.onion, clock.now());
  clock.advance(std::chrono::seconds(1799));
  EXPECT_EQ(relay_onion_twin(pool, twin.host, 443, rests, clock.now()), std::nullopt);
  clock.advance(std::chrono::seconds(1));
  // 1,799 + 1 = 1,800 seconds: the rest is over at the limit itself, not one second after it.
  EXPECT_EQ(relay_onion_twin(pool, twin.host, 443, rests, clock.now()), twin.onion);
  rests[0].second = clock.now() + std::chrono::seconds(5);  // marked "later": still resting
  EXPECT_EQ(relay_onion_twin(pool, twin.host, 443, rests, clock.now()), std::nullopt);
}

TEST(RelayLogs, LabelsAndClasses) {
  const auto& pool = built_in_relay_pool();
  EXPECT_EQ(relay_log_label(pool.text(), "relay-a.vorn.chat"), "relay-a.vorn.chat");
  // This is the start of a pool host and so occurs in the document text. A plain substring search
  // would wrongly accept it; the whole host has to match.
  EXPECT_EQ(relay_log_label(pool.text(), "relay-a.vorn"), "other relay");
  EXPECT_EQ(relay_log_label(pool.text(), "elsewhere.example.org"), "other relay");
  namespace ws = boost::beast::websocket;
  // The HTTP status goes into the class when the relay declined the upgrade; the other errors here
  // are passed without one.
  EXPECT_EQ(relay_error_class(ws::error::upgrade_declined, 403u), "http 403");
  EXPECT_EQ(relay_error_class(ws::error::bad_http_version), "protocol");
  // A TLS stream cut off without its closing alert counts as a TLS error, whereas a plain end of
  // file below is an io error.
  EXPECT_EQ(relay_error_class(boost::asio::ssl::error::stream_truncated), "tls");
  EXPECT_EQ(relay_error_class(boost::asio::error::connection_refused), "io ConnectionRefused");
  EXPECT_EQ(relay_error_class(boost::asio::error::eof), "io UnexpectedEof");
}

} // namespace
} // namespace vorn::peerweave
