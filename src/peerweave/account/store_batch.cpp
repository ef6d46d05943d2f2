#include "peerweave/account/store_batch.h"

#include <nlohmann/json.hpp>

#include "peerweave/account/account_scope.h"
#include "peerweave/account/store_locks.h"
#include "peerweave/account/store_paths.h"

namespace vorn {
namespace {

constexpr std::string_view kWriteMagic = "VPS1";
constexpr std::size_t kMinWriteFrameBytes = 12;
constexpr std::size_t kEpochOffset = 4;
constexpr std::size_t kMaxKindBytes = 16;
constexpr std::size_t kMaxAccountIdBytes = 36;
constexpr std::size_t kMaxPathBytes = 4246;
// Longest JSON text of a write body: room for digits, a comma and a blank
// per byte.
constexpr std::size_t kMaxJsonBodyTextBytes = kMaxWriteFrameBytes * 6 + 2;
constexpr std::uint32_t kAbsentLength = 0xFFFFFFFFu;

[[nodiscard]] core::Unexpected<std::string> failure(std::string_view text) {
  return core::unexpected(std::string(text));
}

[[nodiscard]] bool read_text_field(const StoreBytes& frame, std::size_t& cursor, std::size_t limit,
                                   std::string& out) {
  if (frame.size() - cursor < 2) return false;
  const std::size_t length = frame[cursor] | (std::size_t(frame[cursor + 1]) << 8);
  cursor += 2;
  if (length > limit || frame.size() - cursor < length) return false;
  out.assign(reinterpret_cast<const char*>(frame.data() + cursor), length);
  cursor += length;
  return is_valid_utf8(out);
}

[[nodiscard]] core::Expected<WriteBody, std::string> decode_frame(StoreBytes frame) {
  if (frame.size() < kMinWriteFrameBytes ||
      std::string_view(reinterpret_cast<const char*>(frame.data()), kWriteMagic.size()) != kWriteMagic) {
    return failure(kStoreWriteBodyInvalid);
  }
  if (frame.size() > kMaxWriteFrameBytes) return failure(kStoreWriteExceedsBound);
  WriteBody decoded;
  for (std::size_t i = 0; i < 8; ++i) {
    decoded.epoch |= std::uint64_t(frame[kEpochOffset + i]) << (8 * i);
  }
  std::size_t cursor = kEpochOffset + 8;
  if (!read_text_field(frame, cursor, kMaxKindBytes, decoded.kind) ||
      !read_text_field(frame, cursor, kMaxAccountIdBytes, decoded.account_id) ||
      !read_text_field(frame, cursor, kMaxPathBytes, decoded.path)) {
    return failure(kStoreWriteBodyInvalid);
  }
  if (frame.size() - cursor > kMaxRecordBytes) return failure(kStoreWriteExceedsBound);
  frame.erase(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(cursor));
  decoded.body = std::move(frame);
  return decoded;
}

// Reads a JSON array of byte values straight into bytes; any other shape
// stops the parse. The element bound is enforced as elements arrive.
class ByteArrayReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  enum class Outcome { ok, invalid, too_long };

  bool null() override { return refuse(); }
  bool boolean(bool) override { return refuse(); }
  bool number_integer(number_integer_t value) override {
    if (value < 0) return refuse();
    return number_unsigned(static_cast<number_unsigned_t>(value));
  }
  bool number_unsigned(number_unsigned_t value) override {
    if (depth_ != 1 || value > 255) return refuse();
    if (bytes_.size() >= kMaxWriteFrameBytes) {
      outcome_ = Outcome::too_long;
      return false;
    }
    bytes_.push_back(static_cast<std::uint8_t>(value));
    return true;
  }
  bool number_float(number_float_t, const string_t&) override { return refuse(); }
  bool string(string_t&) override { return refuse(); }
  bool binary(binary_t&) override { return refuse(); }
  bool start_object(std::size_t) override { return refuse(); }
  bool key(string_t&) override { return refuse(); }
  bool end_object() override { return refuse(); }
  bool start_array(std::size_t) override {
    if (depth_ != 0) return refuse();
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return refuse();
  }

  [[nodiscard]] Outcome outcome() const { return outcome_; }
  [[nodiscard]] StoreBytes take() { return std::move(bytes_); }

