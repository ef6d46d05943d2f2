#pragma once

// Unpacking only named files of a zip archive into one directory, every folder
// level of the archive dropped, so that nothing but the expected files lands in
// the runtime directory whatever else an archive holds.
//
// An entry whose name is not a safe relative path (absolute, climbing above the
// root, holding a NUL) is skipped silently; a name not on the list is skipped
// with one debug line. Each file is written to an exclusive temporary sibling
// (never through a link planted in the destination), owner-only, and renamed
// over its name; the list's spelling of the name is the one written. An entry
// larger than kMaxZipEntryBytes is refused.
//
// Thread-safety: any thread; blocks on disk. Keeps nothing between calls.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <vorn/core/expected.h>

namespace vorn::maxine {

inline constexpr std::uint64_t kMaxZipEntryBytes = 2ULL * 1024 * 1024 * 1024;

// The file name an entry unpacks to (its last path part, invalid UTF-8 replaced
// by U+FFFD), or nothing for a directory, an unsafe path or a name that is not
// an ordinary one ("." or ".."). Slashes and backslashes both separate parts.
[[nodiscard]] std::optional<std::string> safe_entry_file_name(std::string_view entry_name);

// The member of `allow` equal to `name` ignoring ASCII case, as `allow` spells it.
[[nodiscard]] std::optional<std::string_view> allowlisted_name(std::string_view name,
                                                               std::span<const std::string_view> allow);

// Unpacks the entries of `zip` whose file names are on `allow` (every file when
// there is no list) into `dest`. Later entries of the same name replace earlier
// ones. The first failure ends the extraction; files written before it stay.
[[nodiscard]] core::Expected<void, std::string> extract_zip_allowlisted(
    const std::filesystem::path& zip, const std::filesystem::path& dest,
    std::optional<std::span<const std::string_view>> allow,
    std::uint64_t max_entry_bytes = kMaxZipEntryBytes);

} // namespace vorn::maxine
