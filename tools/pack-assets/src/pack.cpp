#include "vorn/asset_pack/pack.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include <brotli/encode.h>
#include <openssl/evp.h>

#include "vorn/asset_pack/perfect_hash.h"

namespace vorn::asset_pack {

namespace {

// Hash keys tried before the layout gives up; a handful always suffice for
// distinct keys.
constexpr int kMaxLayoutAttempts = 256;
constexpr std::uint64_t kLayoutSeed = 0x766f726e2d617373ULL;  // fixed: builds are reproducible

[[nodiscard]] std::uint64_t splitmix64(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// One attempt of the displacement search with a given hash key; the slot order
// on success.
[[nodiscard]] std::optional<std::vector<std::size_t>> try_layout(
    const std::vector<perfect_hash::KeyHashes>& hashes, HashLayout& layout) {
  const std::size_t n = hashes.size();
  const std::size_t bucket_count = perfect_hash::displacement_count(n);
  std::vector<std::vector<std::size_t>> buckets(bucket_count);
  for (std::size_t i = 0; i < n; ++i) buckets[hashes[i].g % bucket_count].push_back(i);

  std::vector<std::size_t> order(bucket_count);
  for (std::size_t i = 0; i < bucket_count; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return buckets[a].size() > buckets[b].size();
  });

  constexpr std::size_t kFree = static_cast<std::size_t>(-1);
  std::vector<std::size_t> slot_owner(n, kFree);
  std::vector<std::uint32_t> d1(bucket_count, 0), d2(bucket_count, 0);
  // Slots taken by the bucket under trial, tagged with the trial number so
  // that nothing needs clearing between trials.
  std::vector<std::uint64_t> trial_mark(n, 0);
  std::uint64_t trial = 0;

  for (const std::size_t b : order) {
    const auto& members = buckets[b];
    if (members.empty()) continue;
    bool placed = false;
    for (std::uint32_t a = 0; a < n && !placed; ++a) {
      for (std::uint32_t c = 0; c < n && !placed; ++c) {
        ++trial;
        const perfect_hash::Displacement d{a, c};
        bool fits = true;
        for (const std::size_t m : members) {
          const std::uint32_t slot = perfect_hash::displaced_slot(hashes[m], d, n);
          if (slot_owner[slot] != kFree || trial_mark[slot] == trial) {
            fits = false;
            break;
          }
          trial_mark[slot] = trial;
        }
        if (!fits) continue;
        for (const std::size_t m : members) {
          slot_owner[perfect_hash::displaced_slot(hashes[m], d, n)] = m;
        }
        d1[b] = a;
        d2[b] = c;
        placed = true;
      }
    }
    if (!placed) return std::nullopt;
  }
  layout.d1 = std::move(d1);
  layout.d2 = std::move(d2);
  return slot_owner;
}

struct EncoderDeleter {
  void operator()(BrotliEncoderState* state) const { BrotliEncoderDestroyInstance(state); }
};

[[nodiscard]] std::string to_string(std::span<const std::uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

[[nodiscard]] bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Compresses every file on all processors; file order is kept.
[[nodiscard]] std::vector<std::vector<std::uint8_t>> compress_all(
    const std::vector<SourceFile>& files) {
  std::vector<std::vector<std::uint8_t>> streams(files.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < files.size(); i = next++) {
      streams[i] = brotli_compress(files[i].bytes);
    }
  };
  const unsigned workers =
      std::max(1u, std::min<unsigned>(std::thread::hardware_concurrency(),
                                      static_cast<unsigned>(files.size())));
  std::vector<std::jthread> threads;
  for (unsigned i = 1; i < workers; ++i) threads.emplace_back(work);
  work();
  return streams;
}

} // namespace

std::vector<std::uint8_t> brotli_compress(std::span<const std::uint8_t> bytes) {
  // The streaming encoder, not the one-shot call: the latter writes a bare
  // window-16 header for an empty file, and every stream must declare 22.
  std::unique_ptr<BrotliEncoderState, EncoderDeleter> encoder(
      BrotliEncoderCreateInstance(nullptr, nullptr, nullptr));
  if (!encoder ||
      !BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_QUALITY, kBrotliQuality) ||
      !BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_LGWIN, kBrotliWindowBits) ||
      !BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_MODE, BROTLI_MODE_GENERIC) ||
      !BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_SIZE_HINT,
                                 static_cast<std::uint32_t>(std::min<std::size_t>(
                                     bytes.size(), std::numeric_limits<std::uint32_t>::max())))) {
    return {};
  }
  std::vector<std::uint8_t> out;
  std::size_t available_in = bytes.size();
  const std::uint8_t* next_in = bytes.data();
  while (true) {
    std::size_t available_out = 0;
    if (!BrotliEncoderCompressStream(encoder.get(), BROTLI_OPERATION_FINISH, &available_in,
                                     &next_in, &available_out, nullptr, nullptr)) {
      return {};
    }
    std::size_t chunk = 0;
    const std::uint8_t* produced = BrotliEncoderTakeOutput(encoder.get(), &chunk);
    out.insert(out.end(), produced, produced + chunk);
    if (BrotliEncoderIsFinished(encoder.get())) return out;
  }
}

