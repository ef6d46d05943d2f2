#include "peerweave/update_guard/release.h"

#include <algorithm>
#include <limits>

#include <vorn/core/minisign.h>

namespace vorn::peerweave {

namespace {

bool valid_target(const std::string& target) {
  return !target.empty() && target.size() <= 64 && std::all_of(target.begin(), target.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

bool issued_no_later_than(const nlohmann::json& document, std::uint64_t bound) {
  if (!document.is_object()) return false;
  const auto issued = document.find("issued_at");
  if (issued == document.end()) return false;
  const auto value = json_unsigned(*issued);
  return value && *value <= bound;
}

bool is_candidate(const nlohmann::json& entry, std::string_view version, std::string_view target,
                  std::string_view package_signature) {
  if (!entry.is_object()) return false;
  const auto document = entry.find("document");
  if (document == entry.end() || !document->is_object()) return false;
  const auto field = [&](const char* name) -> const nlohmann::json* {
    const auto it = document->find(name);
    return it == document->end() ? nullptr : &*it;
  };
  const auto* v = field("version");
  const auto* release_version = field("release_version");
  const auto* signature = field("package_signature");
  const auto* targets = field("targets");
  if (!v || json_unsigned(*v) != 1u) return false;
  if (!release_version || !release_version->is_string() || release_version->get_ref<const std::string&>() != version) {
    return false;
  }
  if (!signature || !signature->is_string() || signature->get_ref<const std::string&>() != package_signature) {
    return false;
  }
  if (!targets || !targets->is_array()) return false;
  return std::any_of(targets->begin(), targets->end(), [&](const nlohmann::json& t) {
    return t.is_string() && t.get_ref<const std::string&>() == target;
  });
}

} // namespace

GuardResult<RootAttestation> verify_root_attestation(const nlohmann::json& release_document,
                                                     std::string_view release_version, std::string_view target,
                                                     std::string_view package_signature, std::string_view public_key,
                                                     std::optional<Root> reference, std::uint64_t trusted_time_ms,
                                                     bool adopt_first_root) {
  if (!release_document.is_object()) return guard_refusal();
  const auto roots = release_document.find("peerweave_roots");
  if (roots == release_document.end() || !roots->is_array()) return guard_refusal();
  const nlohmann::json* chosen = nullptr;
  const std::size_t examined = std::min(roots->size(), kMaxAttestationEntries);
  for (std::size_t i = 0; i < examined && !chosen; ++i) {
    if (is_candidate((*roots)[i], release_version, target, package_signature)) chosen = &(*roots)[i];
  }
  // The first candidate is final: a later entry is never tried after it fails.
  if (!chosen) return guard_refusal();
  if (chosen->size() != 2 || !chosen->contains("signature")) return guard_refusal();
  const auto& document = chosen->at("document");
  auto attestation = read_root_attestation(document);
  if (!attestation) return guard_refusal();
  const auto& signature = chosen->at("signature");
  if (!signature.is_string()) return guard_refusal();
  const auto& record = attestation.value();

  const std::string canonical = canonical_json(document);
  if (signature.get_ref<const std::string&>().size() > kMaxSignatureTextBytes) return guard_refusal();
  if (canonical.size() > kMaxSignedDocumentBytes) return guard_refusal();
  if (record.version != 1 || record.domain != kUpdateRootDomain) return guard_refusal();
  if (record.targets.empty() || record.targets.size() > 4 ||
      !std::all_of(record.targets.begin(), record.targets.end(), valid_target)) {
    return guard_refusal();
  }
  if (!is_lower_hex_key(record.package_sha256)) return guard_refusal();
  if (record.package_signature.empty() || record.package_signature.size() > kMaxSignatureTextBytes) {
    return guard_refusal();
  }
  if (record.root_chain.size() > kMaxRootChainEntries || record.root_chain.size() % 2 != 0) return guard_refusal();
  if (!document.contains("beacon_root")) return guard_refusal();

  if (!core::verify_minisign_text(canonical, public_key, signature.get_ref<const std::string&>())) {
    return guard_refusal();
  }

  std::optional<Root> working = std::move(reference);
  const std::uint64_t issued_bound = saturating_add(trusted_time_ms, kAttestationIssuedSlackMs);
  for (std::size_t i = 0; i < record.root_chain.size(); i += 2) {
    const auto& keys_document = record.root_chain[i];
    const auto& activate_document = record.root_chain[i + 1];
    if (!working) return guard_refusal();
    if (!activate_document.is_object() || !activate_document.contains("generation")) return guard_refusal();
    const auto generation = json_unsigned(activate_document.at("generation"));
    if (!generation) return guard_refusal();
    if (*generation > working->generation) {
      if (!issued_no_later_than(keys_document, issued_bound) ||
          !issued_no_later_than(activate_document, issued_bound)) {
        return guard_refusal();
      }
      auto next = activate_next_keys(*working, keys_document, activate_document);
      if (!next) return guard_refusal();
      working = std::move(next).value();
    } else if (*generation == working->generation) {
      const auto keys = keys_document.is_object() ? keys_document.find("keys") : keys_document.end();
      if (!keys_document.is_object() || keys == keys_document.end() || !keys_equal_json(working->keys, *keys)) {
        return guard_refusal();
      }
    }
  }

  if (!working && adopt_first_root && record.beacon_root) working = record.beacon_root;
  if (!working) {
    if (record.beacon_root) return guard_refusal();
    return std::move(attestation).value();
  }
  if (!record.beacon_root || !(*record.beacon_root == *working)) return guard_refusal();
  if (working->generation >= kDocumentIntegerBound || !validate_key_set(working->keys)) return guard_refusal();
  return std::move(attestation).value();
}

} // namespace vorn::peerweave
