// Beacon states, key-role documents, release documents and attestations as a
// page or a release server could hand them in: every reader and check of the
// update guard must answer without crashing, whatever the JSON.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "peerweave/update_guard/beacon.h"
#include "peerweave/update_guard/chain.h"
#include "peerweave/update_guard/documents.h"
#include "peerweave/update_guard/records.h"
#include "peerweave/update_guard/release.h"

using namespace vorn::peerweave;

namespace {

// A valid key set: the Ed25519 base point and three multiples would do, but
// fixed well-formed test keys suffice to reach the signature code.
Root fixed_root() {
  Keys keys;
  keys.maintenance = "0a651974a732661ea07f60beb6fa2cc37d004d873411afff6968f4e62e555f95";
  keys.threshold = {"3a07b68c1d128e7ecd70e3a4894b7054d07dedb08d7719ed91ff89fdffc0ef32",
                    "1872e079c8120dbcd590897c6b0ee887c73bf8b7d08f14811a5a59d236996849",
                    "a5ef8915a65d386284bafda2c6e15de933f32898ea7b28ec05b08de5238f3ecd"};
  return Root{0, keys};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)read_root_text(text);
  (void)read_beacon_root_optional(text);
  (void)mirror_url_allowed(text);
  const auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;
  static const Root root = fixed_root();
  static const std::string root_json = [] {
    nlohmann::json r;
    r["generation"] = 0;
    r["keys"] = keys_json(fixed_root().keys);
    return r.dump();
  }();
  (void)canonical_json(value);
  (void)beacon_digest(value);
  for (const char* role : {"keys", "activate", "dark", "resume"}) (void)is_key_role_document(value, role);
  (void)verify_document_signatures(value, root.keys, kBeaconDomain);
  if (auto keys = read_keys(value)) (void)validate_key_set(keys.value());
  (void)read_root(value);
  (void)read_root_attestation(value);
  (void)read_release(value);
  (void)walk_beacon_chain(value, root);
  (void)evaluate_beacon_chain(value, root_json);
  (void)dark_backed_by_root_link(value, value.is_object() && value.contains("dark") ? value["dark"] : value, root);
  if (value.is_array() && value.size() >= 2) (void)activate_next_keys(root, value[0], value[1]);
  (void)verify_root_attestation(value, "1.0.0", "linux-x86_64", "sig", "", root, 1000, true);
  (void)verify_root_attestation(value, "1.0.0", "linux-x86_64", "sig", "", std::nullopt, 1000, true);
  return 0;
}
