// Fuzz target: the stored forms of the Tor directory cache, read back the way
// a restarted client reads a cache that another program (or a torn write) may
// have changed: stored time texts, the protocol recommendation JSON and
// version lists, consensus rows with their blob files, bridge descriptor and
// protocol status rows.
//
// Input: the first byte picks the form; the rest is split at '\n' into the
// fields that form needs (missing fields are empty, the last one takes the
// remainder):
//   0  a stored time text                    parse, then format/parse round trip
//   1  protocol recommendation JSON          parse, then write/parse round trip
//   2  valid_after, fresh_until, valid_until, sha3_of_signed_part, digest,
//      blob file name, blob contents         consensus lookups on a real store
//   3  bridge line, fetched, until, contents, protocol date, statuses
//                                            bridge and protocol lookups, expiry
//
// The store lives in a private directory under /dev/shm (or /tmp), opened once
// per process; each input's rows are removed again before the next.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/core/log.h"
#include "vorn/tor_directory/hex.h"
#include "vorn/tor_directory/protocols.h"
#include "vorn/tor_directory/sqlite_db.h"
#include "vorn/tor_directory/storage/sqlite.h"
#include "vorn/tor_directory/stored_time.h"

namespace {

using namespace vorn::tor_directory;

constexpr std::size_t kMaxFields = 8;

struct Harness {
  std::filesystem::path root;
  std::unique_ptr<SqliteDirStore> store;
  std::optional<Database> raw;  // a second connection, as another program would have
};

Harness* harness = nullptr;

void remove_root() {
  if (harness != nullptr) {
    harness->store.reset();
    harness->raw.reset();
    std::error_code ec;
    std::filesystem::remove_all(harness->root, ec);
  }
}

Harness& get_harness() {
  if (harness != nullptr) return *harness;
  harness = new Harness;
  const char* base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  std::string pattern = std::string(base) + "/tordir-fuzz-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  harness->root = pattern;
  std::atexit(remove_root);
  // Warnings about the broken rows we feed are expected; keep them quiet.
  vorn::core::process_logger().configure(*vorn::core::LogFilter::parse("error"), {});
  auto store = SqliteDirStore::open(harness->root / "cache", PermissionPolicy{}, OpenMode::read_write);
  if (!store) std::abort();
  harness->store = std::move(*store);
  auto raw = Database::open(harness->root / "cache" / "dir.sqlite3", Database::kDefaultFlags,
                            std::chrono::milliseconds(1000));
  if (!raw) std::abort();
  harness->raw.emplace(std::move(*raw));
  return *harness;
}

std::vector<std::string_view> split_fields(std::string_view rest) {
  std::vector<std::string_view> fields;
  while (fields.size() + 1 < kMaxFields) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) break;
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  fields.push_back(rest);
  fields.resize(kMaxFields);
  return fields;
}

void fuzz_time(std::string_view text) {
  const auto parsed = parse_stored_time(text);
  if (!parsed) return;
  const std::string written = format_stored_time(*parsed);
  if (parse_stored_time(written) != parsed) std::abort();
  if (format_stored_time(*parse_stored_time(written)) != written) std::abort();
}

void fuzz_protocols(std::string_view json) {
  if (auto statuses = protocol_statuses_from_json(json)) {
    const std::string written = protocol_statuses_to_json(*statuses);
    auto again = protocol_statuses_from_json(written);
    if (!again || !(*again == *statuses)) std::abort();
  }
  if (auto list = ProtocolList::parse(json)) {
    auto again = ProtocolList::parse(list->to_string());
    if (!again || !(*again == *list)) std::abort();
  }
}

void fuzz_consensus_row(Harness& h, const std::vector<std::string_view>& f) {
  Database& db = *h.raw;
  const std::string_view digest = f[4];
  const std::string_view filename = f[5];
  if (!db.execute("INSERT OR REPLACE INTO ExtDocs (digest, created, expires, type, filename) "
                  "VALUES (?, datetime('now'), ?, 'con_microdesc', ?)",
                  {digest, f[2], filename})) {
    return;
  }
  (void)db.execute("INSERT INTO Consensuses (valid_after, fresh_until, valid_until, flavor, pending, "
                   "sha3_of_signed_part, digest) VALUES (?, ?, ?, 'microdesc', 0, ?, ?)",
                   {f[0], f[1], f[2], f[3], digest});
  const bool plain = !filename.empty() && filename != "." && filename != ".." &&
                     filename.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
  if (plain) {
    std::ofstream out(h.store->blob_dir_path() / std::string(filename), std::ios::binary | std::ios::trunc);
    out.write(f[6].data(), static_cast<std::streamsize>(f[6].size()));
  }

  if (auto meta = h.store->latest_consensus_meta(ConsensusFlavor::microdesc); meta && *meta) {
    const Lifetime& life = (*meta)->lifetime;
    if (!(life.valid_after() < life.fresh_until() && life.fresh_until() < life.valid_until())) std::abort();
    if (parse_stored_time(format_stored_time(life.valid_until())) != life.valid_until()) std::abort();
  }
  if (auto loaded = h.store->load_latest_consensus(ConsensusFlavor::microdesc, std::nullopt); loaded && *loaded) {
    (void)input_text_from_bytes(**loaded);
  }
  Sha3Digest signed_digest{};
  if (auto decoded = hex_decode_array<32>(f[3])) signed_digest = *decoded;
  (void)h.store->consensus_by_sha3(signed_digest);

  (void)db.execute("DELETE FROM Consensuses");
  (void)db.execute("DELETE FROM ExtDocs");
  if (plain) {
    std::error_code ec;
    std::filesystem::remove(h.store->blob_dir_path() / std::string(filename), ec);
  }
}

void fuzz_bridge_and_protocol_rows(Harness& h, const std::vector<std::string_view>& f) {
  Database& db = *h.raw;
  (void)db.execute("INSERT OR REPLACE INTO BridgeDescs (bridge_line, fetched, until, contents) VALUES (?, ?, ?, ?)",
                   {f[0], f[1], f[2], f[3]});
  (void)db.execute("INSERT OR REPLACE INTO ProtocolStatus VALUES (0, ?, ?)", {f[4], f[5]});
  if (auto found = h.store->lookup_bridgedesc(f[0]); found && *found) {
    if (parse_stored_time(format_stored_time((*found)->fetched)) != (*found)->fetched) std::abort();
  }
  if (auto cached = h.store->cached_protocol_recommendation(); cached && *cached) {
    auto again = protocol_statuses_from_json(protocol_statuses_to_json((*cached)->second));
    if (!again || !(*again == (*cached)->second)) std::abort();
  }
  (void)h.store->expire_dir_store(ExpirationConfig{}, SystemTime{std::chrono::hours(24 * 20'000)});
  (void)db.execute("DELETE FROM BridgeDescs");
  (void)db.execute("DELETE FROM ProtocolStatus");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      fuzz_time(rest);
      break;
    case 1:
      fuzz_protocols(rest);
      break;
    case 2:
      fuzz_consensus_row(get_harness(), split_fields(rest));
      break;
    default:
      fuzz_bridge_and_protocol_rows(get_harness(), split_fields(rest));
      break;
  }
  return 0;
}
