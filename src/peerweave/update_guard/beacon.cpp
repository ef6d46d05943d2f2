#include "peerweave/update_guard/beacon.h"

#include <vector>

#include <vorn/core/library_reasons.h>
#include <vorn/core/on_demand.h>
#include <vorn/core/url.h>

#include "peerweave/update_guard/build_settings.h"

namespace vorn::peerweave {

namespace {

std::vector<std::string_view> split_domains(std::string_view text) {
  std::vector<std::string_view> domains;
  while (!text.empty()) {
    const auto space = text.find(' ');
    const auto domain = text.substr(0, space);
    if (!domain.empty()) domains.push_back(domain);
    if (space == std::string_view::npos) break;
    text.remove_prefix(space + 1);
  }
  return domains;
}

std::string_view trim_trailing_whitespace(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

} // namespace

// Without libsodium no signature verifies: the refusal says so.
std::string authorization_unavailable() {
  return core::on_demand::with_reason(std::string(kGuardRefusal), core::sodium_unavailable_reason());
}

std::optional<std::string> beacon_digest(const nlohmann::json& document) { return sha256_hex(signing_input(document, kBeaconDomain)); }

GuardResult<Root> activate_next_keys(const Root& current, const nlohmann::json& keys_document,
                                     const nlohmann::json& activate_document) {
  if (current.generation == std::numeric_limits<std::uint64_t>::max()) return guard_refusal();
  const std::uint64_t next = current.generation + 1;
  if (!is_key_role_document(keys_document, "keys") || !is_key_role_document(activate_document, "activate")) {
    return guard_refusal();
  }
  if (keys_document.empty() || json_unsigned(keys_document.at("generation")) != next) return guard_refusal();
  if (json_unsigned(activate_document.at("generation")) != next) return guard_refusal();
  if (!verify_document_signatures(keys_document, current.keys, kBeaconDomain)) return guard_refusal();
  const auto keys_member = keys_document.find("keys");
  if (keys_member == keys_document.end()) return guard_refusal();
  // A carrier written as null is refused here, though a plain key-set reading
  // takes it as absent: a signed proposal names its carrier or leaves it out.
  if (keys_member->is_object()) {
    if (const auto carrier = keys_member->find("carrier"); carrier != keys_member->end() && !carrier->is_string()) {
      return guard_refusal();
    }
  }
  auto keys = read_keys(*keys_member);
  if (!keys || !validate_key_set(keys.value())) return guard_refusal();
  const auto authorizes = activate_document.find("authorizes");
  if (authorizes == activate_document.end() || !authorizes->is_string() ||
      authorizes->get_ref<const std::string&>() != beacon_digest(keys_document)) {
    return guard_refusal();
  }
  if (!verify_document_signatures(activate_document, keys.value(), kBeaconDomain)) return guard_refusal();
  return Root{next, std::move(keys).value()};
}

std::span<const std::string_view> maker_domains() {
  static const std::vector<std::string_view> domains = split_domains(build_settings::kMakerDomains);
  return domains;
}

bool mirror_url_allowed(std::string_view url) { return mirror_url_allowed(url, maker_domains()); }

bool mirror_url_allowed(std::string_view text, std::span<const std::string_view> avoided_domains) {
  const auto url = core::parse_url(text);
  if (!url || url->scheme != "https") return false;
  if (!url->username.empty() || url->password || url->fragment) return false;
  if (url->host.empty()) return false;
  // "vorn.chat." is the same name to the resolver as "vorn.chat": the root
  // dots the URL keeps are left out of the comparison.
  std::string_view host = url->host;
  while (host.ends_with('.')) host.remove_suffix(1);
  for (const auto domain : avoided_domains) {
    if (host == domain) return false;
    if (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.') {
      return false;
    }
  }
  return true;
}

[[gnu::weak]] std::string_view beacon_root_text() { return build_settings::kBeaconRoot; }

GuardResult<Root> read_beacon_root_strict(std::string_view text) {
  auto root = read_root_text(trim_trailing_whitespace(text));
  if (!root) return guard_refusal();
  return std::move(root).value();
}

GuardResult<std::optional<Root>> read_beacon_root_optional(std::string_view text) {
  const auto trimmed = trim_trailing_whitespace(text);
  if (trimmed == "null") return std::optional<Root>();
  auto root = read_root_text(trimmed);
  if (!root) return guard_refusal();
  return std::optional<Root>(std::move(root).value());
}

} // namespace vorn::peerweave
