#pragma once

// What every part of the loopback room service shares: the library
// aliases, the service's fixed numbers and its clock readings.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace vorn::livekit_room::loopback {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr const char* kLogTarget = "livekit_room::loopback";
// The protocol version this service speaks to clients.
constexpr int kServerProtocol = 16;
// Requests before the WebSocket upgrade carry only a URL and headers.
constexpr std::uint64_t kMaxHttpBodyBytes = 64 * 1024;
// Kit runtimes of the service: a crowded room's packets (32 publishers to
// 31 subscribers each is 50,000 a second) are more than one network thread
// sends.
constexpr std::size_t kKitRuntimes = 4;
// Each runtime's queues (a few per peer connection, one per sender) share
// these threads: senders are many, their work per frame small.
constexpr std::size_t kKitQueueThreads = 2;

// How often the speakers of each room are reckoned.
constexpr auto kSpeakerInterval = std::chrono::milliseconds(300);

std::int64_t unix_seconds();
std::int64_t unix_millis();

} // namespace vorn::livekit_room::loopback
