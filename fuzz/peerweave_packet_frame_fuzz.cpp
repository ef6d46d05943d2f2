// Peerweave packet framing as a peer sends it: arbitrary bytes, delivered in
// chunks of sizes the input also chooses, read packet after packet until the
// reader refuses or the stream ends. Every packet read must lie within the
// channel's maximum and write back to exactly the bytes it came from.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "peerweave/tor/packet_frame.h"

namespace {

using vorn::peerweave::IoResult;

// Hands out the stream's bytes in the chunk sizes given; writes are collected.
class MemoryStream final : public vorn::peerweave::ByteStream {
 public:
  MemoryStream(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> chunks)
      : bytes_(bytes), chunks_(chunks) {}

  boost::asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    if (buffer.empty()) std::abort();  // the interface asks for a buffer to fill
    std::size_t chunk = chunks_.empty() ? buffer.size() : std::size_t{chunks_[next_chunk_++ % chunks_.size()]} + 1;
    chunk = std::min({chunk, buffer.size(), bytes_.size() - read_});
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(read_), chunk, buffer.begin());
    read_ += chunk;
    co_return chunk;
  }
  boost::asio::awaitable<IoResult<void>> write_all(std::span<const std::uint8_t> bytes) override {
    written_.insert(written_.end(), bytes.begin(), bytes.end());
    co_return IoResult<void>{};
  }
  boost::asio::awaitable<IoResult<void>> flush() override { co_return IoResult<void>{}; }

  [[nodiscard]] std::size_t read() const { return read_; }
  [[nodiscard]] const std::vector<std::uint8_t>& written() const { return written_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::span<const std::uint8_t> chunks_;
  std::size_t next_chunk_ = 0;
  std::size_t read_ = 0;
  std::vector<std::uint8_t> written_;
};

constexpr std::size_t kMaxima[] = {vorn::peerweave::kOnionSocketMaxPacket, vorn::peerweave::kHolderRequestMaxPacket,
                                   vorn::peerweave::kHolderAnswerMaxPacket, 1, 16};

boost::asio::awaitable<void> read_all(MemoryStream& stream, std::span<const std::uint8_t> bytes,
                                      std::size_t max_payload) {
  MemoryStream echo({}, {});
  std::size_t consumed = 0;
  while (true) {
    auto packet = co_await vorn::peerweave::read_packet(stream, max_payload);
    if (!packet) break;
    if (packet->empty() || packet->size() > max_payload) std::abort();
    consumed = stream.read();
    auto wrote = co_await vorn::peerweave::write_packet(echo, *packet);
    if (!wrote) std::abort();
  }
  // The packets written back are the bytes they were read from.
  if (echo.written().size() != consumed || !std::equal(echo.written().begin(), echo.written().end(), bytes.begin())) {
    std::abort();
  }
}

} // namespace

// Input: one byte choosing the maximum, one byte giving the number of chunk
// sizes that follow, the chunk sizes, then the stream.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t max_payload = kMaxima[data[0] % std::size(kMaxima)];
  const std::size_t chunk_count = std::min<std::size_t>(data[1], size - 2);
  const std::span<const std::uint8_t> chunks(data + 2, chunk_count);
  const std::span<const std::uint8_t> bytes(data + 2 + chunk_count, size - 2 - chunk_count);
  MemoryStream stream(bytes, chunks);
  boost::asio::io_context io;
  boost::asio::co_spawn(io, read_all(stream, bytes, max_payload), boost::asio::detached);
  io.run();
  return 0;
}
