#include "peerweave/direct_links/link_lan.h"

#include <memory>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <vorn/media_bindings/sdp.h>

#include "peerweave/direct_lan/lan_service.h"
#include "peerweave/direct_links/lan_rewrite.h"

namespace vorn::peerweave {
namespace {

namespace mb = media_bindings;

boost::asio::ip::address address_of(const IpLiteral& literal) {
  if (literal.v4) return boost::asio::ip::address_v4(*literal.v4);
  return boost::asio::ip::address_v6(literal.v6);
}

// A rewrite context over one prepared route; shared by the closures it hands out.
std::shared_ptr<LanRewriteContext> rewrite_context(std::string account, LanRouteContext route) {
  auto shared_route = std::make_shared<LanRouteContext>(std::move(route));
  auto context = std::make_shared<LanRewriteContext>();
  context->admitted = [account = std::move(account), shared_route] {
    auto admitted = lan_route_admitted(account, *shared_route);
    return admitted && *admitted;
  };
  context->address_in_interfaces = [shared_route](const IpLiteral& address, std::uint16_t port) {
    return lan_address_in_interfaces(*shared_route->service, LanEndpoint(address_of(address), port));
  };
  // Through the service's own responder, for an address on one of its
  // networks; the rewrite keeps the outcome per name.
  context->resolve = [shared_route, admitted = context->admitted](
                         std::string_view name, std::uint16_t port) -> std::optional<std::string> {
    if (!admitted()) return std::nullopt;
    std::string host(name);
    if (!host.ends_with('.')) host += '.';
    const auto endpoint = wait_lan_host(*shared_route, std::move(host), port);
    if (!endpoint) return std::nullopt;
    return endpoint->address().to_string();
  };
  return context;
}

} // namespace

LanRewrites lan_rewrites(LanServiceSlot& slot) {
  LanRewrites rewrites;
  rewrites.route = [&slot](std::string_view account, const LinkIdentity& identity) {
    return prepare_lan_route(slot, account, identity).has_value();
  };
  rewrites.description = [&slot](std::string_view account, const LinkIdentity& identity,
                                 const mb::SessionDescription& description,
                                 bool answer) -> SignalResult<mb::SessionDescription> {
    auto route = prepare_lan_route(slot, account, identity);
    if (!route) return core::unexpected(std::string(kLanUnavailable));
    auto context = rewrite_context(std::string(account), std::move(*route));
    auto sdp = rewrite_lan_sdp(*context, description.sdp);
    if (!sdp) return core::unexpected(std::string(kLanUnavailable));
    auto parsed = mb::parse_session_description(answer ? mb::SdpType::answer : mb::SdpType::offer, *sdp);
    if (!parsed) return core::unexpected(std::string(kLanUnavailable));
    return std::move(parsed).value();
  };
  rewrites.candidates = [&slot](std::string_view account, const LinkIdentity& identity)
      -> SignalResult<std::function<std::optional<std::string>(std::string_view)>> {
    auto route = prepare_lan_route(slot, account, identity);
    if (!route) return core::unexpected(std::string(kLanUnavailable));
    auto context = rewrite_context(std::string(account), std::move(*route));
    return std::function<std::optional<std::string>(std::string_view)>(
        [context](std::string_view candidate) { return rewrite_lan_candidate(*context, candidate); });
  };
  return rewrites;
}

LanRewrites process_lan_rewrites() { return lan_rewrites(lan_service_slot()); }

} // namespace vorn::peerweave
