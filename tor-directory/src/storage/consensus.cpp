/*
 * Stores and finds consensus documents, with metadata in Consensuses rows joined by digest to the
 * ExtDocs row that names the blob file. Loading tries candidates from the latest valid_until
 * downwards, and an entry that proves damaged is deleted, or passed over when the store is
 * read-only. Storing saves the blob first, adds the consensus row inside that same open
 * transaction and then commits both. verified_blob_ remembers the stamp of the blob last checked
 * or stored, which lets has_consensus_text() answer without reading the file again.
 */
#include <set>

#include <fmt/format.h>

#include "saved_blob.h"
#include "sqlite_util.h"
#include "vorn/core/log.h"
#include "vorn/tor_directory/storage/sqlite.h"

namespace vorn::tor_directory {

namespace {

using storage_detail::blob_digest_string;
using storage_detail::kLogTarget;

// Broken entries dropped in one call before giving up; each one is deleted,
// so this only bounds a cache full of damage.
constexpr int kMaxBrokenEntriesPerLoad = 64;
// Keeps a blob past the end of its consensus: one valid until noon on day 10 gets a document row
// that expires at noon on day 14.
constexpr auto kConsensusBlobLifetimeExtra = std::chrono::days(4);

using RawRow = std::array<std::string, 5>;

// Text that does not parse is reported as a bad column, so callers handle it like any other
// database error.
StoreResult<SystemTime> decode_time(const std::string& text) {
  auto time = parse_stored_time(text);
  if (!time) {
    return core::unexpected(DirMgrError::from_sql(
        SqlError{SqlError::Source::bad_column, 0, 0, fmt::format("not a stored time: '{}'", text)}));
  }
  return *time;
}

// Columns 0..4: valid_after, fresh_until, valid_until, sha3_of_signed_part, digest.
core::Expected<RawRow, SqlError> read_raw_row(const Statement& stmt) {
  // The columns stay as raw text because discard_broken_consensus_row() needs the exact stored
  // values to find a row that cannot be decoded.
  RawRow row;
  for (int i = 0; i < 5; ++i) {
    auto text = stmt.column_text(i);
    if (!text) return core::unexpected(text.error());
    row[static_cast<std::size_t>(i)] = std::move(*text);
  }
  return row;
}

// Decodes in column order and returns the first failure. It has no side effects; dropping the bad
// row is left to the caller, which still holds the raw text.
StoreResult<ConsensusMetadata> decode_meta(const RawRow& row) {
  auto valid_after = decode_time(row[0]);
  if (!valid_after) return core::unexpected(valid_after.error());
  auto fresh_until = decode_time(row[1]);
  if (!fresh_until) return core::unexpected(fresh_until.error());
  auto valid_until = decode_time(row[2]);
  if (!valid_until) return core::unexpected(valid_until.error());
  // Three times that each parse can still contradict one another. A row whose fresh_until equals
  // its valid_after is refused here as corruption.
  auto lifetime = Lifetime::create(*valid_after, *fresh_until, *valid_until);
  if (!lifetime) {
    return core::unexpected(DirMgrError(DirMgrError::CacheCorruption{"inconsistent lifetime in database"}));
  }
  auto signed_digest = hex_decode_array<32>(row[3]);
  if (!signed_digest) return core::unexpected(DirMgrError(DirMgrError::BadHexInCache{signed_digest.error()}));
  const std::string_view digest = row[4];
  constexpr std::string_view kPrefix = "sha3-256-";
  if (!digest.starts_with(kPrefix)) {
    return core::unexpected(DirMgrError(DirMgrError::CacheCorruption{"Invalid digest in database"}));
  }
  // Only the part after the nine characters of "sha3-256-" is hexadecimal, whereas the signed
  // digest in column 3 is stored without a prefix.
  auto whole_digest = hex_decode_array<32>(digest.substr(kPrefix.size()));
  if (!whole_digest) return core::unexpected(DirMgrError(DirMgrError::BadHexInCache{whole_digest.error()}));
  return ConsensusMetadata{*lifetime, *signed_digest, *whole_digest};
}

// The digest a blob file name promises ("..._sha3-256-<hex>"), if it has one.
std::optional<Sha3Digest> digest_from_filename(std::string_view filename) {
  constexpr std::string_view kMarker = "_sha3-256-";
  // Searching from the end takes the last marker, so "con_ns_sha3-256-<hex>" yields just the hex.
  // A missing marker and undecodable digits both give nullopt, and the caller then has no digest
  // to compare.
  const std::size_t at = filename.rfind(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  auto digest = hex_decode_array<32>(filename.substr(at + kMarker.size()));
  if (!digest) return std::nullopt;
  return *digest;
}

// A blob whose bytes no longer hash to its name was torn or altered.
std::optional<DirMgrError> check_blob_digest(const InputText& text, const Sha3Digest& expected) {
  if (sha3_256(text.raw()) == expected) return std::nullopt;
  return DirMgrError(DirMgrError::CacheCorruption{"blob contents do not match their digest"});
}

} // namespace

// Matches on all five raw columns, since a row that failed to decode has no trustworthy key. Only
// the consensus row goes; the ExtDocs row and the blob file are untouched. A failed delete is
// logged and not returned, as callers already have the first error to report.
void SqliteDirStore::discard_broken_consensus_row(const RawRow& columns, const DirMgrError& why) {
  if (is_readonly()) {
    VORN_WARN(kLogTarget, "Ignoring unreadable consensus record in directory cache", {"error", why.report()});
    return;
  }
  VORN_WARN(kLogTarget, "Removing unreadable consensus record from directory cache", {"error", why.report()});
  auto removed = db_.execute(
      "DELETE FROM Consensuses WHERE valid_after = ? AND fresh_until = ? AND valid_until = ? "
      "AND sha3_of_signed_part = ? AND digest = ?;",
      {std::string_view(columns[0]), std::string_view(columns[1]), std::string_view(columns[2]),
       std::string_view(columns[3]), std::string_view(columns[4])});
  if (!removed) {
    VORN_WARN(kLogTarget, "Couldn't remove unreadable consensus record", {"error", removed.error().text()});
  }
}

// Has three outcomes besides an error: a text, an empty optional when no usable entry remains, and
// an empty optional with vanished set when a row names a missing file and the caller should repair
// the table and retry. An empty pending accepts both pending and usable rows.
StoreResult<std::optional<InputText>> SqliteDirStore::load_latest_once(ConsensusFlavor flavor,
                                                                       std::optional<bool> pending, bool& vanished) {
  vanished = false;
  const std::string_view flavor_text = flavor_name(flavor);
  std::set<std::string> skipped;
  // Each pass settles one candidate by returning it, deleting it or adding it to skipped, so the
  // next pass looks at a different entry unless a delete failed. In that case the bound is what
  // ends the loop.
  for (int attempt = 0; attempt < kMaxBrokenEntriesPerLoad; ++attempt) {
    std::string filename;
    {
      std::string sql = pending ? "\n  SELECT valid_after, valid_until, filename\n"
                                  "  FROM Consensuses\n"
                                  "  INNER JOIN ExtDocs ON ExtDocs.digest = Consensuses.digest\n"
                                  "  WHERE pending = ? AND flavor = ?\n"
                                  "  ORDER BY valid_until DESC\n"
                                : "\n  SELECT valid_after, valid_until, filename\n"
                                  "  FROM Consensuses\n"
                                  "  INNER JOIN ExtDocs ON ExtDocs.digest = Consensuses.digest\n"
                                  "  WHERE flavor = ?\n"
                                  "  ORDER BY valid_until DESC\n";
      // Only a read-only store skips entries (it cannot delete them); then
      // the rows are walked past the ones it has already found damaged.
      sql += skipped.empty() ? "  LIMIT 1;\n" : "  ;\n";
      VORN_SQL_ASSIGN(stmt, db_.prepare(sql));
      if (pending) {
        VORN_SQL_TRY(stmt.bind({std::int64_t{*pending ? 1 : 0}, flavor_text}));
      } else {
        VORN_SQL_TRY(stmt.bind({flavor_text}));
      }
      for (;;) {
        VORN_SQL_ASSIGN(has_row, stmt.step());
        if (!has_row) return std::optional<InputText>();
        VORN_SQL_ASSIGN(name, stmt.column_text(2));
        // Skipping goes by filename, so several consensus rows that share one damaged blob are
        // passed over together.
        if (skipped.contains(name)) continue;
        filename = std::move(name);
        break;
      }
      VORN_SQL_ASSIGN(valid_after, stmt.column_text(0));
      VORN_SQL_ASSIGN(valid_until, stmt.column_text(1));
      auto va = decode_time(valid_after);
      // If the first time fails, its error is carried into vu, so the single test below covers
      // both columns. The decoded values are not used further; this only weeds out rows with
      // unreadable times.
      auto vu = va ? decode_time(valid_until) : StoreResult<SystemTime>(core::unexpected(va.error()));
      if (!vu) {
        // A reader only warns here; it passes over the row like a damaged blob.
        discard_broken_blob(filename, vu.error());
        if (is_readonly()) skipped.insert(std::move(filename));
        continue;
      }
    }
    auto read = read_blob_file(filename);
    if (read && std::holds_alternative<VanishedFile>(*read)) {
      // The repair deletes rows, which a read-only store cannot: it passes
      // over the entry and tries the next-newest instead.
      if (is_readonly()) {
        skipped.insert(std::move(filename));
        continue;
      }
      // The repair is left to load_latest_consensus(), because it scans the whole table and should
      // run once and not per entry.
      vanished = true;
      return std::optional<InputText>();
    }
    std::optional<DirMgrError> broken;
    if (!read) {
      broken = read.error();
    } else if (const auto expected = digest_from_filename(filename)) {
      broken = check_blob_digest(std::get<InputText>(*read), *expected);
    }
    if (!broken) return std::optional<InputText>(std::move(std::get<InputText>(*read)));
    // A read-only store cannot drop the entry; it would find it again, so it
    // passes over it for the rest of this call.
    if (is_readonly()) {
      VORN_WARN(kLogTarget, fmt::format("Ignoring unreadable cached document {}", filename),
                {"error", broken->report()});
      skipped.insert(std::move(filename));
      continue;
    }
    discard_broken_blob(filename, *broken);
  }
  return std::optional<InputText>();
}

// Tries at most twice, with one repair between. If a file is missing again on the second try, the
// answer is an empty result and not a loop that chases a changing directory.
StoreResult<std::optional<InputText>> SqliteDirStore::load_latest_consensus(ConsensusFlavor flavor,
                                                                            std::optional<bool> pending) {
  VORN_TRACE(kLogTarget, "Loading latest consensus from cache", {"flavor", flavor_name(flavor)},
             {"pending", pending ? (*pending ? "Some(true)" : "Some(false)") : "None"});
  bool vanished = false;
  auto first = load_latest_once(flavor, pending, vanished);
  // An error from the first try also returns here, since only a vanished file is worth a repair.
  if (!vanished) return first;
  VORN_TRY(remove_entries_for_vanished_blobs());
  auto second = load_latest_once(flavor, pending, vanished);
  if (vanished) {
    VORN_WARN(kLogTarget, "Somehow remove_entries_for_vanished_blobs didn't resolve a VanishedFile");
    return std::optional<InputText>();
  }
  return second;
}

// Answers from the Consensuses table alone and does not open the blob, so a result does not prove
// that the text can still be loaded. Pending rows are left out.
StoreResult<std::optional<ConsensusMetadata>> SqliteDirStore::latest_consensus_meta(ConsensusFlavor flavor) {
  RawRow row;
  {
    VORN_SQL_ASSIGN(stmt, db_.prepare("\n  SELECT valid_after, fresh_until, valid_until, sha3_of_signed_part, digest\n"
                                      "  FROM Consensuses\n"
                                      "  WHERE pending = 0 AND flavor = ?\n"
                                      "  ORDER BY valid_until DESC\n"
                                      "  LIMIT 1;\n"));
    VORN_SQL_TRY(stmt.bind({flavor_name(flavor)}));
    VORN_SQL_ASSIGN(has_row, stmt.step());
    if (!has_row) return std::optional<ConsensusMetadata>();
    VORN_SQL_ASSIGN(raw, read_raw_row(stmt));
    // The row is moved out of the block so that the select has ended before
    // discard_broken_consensus_row() may delete that same row.
    row = std::move(raw);
  }
  auto meta = decode_meta(row);
  if (!meta) {
    // Answer the error now, but do not let the same record fail every start.
    discard_broken_consensus_row(row, meta.error());
    return core::unexpected(meta.error());
  }
  return std::optional<ConsensusMetadata>(*meta);
}

// Looks up by the digest of the signed part but checks the blob against the digest of the whole
// document, which the row also holds. Unreadable metadata is returned as an error, while a missing
// or damaged blob counts as not found.
StoreResult<std::optional<std::pair<InputText, ConsensusMetadata>>> SqliteDirStore::consensus_by_sha3(
    const Sha3Digest& signed_digest) {
  using Result = std::optional<std::pair<InputText, ConsensusMetadata>>;
  const std::string hex = hex_encode(signed_digest);
  RawRow row;
  std::string filename;
  {
    VORN_SQL_ASSIGN(
        stmt, db_.prepare("\n  SELECT valid_after, fresh_until, valid_until, sha3_of_signed_part, Consensuses.digest, "
                          "filename\n"
                          "  FROM Consensuses\n"
                          "  INNER JOIN ExtDocs on ExtDocs.digest = Consensuses.digest\n"
                          "  WHERE Consensuses.sha3_of_signed_part = ?\n"
                          "  LIMIT 1;\n"));
    VORN_SQL_TRY(stmt.bind({std::string_view(hex)}));
    VORN_SQL_ASSIGN(has_row, stmt.step());
    if (!has_row) return Result();
    VORN_SQL_ASSIGN(raw, read_raw_row(stmt));
    VORN_SQL_ASSIGN(name, stmt.column_text(5));
    row = std::move(raw);
    filename = std::move(name);
  }
  auto meta = decode_meta(row);
  if (!meta) {
    discard_broken_consensus_row(row, meta.error());
    return core::unexpected(meta.error());
  }
  auto read = read_blob_file(filename);
  // The row is left as it is here; load_latest_consensus() does the repair when it meets the
  // missing file.
  if (read && std::holds_alternative<VanishedFile>(*read)) return Result();
  std::optional<DirMgrError> broken;
  if (!read) {
    broken = read.error();
  } else {
    broken = check_blob_digest(std::get<InputText>(*read), meta->sha3_256_of_whole);
  }
  if (broken) {
    discard_broken_blob(filename, *broken);
    return Result();
  }
  // Recorded only after the contents matched their digest, because has_consensus_text() takes an
  // equal stamp as proof of that check.
  verified_blob_ = blob_stamp(filename);
  return Result(std::in_place, std::move(std::get<InputText>(*read)), *meta);
}

StoreResult<bool> SqliteDirStore::has_consensus_text(const Sha3Digest& signed_digest) {
  const std::string hex = hex_encode(signed_digest);
  std::string filename;
  {
    VORN_SQL_ASSIGN(stmt, db_.prepare("\n  SELECT filename\n"
                                      "  FROM Consensuses\n"
                                      "  INNER JOIN ExtDocs on ExtDocs.digest = Consensuses.digest\n"
                                      "  WHERE Consensuses.sha3_of_signed_part = ?\n"
                                      "  LIMIT 1;\n"));
    VORN_SQL_TRY(stmt.bind({std::string_view(hex)}));
    VORN_SQL_ASSIGN(has_row, stmt.step());
    if (!has_row) return false;
    VORN_SQL_ASSIGN(name, stmt.column_text(0));
    filename = std::move(name);
  }
  // Unchanged since it was last found whole: no need to read and hash it.
  if (const auto stamp = blob_stamp(filename); stamp && stamp == verified_blob_) return true;
  // The slow path reads and hashes the blob, and on success it refreshes verified_blob_, so the
  // next call for the same file can take the short way.
  VORN_ASSIGN(found, consensus_by_sha3(signed_digest));
  return found.has_value();
}

StoreResult<void> SqliteDirStore::store_consensus(const ConsensusMetadata& meta, ConsensusFlavor flavor, bool pending,
                                                  std::string_view contents) {
  const Lifetime& life = meta.lifetime;
  // The addition saturates, so a valid_until near the end of the time range gives the latest time
  // and does not wrap into the past.
  const SystemTime expires = saturating_add(
      life.valid_until(), std::chrono::duration_cast<SystemTime::duration>(kConsensusBlobLifetimeExtra));
  const std::string doc_type = storage_detail::consensus_doc_type(flavor);

  // Storing a consensus that is already usable again keeps it usable: it
  // stays the base the next diff request names. (Saving the blob replaces its
  // document row, which takes the consensus row with it, so look first.)
  bool already_usable = false;
  // Only a pending store needs the lookup, as any other store writes pending = 0 regardless. Both
  // digests must match, so a different document with the same signed part does not inherit the
  // usable state.
  if (pending) {
    VORN_SQL_ASSIGN(stmt, db_.prepare("\n  SELECT 1 FROM Consensuses WHERE sha3_of_signed_part = ? AND digest = ? "
                                      "AND pending = 0;\n"));
    const std::string signed_hex = hex_encode(meta.sha3_256_of_signed);
    const std::string whole = "sha3-256-" + hex_encode(meta.sha3_256_of_whole);
    VORN_SQL_TRY(stmt.bind({std::string_view(signed_hex), std::string_view(whole)}));
    VORN_SQL_ASSIGN(found, stmt.step());
    already_usable = found;
  }
  auto saved = save_blob(contents, doc_type, meta.sha3_256_of_whole, expires);
  if (!saved) return core::unexpected(std::move(saved).error());

  const std::string valid_after = format_stored_time(life.valid_after());
  const std::string fresh_until = format_stored_time(life.fresh_until());
  const std::string valid_until = format_stored_time(life.valid_until());
  const std::string signed_hex = hex_encode(meta.sha3_256_of_signed);
  // Runs on the connection whose transaction save_blob() opened, so the document row and the
  // consensus row are committed together. The pending column becomes 1 only for a pending store
  // not already usable: true and false give 1, true and true give 0. Writing checked as 1 keeps
  // the row out of reach of remove_unfinished_consensuses().
  VORN_SQL_TRY(saved->db().execute(
      "\n  INSERT OR REPLACE INTO Consensuses\n"
      "    ( valid_after, fresh_until, valid_until, flavor, pending, sha3_of_signed_part, digest, checked )\n"
      "  VALUES ( ?, ?, ?, ?, ?, ?, ?, 1 );\n",
      {std::string_view(valid_after), std::string_view(fresh_until), std::string_view(valid_until),
       flavor_name(flavor), std::int64_t{pending && !already_usable ? 1 : 0}, std::string_view(signed_hex),
       std::string_view(saved->digest_string())}));
  const std::string filename = saved->filename();
  // If the commit fails, the function returns here and verified_blob_ keeps its earlier stamp.
  VORN_TRY(saved->commit());
  // The stamp is taken once the file is in its final place, so has_consensus_text() can recognise
  // this document without reading it back.
  verified_blob_ = blob_stamp(filename);
  return {};
}

void SqliteDirStore::remove_unfinished_consensuses() {
  // The lambda gives the early-return macros a result type to return through, while the method
  // itself returns nothing and only logs.
  auto removed = [&]() -> StoreResult<std::pair<std::int64_t, std::vector<std::string>>> {
    VORN_SQL_ASSIGN(tx, Transaction::begin(db_));
    VORN_SQL_ASSIGN(dropped, db_.execute("DELETE FROM Consensuses WHERE pending != 0 AND checked != 1;", {}));
    VORN_ASSIGN(orphans, drop_orphaned_consensus_blobs(std::nullopt));
    // The commit comes before any file is deleted. If it fails, the rows come back and their files
    // are still there.
    VORN_SQL_TRY(tx.commit());
    return std::pair{dropped, std::move(orphans)};
  }();
  if (!removed) {
    VORN_WARN(kLogTarget, "Couldn't remove the unchecked consensuses an older program left pending",
              {"error", removed.error().report()});
    return;
  }
  if (removed->first > 0) {
    VORN_INFO(kLogTarget,
              fmt::format("Removed {} unchecked consensuses an older program left pending", removed->first));
  }
  // Runs even when no consensus row was dropped, since the orphan pass may have returned file
  // names of its own. The set folds repeated names into one.
  if (auto files = remove_blob_files(std::set<std::string>(removed->second.begin(), removed->second.end())); !files) {
    VORN_WARN(kLogTarget, "Couldn't remove the files of unchecked pending consensuses",
              {"error", files.error().report()});
  }
}

// Returns false when no row has this digest. SQLite counts matched rows even if the value stays
// the same, so marking a consensus that is already usable still returns true.
StoreResult<bool> SqliteDirStore::mark_consensus_usable(const ConsensusMetadata& meta) {
  const std::string digest = blob_digest_string(meta.sha3_256_of_whole);
  VORN_SQL_ASSIGN(tx, Transaction::begin(db_));
  VORN_SQL_ASSIGN(changed, db_.execute("\n  UPDATE Consensuses\n"
                                       "  SET pending = 0\n"
                                       "  WHERE digest = ?;\n",
                                       {std::string_view(digest)}));
  VORN_TRACE(kLogTarget, fmt::format("Marked {} consensuses usable", changed));
  VORN_SQL_TRY(tx.commit());
  return changed > 0;
}

// Removes only the Consensuses rows; the ExtDocs row and the blob file are not touched here.
// Deleting a consensus that is not stored succeeds without effect.
StoreResult<void> SqliteDirStore::delete_consensus(const ConsensusMetadata& meta) {
  const std::string digest = blob_digest_string(meta.sha3_256_of_whole);
  VORN_SQL_ASSIGN(tx, Transaction::begin(db_));
  VORN_SQL_TRY(db_.execute("\n  DELETE FROM Consensuses\n"
                           "  WHERE digest = ?;\n",
                           {std::string_view(digest)}));
  VORN_SQL_TRY(tx.commit());
  return {};
}

} // namespace vorn::tor_directory
