#include "vorn/updater/signature.h"

#include <span>

#include <vorn/core/base64.h>
#include <vorn/core/minisign.h>
#include <vorn/core/semver.h>
#include <vorn/core/text.h>
#include <vorn/core/utf8.h>

namespace vorn::updater {

namespace {

[[nodiscard]] std::string_view strip_v(std::string_view text) {
  while (text.starts_with('v')) text.remove_prefix(1);
  return text;
}

} // namespace

core::Expected<std::string, Error> decode_base64_text(std::string_view text) {
  const auto bytes = core::base64_decode(text);
  // Re-encoding refuses what a lenient decoder lets through (stray bits).
  if (!bytes || core::base64_encode(std::span<const std::uint8_t>(*bytes)) != text) {
    return core::unexpected(error(ErrorKind::Base64, "Invalid symbol or padding in base64 text"));
  }
  std::string decoded(bytes->begin(), bytes->end());
  if (!core::is_valid_utf8(decoded)) return core::unexpected(error(ErrorKind::SignatureUtf8, std::string(text)));
  return decoded;
}

core::Expected<void, Error> check_signed_version(std::string_view trusted_comment, std::string_view announced,
                                                 bool binding_required) {
  std::optional<std::string_view> signed_version;
  for (const auto field : core::split_on(trusted_comment, '\t')) {
    if (field.starts_with("version:")) {
      signed_version = field.substr(8);
      break;
    }
  }
  if (!signed_version) {
    if (binding_required) return core::unexpected(error(ErrorKind::MissingSignedVersion));
    return {};
  }
  const auto a = core::parse_semantic_version(strip_v(*signed_version));
  const auto b = core::parse_semantic_version(strip_v(announced));
  const bool equal = a && b ? a.value() == b.value() : *signed_version == announced;
  if (equal) return {};
  Error e = error(ErrorKind::SignedVersionMismatch, std::string(*signed_version));
  e.announced = std::string(announced);
  return core::unexpected(std::move(e));
}

core::Expected<void, Error> verify_update_signature(const Update& update, std::string_view bytes) {
  auto key_text = decode_base64_text(update.config.pubkey);
  if (!key_text) return core::unexpected(std::move(key_text).error());
  auto key = core::parse_minisign_public_key(key_text.value());
  if (!key) return core::unexpected(error(ErrorKind::Minisign, key.error()));
  auto signature_text = decode_base64_text(update.signature);
  if (!signature_text) return core::unexpected(std::move(signature_text).error());
  auto signature = core::parse_minisign_signature(signature_text.value());
  if (!signature) return core::unexpected(error(ErrorKind::Minisign, signature.error()));
  auto verified = core::verify_minisign(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                                        key.value(), signature.value());
  if (!verified) return core::unexpected(error(ErrorKind::Minisign, verified.error()));
  return check_signed_version(verified.value(), update.version, update.config.require_signed_version);
}

} // namespace vorn::updater
