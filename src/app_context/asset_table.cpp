#include "app_context/asset_table.h"

#include <algorithm>
#include <string>
#include <utility>

#include <brotli/decode.h>

namespace vorn {

namespace {

// Output grows in steps of at least this much once the first buffer (the
// stored length) is full.
constexpr std::size_t kMinGrowth = 64 * 1024;

[[nodiscard]] std::string key_of(std::string_view path) {
  if (path.starts_with('/')) return std::string(path);
  std::string key;
  key.reserve(path.size() + 1);
  key.push_back('/');
  key.append(path);
  return key;
}

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

} // namespace

std::optional<std::vector<std::uint8_t>> decompress_stream(std::span<const std::uint8_t> stream) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;

  std::vector<std::uint8_t> out(stream.size());
  std::size_t produced = 0;
  std::size_t available_in = stream.size();
  const std::uint8_t* next_in = stream.data();

  for (;;) {
    if (produced == out.size()) out.resize(out.size() + std::max(out.size(), kMinGrowth));
    std::size_t available_out = out.size() - produced;
    std::uint8_t* next_out = out.data() + produced;
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    produced = out.size() - available_out;
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream mean the entry is not what the
        // packer wrote.
        if (available_in != 0) return std::nullopt;
        out.resize(produced);
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

AssetTable::AssetTable(AssetTableData data, std::shared_ptr<const void> storage)
    : data_(data), storage_(std::move(storage)) {}

std::optional<std::span<const std::uint8_t>> AssetTable::stored_stream(std::string_view key) const {
  const AssetSlot* slot = data_.assets.find(key);
  if (slot == nullptr) return std::nullopt;
  if (slot->offset > data_.blob.size() || slot->length > data_.blob.size() - slot->offset) {
    return std::nullopt;
  }
  return data_.blob.subspan(slot->offset, slot->length);
}

std::optional<std::vector<std::uint8_t>> AssetTable::find_asset(std::string_view path) const {
  const auto stream = stored_stream(key_of(path));
  if (!stream) return std::nullopt;
  return decompress_stream(*stream);
}

std::vector<PolicyHash> AssetTable::page_hashes(std::string_view page) const {
  std::vector<PolicyHash> hashes(data_.every_page_hashes.begin(), data_.every_page_hashes.end());
  if (const PageSlot* slot = data_.pages.find(key_of(page))) {
    hashes.insert(hashes.end(), slot->hashes.begin(), slot->hashes.end());
  }
  return hashes;
}

} // namespace vorn
