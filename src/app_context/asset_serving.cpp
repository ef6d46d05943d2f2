#include "app_context/asset_serving.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>

#include "vorn/core/hex.h"
#include "vorn/core/log.h"

namespace vorn {

namespace {

constexpr std::string_view kLogTarget = "vorn_desktop";
constexpr std::string_view kIndexPage = "index.html";

[[nodiscard]] std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "%XX" becomes its byte; a "%" without two hex digits stays as it is.
[[nodiscard]] std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = core::hex_digit_value(text[i + 1]);
      const int lo = core::hex_digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

[[nodiscard]] bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// ---- content signatures -------------------------------------------------

using Body = std::span<const std::uint8_t>;
using namespace std::string_view_literals;

[[nodiscard]] bool has_at(Body body, std::size_t offset, std::string_view magic) {
  if (body.size() < offset + magic.size()) return false;
  return std::equal(magic.begin(), magic.end(), body.begin() + static_cast<std::ptrdiff_t>(offset),
                    [](char m, std::uint8_t b) { return static_cast<std::uint8_t>(m) == b; });
}

[[nodiscard]] bool ftyp_brand(Body body, std::string_view brand) {
  return has_at(body, 4, "ftyp") && has_at(body, 8, brand);
}

// True when `needle` occurs within the first `limit` bytes of the body.
[[nodiscard]] bool contains_within(Body body, std::size_t limit, std::string_view needle) {
  const auto head = body.first(std::min(limit, body.size()));
  return std::search(head.begin(), head.end(), needle.begin(), needle.end(),
                     [](std::uint8_t b, char n) { return b == static_cast<std::uint8_t>(n); }) !=
         head.end();
}

// A ZIP whose first entry is an uncompressed "mimetype" file naming `type`
// (the container convention of EPUB, OpenDocument and OpenRaster).
[[nodiscard]] bool zip_mimetype(Body body, std::string_view type) {
  return has_at(body, 0, "PK\3\4") && has_at(body, 30, "mimetype") && has_at(body, 38, type);
}

// An Office Open XML package: a ZIP holding "[Content_Types].xml" and a part
// folder of the given application near its start.
[[nodiscard]] bool ooxml(Body body, std::string_view folder) {
  static constexpr std::size_t kScanLimit = 8192;
  return has_at(body, 0, "PK\3\4") && contains_within(body, kScanLimit, "[Content_Types].xml") &&
         contains_within(body, kScanLimit, folder);
}

// An EBML (Matroska family) file whose header names `doc_type`.
[[nodiscard]] bool ebml_doc_type(Body body, std::string_view doc_type) {
  static constexpr std::size_t kHeaderLimit = 64;
  return has_at(body, 0, "\x1A\x45\xDF\xA3") && contains_within(body, kHeaderLimit, doc_type);
}

// Embedded OpenType: the magic "LP" at 34 and a known version at 8.
[[nodiscard]] bool eot(Body body) {
  return has_at(body, 34, "LP") &&
         (has_at(body, 8, "\0\0\1\0"sv) || has_at(body, 8, "\1\0\2\0"sv) || has_at(body, 8, "\2\0\2\0"sv));
}

[[nodiscard]] bool mp3_frame(Body body) {
  return body.size() >= 2 && body[0] == 0xFF &&
         (body[1] == 0xFB || body[1] == 0xF3 || body[1] == 0xF2);
}

// Markup that browsers sniff as HTML: optional white space, then one of the
// openers, case-insensitive, followed by a space or '>'.
[[nodiscard]] bool html_text(Body body) {
  static constexpr std::array<std::string_view, 18> kOpeners = {
      "<!doctype html", "<html", "<head", "<script", "<iframe", "<h1", "<div", "<font", "<table",
      "<a", "<style", "<title", "<b", "<body", "<br", "<p", "<!--", "<svg"};
  std::size_t i = 0;
  while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' ||
                             body[i] == '\r' || body[i] == '\f')) {
    ++i;
  }
  for (const auto opener : kOpeners) {
    if (body.size() < i + opener.size() + 1) continue;
    bool match = true;
    for (std::size_t k = 0; k < opener.size() && match; ++k) {
      match = std::tolower(body[i + k]) == opener[k];
    }
    const std::uint8_t next = body[i + opener.size()];
    if (match && (next == ' ' || next == '>')) return true;
  }
  return false;
}

struct Signature {
  std::function<bool(Body)> matches;
  std::string_view type;
};

[[nodiscard]] Signature magic(std::size_t offset, std::string_view bytes, std::string_view type) {
  return {[offset, bytes](Body b) { return has_at(b, offset, bytes); }, type};
}

