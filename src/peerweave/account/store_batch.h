#pragma once

// Binary frames of the record store and its batched reads.
//
// Record contents cross the command interface as little-endian frames, never
// as JSON text:
// - the write body "VPS1" | epoch u64 | kind (u16 length, UTF-8, <= 16) |
//   account id (<= 36) | path (<= 4246) | the record's bytes (<= 32 MiB);
// - the read-together answer: status 0 | revision (i32 length or -1, bytes) |
//   per requested path (i32 length or -1, bytes);
// - the scan-together answer: status 0 | revision | count u32 | per entry
//   (u16 path length, path, u32 body length, body) | cursor (0, or 1, u16
//   length, cursor).
// Status 1 (the space's journal record exists) and 2 (more than 48 MiB of
// records) are answered as that single byte.
//
// Both batched reads hold the account's slot and its lock across processes
// from the journal test to the last read, so they never see a half-done
// change made by this process or another.
//
// Thread-safety: the decoders and encoders are pure; the batched reads block
// on disk and run on the blocking pool.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <vorn/core/expected.h>
#include <vorn/core/utf8.h>

#include "peerweave/account/store_ops.h"

namespace vorn {

inline constexpr std::string_view kStoreWriteBodyInvalid = "peerweave store write body is invalid";
inline constexpr std::string_view kStoreReadInvalid = "peerweave store read is invalid";
inline constexpr std::string_view kStoreRecordDisappeared = "peerweave store record disappeared";

inline constexpr std::size_t kMaxWriteFrameBytes = 33'558'748;
inline constexpr std::size_t kMaxBatchPaths = 1024;
inline constexpr std::size_t kMaxBatchContentBytes = 50'331'648;

// The request body as the web interface sent it: raw bytes, or a JSON value
// (valid only as an array of integers 0..255, one per byte).
using WriteRequestBody = std::variant<nlohmann::json, StoreBytes>;

struct WriteBody {
  std::uint64_t epoch = 0;
  std::string kind;
  std::string account_id;
  std::string path;
  StoreBytes body;
};

[[nodiscard]] core::Expected<WriteBody, std::string> decode_write_body(WriteRequestBody request);
// For a body still in JSON text: refuses an oversized text before reading it
// and decodes the array element by element, never building a JSON tree, so
// the element bound holds while parsing.
[[nodiscard]] core::Expected<WriteBody, std::string> decode_write_body_json_text(std::string_view text);

enum class BatchStatus : std::uint8_t { answer = 0, journal_pending = 1, too_large = 2 };

struct ReadTogetherResult {
  BatchStatus status = BatchStatus::answer;
  std::optional<StoreBytes> revision;
  std::vector<std::optional<StoreBytes>> records;
};

struct ScanTogetherResult {
  BatchStatus status = BatchStatus::answer;
  std::optional<StoreBytes> revision;
  std::vector<std::pair<std::string, StoreBytes>> entries;
  std::optional<std::string> next_cursor;
};

[[nodiscard]] core::Expected<ReadTogetherResult, std::string> store_read_together(
    const StoreAccount& account, std::string_view journal, std::string_view revision,
    const std::vector<std::string>& paths);

[[nodiscard]] core::Expected<ScanTogetherResult, std::string> store_scan_together(
    const StoreAccount& account, std::string_view journal, std::string_view revision,
    std::string_view prefix, const std::optional<std::string>& after, std::uint32_t limit);

[[nodiscard]] StoreBytes encode_read_together(const ReadTogetherResult& result);
[[nodiscard]] StoreBytes encode_scan_together(const ScanTogetherResult& result);

using core::is_valid_utf8;

} // namespace vorn
