#include "peerweave/update_guard/guard.h"

#include <array>
#include <algorithm>

#include <vorn/core/log.h>

#include "peerweave/update_guard/chain.h"
#include "peerweave/update_guard/release.h"

namespace vorn::peerweave {

namespace {

constexpr std::string_view kLogTarget = "vorn_desktop";
constexpr std::string_view kRefusalMessage = "Update refused by the update guard";
constexpr std::string_view kNoMirrorTail = " closes Vorn's update server and no mirror release is authorized";
constexpr std::string_view kNoRootProof = "no valid root proof for this package";
constexpr std::string_view kDifferentRoot = "the package ships a different root than the authorized release";
constexpr std::string_view kNotAuthorized = "the package is not the authorized release";
constexpr std::string_view kDigestMismatch = "the downloaded package does not match its root proof";
constexpr std::string_view kNoPolicyYet = "no update policy has been reported since the page loaded";

constexpr std::array<std::string_view, 3> kOpenModes = {"normal", "locked", "offline"};
constexpr std::array<std::string_view, 4> kDarkModes = {"signed-dark", "confirmed-dark", "off-grid-paused",
                                                        "off-grid-keep-shards"};

bool is_open_mode(std::string_view mode) { return std::find(kOpenModes.begin(), kOpenModes.end(), mode) != kOpenModes.end(); }
bool is_dark_mode(std::string_view mode) { return std::find(kDarkModes.begin(), kDarkModes.end(), mode) != kDarkModes.end(); }

std::optional<std::string> plain_digest(const nlohmann::json& value) { return sha256_hex(canonical_json(value)); }

bool shipped_root_differs(const Release& release, const Root& root) {
  return release.shipped_beacon_generation != root.generation || release.shipped_beacon_keys != root.keys;
}

// The fields whose change is a policy change (the trusted time is not one).
bool same_policy(const UpdateGuardState& a, const UpdateGuardState& b) {
  return a.policy_reported == b.policy_reported && a.mode == b.mode && a.dark_mode == b.dark_mode &&
         a.beacon_generation == b.beacon_generation && a.beacon_keys == b.beacon_keys &&
         a.threshold_sequence == b.threshold_sequence && a.signed_dark == b.signed_dark &&
         a.dark_digest == b.dark_digest && a.chain_digest == b.chain_digest;
}

const nlohmann::json* member(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

} // namespace

std::string update_target_text() { return "linux-x86_64"; }

std::string update_guard_refusal(std::string_view reason) {
  VORN_WARN(kLogTarget, kRefusalMessage, {"gate", reason});
  return authorization_unavailable();
}

UpdateGuard::UpdateGuard(core::Clock& clock, std::string root_text) : clock_(clock), root_text_(std::move(root_text)) {}

bool UpdateGuard::poisoned() const {
  std::lock_guard lock(mutex_);
  return poisoned_;
}

void UpdateGuard::publish_revision() { broadcast_.send(++revision_); }

std::uint64_t UpdateGuard::trusted_now_locked(const UpdateGuardState& state) const {
  return trusted_now(state.trusted_time_ms, state.trusted_instant, clock_.now());
}

GuardResult<void> UpdateGuard::set_local_network_pause(bool paused) {
  const auto done = with_state([&](UpdateGuardState& state) {
    if (state.local_network_paused != paused) {
      state.local_network_paused = paused;
      publish_revision();
    }
  });
  if (!done) return guard_refusal();
  return {};
}

void UpdateGuard::reset_update_policy() {
  (void)with_state([&](UpdateGuardState& state) {
    const bool was_paused = state.local_network_paused;
    state.local_network_paused = false;
    // A latched signed dark period survives the reload with its mode and release.
    if (!state.signed_dark &&
        (state.policy_reported || state.dark_mode || state.authorized_release || !state.mode.empty())) {
      state.policy_reported = false;
      state.dark_mode = false;
      state.authorized_release.reset();
      state.mode.clear();
      publish_revision();
      return;
    }
    if (was_paused) publish_revision();
  });
}

bool UpdateGuard::hold_flag() {
  const auto dark = with_state([](UpdateGuardState& state) { return state.dark_mode; });
  return !dark || *dark;
}

GuardResult<void> UpdateGuard::update_policy_from_beacons(const std::string& mode,
                                                          const std::optional<nlohmann::json>& beacon_state) {
  auto result = with_state([&](UpdateGuardState& state) { return evaluate_policy_locked(state, mode, beacon_state); });
  if (!result) return guard_refusal();
  return std::move(*result);
}

GuardResult<void> UpdateGuard::evaluate_policy_locked(UpdateGuardState& state, const std::string& mode,
                                                      const std::optional<nlohmann::json>& beacon_state) {
  bool published = false;
  if (mode != state.mode) {
    state.authorized_release.reset();
    if (is_dark_mode(mode)) state.dark_mode = true;
    publish_revision();
    published = true;
  }
  auto root = read_beacon_root_optional(root_text_);
  if (!root) return guard_refusal();

  const auto refuse = [&]() -> GuardResult<void> {
    state.authorized_release.reset();
    state.policy_reported = true;
    if (is_open_mode(mode) && !state.signed_dark) {
      state.dark_mode = false;
      state.mode = mode;
    }
    if (!published) publish_revision();
    return guard_refusal();
  };

  UpdateGuardState copy = state;
  if (!is_open_mode(mode) && !is_dark_mode(mode)) return refuse();
  const bool dark = is_dark_mode(mode);

  const bool has_state = beacon_state && !beacon_state->is_null();
  if (!has_state || !root.value()) {
    if (copy.signed_dark || mode == "signed-dark") return refuse();
  } else {
    const nlohmann::json& beacons = *beacon_state;
    const Root& root_keys = *root.value();
    auto walk = walk_beacon_chain(beacons, root_keys);
    if (!walk) return refuse();
    const auto* trusted_member = member(beacons, "trustedTimeMs");
    const auto page_time = trusted_member ? json_unsigned(*trusted_member) : std::nullopt;
    if (!page_time || *page_time >= kDocumentIntegerBound) return refuse();
    if (walk.value().current.generation < state.beacon_generation) return refuse();
    const auto* signed_dark_member = member(beacons, "signedDark");
    if (!signed_dark_member || !signed_dark_member->is_boolean()) return refuse();
    const bool signed_dark = signed_dark_member->get<bool>();
    const auto* sequence_member = member(beacons, "thresholdSequence");
    const auto sequence = sequence_member ? json_signed(*sequence_member) : std::nullopt;
    if (!sequence || *sequence < state.threshold_sequence) return refuse();

    std::int64_t new_sequence = *sequence;
    if (signed_dark || copy.signed_dark) {
      const char* role = signed_dark ? "dark" : "resume";
      const auto* latest = member(beacons, "latest");
      const auto* document = latest ? member(*latest, role) : nullptr;
      if (!document) return refuse();
      const auto document_digest = plain_digest(*document);
      if (!document_digest) return refuse();
      const std::string& digest = *document_digest;
      const bool known = *sequence == state.threshold_sequence && signed_dark == copy.signed_dark &&
                         state.dark_digest && digest == *state.dark_digest;
      bool is_signed = false;
      bool root_backed = false;
      if (signed_dark) {
        for (const auto& keys : walk.value().history) {
          if (verify_document_signatures(*document, keys, kBeaconDomain)) {
            is_signed = true;
            break;
          }
        }
        if (!is_signed) root_backed = dark_backed_by_root_link(beacons, *document, root_keys);
      } else {
        is_signed = verify_document_signatures(*document, walk.value().current.keys, kBeaconDomain);
      }
      if (!is_key_role_document(*document, role)) return refuse();
      const auto* seq = member(*document, "seq");
      if (!seq || json_signed(*seq) != *sequence) return refuse();
      if (!known && !is_signed && !root_backed) return refuse();
      if (!signed_dark && *sequence <= state.threshold_sequence) return refuse();
      copy.dark_digest = digest;
      if (root_backed && !known && !is_signed) new_sequence = state.threshold_sequence;
    }

    copy.signed_dark = signed_dark;
    copy.threshold_sequence = new_sequence;
    copy.beacon_generation = walk.value().current.generation;
    copy.beacon_keys = walk.value().current;
    const auto* chain = member(beacons, "chain");
    if (!chain) return refuse();
    auto chain_digest = plain_digest(*chain);
    if (!chain_digest) return refuse();
    copy.chain_digest = std::move(*chain_digest);
    // Trusted time never moves back. Once it exists, the page may move it at
    // most one day past the carried time: one far-future report must not hold
    // for the rest of the run.
    const std::uint64_t carried = trusted_now_locked(copy);
    std::uint64_t next_time = std::max(carried, *page_time);
    if (copy.trusted_instant && *page_time > carried + kOneDayMs) {
      VORN_WARN(kLogTarget, "The reported trusted time is more than a day ahead; it is taken only one day forward",
                {"reported_ms", *page_time}, {"carried_ms", carried});
      next_time = carried + kOneDayMs;
    }
    copy.trusted_time_ms = next_time;
    copy.trusted_instant = clock_.now();
    if (copy.signed_dark && !dark) return refuse();
  }

  copy.dark_mode = dark;
  copy.mode = mode;
  copy.policy_reported = true;
  if (!same_policy(copy, state)) {
    copy.authorized_release.reset();
    if (!published) publish_revision();
  }
  state = std::move(copy);
  return {};
}

GuardResult<void> UpdateGuard::verify_release_document(const nlohmann::json& document) {
  if (canonical_json(document).size() > kMaxSignedDocumentBytes) return guard_refusal();
  auto release = read_release(document);
  if (!release) return guard_refusal();
  auto result = with_state([&](UpdateGuardState& state) -> GuardResult<void> {
    const Release& r = release.value();
    if (!state.beacon_keys) return guard_refusal();
    if (r.version != 1) return guard_refusal();
    if (r.beacon_generation != state.beacon_keys->generation) return guard_refusal();
    if (!mirror_url_allowed(r.manifest_url) || !mirror_url_allowed(r.package_url)) return guard_refusal();
    if (r.release_version.empty() || r.release_version.size() > 128) return guard_refusal();
    if (r.minisign_signature.empty() || r.minisign_signature.size() > kMaxSignatureTextBytes) return guard_refusal();
    if (r.root_chain.size() > kMaxRootChainEntries) return guard_refusal();
    if (!verify_document_signatures(document, state.beacon_keys->keys, kReleaseDomain)) return guard_refusal();
    Root working = *state.beacon_keys;
    if (r.root_chain.size() % 2 != 0) return guard_refusal();
    std::uint64_t running = trusted_now_locked(state);
    for (std::size_t i = 0; i < r.root_chain.size(); i += 2) {
      for (const auto* doc : {&r.root_chain[i], &r.root_chain[i + 1]}) {
        const auto* issued = member(*doc, "issued_at");
        const auto value = issued ? json_unsigned(*issued) : std::nullopt;
        const std::uint64_t bound =
            running > std::numeric_limits<std::uint64_t>::max() - kOneDayMs ? std::numeric_limits<std::uint64_t>::max()
                                                                             : running + kOneDayMs;
        if (!value || *value > bound) return guard_refusal();
        running = std::max(running, *value);
      }
      auto next = activate_next_keys(working, r.root_chain[i], r.root_chain[i + 1]);
      if (!next) return guard_refusal();
      working = std::move(next).value();
    }
    if (working.generation != r.shipped_beacon_generation || working.keys != r.shipped_beacon_keys) {
      return guard_refusal();
    }
    state.authorized_release = std::move(release).value();
    return {};
  });
  if (!result) return guard_refusal();
  return std::move(*result);
}

GuardResult<UpdateSource> UpdateGuard::authorize_update_download() {
  auto result = with_state([&](UpdateGuardState& state) -> GuardResult<UpdateSource> {
    if (state.local_network_paused) return core::unexpected(update_guard_refusal(kLocalPauseReason));
    if (state.dark_mode) {
      if (!state.authorized_release) {
        return core::unexpected(update_guard_refusal(state.mode + std::string(kNoMirrorTail)));
      }
      auto mirror = core::parse_url(state.authorized_release->manifest_url);
      if (!mirror) return guard_refusal();
      return UpdateSource{UpdateSource::Kind::mirror, std::move(mirror)};
    }
    return UpdateSource{};
  });
  if (!result) return guard_refusal();
  return std::move(*result);
}

GuardResult<void> UpdateGuard::check_package_locked(UpdateGuardState& state, const AnnouncedUpdate& update,
                                                    std::string_view public_key) {
  const std::string target = update_target_text();
  auto root = read_beacon_root_optional(root_text_);
  if (!root) return guard_refusal();
  if (state.policy_reported) {
    auto attestation = verify_root_attestation(update.raw_json, update.version, target, update.signature, public_key,
                                               root.value(), trusted_now_locked(state), !state.dark_mode);
    if (!attestation) return core::unexpected(update_guard_refusal(kNoRootProof));
    if (state.dark_mode) {
      if (!state.authorized_release) return core::unexpected(update_guard_refusal(state.mode + std::string(kNoMirrorTail)));
      const auto& beacon_root = attestation.value().beacon_root;
      if (!beacon_root || shipped_root_differs(*state.authorized_release, *beacon_root)) {
        return core::unexpected(update_guard_refusal(kDifferentRoot));
      }
    }
  } else if (root.value()) {
    // With a beacon root configured, a package is never taken on trust alone:
    // the page must have reported its policy since it loaded.
    return core::unexpected(update_guard_refusal(kNoPolicyYet));
  }
  if (state.dark_mode) {
    if (!state.authorized_release) return core::unexpected(update_guard_refusal(state.mode + std::string(kNoMirrorTail)));
    const Release& release = *state.authorized_release;
    if (update.version != release.release_version || update.download_url.text() != release.package_url ||
        update.signature != release.minisign_signature || target != release.platform) {
      return core::unexpected(update_guard_refusal(kNotAuthorized));
    }
  }
  return {};
}

GuardResult<void> UpdateGuard::check_package_authorization(const AnnouncedUpdate& update, std::string_view public_key) {
  auto result = with_state([&](UpdateGuardState& state) { return check_package_locked(state, update, public_key); });
  if (!result) return guard_refusal();
  return std::move(*result);
}

GuardResult<void> UpdateGuard::verify_downloaded_package(const AnnouncedUpdate& update, std::string_view bytes,
                                                         std::string_view public_key) {
  // Hashed before any lock: a large package never holds the guard.
  const auto digest = sha256_hex(bytes);
  if (!digest) return guard_refusal();
  if (auto checked = check_package_authorization(update, public_key); !checked) return checked;
  auto result = with_state([&](UpdateGuardState& state) -> GuardResult<void> {
    if (!state.policy_reported) return {};
    auto root = read_beacon_root_optional(root_text_);
    if (!root) return guard_refusal();
    auto attestation = verify_root_attestation(update.raw_json, update.version, update_target_text(), update.signature,
                                               public_key, root.value(), trusted_now_locked(state), !state.dark_mode);
    if (!attestation) return core::unexpected(update_guard_refusal(kNoRootProof));
    if (attestation.value().package_sha256 != *digest) return core::unexpected(update_guard_refusal(kDigestMismatch));
    return {};
  });
  if (!result) return guard_refusal();
  return std::move(*result);
}

UpdateGuard& process_update_guard() {
  static core::SteadyClock clock;
  static UpdateGuard guard(clock);
  return guard;
}

} // namespace vorn::peerweave
