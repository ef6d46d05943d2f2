#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app_context/asset_serving.h"
#include "packed_table.h"
#include "vorn/core/log.h"

namespace vorn {
namespace {

constexpr char kIndex[] = "<!doctype html><title>i</title><script>boot()</script>";
constexpr char kStudio[] = "<!doctype html><title>studio</title>";
constexpr char kPolicy[] =
    "default-src 'self'; script-src 'self' blob:; style-src 'self' 'unsafe-inline'";

// A small bundle shaped like the real one, packed by the packer itself; the
// stream of `damaged` (if any) is cut in half afterwards.
AssetTable fixture_table(const std::string& damaged = "") {
  auto packed = asset_pack::pack_files(testing::source_files({
      {"/index.html", kIndex},
      {"/studio.html", kStudio},
      {"/robots.txt", "User-agent: *\n"},
      {"/assets/a b.js", "spaced()"},
      {"/assets/app.js", "app()"},
      {"/assets/logo.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)},
      {"/assets/font.woff2", "wOF2\0\1\0\0"},
      {"/assets/clip.wav", std::string("RIFF\0\0\0\0WAVEfmt ", 16)},
      {"/translation-catalog/en.json", "{}"},
      {"/sub/index.html", "<p>sub</p>"},
  }));
  EXPECT_TRUE(packed) << packed.error();
  auto bundle = std::move(packed).value();
  for (auto& asset : bundle.assets) {
    if (asset.key == damaged) asset.stream.resize(asset.stream.size() / 2);
  }
  return testing::table_from_packed(std::move(bundle));
}

class Serving : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<core::CapturingLogSink>();
    core::process_logger().configure(core::LogFilter::parse("debug").value(), {sink_});
  }
  void TearDown() override {
    core::process_logger().configure(core::LogFilter::parse("info").value(),
                                     {core::make_stderr_log_sink()});
  }

  [[nodiscard]] std::size_t records_at(core::LogLevel level) const {
    std::size_t n = 0;
    for (const auto& record : sink_->records()) n += record.level == level ? 1 : 0;
    return n;
  }

