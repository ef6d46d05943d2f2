// The readers of router answers, from crafted datagrams and documents.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peerweave/port_mapping/igd.h"
#include "peerweave/port_mapping/natpmp.h"
#include "peerweave/port_mapping/pcp.h"

namespace vorn::peerweave::port_mapping {
namespace {

const Ipv4 kRouter = boost::asio::ip::make_address_v4("10.77.0.1");
const Ipv4 kLocal = boost::asio::ip::make_address_v4("10.77.0.2");

using Bytes = std::vector<std::uint8_t>;

TEST(PortMappingAddresses, PublicRangesFollowTheReservedTable) {
  struct Case {
    const char* address;
    bool is_public;
  } cases[] = {{"8.8.8.8", true},         {"100.63.255.255", true}, {"100.64.0.1", false},  {"100.127.255.255", false},
               {"172.15.0.1", true},      {"172.16.0.1", false},    {"172.31.255.1", false}, {"172.32.0.1", true},
               {"192.0.0.8", false},      {"192.0.2.1", false},     {"192.0.170.1", false}, {"192.88.99.1", false},
               {"198.18.0.1", false},     {"198.19.255.1", false},  {"198.20.0.1", true},   {"198.51.100.1", false},
               {"203.0.113.9", false},    {"224.0.0.1", false},     {"255.255.255.255", false}, {"0.1.2.3", false},
               {"169.254.1.1", false},    {"127.0.0.1", false},     {"1.1.1.1", true}};
  for (const auto& c : cases) {
    EXPECT_EQ(is_public_ipv4(boost::asio::ip::make_address_v4(c.address)), c.is_public) << c.address;
  }
}

class TableNet final : public NetSnapshot {
 public:
  TableNet(std::optional<DefaultInterface> route, std::optional<std::string> mac)
      : route_(std::move(route)), mac_(std::move(mac)) {}
  std::optional<DefaultInterface> default_interface() override { return route_; }
  std::optional<std::string> hardware_address(const std::string&, Ipv4) override { return mac_; }

