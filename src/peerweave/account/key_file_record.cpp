#include "peerweave/account/key_file_record.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <vorn/core/json_record.h>

namespace vorn {
namespace {

// Finds a member name given twice within one object. The record reader
// already refuses repeated members of the record itself; inside `secrets` it
// would keep the later value, so the earlier secret would vanish unnoticed.
class RepeatedNameFinder {
 public:
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(std::int64_t) { return true; }
  bool number_unsigned(std::uint64_t) { return true; }
  bool number_float(double, const std::string&) { return true; }
  bool string(std::string&) { return true; }
  bool binary(nlohmann::json::binary_t&) { return true; }
  bool start_object(std::size_t) {
    open_.emplace_back();
    return true;
  }
  bool key(std::string& name) {
    if (open_.back().insert(name).second) return true;
    repeated_ = name;
    return false;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    open_.emplace_back();  // keeps the stack aligned; arrays hold no names
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) { return false; }

  [[nodiscard]] const std::optional<std::string>& repeated() const { return repeated_; }

 private:
  std::vector<std::set<std::string>> open_;
  std::optional<std::string> repeated_;
};

} // namespace

constexpr auto json_describe(const KeyStorageBackend*) {
  using core::json_variant;
  return core::json_enum<KeyStorageBackend>("KeyStorageBackend",
                                            json_variant("keychain", KeyStorageBackend::keychain),
                                            json_variant("file", KeyStorageBackend::file));
}

constexpr auto json_describe(const PeerweaveKeyFile*) {
  using core::json_field;
  // Nothing is skipped: a member the reader does not know makes the file unreadable.
  return core::json_record<PeerweaveKeyFile>("State", core::UnknownFields::deny,
                                             json_field("version", &PeerweaveKeyFile::version),
                                             json_field("backend", &PeerweaveKeyFile::backend),
                                             json_field("secrets", &PeerweaveKeyFile::secrets));
}

std::string_view backend_name(KeyStorageBackend backend) {
  return backend == KeyStorageBackend::file ? "file" : "keychain";
}

core::Expected<PeerweaveKeyFile, std::string> parse_key_file_record(std::string_view bytes) {
  auto record = core::json_read<PeerweaveKeyFile>(bytes);
  if (!record) return core::unexpected(record.error().text());
  // Only text the reader accepted (so nested at most its depth limit) gets here.
  RepeatedNameFinder finder;
  (void)nlohmann::json::sax_parse(bytes, &finder);
  if (finder.repeated()) return core::unexpected("duplicate secret `" + *finder.repeated() + "`");
  return std::move(*record);
}

core::Expected<std::string, std::string> serialize_key_file_record(const PeerweaveKeyFile& file) {
  return core::json_dump(file);
}

} // namespace vorn
