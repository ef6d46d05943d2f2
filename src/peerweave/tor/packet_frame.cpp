#include "peerweave/tor/packet_frame.h"

#include <array>
#include <cassert>
#include <limits>
#include <string>

namespace vorn::peerweave {
namespace {

constexpr std::string_view kTimedOut = "Peerweave packet timed out";

} // namespace

boost::asio::awaitable<IoResult<std::vector<std::uint8_t>>> read_packet(ByteStream& stream,
                                                                         std::size_t max_payload) {
  std::array<std::uint8_t, kFrameHeaderBytes> header{};
  auto header_read = co_await read_exact(stream, header);
  if (!header_read) co_return core::unexpected(std::move(header_read).error());
  const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                               (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  if (length == 0 || length > max_payload) {
    co_return core::unexpected(IoError{IoErrorKind::invalid_data, std::string(kPacketSizeError)});
  }
  std::vector<std::uint8_t> payload(length);
  auto payload_read = co_await read_exact(stream, payload);
  if (!payload_read) co_return core::unexpected(std::move(payload_read).error());
  co_return payload;
}

boost::asio::awaitable<IoResult<void>> write_packet(ByteStream& stream,
                                                    std::span<const std::uint8_t> payload) {
  assert(payload.size() <= std::numeric_limits<std::uint32_t>::max());
  const auto length = static_cast<std::uint32_t>(payload.size());
  const std::array<std::uint8_t, kFrameHeaderBytes> header{
      static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
      static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  auto wrote_header = co_await stream.write_all(header);
  if (!wrote_header) co_return wrote_header;
  auto wrote_payload = co_await stream.write_all(payload);
  if (!wrote_payload) co_return wrote_payload;
  co_return co_await stream.flush();
}

boost::asio::awaitable<IoResult<std::vector<std::uint8_t>>> read_packet_within(
    core::Clock& clock, core::Clock::duration timeout, ByteStream& stream, std::size_t max_payload) {
  // Named locals: temporaries inside a co_await expression are not safe with
  // every compiler we build with.
  auto reading = read_packet(stream, max_payload);
  auto racing = core::with_timeout(clock, timeout, std::move(reading));
  auto raced = co_await std::move(racing);
  if (!raced) co_return core::unexpected(IoError{IoErrorKind::timed_out, std::string(kTimedOut)});
  co_return std::move(raced).value();
}

boost::asio::awaitable<IoResult<void>> write_packet_within(core::Clock& clock,
                                                           core::Clock::duration timeout,
                                                           ByteStream& stream,
                                                           std::span<const std::uint8_t> payload) {
  auto writing = write_packet(stream, payload);
  auto racing = core::with_timeout(clock, timeout, std::move(writing));
  auto raced = co_await std::move(racing);
  if (!raced) co_return core::unexpected(IoError{IoErrorKind::timed_out, std::string(kTimedOut)});
  co_return std::move(raced).value();
}

} // namespace vorn::peerweave
