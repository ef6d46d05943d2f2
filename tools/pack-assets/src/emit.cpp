#include <cstdio>
#include <fstream>
#include <sstream>

#include <openssl/evp.h>

#include "vorn/asset_pack/pack.h"

namespace vorn::asset_pack {

namespace {

// A C++ string literal of arbitrary bytes; octal escapes keep following digits
// from being read into a hex escape.
[[nodiscard]] std::string literal(std::string_view bytes) {
  std::string out = "\"";
  for (const unsigned char c : bytes) {
    if (c == '"' || c == '\\' || c == '?' || c < 0x20 || c >= 0x7f) {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// A path for the assembler's .incbin directive, which takes a quoted string.
[[nodiscard]] std::string assembler_string(const std::string& path) {
  std::string out;
  for (const char c : path) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

[[nodiscard]] std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", digest[i]);
    hex += buf;
  }
  return hex;
}

void emit_displacements(std::ostream& out, const char* name, const HashLayout& layout) {
  if (layout.d1.empty()) return;
  out << "constexpr perfect_hash::Displacement " << name << "[] = {";
  for (std::size_t i = 0; i < layout.d1.size(); ++i) {
    out << (i % 6 == 0 ? "\n    " : " ") << "{" << layout.d1[i] << "u, " << layout.d2[i] << "u},";
  }
  out << "\n};\n";
}

void emit_hashes(std::ostream& out, const std::string& name, const std::vector<std::string>& hashes) {
  if (hashes.empty()) return;
  out << "constexpr PolicyHash " << name << "[] = {\n";
  for (const auto& hash : hashes) out << "    {PolicyHashKind::script, " << literal(hash) << "},\n";
  out << "};\n";
}

[[nodiscard]] std::string span_of(const char* name, std::size_t count) {
  if (count == 0) return "{}";
  return std::string("{") + name + ", " + std::to_string(count) + "}";
}

} // namespace

core::Expected<void, std::string> write_embedded_source(const PackedBundle& bundle,
                                                         const std::filesystem::path& source_out,
                                                         const std::filesystem::path& blob_out) {
  std::string blob;
  std::vector<std::uint64_t> offsets;
  for (const auto& asset : bundle.assets) {
    offsets.push_back(blob.size());
    blob.append(reinterpret_cast<const char*>(asset.stream.data()), asset.stream.size());
  }
  {
    std::ofstream out(blob_out, std::ios::binary | std::ios::trunc);
    out.write(blob.data(), static_cast<std::streamsize>(blob.size()));
    if (!out.flush()) return core::unexpected("cannot write " + blob_out.string());
  }

  const std::string blob_path = std::filesystem::absolute(blob_out).string();
  std::ostringstream out;
  out << "// Generated at build time from the web bundle; do not edit.\n"
      << "// Blob SHA-256: " << sha256_hex(blob) << "\n\n"
      << "#include \"app_context/embedded_assets.h\"\n\n"
      << "extern \"C\" const unsigned char vorn_embedded_assets_begin[];\n"
      << "extern \"C\" const unsigned char vorn_embedded_assets_end[];\n\n"
      << "__asm__(\n";
  const std::string asm_lines[] = {
      ".pushsection .rodata.vorn_embedded_assets, \"a\", @progbits\n",
      ".balign 16\n",
      ".globl vorn_embedded_assets_begin\n",
      "vorn_embedded_assets_begin:\n",
      ".incbin \"" + assembler_string(blob_path) + "\"\n",
      ".globl vorn_embedded_assets_end\n",
      "vorn_embedded_assets_end:\n",
      ".byte 0\n",  // the end label always names a byte, even for an empty bundle
      ".popsection\n",
  };
  for (const auto& line : asm_lines) out << "    " << literal(line) << "\n";
  out << ");\n\n"
      << "namespace vorn {\n\nnamespace {\n\n";

  emit_displacements(out, "kAssetDisplacements", bundle.asset_layout);
  if (!bundle.assets.empty()) out << "\nconstexpr AssetSlot kAssetSlots[] = {\n";
  for (std::size_t i = 0; i < bundle.assets.size(); ++i) {
    out << "    {" << literal(bundle.assets[i].key) << ", " << offsets[i] << "u, "
        << bundle.assets[i].stream.size() << "u},\n";
  }
  if (!bundle.assets.empty()) out << "};\n\n";

  // Empty lists get no array at all: C++ arrays may not be empty, and the
  // table then holds an empty span.
  emit_hashes(out, "kEveryPageHashes", bundle.every_page_hashes);
  for (std::size_t p = 0; p < bundle.pages.size(); ++p) {
    emit_hashes(out, "kPage" + std::to_string(p) + "Hashes", bundle.pages[p].inline_script_hashes);
  }
  out << "\n";
  emit_displacements(out, "kPageDisplacements", bundle.page_layout);
  if (!bundle.pages.empty()) out << "\nconstexpr PageSlot kPageSlots[] = {\n";
  for (std::size_t p = 0; p < bundle.pages.size(); ++p) {
    const std::string name = "kPage" + std::to_string(p) + "Hashes";
    out << "    {" << literal(bundle.pages[p].key) << ", "
        << span_of(name.c_str(), bundle.pages[p].inline_script_hashes.size()) << "},\n";
  }
  if (!bundle.pages.empty()) out << "};\n";
  out << "\n} // namespace\n\n";

  out << "AssetTable embedded_asset_table() {\n"
      << "  AssetTableData data;\n"
      << "  data.assets.hash_key = " << bundle.asset_layout.hash_key << "ull;\n"
      << "  data.assets.displacements = "
      << span_of("kAssetDisplacements", bundle.asset_layout.d1.size()) << ";\n"
      << "  data.assets.slots = " << span_of("kAssetSlots", bundle.assets.size()) << ";\n"
      << "  data.blob = {vorn_embedded_assets_begin, " << blob.size() << "u};\n"
      << "  data.every_page_hashes = "
      << span_of("kEveryPageHashes", bundle.every_page_hashes.size()) << ";\n"
      << "  data.pages.hash_key = " << bundle.page_layout.hash_key << "ull;\n"
      << "  data.pages.displacements = "
      << span_of("kPageDisplacements", bundle.page_layout.d1.size()) << ";\n"
      << "  data.pages.slots = " << span_of("kPageSlots", bundle.pages.size()) << ";\n"
      << "  return AssetTable(data);\n"
      << "}\n\n} // namespace vorn\n";

  std::ofstream file(source_out, std::ios::binary | std::ios::trunc);
  file << out.str();
  if (!file.flush()) return core::unexpected("cannot write " + source_out.string());
  return {};
}

} // namespace vorn::asset_pack
