#pragma once

// The build step that turns the web bundle folder into the program's asset
// table: one Brotli stream (window parameter 22) per file, the SHA-256 policy
// hashes of every script file and of each page's inline scripts, and two
// perfect-hash maps. `write_embedded_source` then emits the table as a C++
// source whose streams are pulled in by the assembler (.incbin) from one blob
// file, so nothing is unpacked at run time.
//
// Runs at build time only, on the build machine; not part of the program.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/core/expected.h"

namespace vorn::asset_pack {

inline constexpr int kBrotliWindowBits = 22;
// Highest Brotli quality: the bundle is compressed once per build and read
// many times, so build time is the cheaper side.
inline constexpr int kBrotliQuality = 11;

struct PackedAsset {
  std::string key;                   // "/" + path relative to the bundle
  std::vector<std::uint8_t> stream;  // one complete Brotli stream
};

struct PackedPage {
  std::string key;
  std::vector<std::string> inline_script_hashes;
};

struct HashLayout {
  std::uint64_t hash_key = 0;
  std::vector<std::uint32_t> d1;
  std::vector<std::uint32_t> d2;
};

struct PackedBundle {
  std::vector<PackedAsset> assets;  // slot order of `asset_layout`
  HashLayout asset_layout;
  std::vector<std::string> every_page_hashes;  // one per ".js" file, in path order
  std::vector<PackedPage> pages;               // slot order of `page_layout`
  HashLayout page_layout;
};

// A file as found in the bundle folder.
struct SourceFile {
  std::string key;
  std::vector<std::uint8_t> bytes;
};

// Reads every regular file below `folder` (hidden ones included), sorted by key.
[[nodiscard]] core::Expected<std::vector<SourceFile>, std::string> read_bundle_folder(
    const std::filesystem::path& folder);

// Compresses and hashes the files and lays out both maps. Keys must be unique.
[[nodiscard]] core::Expected<PackedBundle, std::string> pack_files(std::vector<SourceFile> files);

[[nodiscard]] core::Expected<PackedBundle, std::string> pack_folder(
    const std::filesystem::path& folder);

// The slot order for `keys`: result[slot] is the index into `keys`, and the
// layout is written to `layout`. Fails only when no hash key in the tried
// range separates the keys (duplicate keys).
[[nodiscard]] core::Expected<std::vector<std::size_t>, std::string> lay_out_perfect_hash(
    const std::vector<std::string>& keys, HashLayout& layout);

[[nodiscard]] std::vector<std::uint8_t> brotli_compress(std::span<const std::uint8_t> bytes);

// "'sha256-" + Base64(SHA-256(bytes)) + "'".
[[nodiscard]] std::string policy_hash_of(std::string_view bytes);

// The text of each non-empty <script> element of an HTML page, in document
// order. Comments are skipped; script text runs to the first "</script".
[[nodiscard]] std::vector<std::string> inline_scripts_of(std::string_view html);

// Writes the C++ source that defines `vorn::embedded_asset_table()` and the blob
// file that it includes. The source carries the blob's digest so that a
// compiler cache never reuses an object built from another blob.
[[nodiscard]] core::Expected<void, std::string> write_embedded_source(
    const PackedBundle& bundle, const std::filesystem::path& source_out,
    const std::filesystem::path& blob_out);

} // namespace vorn::asset_pack
