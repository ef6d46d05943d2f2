#pragma once

// Builds a run-time asset table from files packed in the test, through the
// packer's own library, so that tests can shape (and damage) the table.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app_context/asset_table.h"
#include "vorn/asset_pack/pack.h"

namespace vorn::testing {

struct PackedTableStorage {
  asset_pack::PackedBundle bundle;
  std::vector<std::uint8_t> blob;
  std::vector<AssetSlot> asset_slots;
  std::vector<perfect_hash::Displacement> asset_displacements;
  std::vector<PolicyHash> every_page;
  std::vector<std::vector<PolicyHash>> page_hashes;
  std::vector<PageSlot> page_slots;
  std::vector<perfect_hash::Displacement> page_displacements;
};

[[nodiscard]] inline std::vector<perfect_hash::Displacement> displacements_of(
    const asset_pack::HashLayout& layout) {
  std::vector<perfect_hash::Displacement> out;
  for (std::size_t i = 0; i < layout.d1.size(); ++i) out.push_back({layout.d1[i], layout.d2[i]});
  return out;
}

[[nodiscard]] inline AssetTable table_from_packed(asset_pack::PackedBundle bundle) {
  auto s = std::make_shared<PackedTableStorage>();
  s->bundle = std::move(bundle);
  for (const auto& asset : s->bundle.assets) {
    s->asset_slots.push_back({asset.key, s->blob.size(), asset.stream.size()});
    s->blob.insert(s->blob.end(), asset.stream.begin(), asset.stream.end());
  }
  s->asset_displacements = displacements_of(s->bundle.asset_layout);
  for (const auto& hash : s->bundle.every_page_hashes) {
    s->every_page.push_back({PolicyHashKind::script, hash});
  }
  for (const auto& page : s->bundle.pages) {
    auto& hashes = s->page_hashes.emplace_back();
    for (const auto& hash : page.inline_script_hashes) hashes.push_back({PolicyHashKind::script, hash});
  }
  for (std::size_t i = 0; i < s->bundle.pages.size(); ++i) {
    s->page_slots.push_back({s->bundle.pages[i].key, s->page_hashes[i]});
  }
  s->page_displacements = displacements_of(s->bundle.page_layout);

  AssetTableData data;
  data.assets = {s->bundle.asset_layout.hash_key, s->asset_displacements, s->asset_slots};
  data.blob = s->blob;
  data.every_page_hashes = s->every_page;
  data.pages = {s->bundle.page_layout.hash_key, s->page_displacements, s->page_slots};
  return AssetTable(data, s);
}

[[nodiscard]] inline std::vector<asset_pack::SourceFile> source_files(
    const std::map<std::string, std::string>& files) {
  std::vector<asset_pack::SourceFile> out;
  for (const auto& [key, text] : files) out.push_back({key, {text.begin(), text.end()}});
  return out;
}

[[nodiscard]] inline std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

} // namespace vorn::testing
