#pragma once

// The embedded web interface: every file of the web bundle, stored as one
// Brotli stream each, plus the content-security hashes that let the pages'
// scripts run under the application's policy.
//
// The table is produced when the program is built (tools/pack-assets) and is
// never changed afterwards. It only views its data: the embedded table views
// constants linked into the program; a table built at run time (tests) keeps
// its storage alive through `storage`.
//
// Thread-safety: read-only after construction; every method may be called from
// any thread at once. Each lookup decompresses into a buffer of its own.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vorn/asset_pack/perfect_hash.h"

namespace vorn {

enum class PolicyHashKind { script, style };

// A content-security-policy source such as 'sha256-<base64>'.
struct PolicyHash {
  PolicyHashKind kind = PolicyHashKind::script;
  std::string_view text;

  friend bool operator==(const PolicyHash&, const PolicyHash&) = default;
};

// What the window shell may ask of the embedded interface.
class Assets {
 public:
  virtual ~Assets() = default;

  // The decompressed bytes of the file at `path` ("index.html" and
  // "/index.html" name the same file; keys are case-sensitive). Nothing when
  // there is no such file or its stream does not decompress. Nothing is
  // cached: each call decompresses again.
  [[nodiscard]] virtual std::optional<std::vector<std::uint8_t>> find_asset(
      std::string_view path) const = 0;

  // The hash sources a page's policy must admit: the hashes of every script
  // file of the bundle, then the page's own inline-script hashes. Only the
  // former when `page` is not a page of the bundle ("/" is put in front as for
  // find_asset). The views live as long as the table.
  [[nodiscard]] virtual std::vector<PolicyHash> page_hashes(std::string_view page) const = 0;
};

// One file: its key ("/" + path relative to the bundle) and where its stream
// lies in the blob.
struct AssetSlot {
  std::string_view key;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct PageSlot {
  std::string_view key;
  std::span<const PolicyHash> hashes;
};

// A perfect-hash map laid out by the packer: slots in the order the hash
// assigns them.
template <typename Slot>
struct PerfectHashMap {
  std::uint64_t hash_key = 0;
  std::span<const perfect_hash::Displacement> displacements;
  std::span<const Slot> slots;

  // The slot whose key equals `key`, or null.
  [[nodiscard]] const Slot* find(std::string_view key) const {
    const std::size_t index =
        perfect_hash::slot_of(hash_key, displacements, slots.size(), key);
    if (index >= slots.size() || slots[index].key != key) return nullptr;
    return &slots[index];
  }
};

struct AssetTableData {
  PerfectHashMap<AssetSlot> assets;
  std::span<const std::uint8_t> blob;  // every stream, back to back
  std::span<const PolicyHash> every_page_hashes;
  PerfectHashMap<PageSlot> pages;
};

class AssetTable final : public Assets {
 public:
  explicit AssetTable(AssetTableData data, std::shared_ptr<const void> storage = {});

  [[nodiscard]] std::optional<std::vector<std::uint8_t>> find_asset(
      std::string_view path) const override;
  [[nodiscard]] std::vector<PolicyHash> page_hashes(std::string_view page) const override;

  // The stored (compressed) bytes of a key, or nothing; no leading "/" added.
  [[nodiscard]] std::optional<std::span<const std::uint8_t>> stored_stream(
      std::string_view key) const;

  [[nodiscard]] std::size_t size() const { return data_.assets.slots.size(); }
  [[nodiscard]] std::span<const AssetSlot> slots() const { return data_.assets.slots; }

 private:
  AssetTableData data_;
  std::shared_ptr<const void> storage_;
};

// Decompresses one complete Brotli stream; nothing when the stream is damaged,
// truncated or followed by stray bytes.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> decompress_stream(
    std::span<const std::uint8_t> stream);

} // namespace vorn
