#include "peerweave/tor/byte_stream.h"

namespace vorn::peerweave {

boost::asio::awaitable<IoResult<void>> read_exact(ByteStream& stream, std::span<std::uint8_t> buffer) {
  while (!buffer.empty()) {
    auto reading = stream.read_some(buffer);
    auto got = co_await std::move(reading);
    if (!got) co_return core::unexpected(std::move(got).error());
    if (*got == 0) co_return core::unexpected(IoError{IoErrorKind::unexpected_eof, "stream ended early"});
    buffer = buffer.subspan(*got);
  }
  co_return IoResult<void>{};
}

} // namespace vorn::peerweave