// In match order: executables and binary formats, images, video, audio,
// fonts, documents, archives, then text.
[[nodiscard]] const std::vector<Signature>& signatures() {
  static const std::vector<Signature> kSignatures = {
      // executables and other binary formats
      magic(0, "\0asm"sv, "application/wasm"),
      magic(0, "\x7f" "ELF", "application/x-executable"),
      magic(0, "MZ", "application/vnd.microsoft.portable-executable"),
      magic(0, "BC\xC0\xDE", "application/x-llvm"),
      magic(0, "\xCF\xFA\xED\xFE", "application/x-mach-binary"),
      magic(0, "\xCE\xFA\xED\xFE", "application/x-mach-binary"),
      magic(0, "\xFE\xED\xFA\xCF", "application/x-mach-binary"),
      magic(0, "\xFE\xED\xFA\xCE", "application/x-mach-binary"),
      magic(0, "\xCA\xFE\xBA\xBE", "application/java"),
      magic(0, "dex\n", "application/vnd.android.dex"),
      magic(0, "dey\n", "application/vnd.android.dey"),
      magic(0, "SQLite format 3\0"sv, "application/vnd.sqlite3"),
      magic(0, "Cr24", "application/x-google-chrome-extension"),
      magic(0, "NES\x1A", "application/x-nintendo-nes-rom"),
      {[](Body b) { return has_at(b, 1, "WS") && (b[0] == 'F' || b[0] == 'C' || b[0] == 'Z'); },
       "application/x-shockwave-flash"},
      // images
      magic(0, "\x89PNG\r\n\x1a\n", "image/png"),
      magic(0, "\xFF\xD8\xFF", "image/jpeg"),
      magic(0, "\0\0\0\x0CjP  \r\n\x87\n"sv, "image/jp2"),
      magic(0, "GIF8", "image/gif"),
      {[](Body b) { return has_at(b, 0, "RIFF") && has_at(b, 8, "WEBP"); }, "image/webp"},
      {[](Body b) { return ftyp_brand(b, "avif") || ftyp_brand(b, "avis"); }, "image/avif"},
      {[](Body b) { return ftyp_brand(b, "heic") || ftyp_brand(b, "heix"); }, "image/heif"},
      magic(0, "\xFF\x0A", "image/jxl"),
      magic(0, "\0\0\0\x0CJXL \r\n\x87\n"sv, "image/jxl"),
      {[](Body b) { return has_at(b, 0, "II*\0"sv) && has_at(b, 8, "CR"); }, "image/x-canon-cr2"},
      magic(0, "BM", "image/bmp"),
      magic(0, "\0\0\1\0"sv, "image/vnd.microsoft.icon"),
      magic(0, "II*\0"sv, "image/tiff"),
      magic(0, "MM\0*"sv, "image/tiff"),
      magic(0, "II\xBC", "image/vnd.ms-photo"),
      magic(0, "8BPS", "image/vnd.adobe.photoshop"),
      {[](Body b) { return zip_mimetype(b, "image/openraster"); }, "image/openraster"},
      {[](Body b) { return has_at(b, 0, "AT&TFORM") && has_at(b, 12, "DJV"); }, "image/vnd.djvu"},
      magic(0, "icns", "image/icns"),
      // video
      {[](Body b) { return ftyp_brand(b, "M4A "); }, "audio/m4a"},
      {[](Body b) { return ftyp_brand(b, "M4V ") || ftyp_brand(b, "M4VH") || ftyp_brand(b, "M4VP"); },
       "video/x-m4v"},
      {[](Body b) { return ftyp_brand(b, "qt  "); }, "video/quicktime"},
      {[](Body b) { return ftyp_brand(b, "3gp"); }, "video/3gpp"},
      {[](Body b) { return has_at(b, 4, "ftyp"); }, "video/mp4"},
      {[](Body b) { return ebml_doc_type(b, "matroska"); }, "video/x-matroska"},
      magic(0, "\x1A\x45\xDF\xA3", "video/webm"),
      {[](Body b) { return has_at(b, 0, "RIFF") && has_at(b, 8, "AVI "); }, "video/x-msvideo"},
      magic(0, "\x30\x26\xB2\x75\x8E\x66\xCF\x11", "video/x-ms-asf"),
      magic(0, "FLV", "video/x-flv"),
      magic(0, "\0\0\1\xBA"sv, "video/mpeg"),
      magic(0, "\0\0\1\xB3"sv, "video/mpeg"),
      // audio
      magic(0, "MThd", "audio/midi"),
      magic(0, "ID3", "audio/mpeg"),
      {mp3_frame, "audio/mpeg"},
      {[](Body b) { return has_at(b, 0, "OggS") && has_at(b, 28, "OpusHead"); }, "audio/opus"},
      magic(0, "OggS", "audio/ogg"),
      magic(0, "fLaC", "audio/x-flac"),
      {[](Body b) { return has_at(b, 0, "RIFF") && has_at(b, 8, "WAVE"); }, "audio/x-wav"},
      magic(0, "#!AMR", "audio/amr"),
      {[](Body b) { return has_at(b, 0, "FORM") && has_at(b, 8, "AIFF"); }, "audio/x-aiff"},
      magic(0, "\xFF\xF1", "audio/aac"),
      magic(0, "DSD ", "audio/x-dsf"),
      magic(0, "MAC ", "audio/x-ape"),
      // fonts
      magic(0, "wOFF", "application/font-woff"),
      magic(0, "wOF2", "application/font-woff"),
      magic(0, "\0\1\0\0\0"sv, "application/font-sfnt"),
      magic(0, "OTTO", "application/font-sfnt"),
      magic(0, "ttcf", "font/collection"),
      {eot, "application/vnd.ms-fontobject"},
      // documents
      magic(0, "%PDF", "application/pdf"),
      magic(0, "{\\rtf", "application/rtf"),
      magic(0, "%!", "application/postscript"),
      magic(0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", "application/x-ole-storage"),
      {[](Body b) { return ooxml(b, "word/"); },
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {[](Body b) { return ooxml(b, "xl/"); }, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {[](Body b) { return ooxml(b, "ppt/"); },
       "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {[](Body b) { return zip_mimetype(b, "application/vnd.oasis.opendocument.text"); },
       "application/vnd.oasis.opendocument.text"},
      {[](Body b) { return zip_mimetype(b, "application/vnd.oasis.opendocument.spreadsheet"); },
       "application/vnd.oasis.opendocument.spreadsheet"},
      {[](Body b) { return zip_mimetype(b, "application/vnd.oasis.opendocument.presentation"); },
       "application/vnd.oasis.opendocument.presentation"},
      {[](Body b) { return zip_mimetype(b, "application/epub+zip"); }, "application/epub+zip"},
      magic(60, "BOOKMOBI", "application/x-mobipocket-ebook"),
      // archives
      {[](Body b) { return has_at(b, 0, "PK\3\4") || has_at(b, 0, "PK\5\6") || has_at(b, 0, "PK\7\x08"); },
       "application/zip"},
      magic(0, "\x1F\x8B", "application/gzip"),
      magic(0, "BZh", "application/x-bzip2"),
      magic(0, "BZ3v1", "application/x-bzip3"),
      magic(0, "7z\xBC\xAF\x27\x1C", "application/x-7z-compressed"),
      magic(0, "Rar!\x1A\x07", "application/vnd.rar"),
      magic(0, "\xFD" "7zXZ\0"sv, "application/x-xz"),
      magic(0, "\x28\xB5\x2F\xFD", "application/zstd"),
      magic(0, "\x04\x22\x4D\x18", "application/x-lz4"),
      magic(0, "LZIP", "application/x-lzip"),
      {[](Body b) { return has_at(b, 0, "\x1F\x9D") || has_at(b, 0, "\x1F\xA0"); }, "application/x-compress"},
      magic(257, "ustar", "application/x-tar"),
      magic(0, "!<arch>\ndebian-binary", "application/vnd.debian.binary-package"),
      magic(0, "!<arch>\n", "application/x-unix-archive"),
      magic(0, "\xED\xAB\xEE\xDB", "application/x-rpm"),
      magic(0, "MSCF\0\0\0\0"sv, "application/vnd.ms-cab-compressed"),
      {[](Body b) { return has_at(b, 0, "070701") || has_at(b, 0, "070702") || has_at(b, 0, "070707"); },
       "application/x-cpio"},
      magic(0, "PAR2\0PKT"sv, "application/x-par2"),
      magic(128, "DICM", "application/dicom"),
      // text
      {html_text, "text/html"},
      magic(0, "<?xml ", "text/xml"),
      magic(0, "#!", "text/x-shellscript"),
  };
  return kSignatures;
}

} // namespace

std::optional<std::string_view> AssetResponse::header(std::string_view name) const {
  const std::string wanted = lower_ascii(name);
  for (const auto& [key, value] : headers) {
    if (lower_ascii(key) == wanted) return value;
  }
  return std::nullopt;
}

std::string requested_asset_path(std::string_view url_tail) {
  std::string_view path = url_tail;
  if (const auto cut = path.find_first_of("?#"); cut != std::string_view::npos) {
    path = path.substr(0, cut);
  }
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = utf8_lossy(percent_decode(path));
  if (decoded.empty()) return std::string(kIndexPage);
  if (decoded.starts_with('/')) decoded.erase(0, 1);
  return decoded;
}

std::string page_policy(std::string_view configured, const std::vector<PolicyHash>& hashes) {
  std::vector<std::string_view> script_hashes;
  for (const auto& hash : hashes) {
    if (hash.kind == PolicyHashKind::script) script_hashes.push_back(hash.text);
  }
  // Style hashes are never added: a hash in style-src would switch its
  // 'unsafe-inline' off.
  if (script_hashes.empty()) return std::string(configured);

  std::vector<std::string> directives;
  std::size_t start = 0;
  while (start <= configured.size()) {
    std::size_t end = configured.find(';', start);
    if (end == std::string_view::npos) end = configured.size();
    std::string_view part = configured.substr(start, end - start);
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.front()))) part.remove_prefix(1);
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back()))) part.remove_suffix(1);
    if (!part.empty()) directives.emplace_back(part);
    start = end + 1;
  }

  auto is_script_src = [](const std::string& d) {
    const std::string name = lower_ascii(d.substr(0, d.find_first_of(" \t")));
    return name == "script-src";
  };
  auto it = std::find_if(directives.begin(), directives.end(), is_script_src);
  if (it == directives.end()) {
    directives.emplace_back("script-src");
    it = directives.end() - 1;
  }
  std::string& script_src = *it;
  bool has_self = false;
  for (std::size_t pos = script_src.find_first_of(" \t"); pos != std::string::npos;) {
    const std::size_t begin = script_src.find_first_not_of(" \t", pos);
    if (begin == std::string::npos) break;
    const std::size_t stop = script_src.find_first_of(" \t", begin);
    if (script_src.compare(begin, stop - begin, "'self'") == 0) has_self = true;
    pos = stop;
  }
  if (!has_self) script_src += " 'self'";
  for (const auto hash : script_hashes) {
    script_src += ' ';
    script_src += hash;
  }

  std::string policy;
  for (const auto& directive : directives) {
    if (!policy.empty()) policy += "; ";
    policy += directive;
  }
  return policy;
}

