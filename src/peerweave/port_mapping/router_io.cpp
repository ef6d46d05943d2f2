#include "peerweave/port_mapping/router_io.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "peerweave/port_mapping/natpmp.h"
#include "peerweave/port_mapping/pcp.h"
#include "vorn/core/utf8.h"

namespace vorn::peerweave::port_mapping {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<std::optional<HttpAnswer>> http_exchange(Ipv4 local, HttpRequest request) {
  auto url = boost::urls::parse_absolute_uri(request.url);
  if (!url || url->host_type() != boost::urls::host_type::ipv4) co_return std::nullopt;
  const Ipv4 host(url->host_ipv4_address().to_uint());
  const std::uint16_t port = url->has_port() ? url->port_number() : 80;
  std::string target(url->encoded_path());
  if (target.empty()) target = "/";
  if (url->has_query()) target += "?" + std::string(url->encoded_query());

  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  boost::system::error_code error;
  socket.open(asio::ip::tcp::v4(), error);
  if (!error) socket.bind({local, 0}, error);
  if (error) co_return std::nullopt;
  auto [connect_error] = co_await socket.async_connect({host, port}, kTuple);
  if (connect_error) co_return std::nullopt;

  http::request<http::string_body> message(request.method == "POST" ? http::verb::post : http::verb::get, target, 11);
  message.set(http::field::host, std::string(url->encoded_host_and_port()));
  message.set(http::field::connection, "close");
  for (const auto& [name, value] : request.headers) message.set(name, value);
  message.body() = std::move(request.body);
  message.prepare_payload();
  auto [write_error, written] = co_await http::async_write(socket, message, kTuple);
  if (write_error) co_return std::nullopt;

  // A body announced or grown past the limit fails the read without holding it.
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxRouterBody);
  boost::beast::flat_buffer buffer;
  auto [read_error, read] = co_await http::async_read(socket, buffer, parser, kTuple);
  if (read_error) co_return std::nullopt;
  auto response = parser.release();
  if (!core::is_valid_utf8(response.body())) co_return std::nullopt;
  co_return HttpAnswer{response.result_int(), std::move(response.body())};
}

} // namespace

asio::awaitable<std::optional<udp::socket>> open_router_socket(Ipv4 router, Ipv4 local, std::uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  udp::socket socket(executor);
  boost::system::error_code error;
  socket.open(udp::v4(), error);
  if (!error) socket.bind({local, 0}, error);
  if (!error) socket.connect({router, port}, error);
  if (error) co_return std::nullopt;
  co_return std::optional<udp::socket>(std::move(socket));
}

asio::awaitable<std::optional<std::size_t>> receive_until(udp::socket& socket, std::span<std::uint8_t> buffer,
                                                          std::chrono::steady_clock::time_point deadline,
                                                          udp::endpoint* sender) {
  asio::steady_timer timer(socket.get_executor(), deadline);
  udp::endpoint from;
  auto result = co_await (socket.async_receive_from(asio::buffer(buffer.data(), buffer.size()), from, kTuple) ||
                          timer.async_wait(kTuple));
  if (result.index() != 0) co_return std::nullopt;
  auto [error, size] = std::get<0>(result);
  if (error) co_return std::nullopt;
  if (sender) *sender = from;
  co_return size;
}

template <typename R>
asio::awaitable<std::optional<R>> udp_exchange(udp::socket& socket, std::span<const std::uint8_t> request,
                                               std::size_t buffer_size, Judge<R> judge,
                                               const StillWanted& still_wanted) {
  std::vector<std::uint8_t> buffer(buffer_size);
  for (auto wait : {std::chrono::steady_clock::duration(kFirstAnswerWait),
                    std::chrono::steady_clock::duration(kSecondAnswerWait)}) {
    if (!still_wanted()) co_return std::nullopt;
    auto [send_error, sent] = co_await socket.async_send(asio::buffer(request.data(), request.size()), kTuple);
    if (send_error) co_return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      asio::steady_timer timer(socket.get_executor(), deadline);
      auto result =
          co_await (socket.async_receive(asio::buffer(buffer), kTuple) || timer.async_wait(kTuple));
      if (result.index() != 0) break;  // this attempt's wait ran out
      auto [error, size] = std::get<0>(result);
      if (error) co_return std::nullopt;
      if (auto judged = judge(std::span<const std::uint8_t>(buffer.data(), size))) co_return judged;
    }
  }
  co_return std::nullopt;
}

template asio::awaitable<std::optional<bool>> udp_exchange<bool>(udp::socket&, std::span<const std::uint8_t>,
                                                                std::size_t, Judge<bool>, const StillWanted&);
template asio::awaitable<std::optional<NatPmpAddress>> udp_exchange<NatPmpAddress>(udp::socket&,
                                                                                  std::span<const std::uint8_t>,
                                                                                  std::size_t, Judge<NatPmpAddress>,
                                                                                  const StillWanted&);
template asio::awaitable<std::optional<NatPmpMapAnswer>> udp_exchange<NatPmpMapAnswer>(
    udp::socket&, std::span<const std::uint8_t>, std::size_t, Judge<NatPmpMapAnswer>, const StillWanted&);
template asio::awaitable<std::optional<PcpMapAnswer>> udp_exchange<PcpMapAnswer>(udp::socket&,
                                                                                std::span<const std::uint8_t>,
                                                                                std::size_t, Judge<PcpMapAnswer>,
                                                                                const StillWanted&);

template asio::awaitable<std::optional<std::variant<Deleted, Refused>>> udp_exchange<std::variant<Deleted, Refused>>(
    udp::socket&, std::span<const std::uint8_t>, std::size_t, Judge<std::variant<Deleted, Refused>>,
    const StillWanted&);

asio::awaitable<std::optional<HttpAnswer>> router_http(Ipv4 local, HttpRequest request) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, kRouterHttpTimeout);
  // Named awaitables: g++ 12 destroys some temporaries of a co_await
  // expression twice.
  auto exchange = http_exchange(local, std::move(request));
  auto expired = timer.async_wait(kTuple);
  auto pending_result = std::move(exchange) || std::move(expired);
  auto result = co_await std::move(pending_result);
  if (result.index() != 0) co_return std::nullopt;
  co_return std::get<0>(std::move(result));
}

} // namespace vorn::peerweave::port_mapping
