#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "vorn/asset_pack/perfect_hash.h"
#include "packed_table.h"

namespace vorn {
namespace {

using asset_pack::inline_scripts_of;

std::vector<std::uint8_t> iota_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i);
  return out;
}

// Published SipHash-2-4 vectors (key 00..0f, message 00..n-1) check the core
// that the maps use with 1-3 rounds.
TEST(SipHash, MatchesPublishedVectors) {
  const std::uint64_t k0 = 0x0706050403020100ULL;
  const std::uint64_t k1 = 0x0f0e0d0c0b0a0908ULL;
  const auto empty = perfect_hash::siphash_128<2, 4>(k0, k1, {});
  const std::array<std::uint8_t, 16> expected_empty = {0xa3, 0x81, 0x7f, 0x04, 0xba, 0x25,
                                                       0xa8, 0xe6, 0x6d, 0xf6, 0x72, 0x14,
                                                       0xc7, 0x55, 0x02, 0x93};
  std::array<std::uint8_t, 16> got{};
  for (int i = 0; i < 8; ++i) {
    got[i] = static_cast<std::uint8_t>(empty.low >> (8 * i));
    got[8 + i] = static_cast<std::uint8_t>(empty.high >> (8 * i));
  }
  EXPECT_EQ(got, expected_empty);
  // The 64-bit output: the reference's vectors for 0 and 15 bytes.
  EXPECT_EQ((perfect_hash::siphash_64<2, 4>(k0, k1, {})), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ((perfect_hash::siphash_64<2, 4>(k0, k1, iota_bytes(15))), 0xa129ca6149be45e5ULL);
}

TEST(PerfectHash, EveryKeyFindsItsOwnSlotAndOthersMiss) {
  for (const std::size_t n : {1u, 2u, 5u, 6u, 97u, 1441u}) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < n; ++i) keys.push_back("/assets/file-" + std::to_string(i) + ".js");
    asset_pack::HashLayout layout;
    auto order = asset_pack::lay_out_perfect_hash(keys, layout);
    ASSERT_TRUE(order) << order.error();
    ASSERT_EQ(layout.d1.size(), perfect_hash::displacement_count(n));
    std::vector<perfect_hash::Displacement> d;
    for (std::size_t i = 0; i < layout.d1.size(); ++i) d.push_back({layout.d1[i], layout.d2[i]});
    for (std::size_t slot = 0; slot < n; ++slot) {
      const auto& key = keys[order.value()[slot]];
      EXPECT_EQ(perfect_hash::slot_of(layout.hash_key, d, n, key), slot) << key;
    }
  }
  EXPECT_EQ(perfect_hash::displacement_count(1441), 289u);
  EXPECT_EQ(perfect_hash::displacement_count(5), 1u);
}

TEST(PerfectHash, DuplicateKeysAreRefused) {
  asset_pack::HashLayout layout;
  EXPECT_FALSE(asset_pack::lay_out_perfect_hash({"/a", "/b", "/a"}, layout));
}

TEST(InlineScripts, TakesTheTextOfNonEmptyScriptElements) {
  const std::string html =
      "<!doctype html><head><script src=\"/a.js\"></script>"
      "<!-- <script>commented()</script> -->"
      "<SCRIPT type=\"module\" data-x='a>b'>one();</SCRIPT>"
      "<scripts>not a script</scripts>"
      "<script>\n two();\n</script ><script></script></head>";
  const auto scripts = inline_scripts_of(html);
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[0], "one();");
  EXPECT_EQ(scripts[1], "\n two();\n");
}

TEST(InlineScripts, PagesWithoutInlineScriptsGiveNone) {
  EXPECT_TRUE(inline_scripts_of("<html><body>text</body></html>").empty());
  EXPECT_TRUE(inline_scripts_of("<script src=x></script>").empty());
}

