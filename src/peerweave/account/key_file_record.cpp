#include "peerweave/account/key_file_record.h"

#include <vorn/core/json_record.h>

namespace vorn {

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
  return std::move(*record);
}

core::Expected<std::string, std::string> serialize_key_file_record(const PeerweaveKeyFile& file) {
  return core::json_dump(file);
}

} // namespace vorn
