#pragma once

// Blocking reads and writes on a connected socket, for the small loopback
// servers that give each connection a thread of its own; and which failed
// accepts an accept loop (blocking or not) outlives.
//
// Thread-safety: any thread; one caller per descriptor.

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

namespace vorn::core {

// Whether a failed accept on a listening socket passes: a shortage of
// descriptors, buffers or memory (true also of accept_error_is_shortage),
// or a fault of the one pending connection (aborted, a network error it
// carries, an interruption). The listener itself is sound, so the loop
// takes the next connection; after a shortage it pauses first, as trying
// again at once would only meet the same shortage. Any other error (the
// socket closed, not listening, not a socket) lasts, and the loop ends.
[[nodiscard]] bool accept_error_is_passing(const boost::system::error_code& error);
[[nodiscard]] bool accept_error_is_shortage(const boost::system::error_code& error);

// What an accept loop does after a failed accept: take the next connection,
// pause for kAcceptRetryPause first (a shortage), or end (a lasting fault).
enum class AcceptStep { next, pause, end };
[[nodiscard]] AcceptStep accept_error_step(const boost::system::error_code& error);

// Long enough for a shortage to ease (a connection closed elsewhere), short
// enough that the connections waiting in the listen queue keep their time.
inline constexpr std::chrono::milliseconds kAcceptRetryPause{100};

// Writes every byte, retrying on interruption and never raising SIGPIPE;
// false once the peer is gone or the socket fails.
[[nodiscard]] bool send_all(int fd, std::string_view bytes);

// The same, but false once `deadline` passes with bytes still unsent: a peer
// that stops reading (or reads a byte now and then) holds the writer no
// longer than that.
[[nodiscard]] bool send_all_until(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline);

// `head_whole`: more is wanted, and the request's head has arrived whole (see
// the overload with a head deadline).
enum class ReceiveStep { more, done, fail, head_whole };

// Receives into `buffer` until `step` (asked after every read, with whether
// the peer has ended its side) answers done or fail, the buffer holds
// `max_bytes`, or `deadline` passes. True only when `step` said done; a
// peer that ends while `step` still wants more is a failure.
[[nodiscard]] bool receive_until(int fd, std::string& buffer, std::chrono::steady_clock::time_point deadline,
                                 const std::function<ReceiveStep(const std::string& buffer, bool ended)>& step,
                                 std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// The same, with `head_deadline` in force until `step` first answers
// head_whole, then `body_time` from that moment (never past `deadline`): a
// peer that trickles or withholds its head is let go early, and one that
// trickles its body holds the connection no longer than its body may take.
// `step` may answer done at the head, when the head alone decides the answer.
[[nodiscard]] bool receive_until(int fd, std::string& buffer, std::chrono::steady_clock::time_point head_deadline,
                                 std::chrono::steady_clock::duration body_time,
                                 std::chrono::steady_clock::time_point deadline,
                                 const std::function<ReceiveStep(const std::string& buffer, bool ended)>& step,
                                 std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

} // namespace vorn::core
