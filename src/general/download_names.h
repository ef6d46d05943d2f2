#pragma once

// File names of saved downloads: the one safe name a suggested name reduces
// to, numbered alternatives ("report (1).pdf"), the in-progress name of a
// transfer ("report.vornpart") and the path text the commands answer with.
// Pure functions; any thread.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vorn {

inline constexpr std::size_t kMaxDownloadNameChars = 180;
inline constexpr std::string_view kFallbackDownloadName = "download";
inline constexpr int kMaxNumberedDownloadNames = 9999;
inline constexpr std::string_view kInProgressExtension = "vornpart";
// Bytes a file name may hold on Linux file systems (NAME_MAX).
inline constexpr std::size_t kFileNameMaxBytes = 255;
// Longest safe name in bytes: the numbered in-progress name of its stem,
// "<stem> (9999).vornpart", still fits the file system.
inline constexpr std::size_t kMaxDownloadNameBytes = kFileNameMaxBytes - std::string_view(" (9999)").size() -
                                                     1 - kInProgressExtension.size();
// An extension shorter than this many bytes survives the byte cut (the stem is cut).
inline constexpr std::size_t kKeptExtensionBytes = 16;

// The last path part of `suggested`, trimmed, with control and reserved
// characters replaced by "_", cut to 180 characters; "download" when nothing
// is left. Then cut on a character boundary to kMaxDownloadNameBytes, from the
// stem when the extension is short, so that 180 characters of a script that
// takes two to four bytes each still make a name the file system takes,
// numbered and in progress too. Never "", "." or "..", never holds "/" or "\".
[[nodiscard]] std::string sanitize_download_name(std::string_view suggested);

struct NameParts {
  std::string stem;
  std::optional<std::string> extension;  // may be empty ("a." has "")
};

// The extension follows the last dot when that dot is not the first
// character: "archive.tar.gz" -> ("archive.tar", "gz"); ".profile" has none.
[[nodiscard]] NameParts split_download_name(std::string_view name);

// "report (3).pdf", "README (12)".
[[nodiscard]] std::string numbered_download_name(std::string_view name, int number);

// "report.pdf" -> "report.vornpart"; "notes" -> "notes.vornpart".
[[nodiscard]] std::string in_progress_name(std::string_view name);

// The path as text, invalid UTF-8 replaced by U+FFFD, "\" turned into "/".
[[nodiscard]] std::string download_result_text(const std::filesystem::path& path);

} // namespace vorn