 private:
  std::optional<DefaultInterface> route_;
  std::optional<std::string> mac_;
};

Ipv4 ip(const char* text) { return boost::asio::ip::make_address_v4(text); }

TEST(PortMappingAddresses, LanProbePairsAPrivateGatewayWithTheAddressWhoseNetworkHoldsIt) {
  const DefaultInterface home{"eth0", {ip("192.168.1.1")}, {{ip("10.0.0.5"), 24}, {ip("192.168.1.20"), 24}}};
  TableNet net(home, std::string("02:00:00:00:00:01"));
  auto lan = lan_address_probe(net, std::nullopt);
  ASSERT_TRUE(lan);
  EXPECT_EQ(lan->local, ip("192.168.1.20"));
  EXPECT_EQ(lan->router, ip("192.168.1.1"));
  EXPECT_EQ(lan->router_mac, "02:00:00:00:00:01");
  EXPECT_FALSE(lan_address_probe(net, ip("10.0.0.5")));
  EXPECT_EQ(lan_address_probe(net, ip("192.168.1.20"))->router, ip("192.168.1.1"));

  TableNet zero_mac(home, std::string("00:00:00:00:00:00"));
  EXPECT_EQ(lan_address_probe(zero_mac, std::nullopt)->router_mac, std::nullopt);
  // A public gateway, or one outside every own network, gives nothing.
  TableNet public_gateway(DefaultInterface{"eth0", {ip("8.8.8.1")}, {{ip("192.168.1.20"), 24}}}, std::nullopt);
  EXPECT_FALSE(lan_address_probe(public_gateway, std::nullopt));
  TableNet elsewhere(DefaultInterface{"eth0", {ip("192.168.2.1")}, {{ip("192.168.1.20"), 24}}}, std::nullopt);
  EXPECT_FALSE(lan_address_probe(elsewhere, std::nullopt));
  TableNet no_route(std::nullopt, std::nullopt);
  EXPECT_FALSE(lan_address_probe(no_route, std::nullopt));

  // The public probe prefers a public own address, then the LAN address.
  TableNet direct(DefaultInterface{"eth0", {ip("192.168.1.1")}, {{ip("192.168.1.20"), 24}, {ip("45.0.0.9"), 24}}},
                  std::nullopt);
  EXPECT_EQ(public_address_probe(direct), ip("45.0.0.9"));
  EXPECT_EQ(public_address_probe(net), ip("192.168.1.20"));
  EXPECT_EQ(public_address_probe(no_route), std::nullopt);
}

TEST(PortMappingSsdp, SearchRequestIsTheOneDatagram) {
  const auto request = ssdp_search_request();
  EXPECT_EQ(request.size(), 137u);
  EXPECT_TRUE(request.starts_with("M-SEARCH * HTTP/1.1\r\n"));
  EXPECT_NE(request.find("MAN: \"ssdp:discover\"\r\n"), std::string::npos);
}

TEST(PortMappingSsdp, AnswersAreTrustedOnlyFromTheRouterAndOnItsAddress) {
  struct Case {
    std::string datagram;
    Ipv4 sender;
    std::optional<std::string> location;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nLOCATION:  http://10.77.0.1:5000/rootDesc.xml \r\n\r\n", kRouter,
       "http://10.77.0.1:5000/rootDesc.xml"},
      {"HTTP/1.1 200 OK\nlocation: http://10.77.0.1/d.xml?x=1\n", kRouter, "http://10.77.0.1/d.xml?x=1"},
      {"HTTP/1.1 200 OK\r\nLOCATION: http://10.77.0.1:5000/d.xml\r\n", boost::asio::ip::make_address_v4("10.77.0.9"),
       std::nullopt},
      {"HTTP/1.0 200 OK\r\nLOCATION: http://10.77.0.1:5000/d.xml\r\n", kRouter, std::nullopt},
      {"HTTP/1.1 200\r\nLOCATION: http://10.77.0.1:5000/d.xml\r\n", kRouter, std::nullopt},
      {"HTTP/1.1 200 OK\r\nLOCATION : http://10.77.0.1:5000/d.xml\r\n", kRouter, std::nullopt},
      {"HTTP/1.1 200 OK\r\nLOCATION: http://router.lan:5000/d.xml\r\n", kRouter, std::nullopt},
      {"HTTP/1.1 200 OK\r\nLOCATION: https://10.77.0.1:5000/d.xml\r\n", kRouter, std::nullopt},
      {"HTTP/1.1 200 OK\r\nLOCATION: http://admin@10.77.0.1:5000/d.xml\r\n", kRouter, std::nullopt},
      {"HTTP/1.1 200 OK\r\nLOCATION: http://10.77.0.1:0/d.xml\r\n", kRouter, std::nullopt},
      {"HTTP/1.1 200 OK\r\nLOCATION: http://10.77.0.1/d.xml#top\r\n", kRouter, std::nullopt},
      {"HTTP/1.1 200 OK\r\nLOCATION: http://10.77.0.1/" + std::string(769 - 17, 'a') + "\r\n", kRouter, std::nullopt},
      {"HTTP/1.1 200 OK\r\nLOCATION: http://10.77.0.1/" + std::string(768 - 17, 'a') + "\r\n", kRouter,
       "http://10.77.0.1/" + std::string(768 - 17, 'a')},
      // A failing location ends the examination; a later good one is not used.
      {"HTTP/1.1 200 OK\r\nLocation: http://10.77.0.2/\r\nLocation: http://10.77.0.1/\r\n", kRouter, std::nullopt},
      {"HTTP/1.1 200 OK\r\nST: x\r\n", kRouter, std::nullopt},
      {std::string("HTTP/1.1 200 OK\r\nLOCATION: http://10.77.0.1/\xff\r\n"), kRouter, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_ssdp_answer(c.datagram, c.sender), c.location) << c.datagram;
  }
}

std::string description(const std::string& services, const std::string& url_base = "") {
  return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">" + url_base +
         "<device><serviceList>" + services + "</serviceList></device></root>";
}

std::string service(const std::string& type, const std::string& control) {
  return "<service><serviceType>" + type + "</serviceType><controlURL>" + control + "</controlURL></service>";
}

TEST(PortMappingDescription, PicksThePreferredServiceAndResolvesTrustedUrls) {
  const std::string location = "http://10.77.0.1:5000/rootDesc.xml";
  const std::string ppp = "urn:schemas-upnp-org:service:WANPPPConnection:1";
  const std::string ip1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
  struct Case {
    std::string doc;
    std::optional<Controller> expected;
  } cases[] = {
      {description(service(ppp, "/ppp") + service(ip1, "/ctl/IPConn")),
       Controller{"http://10.77.0.1:5000/ctl/IPConn", ip1}},
      {description(service(ppp, "/ppp")), Controller{"http://10.77.0.1:5000/ppp", ppp}},
      {description(service(ip1, "ctl"), "<URLBase>http://10.77.0.1:6000/base/</URLBase>"),
       Controller{"http://10.77.0.1:6000/base/ctl", ip1}},
      // An untrusted URLBase falls back to the location.
      {description(service(ip1, "ctl"), "<URLBase>http://10.0.0.66:6000/base/</URLBase>"),
       Controller{"http://10.77.0.1:5000/ctl", ip1}},
      // A control URL elsewhere is passed over, the next matching service used.
      {description(service(ip1, "http://10.0.0.66/evil") + service(ip1, "/good")),
       Controller{"http://10.77.0.1:5000/good", ip1}},
      {description(service("urn:schemas-upnp-org:service:WANIPConnection:3", "/x")), std::nullopt},
      {description(service("URN:schemas-upnp-org:service:WANIPConnection:1", "/x")), std::nullopt},
      {"<root><unclosed>", std::nullopt},
      {"<?xml version=\"1.0\"?><!DOCTYPE root [<!ENTITY a \"/ctl\">]>" + description(service(ip1, "/x")).substr(21),
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_device_description(c.doc, location, kRouter), c.expected) << c.doc;
  }
}

std::string entry_answer(const std::string& fields) {
  return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
         "<u:GetSpecificPortMappingEntryResponse xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">" +
         fields + "</u:GetSpecificPortMappingEntryResponse></s:Body></s:Envelope>";
}

std::string upnp_error(const std::string& code) {
  return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault>"
         "<detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
         code + "</errorCode></UPnPError></detail></s:Fault></s:Body></s:Envelope>";
}

TEST(PortMappingEntry, JudgesGetSpecificPortMappingEntryAnswers) {
  const std::string ours = "Vorn-0102030405060708090a0b0c";
  auto fields = [](const std::string& client, const std::string& port, const std::string& description,
                   const std::string& lease) {
    std::string out = "<NewInternalPort>" + port + "</NewInternalPort><NewInternalClient>" + client +
                      "</NewInternalClient><NewEnabled>1</NewEnabled>";
    if (!description.empty()) out += "<NewPortMappingDescription>" + description + "</NewPortMappingDescription>";
    if (!lease.empty()) out += "<NewLeaseDuration>" + lease + "</NewLeaseDuration>";
    return out;
  };
  struct Case {
    unsigned status;
    std::string body;
    std::string description;
    MappingEntryState expected;
  } cases[] = {
      {500, upnp_error("714"), ours, {EntryKind::absent, 0}},
      {500, upnp_error("718"), ours, {EntryKind::unusable, 0}},
      {500, "<x/>", ours, {EntryKind::unusable, 0}},
      {200, entry_answer(fields("10.77.0.2", "5000", ours, "117")), ours, {EntryKind::ours, 117}},
      {200, entry_answer(fields("10.77.0.2", "5000", "", "60")), "", {EntryKind::ours, 60}},
      {200, entry_answer(fields("10.77.0.2", "5000", ours, "")), ours, {EntryKind::unusable, 0}},
      {200, entry_answer(fields("10.77.0.3", "5000", ours, "60")), ours, {EntryKind::foreign, 0}},
      {200, entry_answer(fields("10.77.0.2", "5001", ours, "60")), ours, {EntryKind::foreign, 0}},
      {200, entry_answer(fields("10.77.0.2", "5000", "Other", "60")), ours, {EntryKind::foreign, 0}},
      {200, entry_answer(fields("10.77.0.2", "70000", ours, "60")), ours, {EntryKind::unusable, 0}},
      {200, entry_answer(fields("010.077.000.002", "5000", ours, "60")), ours, {EntryKind::unusable, 0}},
      {200, upnp_error("714"), ours, {EntryKind::unusable, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_mapping_entry_answer(c.status, c.body, kLocal, 5000, c.description), c.expected) << c.body;
  }
}

TEST(PortMappingEntry, ExternalAddressMustBePublic) {
  auto answer = [](const std::string& address) {
    return "<s:Envelope xmlns:s=\"x\"><s:Body><u:GetExternalIPAddressResponse xmlns:u=\"y\"><NewExternalIPAddress>" +
           address + "</NewExternalIPAddress></u:GetExternalIPAddressResponse></s:Body></s:Envelope>";
  };
  EXPECT_EQ(parse_external_address_answer(200, answer("203.0.114.7")), boost::asio::ip::make_address_v4("203.0.114.7"));
  EXPECT_EQ(parse_external_address_answer(200, answer("192.168.0.10")), std::nullopt);
  EXPECT_EQ(parse_external_address_answer(500, answer("203.0.114.7")), std::nullopt);
}

TEST(PortMappingSoap, EnvelopeAndActionHeader) {
  const std::string service = "urn:schemas-upnp-org:service:WANIPConnection:1";
  EXPECT_EQ(soap_action_header(service, "AddPortMapping"),
            "\"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"");
  const auto body = soap_envelope(service, "GetExternalIPAddress", "");
  EXPECT_TRUE(body.starts_with("<?xml version=\"1.0\"?><s:Envelope"));
  EXPECT_NE(body.find("<u:GetExternalIPAddress xmlns:u=\"" + service + "\"></u:GetExternalIPAddress>"),
            std::string::npos);
  EXPECT_EQ(body.find('\n'), std::string::npos);
}

Bytes natpmp_address_answer(std::uint32_t epoch, std::array<std::uint8_t, 4> address) {
  return {0, 0x80, 0, 0, static_cast<std::uint8_t>(epoch >> 24), static_cast<std::uint8_t>(epoch >> 16),
          static_cast<std::uint8_t>(epoch >> 8), static_cast<std::uint8_t>(epoch), address[0], address[1],
          address[2], address[3]};
}

Bytes natpmp_map_answer(std::uint16_t code, std::uint32_t epoch, std::uint16_t internal, std::uint16_t external,
                        std::uint32_t lifetime) {
  Bytes out(16, 0);
  out[1] = 0x81;
  out[2] = static_cast<std::uint8_t>(code >> 8);
  out[3] = static_cast<std::uint8_t>(code);
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(epoch >> (24 - 8 * i));
  out[8] = static_cast<std::uint8_t>(internal >> 8);
  out[9] = static_cast<std::uint8_t>(internal);
  out[10] = static_cast<std::uint8_t>(external >> 8);
  out[11] = static_cast<std::uint8_t>(external);
  for (int i = 0; i < 4; ++i) out[12 + i] = static_cast<std::uint8_t>(lifetime >> (24 - 8 * i));
  return out;
}

TEST(PortMappingNatPmp, AddressAnswers) {
  EXPECT_EQ(judge_natpmp_address(natpmp_address_answer(7, {203, 0, 114, 7}))->epoch, 7u);
  auto thirteen = natpmp_address_answer(7, {203, 0, 114, 7});
  thirteen.push_back(0);
  EXPECT_FALSE(judge_natpmp_address(thirteen));
  EXPECT_FALSE(judge_natpmp_address(natpmp_address_answer(7, {192, 168, 0, 1})));
  auto failed = natpmp_address_answer(7, {203, 0, 114, 7});
  failed[3] = 3;
  EXPECT_FALSE(judge_natpmp_address(failed));
}

TEST(PortMappingNatPmp, MapAnswers) {
  const NatPmpAddress address{boost::asio::ip::make_address_v4("203.0.114.7"), 1000};
  struct Case {
    Bytes datagram;
    std::optional<NatPmpMapAnswer> expected;
  } cases[] = {
      {natpmp_map_answer(0, 1000, 5000, 50000, 60), Granted{address.external, 50000, 60}},
      {natpmp_map_answer(0, 1003, 5000, 50000, 60), Granted{address.external, 50000, 60}},
      {natpmp_map_answer(0, 1004, 5000, 50000, 60), std::nullopt},
      {natpmp_map_answer(0, 999, 5000, 50000, 60), std::nullopt},
      {natpmp_map_answer(0, 1000, 5000, 50000, 0), std::nullopt},
      {natpmp_map_answer(0, 1000, 5000, 0, 60), std::nullopt},
      {natpmp_map_answer(0, 1000, 5001, 50000, 60), std::nullopt},
      {natpmp_map_answer(2, 0, 5000, 0, 0), Refused{2}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(judge_natpmp_map(c.datagram, 5000, address), c.expected);
  }
  // The epoch window saturates at the top of the counter.
  const NatPmpAddress late{address.external, 0xfffffffe};
  EXPECT_TRUE(judge_natpmp_map(natpmp_map_answer(0, 0xffffffff, 5000, 50000, 60), 5000, late));
}

TEST(PortMappingNatPmp, MapRequestLayout) {
  const auto request = natpmp_map_request(5000, 50001, 60);
  EXPECT_EQ(Bytes(request.begin(), request.end()),
            (Bytes{0, 1, 0, 0, 0x13, 0x88, 0xc3, 0x51, 0, 0, 0, 60}));
}

Bytes pcp_answer(const PcpMapRequest& request, std::uint8_t code, std::uint32_t lifetime, std::uint16_t port,
                 std::array<std::uint8_t, 16> address) {
  Bytes out(request.begin(), request.end());
  out[1] = 0x81;
  out[3] = code;
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(lifetime >> (24 - 8 * i));
  out[42] = static_cast<std::uint8_t>(port >> 8);
  out[43] = static_cast<std::uint8_t>(port);
  std::copy(address.begin(), address.end(), out.begin() + 44);
  return out;
}

TEST(PortMappingPcp, MapAnswers) {
  const Nonce nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const auto request = pcp_map_request(kLocal, 5000, nonce, 120, std::nullopt);
  const std::array<std::uint8_t, 16> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 203, 0, 114, 7};
  const std::array<std::uint8_t, 16> native{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const Granted granted{boost::asio::ip::make_address_v4("203.0.114.7"), 50000, 120};
  auto other_nonce = pcp_answer(request, 0, 120, 50000, mapped);
  other_nonce[30] ^= 1;
  auto tcp = pcp_answer(request, 0, 120, 50000, mapped);
  tcp[36] = 6;
  auto other_port = pcp_answer(request, 0, 120, 50000, mapped);
  other_port[41] ^= 1;
  auto version1 = pcp_answer(request, 0, 120, 50000, mapped);
  version1[0] = 1;
  auto short_answer = pcp_answer(request, 0, 120, 50000, mapped);
  short_answer.resize(59);
  struct Case {
    Bytes datagram;
    std::optional<PcpMapAnswer> expected;
  } cases[] = {
      {pcp_answer(request, 0, 120, 50000, mapped), granted},
      {other_nonce, std::nullopt},
      {tcp, std::nullopt},
      {other_port, std::nullopt},
      {version1, std::nullopt},
      {short_answer, std::nullopt},
      {pcp_answer(request, 0, 120, 50000, native), std::nullopt},
      {pcp_answer(request, 0, 0, 50000, mapped), std::nullopt},
      {pcp_answer(request, 0, 120, 0, mapped), std::nullopt},
      {pcp_answer(request, 2, 0, 0, {}), Refused{2}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(judge_pcp_map(cases[i].datagram, request, 120), cases[i].expected) << "case " << i;
  }
  const auto deletion = pcp_map_request(kLocal, 5000, nonce, 0, granted);
  EXPECT_EQ(judge_pcp_map(pcp_answer(deletion, 0, 0, 0, {}), deletion, 0), PcpMapAnswer{Deleted{}});
  EXPECT_EQ(judge_pcp_map(pcp_answer(deletion, 0, 30, 0, {}), deletion, 0), std::nullopt);
}

TEST(PortMappingPcp, RequestsCarryNonceAndSuggestOnlyOnRenewal) {
  const Nonce nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const Granted granted{boost::asio::ip::make_address_v4("203.0.114.7"), 50000, 120};
  const auto first = pcp_map_request(kLocal, 5000, nonce, 120, std::nullopt);
  const auto renewal = pcp_map_request(kLocal, 5000, nonce, 120, granted);
  const auto deletion = pcp_map_request(kLocal, 5000, nonce, 0, granted);
  EXPECT_EQ(Bytes(first.begin() + 24, first.begin() + 36), Bytes(nonce.begin(), nonce.end()));
  EXPECT_EQ(Bytes(first.begin() + 8, first.begin() + 24),
            (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 77, 0, 2}));
  EXPECT_EQ(Bytes(first.begin() + 42, first.end()), Bytes(18, 0));
  EXPECT_EQ(Bytes(deletion.begin() + 42, deletion.end()), Bytes(18, 0));
  EXPECT_EQ(Bytes(renewal.begin() + 42, renewal.end()),
            (Bytes{0xc3, 0x50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 203, 0, 114, 7}));
}

TEST(PortMappingPcp, AnnounceAnswers) {
  Bytes ok(24, 0);
  ok[0] = 2;
  ok[1] = 0x80;
  auto version0 = ok;
  version0[0] = 0;
  auto failed = ok;
  failed[3] = 1;
  EXPECT_EQ(judge_pcp_announce(ok), true);
  EXPECT_EQ(judge_pcp_announce(version0), false);
  EXPECT_EQ(judge_pcp_announce(failed), false);
  EXPECT_EQ(judge_pcp_announce(Bytes(ok.begin(), ok.begin() + 8)), std::nullopt);
  auto request = ok;
  request[1] = 0;
  EXPECT_EQ(judge_pcp_announce(request), std::nullopt);
}

} // namespace
} // namespace vorn::peerweave::port_mapping
