#include "peerweave/account/store_paths.h"

namespace vorn {
namespace {

constexpr std::size_t kMinRecordSegments = 4;
constexpr std::size_t kMaxRecordSegments = 3 + kMaxRecordKeys;
constexpr std::size_t kMinPrefixSegments = 3;
constexpr std::string_view kJournal = "journal";
constexpr std::string_view kRevision = "revision";
constexpr std::string_view kRecords = "records";

[[nodiscard]] core::Unexpected<std::string> invalid_path() {
  return core::unexpected(std::string(kStorePathInvalid));
}

[[nodiscard]] std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto slash = text.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
}

// Rules 1 to 3 of the shared syntax: non-empty, no leading separator, no
// backslash, zero byte or colon, no "//".
[[nodiscard]] bool passes_character_rules(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.front() == '\\') return false;
  if (path.find_first_of(std::string_view("\\\0:", 3)) != std::string_view::npos) return false;
  return path.find("//") == std::string_view::npos;
}

// Segments 1 and 2 ("peerweave", a space) and every segment from index
// `keys_from` on must be hex keys.
[[nodiscard]] bool keys_are_hex(const std::vector<std::string_view>& parts, std::size_t keys_from) {
  for (std::size_t i = keys_from; i < parts.size(); ++i) {
    if (!is_store_hex_segment(parts[i])) return false;
  }
  return true;
}

[[nodiscard]] bool has_space_head(const std::vector<std::string_view>& parts) {
  return parts.size() >= 2 && parts[0] == kStoreDirName && is_store_hex_segment(parts[1]);
}

[[nodiscard]] bool lies_inside(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

} // namespace

bool is_store_hex_segment(std::string_view segment) {
  if (segment.size() != kStoreHexSegmentLength) return false;
  for (const char c : segment) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

core::Expected<std::string, std::string> store_root(const StoreRootSource& source) {
  auto dir = source();
  if (!dir) return core::unexpected(dir.error());
  std::string root = dir->string();
  if (root.empty() || root.front() != '/') {
    return core::unexpected(std::string(kStoreRootUnavailable));
  }
  return root;
}

core::Expected<std::filesystem::path, std::string> account_store_dir(std::string_view root,
                                                                    const AccountScope& scope) {
  if (root.empty() || root.front() != '/') {
    return core::unexpected(std::string(kStoreRootUnavailable));
  }
  const std::filesystem::path base(root);
  auto dir = base / kStoreDirName / scope.kind() / scope.account_id();
  if (!lies_inside(dir, base)) return invalid_path();
  return dir;
}

core::Expected<void, std::string> check_path_syntax(std::string_view path) {
  if (!passes_character_rules(path)) return invalid_path();
  for (const auto segment : split(path)) {
    if (segment.empty() || segment == "." || segment == "..") return invalid_path();
  }
  return {};
}

core::Expected<RecordPath, std::string> parse_record_path(std::string_view path) {
  if (auto syntax = check_path_syntax(path); !syntax) return core::unexpected(syntax.error());
  const auto parts = split(path);
  if (!has_space_head(parts)) return invalid_path();
  if (parts.size() == 3) {
    if (parts[2] == kJournal || parts[2] == kRevision) return RecordPath(path);
    return invalid_path();
  }
  if (parts.size() < kMinRecordSegments || parts.size() > kMaxRecordSegments) return invalid_path();
  if (parts[2] != kRecords || !keys_are_hex(parts, 3)) return invalid_path();
  return RecordPath(path);
}

std::string RecordPath::file() const { return record_file_path(text_); }

core::Expected<void, std::string> check_list_prefix(std::string_view prefix) {
  if (!passes_character_rules(prefix)) return invalid_path();
  std::string_view trimmed = prefix;
  if (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  if (auto syntax = check_path_syntax(trimmed); !syntax) return syntax;
  const auto parts = split(trimmed);
  if (parts.size() < kMinPrefixSegments || parts.size() > kMaxRecordSegments) return invalid_path();
  if (!has_space_head(parts) || parts[2] != kRecords || !keys_are_hex(parts, 3)) {
    return invalid_path();
  }
  const std::string records_base =
      std::string(kStoreDirName) + "/" + std::string(parts[1]) + "/" + std::string(kRecords) + "/";
  if (!prefix.starts_with(records_base)) return invalid_path();
  return {};
}

core::Expected<void, std::string> check_list_request(std::string_view prefix,
                                                     const std::optional<std::string>& after,
                                                     std::uint32_t limit) {
  if (auto checked = check_list_prefix(prefix); !checked) return checked;
  if (limit < 1 || limit > kMaxListLimit) {
    return core::unexpected(std::string(kStoreListInvalid));
  }
  if (after) {
    if (after->empty() || !std::string_view(*after).starts_with(prefix)) return invalid_path();
    if (auto cursor = parse_record_path(*after); !cursor) return core::unexpected(cursor.error());
  }
  return {};
}

core::Expected<JournalPair, std::string> check_journal_pair(std::string_view journal,
                                                            std::string_view revision) {
  auto journal_path = parse_record_path(journal);
  if (!journal_path) return core::unexpected(journal_path.error());
  auto revision_path = parse_record_path(revision);
  if (!revision_path) return core::unexpected(revision_path.error());
  if (!journal.ends_with(kJournal)) return invalid_path();
  std::string base(journal.substr(0, journal.size() - kJournal.size()));
  if (revision != base + std::string(kRevision)) return invalid_path();
  return JournalPair{std::move(*journal_path), std::move(*revision_path), std::move(base)};
}

std::string record_file_path(std::string_view record_path) {
  const auto parts = split(record_path);
  std::string file(record_path);
  if (parts.size() > 2 && parts[2] == kRecords) file += ".r";
  return file;
}

core::Expected<std::vector<std::string>, std::string> relative_segments(std::string_view relative) {
  std::vector<std::string> segments;
  for (const auto segment : split(relative)) {
    if (segment.empty() || segment == "." || segment == "..") return invalid_path();
    segments.emplace_back(segment);
  }
  return segments;
}

} // namespace vorn
