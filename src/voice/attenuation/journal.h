#pragma once

// The attenuation journal, `attenuation-journal.json` in the application data
// directory: per application, the volume it had before the worker lowered it
// and how far it was lowered. It is on disk before any volume is lowered, so
// that a later run can put volumes back after a crash or a kill.
//
// The file is compact JSON, {"entries":[{"app":…,"original":…,"floor":…,"at":…}]},
// written whole to the sibling `attenuation-journal.json.tmp` (its extension
// replaced by "json.tmp"; owner-only), flushed,
// renamed over the journal, and the directory flushed. It exists only while
// the journal holds entries. A file that cannot be read is moved aside to
// `attenuation-journal.json.unreadable` (the name + ".unreadable"), never
// overwritten.
//
// Thread-safety: only the attenuation worker reads and writes the file; the
// record functions are pure and may be called from any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/core/expected.h"
#include "vorn/core/json_record.h"

namespace vorn::attenuation {

inline constexpr std::string_view kJournalFileName = "attenuation-journal.json";

// One application the worker has lowered.
struct JournalEntry {
  std::string app;
  // Its volume before it was lowered (linear gain).
  float original = 0;
  // The lowest level aimed at for it (1 − strength then).
  float floor = 0;
  // UNIX seconds of the last update; 0 when the clock was before the epoch.
  std::uint64_t at = 0;
  // In memory only: this run is lowering (or just lowered) the application.
  // Entries read from the file, and those whose stream vanished while lowered
  // or whose restore failed, are leftovers (not live).
  bool live = false;
};

constexpr auto json_describe(const JournalEntry*) {
  using core::json_field;
  return core::json_record<JournalEntry>("JournalEntry", core::UnknownFields::skip,
                                         json_field("app", &JournalEntry::app),
                                         json_field("original", &JournalEntry::original),
                                         json_field("floor", &JournalEntry::floor),
                                         json_field("at", &JournalEntry::at));
}

struct JournalFile {
  std::vector<JournalEntry> entries;
};

constexpr auto json_describe(const JournalFile*) {
  using core::json_field;
  return core::json_record<JournalFile>("Journal", core::UnknownFields::skip,
                                        json_field("entries", &JournalFile::entries, core::Presence::defaulted));
}

// Reads the journal's text strictly; the first bad entry fails the whole.
[[nodiscard]] core::Expected<JournalFile, core::JsonError> read_journal_text(std::string_view text);
// The compact text written to the file.
[[nodiscard]] std::string journal_text(const std::vector<JournalEntry>& entries);

// The journal in `data_dir`.
[[nodiscard]] std::filesystem::path journal_path_in(const std::filesystem::path& data_dir);

// The entries of the file at `path`, none of them live. A missing file gives
// none; a file that cannot be read or parsed is moved aside (replacing an
// older one), logged once, and gives none.
[[nodiscard]] std::vector<JournalEntry> load_journal(const std::filesystem::path& path);

// Writes `entries` durably (see above), or removes the file when there are
// none (a missing file is fine). The error is "attenuation journal: " and the
// system's description.
[[nodiscard]] core::Expected<void, std::string> write_journal(const std::filesystem::path& path,
                                                              const std::vector<JournalEntry>& entries);

} // namespace vorn::attenuation