std::string policy_hash_of(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &digest_len, EVP_sha256(), nullptr);
  std::string base64(4 * ((digest_len + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), digest,
                                      static_cast<int>(digest_len));
  base64.resize(static_cast<std::size_t>(written));
  return "'sha256-" + base64 + "'";
}

core::Expected<std::vector<std::size_t>, std::string> lay_out_perfect_hash(
    const std::vector<std::string>& keys, HashLayout& layout) {
  if (std::set<std::string>(keys.begin(), keys.end()).size() != keys.size()) {
    return core::unexpected(std::string("duplicate keys in asset map"));
  }
  if (keys.empty()) {
    layout = HashLayout{};
    return std::vector<std::size_t>{};
  }
  for (int attempt = 0; attempt < kMaxLayoutAttempts; ++attempt) {
    const std::uint64_t hash_key = splitmix64(kLayoutSeed + static_cast<std::uint64_t>(attempt));
    std::vector<perfect_hash::KeyHashes> hashes;
    hashes.reserve(keys.size());
    for (const auto& key : keys) hashes.push_back(perfect_hash::hash_key(hash_key, key));
    HashLayout candidate;
    candidate.hash_key = hash_key;
    if (auto order = try_layout(hashes, candidate)) {
      layout = std::move(candidate);
      return std::move(*order);
    }
  }
  return core::unexpected(std::string("no perfect-hash layout found for the asset map"));
}

core::Expected<std::vector<SourceFile>, std::string> read_bundle_folder(
    const std::filesystem::path& folder) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    return core::unexpected("bundle folder " + folder.string() + " does not exist");
  }
  std::vector<SourceFile> files;
  std::filesystem::recursive_directory_iterator it(folder, ec), end;
  if (ec) return core::unexpected("cannot list " + folder.string() + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return core::unexpected("cannot list " + folder.string() + ": " + ec.message());
    if (!it->is_regular_file(ec)) continue;
    const auto relative = std::filesystem::relative(it->path(), folder, ec);
    if (ec) return core::unexpected("cannot name " + it->path().string() + ": " + ec.message());
    std::ifstream in(it->path(), std::ios::binary);
    if (!in) return core::unexpected("cannot read " + it->path().string());
    SourceFile file;
    file.key = "/" + relative.generic_string();
    file.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return core::unexpected("cannot read " + it->path().string());
    files.push_back(std::move(file));
  }
  std::sort(files.begin(), files.end(),
            [](const SourceFile& a, const SourceFile& b) { return a.key < b.key; });
  return files;
}

core::Expected<PackedBundle, std::string> pack_files(std::vector<SourceFile> files) {
  PackedBundle bundle;
  std::vector<std::string> asset_keys;
  std::vector<PackedPage> pages;
  for (const auto& file : files) {
    asset_keys.push_back(file.key);
    const std::string text = to_string(file.bytes);
    if (ends_with(file.key, ".js")) bundle.every_page_hashes.push_back(policy_hash_of(text));
    if (ends_with(file.key, ".html")) {
      PackedPage page{file.key, {}};
      for (const auto& script : inline_scripts_of(text)) {
        page.inline_script_hashes.push_back(policy_hash_of(script));
      }
      pages.push_back(std::move(page));
    }
  }

  auto asset_order = lay_out_perfect_hash(asset_keys, bundle.asset_layout);
  if (!asset_order) return core::unexpected(asset_order.error());
  std::vector<std::string> page_keys;
  for (const auto& page : pages) page_keys.push_back(page.key);
  auto page_order = lay_out_perfect_hash(page_keys, bundle.page_layout);
  if (!page_order) return core::unexpected(page_order.error());

  auto streams = compress_all(files);
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (streams[i].empty()) return core::unexpected("cannot compress " + files[i].key);
  }
  for (const std::size_t index : asset_order.value()) {
    bundle.assets.push_back(PackedAsset{files[index].key, std::move(streams[index])});
  }
  for (const std::size_t index : page_order.value()) bundle.pages.push_back(std::move(pages[index]));
  return bundle;
}

core::Expected<PackedBundle, std::string> pack_folder(const std::filesystem::path& folder) {
  auto files = read_bundle_folder(folder);
  if (!files) return core::unexpected(files.error());
  return pack_files(std::move(files).value());
}

} // namespace vorn::asset_pack