  std::shared_ptr<core::CapturingLogSink> sink_;
};

struct Case {
  std::string request;
  std::string damaged;  // key whose stream is cut
  std::string served;
  std::string type;
  bool policy;
  std::size_t fallback_lines;
};

TEST_F(Serving, ResolvesRequestsThroughTheFallbacks) {
  const std::vector<Case> cases = {
      {"", "", "/index.html", "text/html", true, 0},
      {"/", "", "/index.html", "text/html", true, 0},
      {"/settings/profile", "", "/index.html", "text/html", true, 3},
      {"/studio", "", "/studio.html", "text/html", true, 1},
      {"/translation-catalog/", "", "/index.html", "text/html", true, 3},
      {"/robots.txt/", "", "/robots.txt", "text/plain", false, 0},
      {"/index.html?x=1#top", "", "/index.html", "text/html", true, 0},
      {"/assets/a%20b.js", "", "/assets/a b.js", "text/javascript", false, 0},
      {"/INDEX.HTML", "", "/index.html", "text/html", true, 3},
      {"/sub", "", "/sub/index.html", "text/html", true, 2},
      {"/assets/app.js#x", "", "/assets/app.js", "text/javascript", false, 0},
      // A damaged stream is answered by the next fallback that works.
      {"/studio", "/studio.html", "/index.html", "text/html", true, 3},
      {"/studio.html", "/studio.html", "/index.html", "text/html", true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request + " damaged=" + c.damaged);
    sink_->clear();
    const AssetTable table = fixture_table(c.damaged);
    const auto response = serve_app_asset(table, std::string(kPolicy), c.request);
    EXPECT_EQ(response.status, kHttpOk);
    EXPECT_EQ(response.served_key, c.served);
    EXPECT_EQ(response.header("content-type").value_or(""), c.type);
    EXPECT_EQ(response.header("Content-Security-Policy").has_value(), c.policy);
    EXPECT_EQ(records_at(core::LogLevel::debug), c.fallback_lines);
    const auto expected = table.find_asset(c.served);
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(response.body, *expected);
  }
}

TEST_F(Serving, EveryFallbackMissingFailsWithAnErrorRecord) {
  const AssetTable table = fixture_table("/index.html");
  const auto response = serve_app_asset(table, std::string(kPolicy), "/nowhere");
  EXPECT_EQ(response.status, kHttpNotFound);
  EXPECT_TRUE(response.body.empty());
  EXPECT_EQ(records_at(core::LogLevel::debug), 3u);
  EXPECT_EQ(records_at(core::LogLevel::error), 1u);
}

TEST_F(Serving, PagePolicyAddsEveryScriptHashAndLeavesStylesAlone) {
  const AssetTable table = fixture_table();
  const auto response = serve_app_asset(table, std::string(kPolicy), "/");
  const std::string policy(response.header("Content-Security-Policy").value());
  const std::string expected =
      "default-src 'self'; script-src 'self' blob: " + asset_pack::policy_hash_of("spaced()") + " " +
      asset_pack::policy_hash_of("app()") + " " + asset_pack::policy_hash_of("boot()") +
      "; style-src 'self' 'unsafe-inline'";
  EXPECT_EQ(policy, expected);

  const auto studio = serve_app_asset(table, std::string(kPolicy), "/studio");
  EXPECT_EQ(studio.header("Content-Security-Policy").value().find(
                asset_pack::policy_hash_of("boot()")),
            std::string_view::npos);
}

TEST_F(Serving, WithoutAConfiguredPolicyPagesGetNoHeader) {
  const AssetTable table = fixture_table();
  const auto response = serve_app_asset(table, std::nullopt, "/");
  EXPECT_EQ(response.served_key, "/index.html");
  EXPECT_FALSE(response.header("Content-Security-Policy").has_value());
}

TEST(PagePolicy, RewritesOnlyScriptSrc) {
  const std::vector<PolicyHash> hashes = {{PolicyHashKind::script, "'sha256-A'"},
                                          {PolicyHashKind::style, "'sha256-S'"},
                                          {PolicyHashKind::script, "'sha256-A'"}};
  EXPECT_EQ(page_policy("default-src 'self'", hashes),
            "default-src 'self'; script-src 'self' 'sha256-A' 'sha256-A'");
  EXPECT_EQ(page_policy("script-src blob:;style-src 'unsafe-inline'", hashes),
            "script-src blob: 'self' 'sha256-A' 'sha256-A'; style-src 'unsafe-inline'");
  EXPECT_EQ(page_policy("script-src 'self'", {}), "script-src 'self'");
  EXPECT_EQ(page_policy("style-src 'self'", {{PolicyHashKind::style, "'sha256-S'"}}),
            "style-src 'self'");
}

TEST(ContentType, ExtensionThenSignatureThenFallback) {
  const auto bytes = [](std::string_view s) {
    return std::vector<std::uint8_t>(s.begin(), s.end());
  };
  const std::string png("\x89PNG\r\n\x1a\n", 8);
  const std::string wasm("\0asm\1\0\0\0", 8);
  const std::map<std::pair<std::string, std::string>, std::string> cases = {
      {{"a.CSS", ""}, "text/css"},
      {{"a.styl", ""}, "text/css"},
      {{"a.mjs", ""}, "text/javascript"},
      {{"a.jsonld", ""}, "application/ld+json"},
      {{"a.svg", ""}, "image/svg+xml"},
      {{"robots.txt", png}, "text/plain"},
      {{"a.png", png}, "image/png"},
      {{"a.wasm", wasm}, "application/wasm"},
      {{"a.woff", "wOFF...."}, "application/font-woff"},
      {{"a.woff2", "wOF2...."}, "application/font-woff"},
      {{"a.mp3", "ID3\3\0"}, "audio/mpeg"},
      {{"a.mp3", "\xFF\xFB\x90\x00"}, "audio/mpeg"},
      {{"a.wav", std::string("RIFF\0\0\0\0WAVE", 12)}, "audio/x-wav"},
      {{"settings/profile", "  <!DOCTYPE html><p>"}, "text/html"},
      {{"a.bin", "\1\2\3"}, "application/octet-stream"},
      {{"a.ico", "\1\2\3"}, "image/vnd.microsoft.icon"},
      {{"a.mp4", "\1\2\3"}, "video/mp4"},
      {{"a.rtf", "\1\2\3"}, "application/rtf"},
      {{"a.tflite", "\1\2\3"}, "text/html"},
      {{"noext", ""}, "text/html"},
  };
  for (const auto& [input, type] : cases) {
    EXPECT_EQ(content_type_for(input.first, bytes(input.second)), type) << input.first;
  }
}

// The rest of the signature list, read from the body when the extension says
// nothing. Container formats are told apart from their generic container
// (a .docx is not "a zip", Opus is not "an Ogg file", a Debian package is not
// "an ar archive"), so each specific entry must win over the generic one.
TEST(ContentType, SniffsTheWholeSignatureList) {
  // Bytes laid at offsets into an otherwise zero-filled body.
  const auto body = [](std::initializer_list<std::pair<std::size_t, std::string_view>> parts,
                       std::size_t size = 64) {
    std::vector<std::uint8_t> out(size, 0);
    for (const auto& [offset, text] : parts) {
      if (out.size() < offset + text.size()) out.resize(offset + text.size(), 0);
      std::copy(text.begin(), text.end(), out.begin() + static_cast<std::ptrdiff_t>(offset));
    }
    return out;
  };
  using namespace std::string_view_literals;
  const auto zip_with = [&](std::string_view name, std::string_view content) {
    return body({{0, "PK\3\4"}, {30, name}, {30 + name.size(), content}});
  };
  const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases = {
      {body({{0, "BC\xC0\xDE"}}), "application/x-llvm"},
      {body({{0, "\xCE\xFA\xED\xFE"}}), "application/x-mach-binary"},
      {body({{0, "\xFE\xED\xFA\xCF"}}), "application/x-mach-binary"},
      {body({{0, "\xFE\xED\xFA\xCE"}}), "application/x-mach-binary"},
      {body({{0, "dey\n036"}}), "application/vnd.android.dey"},
      {body({{0, "Cr24"}}), "application/x-google-chrome-extension"},
      {body({{0, "NES\x1A"}}), "application/x-nintendo-nes-rom"},
      {body({{0, "CWS\x0A"}}), "application/x-shockwave-flash"},
      {body({{0, "ZWS\x0D"}}), "application/x-shockwave-flash"},
      {body({{0, "\0\0\0\x0CjP  \r\n\x87\n"sv}}), "image/jp2"},
      {body({{0, "\0\0\0\x0CJXL \r\n\x87\n"sv}}), "image/jxl"},
      {body({{0, "II*\0"sv}, {8, "CR\2"}}), "image/x-canon-cr2"},
      {body({{0, "II*\0"sv}}), "image/tiff"},
      {body({{0, "II\xBC\x01"}}), "image/vnd.ms-photo"},
      {zip_with("mimetype", "image/openraster"), "image/openraster"},
      {body({{0, "AT&TFORM"}, {12, "DJVU"}}), "image/vnd.djvu"},
      {body({{0, "icns"}}), "image/icns"},
      {body({{4, "ftypM4V "}}), "video/x-m4v"},
      {body({{4, "ftyp3gp5"}}), "video/3gpp"},
      {body({{4, "ftypisom"}}), "video/mp4"},
      {body({{0, "\x1A\x45\xDF\xA3"}, {5, "\x42\x82\x88matroska"}}), "video/x-matroska"},
      {body({{0, "\x1A\x45\xDF\xA3"}, {5, "\x42\x82\x84webm"}}), "video/webm"},
      {body({{0, "\x30\x26\xB2\x75\x8E\x66\xCF\x11"}}), "video/x-ms-asf"},
      {body({{0, "\0\0\1\xB3"sv}}), "video/mpeg"},
      {body({{0, "OggS"}, {28, "OpusHead"}}), "audio/opus"},
      {body({{0, "OggS"}, {28, "\1vorbis"}}), "audio/ogg"},
      {body({{0, "DSD "}}), "audio/x-dsf"},
      {body({{0, "MAC "}}), "audio/x-ape"},
      {body({{0, "ttcf"}}), "font/collection"},
      {body({{8, "\1\0\2\0"sv}, {34, "LP"}}), "application/vnd.ms-fontobject"},
      {body({{0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"}}), "application/x-ole-storage"},
      {zip_with("[Content_Types].xml", "PK\3\4....word/document.xml"),
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {zip_with("[Content_Types].xml", "PK\3\4....xl/workbook.xml"),
       "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {zip_with("[Content_Types].xml", "PK\3\4....ppt/presentation.xml"),
       "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {zip_with("mimetype", "application/vnd.oasis.opendocument.text"), "application/vnd.oasis.opendocument.text"},
      {zip_with("mimetype", "application/vnd.oasis.opendocument.spreadsheet"),
       "application/vnd.oasis.opendocument.spreadsheet"},
      {zip_with("mimetype", "application/vnd.oasis.opendocument.presentation"),
       "application/vnd.oasis.opendocument.presentation"},
      {zip_with("mimetype", "application/epub+zip"), "application/epub+zip"},
      {zip_with("readme.txt", "hello"), "application/zip"},
      {body({{0, "PK\5\6"}}), "application/zip"},
      {body({{60, "BOOKMOBI"}}), "application/x-mobipocket-ebook"},
      {body({{0, "BZ3v1"}}), "application/x-bzip3"},
      {body({{0, "\x04\x22\x4D\x18"}}), "application/x-lz4"},
      {body({{0, "LZIP\1"}}), "application/x-lzip"},
      {body({{0, "\x1F\x9D\x90"}}), "application/x-compress"},
      {body({{0, "!<arch>\ndebian-binary   "}}), "application/vnd.debian.binary-package"},
      {body({{0, "!<arch>\nlibfoo.o/       "}}), "application/x-unix-archive"},
      {body({{0, "\xED\xAB\xEE\xDB\3\0"}}), "application/x-rpm"},
      {body({{0, "MSCF\0\0\0\0"sv}}), "application/vnd.ms-cab-compressed"},
      {body({{0, "070701"}}), "application/x-cpio"},
      {body({{0, "PAR2\0PKT"sv}}), "application/x-par2"},
      {body({{128, "DICM"}}, 200), "application/dicom"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(content_type_for("upload.blob", cases[i].first), cases[i].second) << "case " << i;
  }
  // Text that is none of these formats is not taken for one: a web manifest
  // falls through to the final default.
  const std::string manifest = R"({"name":"Vorn","short_name":"Vorn","icons":[],"display":"standalone"})";
  EXPECT_EQ(content_type_for("site.webmanifest", {reinterpret_cast<const std::uint8_t*>(manifest.data()),
                                                  manifest.size()}),
            "text/html");
}

TEST(RequestedPath, CleansTheUrlTail) {
  const std::map<std::string, std::string> cases = {
      {"", "index.html"},
      {"/", "index.html"},
      {"//", ""},
      {"/a/b/", "a/b"},
      {"/a%2Fb", "a/b"},
      {"/%zz%4", "%zz%4"},
      {"/caf%C3%A9", "caf\xC3\xA9"},
      {"/bad%FF", "bad\xEF\xBF\xBD"},
      {"/q?x=/y#z", "q"},
  };
  for (const auto& [tail, path] : cases) EXPECT_EQ(requested_asset_path(tail), path) << tail;
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidPart) {
  EXPECT_EQ(utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
  EXPECT_EQ(utf8_lossy("\xF0\x9F\x98"), "\xEF\xBF\xBD");  // truncated 4-byte sequence
  EXPECT_EQ(utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}

} // namespace
} // namespace vorn