// Reads the window size from a Brotli stream header (RFC 7932, 9.1).
int window_bits(const std::vector<std::uint8_t>& stream) {
  std::uint32_t bits = stream.at(0) | (stream.size() > 1 ? stream[1] << 8 : 0);
  if ((bits & 1) == 0) return 16;
  const std::uint32_t n = (bits >> 1) & 7;
  if (n != 0) return 17 + static_cast<int>(n);
  const std::uint32_t m = (bits >> 4) & 7;
  return m == 0 ? 17 : 8 + static_cast<int>(m);
}

TEST(Compression, StreamsDeclareWindow22AndRoundTrip) {
  std::vector<std::uint8_t> random(200000);
  std::uint32_t x = 12345;
  for (auto& b : random) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  for (const auto& input : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{'\n'},
                            iota_bytes(70000), random}) {
    const auto stream = asset_pack::brotli_compress(input);
    ASSERT_FALSE(stream.empty());
    EXPECT_EQ(window_bits(stream), 22);
    const auto back = decompress_stream(stream);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, input);
  }
}

TEST(Compression, DamagedStreamsGiveNothing) {
  const auto stream = asset_pack::brotli_compress(iota_bytes(5000));
  auto truncated = stream;
  truncated.resize(truncated.size() / 2);
  EXPECT_FALSE(decompress_stream(truncated).has_value());
  auto trailing = stream;
  trailing.push_back(0);
  EXPECT_FALSE(decompress_stream(trailing).has_value());
  EXPECT_FALSE(decompress_stream({}).has_value());
}

TEST(PackFiles, BuildsHashesAndMapsInPathOrder) {
  auto packed = asset_pack::pack_files(testing::source_files({
      {"/a.js", "alert(1)"},
      {"/b.js", "alert(1)"},
      {"/index.html", "<script>go()</script>"},
      {"/other.html", "<p>none</p>"},
      {"/style.css", "p{}"},
  }));
  ASSERT_TRUE(packed) << packed.error();
  const auto& bundle = packed.value();
  EXPECT_EQ(bundle.assets.size(), 5u);
  // Identical scripts keep one entry each.
  EXPECT_EQ(bundle.every_page_hashes,
            (std::vector<std::string>{asset_pack::policy_hash_of("alert(1)"),
                                      asset_pack::policy_hash_of("alert(1)")}));
  const AssetTable table = testing::table_from_packed(bundle);
  for (const auto& [key, text] :
       std::map<std::string, std::string>{{"/a.js", "alert(1)"}, {"/style.css", "p{}"}}) {
    const auto bytes = table.find_asset(key);
    ASSERT_TRUE(bytes) << key;
    EXPECT_EQ(testing::text_of(*bytes), text);
  }
  const auto index = table.page_hashes("/index.html");
  ASSERT_EQ(index.size(), 3u);
  EXPECT_EQ(index[2].text, asset_pack::policy_hash_of("go()"));
  EXPECT_EQ(table.page_hashes("/other.html").size(), 2u);
  EXPECT_EQ(table.page_hashes("/a.js").size(), 2u);
}

TEST(PackFolder, ReadsHiddenFoldersAndWritesACompilableSource) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("vorn-pack-test-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / ".well-known");
  std::ofstream(dir / ".well-known" / "security.txt") << "Contact: x";
  std::ofstream(dir / "index.html") << "<script>x()</script>";
  auto packed = asset_pack::pack_folder(dir);
  ASSERT_TRUE(packed) << packed.error();
  ASSERT_EQ(packed.value().assets.size(), 2u);
  auto written = asset_pack::write_embedded_source(packed.value(), dir / "out.cpp", dir / "out.bin");
  ASSERT_TRUE(written) << written.error();
  std::ifstream source(dir / "out.cpp");
  const std::string text((std::istreambuf_iterator<char>(source)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\"/.well-known/security.txt\""), std::string::npos);
  EXPECT_NE(text.find(".incbin"), std::string::npos);
  EXPECT_NE(text.find("Blob SHA-256: "), std::string::npos);
  std::filesystem::remove_all(dir);
}

TEST(PackFolder, MissingFolderIsAnError) {
  EXPECT_FALSE(asset_pack::pack_folder("/nonexistent/vorn/web/dist"));
}

} // namespace
} // namespace vorn