 private:
  bool refuse() {
    if (outcome_ == Outcome::ok) outcome_ = Outcome::invalid;
    return false;
  }
  int depth_ = 0;
  StoreBytes bytes_;
  Outcome outcome_ = Outcome::ok;
};

void put_u16(StoreBytes& out, std::size_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put_u32(StoreBytes& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void put_optional(StoreBytes& out, const std::optional<StoreBytes>& bytes) {
  if (!bytes) {
    put_u32(out, kAbsentLength);
    return;
  }
  put_u32(out, static_cast<std::uint32_t>(bytes->size()));
  out.insert(out.end(), bytes->begin(), bytes->end());
}

[[nodiscard]] std::string records_base(const std::string& base) { return base + "records/"; }

} // namespace

core::Expected<WriteBody, std::string> decode_write_body(WriteRequestBody request) {
  if (auto* raw = std::get_if<StoreBytes>(&request)) {
    if (raw->size() > kMaxWriteFrameBytes) return failure(kStoreWriteExceedsBound);
    return decode_frame(std::move(*raw));
  }
  const auto& json = std::get<nlohmann::json>(request);
  if (!json.is_array()) return failure(kStoreWriteBodyInvalid);
  if (json.size() > kMaxWriteFrameBytes) return failure(kStoreWriteExceedsBound);
  StoreBytes frame;
  frame.reserve(json.size());
  for (const auto& element : json) {
    if (element.is_number_unsigned()) {
      if (element.get<std::uint64_t>() > 255) return failure(kStoreWriteBodyInvalid);
      frame.push_back(static_cast<std::uint8_t>(element.get<std::uint64_t>()));
    } else if (element.is_number_integer()) {
      const auto value = element.get<std::int64_t>();
      if (value < 0 || value > 255) return failure(kStoreWriteBodyInvalid);
      frame.push_back(static_cast<std::uint8_t>(value));
    } else {
      return failure(kStoreWriteBodyInvalid);
    }
  }
  return decode_frame(std::move(frame));
}

core::Expected<WriteBody, std::string> decode_write_body_json_text(std::string_view text) {
  if (text.size() > kMaxJsonBodyTextBytes) return failure(kStoreWriteExceedsBound);
  ByteArrayReader reader;
  const bool parsed = nlohmann::json::sax_parse(text, &reader);
  if (reader.outcome() == ByteArrayReader::Outcome::too_long) return failure(kStoreWriteExceedsBound);
  if (!parsed || reader.outcome() != ByteArrayReader::Outcome::ok) return failure(kStoreWriteBodyInvalid);
  return decode_frame(reader.take());
}

core::Expected<ReadTogetherResult, std::string> store_read_together(
    const StoreAccount& account, std::string_view journal, std::string_view revision,
    const std::vector<std::string>& paths) {
  auto pair = check_journal_pair(journal, revision);
  if (!pair) return core::unexpected(pair.error());
  if (paths.size() > kMaxBatchPaths) return failure(kStoreReadInvalid);
  const std::string records = records_base(pair->base);
  std::vector<RecordPath> record_paths;
  record_paths.reserve(paths.size());
  for (const auto& path : paths) {
    auto parsed = parse_record_path(path);
    if (!parsed) return core::unexpected(parsed.error());
    if (!std::string_view(path).starts_with(records)) return failure(kStorePathInvalid);
    record_paths.push_back(std::move(*parsed));
  }
  auto guard = lock_account(account);
  if (!guard) return core::unexpected(guard.error());

  ReadTogetherResult result;
  auto pending = record_exists(account, pair->journal.file());
  if (!pending) return core::unexpected(pending.error());
  if (*pending) {
    result.status = BatchStatus::journal_pending;
    return result;
  }
  std::size_t total = 0;
  result.records.reserve(paths.size());
  for (const auto& path : record_paths) {
    auto record = read_record_file(account, path);
    if (!record) return core::unexpected(record.error());
    if (*record) {
      total += (*record)->size();
      if (total > kMaxBatchContentBytes) return ReadTogetherResult{BatchStatus::too_large, {}, {}};
    }
    result.records.push_back(std::move(*record));
  }
  auto revision_record = read_record_file(account, pair->revision);
  if (!revision_record) return core::unexpected(revision_record.error());
  result.revision = std::move(*revision_record);
  return result;
}

core::Expected<ScanTogetherResult, std::string> store_scan_together(
    const StoreAccount& account, std::string_view journal, std::string_view revision,
    std::string_view prefix, const std::optional<std::string>& after, std::uint32_t limit) {
  auto pair = check_journal_pair(journal, revision);
  if (!pair) return core::unexpected(pair.error());
  if (auto checked = check_list_request(prefix, after, limit); !checked) {
    return core::unexpected(checked.error());
  }
  if (!prefix.starts_with(records_base(pair->base))) return failure(kStorePathInvalid);
  auto guard = lock_account(account);
  if (!guard) return core::unexpected(guard.error());

  ScanTogetherResult result;
  auto pending = record_exists(account, pair->journal.file());
  if (!pending) return core::unexpected(pending.error());
  if (*pending) {
    result.status = BatchStatus::journal_pending;
    return result;
  }
  auto page = list_records(account, prefix, after, limit);
  if (!page) return core::unexpected(page.error());
  std::size_t total = 0;
  result.entries.reserve(page->paths.size());
  for (auto& path : page->paths) {
    // The listing kept only names that parse as record paths.
    auto record_path = parse_record_path(path);
    if (!record_path) return core::unexpected(record_path.error());
    auto record = read_record_file(account, *record_path);
    if (!record) return core::unexpected(record.error());
    if (!*record) return failure(kStoreRecordDisappeared);
    total += (*record)->size();
    if (total > kMaxBatchContentBytes) return ScanTogetherResult{BatchStatus::too_large, {}, {}, {}};
    result.entries.emplace_back(std::move(path), std::move(**record));
  }
  auto revision_record = read_record_file(account, pair->revision);
  if (!revision_record) return core::unexpected(revision_record.error());
  result.revision = std::move(*revision_record);
  result.next_cursor = std::move(page->next_cursor);
  return result;
}

StoreBytes encode_read_together(const ReadTogetherResult& result) {
  StoreBytes out{static_cast<std::uint8_t>(result.status)};
  if (result.status != BatchStatus::answer) return out;
  put_optional(out, result.revision);
  for (const auto& record : result.records) put_optional(out, record);
  return out;
}

StoreBytes encode_scan_together(const ScanTogetherResult& result) {
  StoreBytes out{static_cast<std::uint8_t>(result.status)};
  if (result.status != BatchStatus::answer) return out;
  put_optional(out, result.revision);
  put_u32(out, static_cast<std::uint32_t>(result.entries.size()));
  for (const auto& [path, body] : result.entries) {
    put_u16(out, path.size());
    out.insert(out.end(), path.begin(), path.end());
    put_u32(out, static_cast<std::uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
  }
  if (!result.next_cursor) {
    out.push_back(0);
  } else {
    out.push_back(1);
    put_u16(out, result.next_cursor->size());
    out.insert(out.end(), result.next_cursor->begin(), result.next_cursor->end());
  }
  return out;
}

} // namespace vorn
