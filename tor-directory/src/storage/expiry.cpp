#include <cerrno>
#include <set>
#include <unistd.h>

#include <fmt/format.h>

#include "sqlite_util.h"
#include "vorn/core/log.h"
#include "vorn/tor_directory/storage/sqlite.h"

namespace vorn::tor_directory {

namespace {

using storage_detail::kLogTarget;

// The length of SQLite's datetime('now') text, "2025-06-01 12:00:00".
constexpr std::size_t kSqliteDateTimeLength = 19;

StoreResult<std::vector<std::string>> collect_names(Database& db, std::string_view sql,
                                                    std::optional<std::string_view> parameter = std::nullopt) {
  std::vector<std::string> names;
  VORN_SQL_ASSIGN(stmt, db.prepare(sql));
  if (parameter) VORN_SQL_TRY(stmt.bind({*parameter}));
  for (;;) {
    VORN_SQL_ASSIGN(row, stmt.step());
    if (!row) break;
    VORN_SQL_ASSIGN(name, stmt.column_text(0));
    names.push_back(std::move(name));
  }
  return names;
}

// A name the expiry may join to the blob directory: relative, made only of
// normal components and ".".
bool is_removable_name(const std::string& name) {
  const std::filesystem::path path(name);
  if (name.empty() || path.is_absolute() || path.has_root_name()) return false;
  bool has_file = false;
  for (const auto& part : path) {
    if (part == "..") return false;
    if (part == "." || part.empty()) continue;
    has_file = true;
  }
  return has_file;
}

} // namespace

StoreResult<std::vector<std::string>> SqliteDirStore::drop_orphaned_consensus_blobs(
    std::optional<std::string_view> digest) {
  constexpr std::string_view kOrphans =
      "\n    SELECT filename FROM ExtDocs WHERE\n"
      "         (type LIKE 'con_%' OR type = 'sha3-256')\n"
      "    AND NOT EXISTS\n"
      "         (SELECT digest FROM Consensuses WHERE Consensuses.digest = ExtDocs.digest)";
  auto orphans = digest ? collect_names(db_, std::string(kOrphans) + "\n    AND digest = ?;", *digest)
                        : collect_names(db_, std::string(kOrphans) + ";");
  if (!orphans) return core::unexpected(std::move(orphans).error());
  VORN_SQL_ASSIGN(remove, db_.prepare("DELETE FROM ExtDocs WHERE filename = ?;"));
  for (const auto& name : *orphans) {
    VORN_SQL_TRY(remove.bind({std::string_view(name)}));
    VORN_SQL_TRY(remove.run());
  }
  return std::move(*orphans);
}

StoreResult<void> SqliteDirStore::remove_blob_files(const std::set<std::string>& names) {
  VORN_ASSIGN(dir, blob_dir());
  for (const std::string& name : names) {
    if (!is_removable_name(name)) continue;
    const std::filesystem::path full = blob_path_ / name;
    const std::string relative = std::filesystem::path(name).lexically_normal().string();
    if (::unlinkat(dir, relative.c_str(), 0) != 0) {
      const auto error = core::FsError::from_errno(errno, "remove");
      VORN_WARN(kLogTarget, fmt::format("Couldn't remove orphaned blob file {}", full.string()),
                {"error", error.text()});
    }
  }
  return {};
}

StoreResult<void> SqliteDirStore::remove_orphaned_consensus_blob(const ConsensusMetadata& meta) {
  const std::string digest = storage_detail::blob_digest_string(meta.sha3_256_of_whole);
  std::vector<std::string> orphans;
  {
    VORN_SQL_ASSIGN(tx, Transaction::begin(db_));
    VORN_ASSIGN(dropped, drop_orphaned_consensus_blobs(std::string_view(digest)));
    VORN_SQL_TRY(tx.commit());
    orphans = std::move(dropped);
  }
  return remove_blob_files(std::set<std::string>(orphans.begin(), orphans.end()));
}

StoreResult<void> SqliteDirStore::expire_dir_store(const ExpirationConfig& config, SystemTime now) {
  // A consensus blob row records its consensus's end plus four days, two days
  // past the default consensus retention. A caller that keeps consensuses
  // longer (the manager keeps them for the post-valid tolerance) keeps their
  // blobs as much longer, or the blob row would take a consensus it still
  // uses with it; the date in the row stays what every reader expects.
  const auto default_retention = ExpirationConfig{}.consensuses;
  const auto blob_grace = config.consensuses > default_retention ? config.consensuses - default_retention
                                                                 : std::chrono::nanoseconds(0);
  const SystemTime blob_now =
      saturating_add(now, -std::chrono::duration_cast<SystemTime::duration>(blob_grace));
  // Blob rows are compared with now in SQLite's own datetime('now') form (to
  // the second, no fraction): a row expiring later in the same second stays.
  const std::string now_second = format_stored_time(blob_now).substr(0, kSqliteDateTimeLength);
  std::set<std::string> doomed;
  {
    VORN_SQL_ASSIGN(tx, Transaction::begin(db_));
    auto expired = collect_names(db_, "\n  SELECT filename FROM ExtDocs where expires < ?;\n",
                                 std::string_view(now_second));
    if (!expired) return core::unexpected(std::move(expired).error());

    auto cutoff = [&](std::chrono::nanoseconds keep) {
      return format_stored_time(now - std::chrono::duration_cast<SystemTime::duration>(keep));
    };
    const std::string md_cutoff = cutoff(config.microdescs);
    const std::string cert_cutoff = cutoff(config.authcerts);
    const std::string consensus_cutoff = cutoff(config.consensuses);
    const std::string rd_cutoff = cutoff(config.router_descs);
    const std::string now_text = format_stored_time(now);

    VORN_SQL_TRY(db_.execute("DELETE FROM ExtDocs WHERE expires < ?;", {std::string_view(now_second)}));
    VORN_SQL_TRY(db_.execute("DELETE FROM Microdescs WHERE last_listed < ?;", {std::string_view(md_cutoff)}));
    VORN_SQL_TRY(db_.execute("DELETE FROM Authcerts WHERE expires < ?;", {std::string_view(cert_cutoff)}));
    VORN_SQL_TRY(db_.execute("DELETE FROM Consensuses WHERE valid_until < ?;", {std::string_view(consensus_cutoff)}));
    VORN_SQL_TRY(db_.execute("DELETE FROM RouterDescs WHERE published < ?;", {std::string_view(rd_cutoff)}));
    VORN_SQL_TRY(db_.execute("DELETE FROM BridgeDescs WHERE ? > until OR fetched > ?;",
                             {std::string_view(now_text), std::string_view(now_text)}));

    auto orphans = drop_orphaned_consensus_blobs(std::nullopt);
    if (!orphans) return core::unexpected(std::move(orphans).error());
    VORN_SQL_TRY(tx.commit());
    doomed.insert(expired->begin(), expired->end());
    doomed.insert(orphans->begin(), orphans->end());
  }

  // Files go only after the commit, so no committed row ever names a missing file.
  VORN_TRY(remove_blob_files(doomed));
  return remove_unreferenced_blobs(now, config.consensuses);
}

} // namespace vorn::tor_directory
