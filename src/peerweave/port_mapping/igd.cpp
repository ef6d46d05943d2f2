#include "peerweave/port_mapping/igd.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <pugixml.hpp>

#include "vorn/core/utf8.h"

namespace vorn::peerweave::port_mapping {

namespace {

std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

std::string_view local_name(const char* name) {
  std::string_view text(name);
  const auto colon = text.find(':');
  return colon == std::string_view::npos ? text : text.substr(colon + 1);
}

// Parses without a DOCTYPE: a document that declares one is refused whole, so
// no entity is ever defined, let alone expanded.
std::optional<pugi::xml_document> parse_xml(std::string_view text) {
  pugi::xml_document doc;
  const auto flags = pugi::parse_default | pugi::parse_doctype;
  if (!doc.load_buffer(text.data(), text.size(), flags, pugi::encoding_utf8)) return std::nullopt;
  for (auto node = doc.first_child(); node; node = node.next_sibling()) {
    if (node.type() == pugi::node_doctype) return std::nullopt;
  }
  return doc;
}

pugi::xml_node first_element(const pugi::xml_node& root, std::string_view name) {
  return root.find_node(
      [name](const pugi::xml_node& node) { return node.type() == pugi::node_element && local_name(node.name()) == name; });
}

pugi::xml_node direct_child(const pugi::xml_node& parent, std::string_view name) {
  for (auto child = parent.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element && local_name(child.name()) == name) return child;
  }
  return {};
}

// The text of the first direct child element called `name`, trimmed; absent
// when there is no such child or its first node is not text.
std::optional<std::string> child_text(const pugi::xml_node& parent, std::string_view name) {
  auto child = direct_child(parent, name);
  if (!child) return std::nullopt;
  auto first = child.first_child();
  if (!first) return std::string();
  if (first.type() != pugi::node_pcdata && first.type() != pugi::node_cdata) return std::nullopt;
  return std::string(trim(first.value()));
}

template <typename T>
std::optional<T> parse_decimal(std::string_view text) {
  T value{};
  if (text.empty()) return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<Ipv4> parse_dotted(std::string_view text) {
  boost::system::error_code error;
  auto address = boost::asio::ip::make_address_v4(std::string(text), error);
  if (error) return std::nullopt;
  return address;
}

// Document order, without recursion: a deeply nested hostile document must
// not exhaust the stack.
void collect_elements(pugi::xml_node root, std::string_view name, std::vector<pugi::xml_node>& out) {
  struct Walker : pugi::xml_tree_walker {
    std::string_view name;
    std::vector<pugi::xml_node>* out;
    bool for_each(pugi::xml_node& node) override {
      if (node.type() == pugi::node_element && local_name(node.name()) == name) out->push_back(node);
      return true;
    }
  } walker;
  walker.name = name;
  walker.out = &out;
  root.traverse(walker);
}

std::optional<std::string> resolve_trusted(const boost::urls::url_view& base, std::string_view reference, Ipv4 router) {
  auto ref = boost::urls::parse_uri_reference(reference);
  if (!ref) return std::nullopt;
  boost::urls::url out;
  if (!boost::urls::resolve(base, *ref, out)) return std::nullopt;
  std::string text(out.buffer());
  if (!is_trusted_gateway_url(text, router)) return std::nullopt;
  return text;
}

} // namespace

bool is_wan_service_type(std::string_view service) {
  return std::find(std::begin(kWanServiceTypes), std::end(kWanServiceTypes), service) != std::end(kWanServiceTypes);
}

std::string ssdp_search_request() {
  return "M-SEARCH * HTTP/1.1\r\n"
         "HOST: 239.255.255.250:1900\r\n"
         "MAN: \"ssdp:discover\"\r\n"
         "MX: 1\r\n"
         "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
         "\r\n";
}

bool is_trusted_gateway_url(std::string_view url, Ipv4 router) {
  if (url.size() > kMaxRouterUrlBytes) return false;
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return false;
  const auto& view = *parsed;
  if (view.scheme() != "http") return false;
  if (view.host_type() != boost::urls::host_type::ipv4) return false;
  if (Ipv4(view.host_ipv4_address().to_uint()) != router) return false;
  if (view.has_userinfo() && (!view.encoded_user().empty() || view.has_password())) return false;
  if (view.has_fragment()) return false;
  if (view.has_port() && view.port_number() == 0) return false;
  return true;
}

std::optional<std::string> parse_ssdp_answer(std::string_view datagram, Ipv4 sender) {
  if (!core::is_valid_utf8(datagram)) return std::nullopt;
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start <= datagram.size();) {
    auto end = datagram.find('\n', start);
    if (end == std::string_view::npos) end = datagram.size();
    auto line = datagram.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  if (lines.empty() || lines[0].size() <= 12 || !lines[0].starts_with("HTTP/1.1 200 ")) return std::nullopt;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    if (!equals_ignoring_case(lines[i].substr(0, colon), "location")) continue;
    auto value = trim(lines[i].substr(colon + 1));
    if (!is_trusted_gateway_url(value, sender)) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

std::optional<Controller> parse_device_description(std::string_view text, std::string_view location, Ipv4 router) {
  auto doc = parse_xml(text);
  if (!doc) return std::nullopt;
  auto location_url = boost::urls::parse_absolute_uri(location);
  if (!location_url) return std::nullopt;
  boost::urls::url base(*location_url);
  if (auto root = doc->document_element()) {
    if (auto url_base = child_text(root, "URLBase")) {
      auto parsed = boost::urls::parse_absolute_uri(*url_base);
      if (parsed && is_trusted_gateway_url(*url_base, router)) base = boost::urls::url(*parsed);
    }
  }
  std::vector<pugi::xml_node> services;
  collect_elements(*doc, "service", services);
  for (auto type : kWanServiceTypes) {
    for (const auto& service : services) {
      auto service_type = child_text(service, "serviceType");
      if (!service_type || *service_type != type) continue;
      auto control = child_text(service, "controlURL");
      if (!control) continue;
      if (auto resolved = resolve_trusted(base, *control, router)) return Controller{*resolved, std::string(type)};
    }
  }
  return std::nullopt;
}

MappingEntryState parse_mapping_entry_answer(unsigned status, std::string_view body, Ipv4 client, std::uint16_t port,
                                             std::string_view description) {
  const MappingEntryState unusable{EntryKind::unusable, 0};
  auto doc = parse_xml(body);
  if (!doc) return unusable;
  if (status < 200 || status > 299) {
    auto error = first_element(*doc, "UPnPError");
    if (!error) return unusable;
    auto code = child_text(error, "errorCode");
    return code && *code == "714" ? MappingEntryState{EntryKind::absent, 0} : unusable;
  }
  auto entry = first_element(*doc, "GetSpecificPortMappingEntryResponse");
  if (!entry) return unusable;
  auto client_text = child_text(entry, "NewInternalClient");
  if (!client_text || client_text->size() > 15) return unusable;
  auto entry_client = parse_dotted(*client_text);
  auto port_text = child_text(entry, "NewInternalPort");
  auto entry_port = port_text ? parse_decimal<std::uint16_t>(*port_text) : std::nullopt;
  if (!entry_client || !entry_port) return unusable;
  auto entry_description = child_text(entry, "NewPortMappingDescription").value_or("");
  if (*entry_port != port || *entry_client != client || entry_description != description) {
    return {EntryKind::foreign, 0};
  }
  auto lease_text = child_text(entry, "NewLeaseDuration");
  auto lease = lease_text ? parse_decimal<std::uint32_t>(*lease_text) : std::nullopt;
  if (!lease) return unusable;
  return {EntryKind::ours, *lease};
}

std::optional<Ipv4> parse_external_address_answer(unsigned status, std::string_view body) {
  if (status < 200 || status > 299) return std::nullopt;
  auto doc = parse_xml(body);
  if (!doc) return std::nullopt;
  auto response = first_element(*doc, "GetExternalIPAddressResponse");
  if (!response) return std::nullopt;
  auto field = first_element(response, "NewExternalIPAddress");
  if (!field) return std::nullopt;
  auto address = parse_dotted(trim(field.child_value()));
  if (!address || !is_public_ipv4(*address)) return std::nullopt;
  return address;
}

std::string soap_envelope(std::string_view service, std::string_view action, std::string_view arguments) {
  std::string out;
  out += "<?xml version=\"1.0\"?>";
  out += "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>";
  out += "<u:";
  out += action;
  out += " xmlns:u=\"";
  out += service;
  out += "\">";
  out += arguments;
  out += "</u:";
  out += action;
  out += "></s:Body></s:Envelope>";
  return out;
}

std::string soap_action_header(std::string_view service, std::string_view action) {
  std::string out = "\"";
  out += service;
  out += "#";
  out += action;
  out += "\"";
  return out;
}

} // namespace vorn::peerweave::port_mapping
