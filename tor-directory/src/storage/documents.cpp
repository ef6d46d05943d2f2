#include <array>
#include <tuple>

#include <fmt/format.h>

#include "sqlite_util.h"
#include "vorn/tor_directory/storage/sqlite.h"

namespace vorn::tor_directory {

namespace {

// Every key of a batch in one read transaction with the connection's kept
// statement: the database is locked and checked once per batch, not once per
// key, and nothing is prepared again.
// `encode` gives a key's parameters as an array of HexText, which stays alive
// (and so may be bound without a copy) until the row is read.
template <typename Key, typename Encode>
StoreResult<std::map<Key, std::string>> lookup_each(Database& db, std::string_view sql, std::span<const Key> keys,
                                                   Encode encode) {
  std::map<Key, std::string> found;
  if (keys.empty()) return found;
  VORN_SQL_ASSIGN(tx, Transaction::begin(db));
  {
    VORN_SQL_ASSIGN(stmt, db.prepare_cached(sql));
    for (const Key& key : keys) {
      const auto texts = encode(key);
      std::array<SqlParam, std::tuple_size_v<decltype(texts)>> params;
      for (std::size_t i = 0; i < texts.size(); ++i) params[i] = texts[i].view();
      VORN_SQL_TRY(stmt->bind_borrowed(params));
      VORN_SQL_ASSIGN(has_row, stmt->step());
      if (!has_row) continue;
      VORN_SQL_ASSIGN(text, stmt->column_text(0));
      found.insert_or_assign(key, std::move(text));
    }
  }
  VORN_SQL_TRY(tx.commit());
  return found;
}

// One transaction, one statement run per element; all rows or none.
template <typename Item, typename Encode>
StoreResult<void> write_each(Database& db, std::string_view sql, std::span<const Item> items, Encode encode) {
  VORN_SQL_ASSIGN(tx, Transaction::begin(db));
  {
    VORN_SQL_ASSIGN(stmt, db.prepare_cached(sql));
    for (const Item& item : items) {
      VORN_TRY(encode(*stmt, item));
      VORN_SQL_TRY(stmt->run());
    }
  }
  VORN_SQL_TRY(tx.commit());
  return {};
}

StoreResult<void> bind_texts(Statement& stmt, std::initializer_list<std::string_view> texts) {
  std::vector<SqlParam> params(texts.begin(), texts.end());
  VORN_SQL_TRY(stmt.bind(params));
  return {};
}

} // namespace

StoreResult<std::map<AuthCertKeyIds, std::string>> SqliteDirStore::authcerts(std::span<const AuthCertKeyIds> keys) {
  return lookup_each(db_, "\n  SELECT contents FROM AuthCerts WHERE id_digest = ? AND sk_digest = ?;\n", keys,
                     [](const AuthCertKeyIds& key) {
                       return std::array{HexText(key.id_fingerprint), HexText(key.sk_fingerprint)};
                     });
}

StoreResult<void> SqliteDirStore::store_authcerts(std::span<const AuthCertEntry> certs) {
  return write_each(db_,
                    "\n  INSERT OR REPLACE INTO Authcerts\n"
                    "    ( id_digest, sk_digest, published, expires, contents)\n"
                    "  VALUES ( ?, ?, ?, ?, ? );\n",
                    certs, [](Statement& stmt, const AuthCertEntry& cert) {
                      const std::string id = hex_encode(cert.key.id_fingerprint);
                      const std::string sk = hex_encode(cert.key.sk_fingerprint);
                      const std::string published = format_stored_time(cert.published);
                      const std::string expires = format_stored_time(cert.expires);
                      return bind_texts(stmt, {id, sk, published, expires, cert.text});
                    });
}

StoreResult<std::map<MdDigest, std::string>> SqliteDirStore::microdescs(std::span<const MdDigest> digests) {
  return lookup_each(db_,
                     "\n  SELECT contents\n"
                     "  FROM Microdescs\n"
                     "  WHERE sha256_digest = ?\n",
                     digests, [](const MdDigest& d) { return std::array{HexText(d)}; });
}

StoreResult<void> SqliteDirStore::store_microdescs(std::span<const MicrodescEntry> mds, SystemTime when) {
  const std::string listed = format_stored_time(when);
  return write_each(db_,
                    "\n  INSERT OR REPLACE INTO Microdescs ( sha256_digest, last_listed, contents )\n"
                    "  VALUES ( ?, ?, ? );\n",
                    mds, [&](Statement& stmt, const MicrodescEntry& md) {
                      const std::string digest = hex_encode(md.digest);
                      return bind_texts(stmt, {digest, listed, md.text});
                    });
}

StoreResult<void> SqliteDirStore::update_microdescs_listed(std::span<const MdDigest> digests, SystemTime when) {
  const std::string listed = format_stored_time(when);
  return write_each(db_,
                    "\n  UPDATE Microdescs\n"
                    "  SET last_listed = max(last_listed, ?)\n"
                    "  WHERE sha256_digest = ?;\n",
                    digests, [&](Statement& stmt, const MdDigest& d) {
                      const std::string digest = hex_encode(d);
                      return bind_texts(stmt, {listed, digest});
                    });
}

StoreResult<std::map<RdDigest, std::string>> SqliteDirStore::routerdescs(std::span<const RdDigest> digests) {
  return lookup_each(db_,
                     "\n  SELECT contents\n"
                     "  FROM RouterDescs\n"
                     "  WHERE sha1_digest = ?\n",
                     digests, [](const RdDigest& d) { return std::array{HexText(d)}; });
}

StoreResult<void> SqliteDirStore::store_routerdescs(std::span<const RouterDescEntry> descs) {
  return write_each(db_,
                    "\n  INSERT OR REPLACE INTO RouterDescs ( sha1_digest, published, contents )\n"
                    "  VALUES ( ?, ?, ? );\n",
                    descs, [](Statement& stmt, const RouterDescEntry& desc) {
                      const std::string digest = hex_encode(desc.digest);
                      const std::string published = format_stored_time(desc.published);
                      return bind_texts(stmt, {digest, published, desc.text});
                    });
}

StoreResult<std::optional<CachedBridgeDescriptor>> SqliteDirStore::lookup_bridgedesc(std::string_view bridge_line) {
  VORN_SQL_ASSIGN(stmt, db_.prepare("SELECT fetched, contents FROM BridgeDescs WHERE bridge_line = ?;"));
  VORN_SQL_TRY(stmt.bind({bridge_line}));
  VORN_SQL_ASSIGN(has_row, stmt.step());
  if (!has_row) return std::optional<CachedBridgeDescriptor>();
  VORN_SQL_ASSIGN(fetched_text, stmt.column_text(0));
  VORN_SQL_ASSIGN(contents, stmt.column_text(1));
  const auto fetched = parse_stored_time(fetched_text);
  if (!fetched) {
    return core::unexpected(DirMgrError::from_sql(
        SqlError{SqlError::Source::bad_column, 0, 0, fmt::format("not a stored time: '{}'", fetched_text)}));
  }
  return std::optional<CachedBridgeDescriptor>(CachedBridgeDescriptor{*fetched, std::move(contents)});
}

StoreResult<void> SqliteDirStore::store_bridgedesc(std::string_view bridge_line, const CachedBridgeDescriptor& entry,
                                                   SystemTime until) {
  if (is_readonly()) return {};
  const std::string fetched = format_stored_time(entry.fetched);
  const std::string until_text = format_stored_time(until);
  VORN_SQL_TRY(db_.execute("\n  INSERT OR REPLACE INTO BridgeDescs ( bridge_line, fetched, until, contents )\n"
                           "  VALUES ( ?, ?, ?, ? );\n",
                           {bridge_line, std::string_view(fetched), std::string_view(until_text),
                            std::string_view(entry.document)}));
  return {};
}

StoreResult<void> SqliteDirStore::delete_bridgedesc(std::string_view bridge_line) {
  if (is_readonly()) return {};
  VORN_SQL_TRY(db_.execute("DELETE FROM BridgeDescs WHERE bridge_line = ?;", {bridge_line}));
  return {};
}

StoreResult<void> SqliteDirStore::update_protocol_recommendation(SystemTime valid_after,
                                                                 const ProtocolStatuses& statuses) {
  const std::string json = protocol_statuses_to_json(statuses);
  const std::string date = format_stored_time(valid_after);
  VORN_SQL_TRY(db_.execute("INSERT OR REPLACE INTO ProtocolStatus VALUES ( 0, ?, ? );",
                           {std::string_view(date), std::string_view(json)}));
  return {};
}

StoreResult<std::optional<std::pair<SystemTime, ProtocolStatuses>>> SqliteDirStore::cached_protocol_recommendation() {
  using Result = std::optional<std::pair<SystemTime, ProtocolStatuses>>;
  VORN_SQL_ASSIGN(stmt, db_.prepare("SELECT date, statuses FROM ProtocolStatus WHERE zero=0;"));
  VORN_SQL_TRY(stmt.bind({}));
  VORN_SQL_ASSIGN(has_row, stmt.step());
  if (!has_row) return Result();
  VORN_SQL_ASSIGN(date_text, stmt.column_text(0));
  VORN_SQL_ASSIGN(json, stmt.column_text(1));
  const auto date = parse_stored_time(date_text);
  if (!date) {
    return core::unexpected(DirMgrError::from_sql(
        SqlError{SqlError::Source::bad_column, 0, 0, fmt::format("not a stored time: '{}'", date_text)}));
  }
  auto statuses = protocol_statuses_from_json(json);
  if (!statuses) {
    return core::unexpected(
        DirMgrError(DirMgrError::BadJsonInCache{std::make_shared<const MessageError>(MessageError{statuses.error()})}));
  }
  return Result(std::in_place, *date, std::move(*statuses));
}

} // namespace vorn::tor_directory