std::string content_type_for(std::string_view requested_path, std::span<const std::uint8_t> body) {
  const auto dot = requested_path.rfind('.');
  const std::string ext =
      lower_ascii(dot == std::string_view::npos ? requested_path : requested_path.substr(dot + 1));

  if (ext == "css" || ext == "less" || ext == "sass" || ext == "styl") return "text/css";
  if (ext == "csv") return "text/csv";
  if (ext == "html") return "text/html";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "json") return "application/json";
  if (ext == "jsonld") return "application/ld+json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "txt") return "text/plain";

  for (const auto& signature : signatures()) {
    if (signature.matches(body) && signature.type != "text/plain") return std::string(signature.type);
  }

  if (ext == "bin") return "application/octet-stream";
  if (ext == "ico") return "image/vnd.microsoft.icon";
  if (ext == "mp4") return "video/mp4";
  if (ext == "rtf") return "application/rtf";
  return "text/html";
}

AssetResponse serve_app_asset(const Assets& assets,
                              const std::optional<std::string>& content_security_policy,
                              std::string_view url_tail) {
  const std::string requested = requested_asset_path(url_tail);

  std::string key = requested;
  auto body = assets.find_asset(key);
  const std::string fallbacks[] = {requested + ".html", requested + "/index.html",
                                   std::string(kIndexPage)};
  for (const auto& fallback : fallbacks) {
    if (body) break;
    VORN_DEBUG(kLogTarget, "Asset not found; trying fallback", {"path", requested},
               {"fallback", fallback});
    key = fallback;
    body = assets.find_asset(key);
  }

  AssetResponse response;
  if (!body) {
    VORN_ERROR(kLogTarget, "Asset not found and no fallback available", {"path", requested});
    response.status = kHttpNotFound;
    return response;
  }
  if (!key.starts_with('/')) key = "/" + key;
  response.served_key = key;

  if (ends_with(key, ".html") && content_security_policy) {
    const std::string text = utf8_lossy(
        std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
    response.body.assign(text.begin(), text.end());
    response.headers.emplace_back("Content-Security-Policy",
                                  page_policy(*content_security_policy, assets.page_hashes(key)));
  } else {
    response.body = std::move(*body);
  }
  response.headers.emplace(response.headers.begin(), "Content-Type",
                           content_type_for(requested, response.body));
  return response;
}

} // namespace vorn
