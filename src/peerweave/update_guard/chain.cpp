#include "peerweave/update_guard/chain.h"

#include <algorithm>
#include <set>

namespace vorn::peerweave {

namespace {

const nlohmann::json* member(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

bool lower_hex_of_length(const std::string& text, std::size_t length) {
  return text.size() == length &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A link whose documents state `generation`, carry `keys` and are confirmed
// by that key set.
bool link_confirms(const nlohmann::json& keys_document, const nlohmann::json& activate_document,
                   std::uint64_t generation, const Keys& keys) {
  if (!is_key_role_document(keys_document, "keys") || !is_key_role_document(activate_document, "activate")) {
    return false;
  }
  if (json_unsigned(keys_document.at("generation")) != generation ||
      json_unsigned(activate_document.at("generation")) != generation) {
    return false;
  }
  const auto* keys_member = member(keys_document, "keys");
  if (!keys_member || !keys_equal_json(keys, *keys_member)) return false;
  const auto* authorizes = member(activate_document, "authorizes");
  if (!authorizes || !authorizes->is_string() ||
      authorizes->get_ref<const std::string&>() != beacon_digest(keys_document)) {
    return false;
  }
  return verify_document_signatures(activate_document, keys, kBeaconDomain);
}

} // namespace

GuardResult<ChainWalk> walk_beacon_chain(const nlohmann::json& beacon_state, Root root) {
  if (!validate_key_set(root.keys)) return guard_refusal();
  ChainWalk walk{root, {root.keys}};
  if (!beacon_state.is_object() || beacon_state.empty()) return guard_refusal();
  const auto* chain = member(beacon_state, "chain");
  if (!chain || !chain->is_array() || chain->size() > kMaxChainLinks) return guard_refusal();
  for (const auto& link : *chain) {
    if (!link.is_object() || link.empty()) return guard_refusal();
    const auto* activate = member(link, "activate");
    if (activate && activate->is_object()) {
      if (const auto* generation = member(*activate, "generation")) {
        const auto value = json_unsigned(*generation);
        if (value && *value < walk.current.generation) continue;
        if (value && *value == walk.current.generation) {
          const auto* keys_document = member(link, "keys");
          const auto* keys = keys_document ? member(*keys_document, "keys") : nullptr;
          if (!keys || !keys_equal_json(walk.current.keys, *keys)) return guard_refusal();
          continue;
        }
      }
    }
    const auto* keys_document = member(link, "keys");
    if (!keys_document || !activate) return guard_refusal();
    auto next = activate_next_keys(walk.current, *keys_document, *activate);
    if (!next) return guard_refusal();
    walk.current = std::move(next).value();
    walk.history.push_back(walk.current.keys);
  }
  const auto* generation = member(beacon_state, "generation");
  if (!generation || json_unsigned(*generation) != walk.current.generation) return guard_refusal();
  const auto* keys = member(beacon_state, "keys");
  if (!keys || !keys_equal_json(walk.current.keys, *keys)) return guard_refusal();
  return walk;
}

GuardResult<std::vector<std::string>> evaluate_beacon_chain(const nlohmann::json& beacon_state) {
  return evaluate_beacon_chain(beacon_state, beacon_root_text());
}

GuardResult<std::vector<std::string>> evaluate_beacon_chain(const nlohmann::json& beacon_state,
                                                            std::string_view root_text) {
  if (canonical_json(beacon_state).size() > kMaxBeaconStateBytes) return guard_refusal();
  auto root = read_beacon_root_strict(root_text);
  if (!root) return guard_refusal();
  auto walk = walk_beacon_chain(beacon_state, std::move(root).value());
  if (!walk) return guard_refusal();
  const Root& current = walk.value().current;

  std::vector<const nlohmann::json*> accepted;
  const auto* chain = member(beacon_state, "chain");
  if (chain && chain->is_array() && !chain->empty()) {
    const auto& last = chain->back();
    const auto* keys_document = member(last, "keys");
    const auto* activate = member(last, "activate");
    if (!keys_document || !activate) return guard_refusal();
    if (link_confirms(*keys_document, *activate, current.generation, current.keys)) {
      accepted.push_back(keys_document);
      accepted.push_back(activate);
    }
  }
  const auto* latest = member(beacon_state, "latest");
  if (!latest || !latest->is_object() || latest->size() > kMaxLatestDocuments) return guard_refusal();
  std::vector<const nlohmann::json*> candidates;
  if (const auto* locations = member(beacon_state, "location_documents"); locations && locations->is_array()) {
    if (locations->size() > kMaxLocationDocuments) return guard_refusal();
    for (const auto& document : *locations) candidates.push_back(&document);
  }
  for (const auto& [name, document] : latest->items()) {
    (void)name;
    candidates.push_back(&document);
  }
  for (const auto* candidate : candidates) {
    if (!candidate->is_object() || candidate->empty()) continue;
    const auto* role = member(*candidate, "role");
    if (!role || !role->is_string()) continue;
    const auto& role_text = role->get_ref<const std::string&>();
    if (role_text != "dark" && role_text != "resume") continue;
    if (!is_key_role_document(*candidate, role_text)) continue;
    if (!verify_document_signatures(*candidate, current.keys, kBeaconDomain)) continue;
    accepted.push_back(candidate);
  }

  std::vector<std::string> mirrors;
  for (const auto* document : accepted) {
    const auto* list = member(*document, "mirrors");
    if (!list || !list->is_array()) continue;
    for (const auto& entry : *list) {
      if (!entry.is_string()) continue;
      const auto& url = entry.get_ref<const std::string&>();
      if (!mirror_url_allowed(url)) continue;
      if (std::find(mirrors.begin(), mirrors.end(), url) != mirrors.end()) continue;
      mirrors.push_back(url);
    }
  }
  if (mirrors.size() > kMaxMirrors) mirrors.resize(kMaxMirrors);
  return mirrors;
}

bool dark_backed_by_root_link(const nlohmann::json& beacon_state, const nlohmann::json& document, const Root& root) {
  const auto* sigs = member(document, "sigs");
  if (!sigs || !sigs->is_array() || sigs->size() < 2 || sigs->size() > 3) return false;
  std::set<std::string> keys_seen;
  for (const auto& entry : *sigs) {
    if (!entry.is_object() || entry.size() != 2) return false;
    const auto* key = member(entry, "key");
    const auto* signature = member(entry, "signature");
    if (!key || !signature || !key->is_string() || !signature->is_string()) return false;
    if (!lower_hex_of_length(key->get_ref<const std::string&>(), 64) ||
        !lower_hex_of_length(signature->get_ref<const std::string&>(), 128)) {
      return false;
    }
    if (!keys_seen.insert(key->get_ref<const std::string&>()).second) return false;
  }
  if (!is_key_role_document(document, "dark")) return false;
  const auto* chain = member(beacon_state, "chain");
  if (!chain || !chain->is_array() || chain->empty()) return false;
  for (const auto& link : *chain) {
    const auto* keys_document = member(link, "keys");
    const auto* activate = member(link, "activate");
    if (!keys_document || !activate) continue;
    if (link_confirms(*keys_document, *activate, root.generation, root.keys)) return true;
  }
  return false;
}

} // namespace vorn::peerweave
