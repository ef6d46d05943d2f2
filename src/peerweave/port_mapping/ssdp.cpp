#include "peerweave/port_mapping/ssdp.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vorn::peerweave::port_mapping {

namespace asio = boost::asio;
using asio::ip::udp;

asio::awaitable<std::optional<Controller>> discover_gateway(Ipv4 router, Ipv4 local, StillWanted still_wanted) {
  if (!still_wanted()) co_return std::nullopt;
  auto executor = co_await asio::this_coro::executor;
  udp::socket socket(executor);
  boost::system::error_code error;
  socket.open(udp::v4(), error);
  if (!error) socket.bind({local, 0}, error);
  // The search never leaves the local network.
  if (!error) socket.set_option(asio::ip::multicast::hops(1), error);
  if (!error) socket.set_option(asio::ip::multicast::outbound_interface(local), error);
  if (error) co_return std::nullopt;
  if (!still_wanted()) co_return std::nullopt;
  const auto search = ssdp_search_request();
  const udp::endpoint group(asio::ip::make_address_v4(kSsdpAddress), kSsdpPort);
  auto [send_error, sent] =
      co_await socket.async_send_to(asio::buffer(search), group, asio::as_tuple(asio::use_awaitable));
  if (send_error) co_return std::nullopt;

  std::optional<std::string> location;
  std::vector<std::uint8_t> buffer(kSsdpReceiveBuffer);
  const auto deadline = std::chrono::steady_clock::now() + kSsdpAnswerWait;
  while (!location) {
    udp::endpoint sender;
    auto size = co_await receive_until(socket, buffer, deadline, &sender);
    if (!size) co_return std::nullopt;
    if (!sender.address().is_v4() || sender.address().to_v4() != router) continue;
    location = parse_ssdp_answer(std::string_view(reinterpret_cast<const char*>(buffer.data()), *size), router);
  }
  socket.close(error);
  if (!still_wanted()) co_return std::nullopt;
  HttpRequest fetch{"GET", *location, {}, {}};
  auto pending_answer = router_http(local, std::move(fetch));
  auto answer = co_await std::move(pending_answer);
  if (!answer || (answer->status >= 400 && answer->status <= 599)) co_return std::nullopt;
  co_return parse_device_description(answer->body, *location, router);
}

} // namespace vorn::peerweave::port_mapping
