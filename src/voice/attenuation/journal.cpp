#include "voice/attenuation/journal.h"

#include <cerrno>
#include <cmath>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "vorn/core/atomic_file.h"
#include "vorn/core/fs_error.h"
#include "vorn/core/log.h"

namespace vorn::attenuation {

namespace {

constexpr std::string_view kLogTarget = "vorn_attenuation";
constexpr std::string_view kErrorPrefix = "attenuation journal: ";
// Only the user may read which applications were lowered and how far.
constexpr mode_t kJournalMode = 0600;

std::string journal_error(const std::error_code& error) {
  return std::string(kErrorPrefix) + core::os_error_text(error.value());
}

// The temporary sibling an atomic write renames over the journal.
std::filesystem::path journal_temp_path(const std::filesystem::path& path) {
  return path.parent_path() / std::filesystem::path(path.filename()).replace_extension("json.tmp");
}

// The unreadable file keeps the originals for whoever looks into it; the next
// save must not replace it.
void move_aside(const std::filesystem::path& path, std::string_view why) {
  auto aside = path;
  aside += ".unreadable";
  std::error_code error;
  std::filesystem::rename(path, aside, error);
  if (error) {
    VORN_WARN(kLogTarget, "attenuation journal unreadable and could not be moved aside", {"reason", why},
              {"error", core::os_error_text(error.value())});
    return;
  }
  VORN_WARN(kLogTarget, "attenuation journal unreadable; moved aside", {"reason", why},
            {"path", aside.string()});
}

} // namespace

core::Expected<JournalFile, core::JsonError> read_journal_text(std::string_view text) {
  auto read = core::json_read<JournalFile>(text);
  if (!read) return read;
  // A number past a float's range reads as infinity: no volume the sound
  // server gave, and written back it would be null, which no later run reads.
  for (const JournalEntry& entry : read.value().entries) {
    for (const float level : {entry.original, entry.floor}) {
      if (!std::isfinite(level)) {
        return core::unexpected(core::JsonError{fmt::format("volume out of range for `{}`", entry.app)});
      }
    }
  }
  return read;
}

std::string journal_text(const std::vector<JournalEntry>& entries) {
  std::string out = R"({"entries":[)";
  bool first = true;
  for (const auto& entry : entries) {
    if (!first) out += ',';
    first = false;
    // Application keys come from the sound server, decoded lossily, so they
    // are valid UTF-8 and the dump cannot fail.
    out += core::json_dump(entry).value();
  }
  out += "]}";
  return out;
}

std::filesystem::path journal_path_in(const std::filesystem::path& data_dir) {
  return data_dir / kJournalFileName;
}

std::vector<JournalEntry> load_journal(const std::filesystem::path& path) {
  // The journal is read once, before this run writes it: a temporary file is
  // what a write killed before its rename left.
  std::error_code ignored;
  std::filesystem::remove(journal_temp_path(path), ignored);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int error = errno;
    std::error_code exists_error;
    if (error == ENOENT || !std::filesystem::exists(path, exists_error)) return {};
    move_aside(path, core::os_error_text(error));
    return {};
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    move_aside(path, "read error");
    return {};
  }
  auto read = read_journal_text(text);
  if (!read) {
    move_aside(path, read.error().text());
    return {};
  }
  return std::move(read).value().entries;
}

core::Expected<void, std::string> write_journal(const std::filesystem::path& path,
                                                const std::vector<JournalEntry>& entries) {
  std::error_code error;
  if (entries.empty()) {
    std::filesystem::remove(path, error);
    if (error) return core::unexpected(journal_error(error));
    return {};
  }
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) return core::unexpected(journal_error(error));
  core::AtomicWriteOptions options;
  options.temp_name = journal_temp_path(path).filename().string();
  options.mode = kJournalMode;
  auto written = core::write_file_atomically(path, journal_text(entries), options);
  if (!written) return core::unexpected(std::string(kErrorPrefix) + written.error().text());
  return {};
}

} // namespace vorn::attenuation
